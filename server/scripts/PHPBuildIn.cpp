#include "server/scripts/PHPBuildIn.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/scripts/PHPEngineRequest.h"
#include "ybase/except/YException.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

extern "C" {
#include <main/SAPI.h>
#include <main/php.h>
#include <main/php_main.h>
#include <main/php_variables.h>
}

#include "server/runtime/Product.h"

namespace {

// The engine's structures take mutable names; it never writes through them.
char* const moduleName = const_cast<char*>(Product::NAME);
char* const modulePrettyName = const_cast<char*>(Product::FULL);
char iniFolder[] = "cfg";
const char* const SERVER_SOFTWARE = Product::SHORT;

// Start and stop may come from different threads of the process; requests
// run one at a time (an engine process serves one connection at a time).
std::mutex engineLock;
bool engineStarted = false;

// Per-request values whose buffers the engine may change while the request
// runs; they live here, not in the request, for exactly that time.
struct RequestTexts {
    YString method, queryString, pathTranslated, requestUri, contentType;
};

PHPEngineRequest& currentRequest()
{
    return *static_cast<PHPEngineRequest*>(SG(server_context));
}

// A C++ exception must never unwind through the engine's C frames; a
// forced unwind (thread cancellation) must go on unwinding.
#define ENGINE_CALLBACK_GUARD catch (abi::__forced_unwind&) { throw; } catch (...)

void printNothing(zend_module_entry*) {}

// The opcode cache starts only under the names of the engines it knows, and
// ours has a name of its own (PHP_SAPI, which scripts see, is fixed before
// this runs). While the engine's extensions start, it goes by the name of
// the FastCGI engine, the one the same scripts see under PHPFCGI;
// moduleStartup gives it its own name back once the start-up is over.
char cacheStartName[] = "cgi-fcgi";

zend_result startCorvaneExtension(int /*type*/, int /*moduleNumber*/)
{
    sapi_module.name = cacheStartName;
    return SUCCESS;
}

zend_module_entry extensionEntry = {
    STANDARD_MODULE_HEADER,
    moduleName,
    nullptr,        // functions
    startCorvaneExtension,
    nullptr,        // module shutdown
    nullptr,        // request startup
    nullptr,        // request shutdown
    printNothing,   // information hook
    nullptr,        // version
    STANDARD_MODULE_PROPERTIES,
};

int moduleStartup(sapi_module_struct* module)
{
    zend_result result = php_module_startup(module, &extensionEntry);
    sapi_module.name = moduleName;
    return result == FAILURE ? FAILURE : SUCCESS;
}

size_t phpWrite(const char* text, size_t length)
{
    bool written = false;
    try {
        written = currentRequest().writeOutput(text, length);
    }
    ENGINE_CALLBACK_GUARD
    {
        written = false;
    }
    if (!written) {
        // Outside the catch block: the engine may jump out of here.
        php_handle_aborted_connection();
        return 0;
    }
    return length;
}

void phpFlush(void* serverContext)
{
    if (!serverContext)
        return;
    bool flushed = false;
    try {
        // Headers not yet sent go out first: flush() may come before any output.
        if (!SG(headers_sent))
            sapi_send_headers();
        flushed = static_cast<PHPEngineRequest*>(serverContext)->flushOutput();
    }
    ENGINE_CALLBACK_GUARD
    {
        flushed = false;
    }
    if (!flushed)
        php_handle_aborted_connection();
}

// The engine keeps the header list itself (header() replaces, adds and
// removes lines in it); when the head is due it becomes the CGI head: the
// status, then every line, then the empty line.
int phpSendHeaders(sapi_headers_struct* headers)
{
    try {
        YString head;
        int code = headers->http_response_code;
        if (code >= 100 && code != 200)
            head.append(YFormattedString("Status: %d\r\n", code));
        zend_llist_position position;
        auto* header = static_cast<sapi_header_struct*>(zend_llist_get_first_ex(&headers->headers, &position));
        for (; header; header = static_cast<sapi_header_struct*>(zend_llist_get_next_ex(&headers->headers, &position))) {
            if (!header->header || header->header_len == 0)
                continue;
            head.append(reinterpret_cast<const unsigned char*>(header->header), header->header_len);
            head.append("\r\n");
        }
        head.append("\r\n");
        currentRequest().writeHead(head);
        return SAPI_HEADER_SENT_SUCCESSFULLY;
    }
    ENGINE_CALLBACK_GUARD
    {
        return SAPI_HEADER_SEND_FAILED;
    }
}

size_t phpReadPost(char* buffer, size_t count)
{
    size_t got = 0;
    try {
        PHPEngineRequest& request = currentRequest();
        while (got < count) {
            size_t n = request.readBody(buffer + got, count - got);
            if (n == 0)
                break;
            got += n;
        }
    }
    ENGINE_CALLBACK_GUARD
    {
    }
    return got;
}

char* phpReadCookies()
{
    const YString& cookie = currentRequest().variable("HTTP_COOKIE");
    return const_cast<char*>(static_cast<const char*>(cookie));
}

void registerVariable(const char* name, const YString& value, zval* array)
{
    php_register_variable_safe(name, value, value.length(), array);
}

// The variables scripts have always seen under this engine, in their order.
void phpRegisterVariables(zval* array)
{
    PHPEngineRequest& request = currentRequest();
    registerVariable("PHP_SELF", request.variable("SCRIPT_NAME"), array);
    for (const char* name : {"SCRIPT_NAME", "SCRIPT_FILENAME", "SERVER_ADDR", "SERVER_PORT", "SERVER_NAME",
                             "SERVER_PROTOCOL"})
        registerVariable(name, request.variable(name), array);
    registerVariable("SERVER_SOFTWARE", YString(SERVER_SOFTWARE), array);
    for (const char* name : {"QUERY_STRING", "REQUEST_URI", "REQUEST_METHOD", "REMOTE_ADDR", "REMOTE_PORT",
                             "DOCUMENT_ROOT"})
        registerVariable(name, request.variable(name), array);
    for (unsigned long i = 0; i < request.variableCount(); ++i) {
        const YString& name = request.variableName(i);
        if (name.startsWith("HTTP_"))
            registerVariable(name, request.variableValue(i), array);
    }
    registerVariable("PATH_INFO", request.variable("PATH_INFO"), array);
    registerVariable("HTTPS", request.variable("HTTPS"), array);
}

void phpLogMessage(const char* message, int)
{
    if (SG(server_context)) {
        try {
            currentRequest().logMessage(message);
            return;
        }
        ENGINE_CALLBACK_GUARD
        {
        }
    }
    // Outside a request (start-up): the process's own error stream.
    YDate now;
    fprintf(stderr, "%s : %s\n", static_cast<const char*>(now.format(YDate::TIME_FORMAT_ASCII)), message);
    fflush(stderr);
}

void terminateProcess() {}

sapi_module_struct corvaneModule = {
    moduleName,
    modulePrettyName,
    moduleStartup,
    php_module_shutdown_wrapper,
    nullptr,  // activate
    nullptr,  // deactivate
    phpWrite,
    phpFlush,
    nullptr,  // get stat
    nullptr,  // getenv
    php_error,
    nullptr,  // header handler: the engine keeps the list
    phpSendHeaders,
    nullptr,  // send one header
    phpReadPost,
    phpReadCookies,
    phpRegisterVariables,
    phpLogMessage,
    nullptr,  // get request time
    terminateProcess,
    STANDARD_SAPI_MODULE_PROPERTIES,
};

// Defaults that php.ini may override. An edited script is served anew at
// once: the opcode cache looks at its modification time on every request
// (the cache's own default looks every 2 seconds).
void setEngineDefaults(HashTable* configuration)
{
    static const char name[] = "opcache.revalidate_freq";
    zval value;
    ZVAL_NEW_STR(&value, zend_string_init("0", 1, 1));
    zend_hash_str_update(configuration, name, sizeof name - 1, &value);
}

// Fills the engine's request information for this request.
void setRequestInfo(PHPEngineRequest& request, RequestTexts& texts)
{
    texts.method = request.variable("REQUEST_METHOD");
    texts.queryString = request.variable("QUERY_STRING");
    texts.pathTranslated = request.variable("SCRIPT_FILENAME");
    texts.requestUri = request.variable("REQUEST_URI");
    texts.contentType = request.variable("CONTENT_TYPE");

    SG(server_context) = &request;
    // Scripts keep the program directory as their current directory (cfg/
    // and log/ of scripts that use relative paths resolve against it).
    SG(options) |= SAPI_OPTION_NO_CHDIR;
    SG(request_info).request_method = texts.method;
    SG(request_info).query_string = const_cast<char*>(static_cast<const char*>(texts.queryString));
    SG(request_info).path_translated = const_cast<char*>(static_cast<const char*>(texts.pathTranslated));
    SG(request_info).request_uri = const_cast<char*>(static_cast<const char*>(texts.requestUri));
    SG(request_info).content_type = texts.contentType;
    SG(request_info).content_length = static_cast<zend_long>(atoll(request.variable("CONTENT_LENGTH")));
    SG(request_info).auth_user = nullptr;
    SG(request_info).auth_password = nullptr;
    SG(request_info).auth_digest = nullptr;
    SG(sapi_headers).http_response_code = 200;
}

// Runs the engine's request inside its bail-out guards; a fatal error or
// exit() jumps back here (the engine's set-jump), never through C++ frames
// that own anything.
void executeInEngine(const char* scriptPath)
{
    zend_file_handle script;
    zend_stream_init_filename(&script, scriptPath);
    EG(bailout) = nullptr;
    zend_try
    {
        if (php_request_startup() == SUCCESS)
            php_execute_script(&script);
        php_request_shutdown(nullptr);
    }
    zend_catch
    {
        zend_try
        {
            php_request_shutdown(nullptr);
        }
        zend_end_try();
    }
    zend_end_try();
    zend_destroy_file_handle(&script);
    EG(bailout) = nullptr;
    SG(server_context) = nullptr;
}

}  // namespace

void startPHPEngine()
{
    std::lock_guard<std::mutex> locker(engineLock);
    if (engineStarted)
        return;
    corvaneModule.php_ini_path_override = iniFolder;
    corvaneModule.ini_defaults = setEngineDefaults;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The system's extension modules are loaded with RTLD_DEEPBIND, which the
    // sanitizers cannot run: a sanitizer build uses the engine's built-in
    // extensions only.
    setenv("PHP_INI_SCAN_DIR", "", 0);
#endif
    sapi_startup(&corvaneModule);
    if (corvaneModule.startup(&corvaneModule) == FAILURE) {
        sapi_shutdown();
        throw YException(ENGINE_START_FAILURE, -1);
    }
    engineStarted = true;
}

void stopPHPEngine()
{
    std::lock_guard<std::mutex> locker(engineLock);
    if (!engineStarted)
        return;
    if (corvaneModule.shutdown)
        corvaneModule.shutdown(&corvaneModule);
    sapi_shutdown();
    engineStarted = false;
}

bool isPHPEngineStarted()
{
    std::lock_guard<std::mutex> locker(engineLock);
    return engineStarted;
}

void runPHPScript(PHPEngineRequest& request)
{
    std::lock_guard<std::mutex> locker(engineLock);
    if (!engineStarted)
        throw YException(ENGINE_START_FAILURE, -1);
    RequestTexts texts;
    setRequestInfo(request, texts);
    YString scriptPath = request.variable("SCRIPT_FILENAME");
    executeInEngine(scriptPath);
}

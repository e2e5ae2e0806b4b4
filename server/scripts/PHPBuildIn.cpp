#include "server/scripts/PHPBuildIn.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/scripts/CGIEnvironment.h"
#include "ybase/except/YException.h"
#include "ybase/time/YDate.h"

extern "C" {
#include <main/SAPI.h>
#include <main/php.h>
#include <main/php_main.h>
#include <main/php_variables.h>
}

namespace {

char moduleName[] = "Corvane";
char modulePrettyName[] = "Corvane with PHP 5.4.45 V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)";
char iniFolder[] = "cfg";
const char* const SERVER_SOFTWARE = "Corvane with PHP 5.4.45";

// The engine is process-wide and not thread-safe: one request at a time.
std::mutex engineLock;
bool engineStarted = false;

// Per-request values whose buffers the engine may change while the request
// runs; they live here, not in the request, for exactly that time.
struct RequestTexts {
    YString method, queryString, pathTranslated, requestUri, contentType;
};

HTTPRequest& currentRequest()
{
    return *static_cast<HTTPRequest*>(SG(server_context));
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
    bool aborted = false;
    try {
        currentRequest().response->writeBody(text, length, false, false);
    }
    ENGINE_CALLBACK_GUARD
    {
        aborted = true;
    }
    if (aborted) {
        // Outside the catch block: the engine may jump out of here.
        php_handle_aborted_connection();
        return 0;
    }
    return length;
}

// Called for every header() of the script with what it asked for: replace
// the lines of the name, add one more, or remove them.
int phpHeader(sapi_header_struct* header, sapi_header_op_enum operation, sapi_headers_struct*)
{
    if (header && header->header) {
        try {
            HTTPResponse& response = *currentRequest().response;
            if (operation == SAPI_HEADER_DELETE)
                response.unsetHeader(header->header);
            else if (operation == SAPI_HEADER_REPLACE || operation == SAPI_HEADER_ADD)
                response.addHeaderLine(header->header, operation == SAPI_HEADER_REPLACE);
        }
        ENGINE_CALLBACK_GUARD
        {
        }
    }
    return SAPI_HEADER_ADD;
}

int phpSendHeaders(sapi_headers_struct* headers)
{
    try {
        HTTPResponse& response = *currentRequest().response;
        if (response.getStatusCode() == 200 && headers->http_response_code >= 100)
            response.setStatus(static_cast<unsigned>(headers->http_response_code));
        response.sendHeaders();
        return SAPI_HEADER_SENT_SUCCESSFULLY;
    }
    ENGINE_CALLBACK_GUARD
    {
        return SAPI_HEADER_SEND_FAILED;
    }
}

size_t phpReadPost(char* buffer, size_t count)
{
    HTTPRequest& request = currentRequest();
    int64_t left = request.contentLength - SG(read_post_bytes);
    if (left <= 0)
        return 0;
    if (static_cast<int64_t>(count) > left)
        count = static_cast<size_t>(left);
    size_t got = 0;
    try {
        while (got < count) {
            int n = request.response->readFromClient(buffer + got, count - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    ENGINE_CALLBACK_GUARD
    {
        return 0;
    }
    return got;
}

char* phpReadCookies()
{
    YString* cookie = currentRequest().headers.get("COOKIE");
    return cookie ? const_cast<char*>(static_cast<const char*>(*cookie)) : const_cast<char*>("");
}

void registerVariable(const char* name, const YString& value, zval* array)
{
    php_register_variable_safe(name, value, value.length(), array);
}

void phpRegisterVariables(zval* array)
{
    HTTPRequest& request = currentRequest();
    registerVariable("PHP_SELF", request.scriptName, array);
    registerVariable("SCRIPT_NAME", request.scriptName, array);
    registerVariable("SCRIPT_FILENAME", request.filePath, array);
    registerVariable("SERVER_ADDR", request.serverAddr, array);
    registerVariable("SERVER_PORT", request.serverPort, array);
    registerVariable("SERVER_NAME", request.serverName, array);
    registerVariable("SERVER_PROTOCOL", request.protocol, array);
    registerVariable("SERVER_SOFTWARE", SERVER_SOFTWARE, array);
    registerVariable("QUERY_STRING", request.queryString, array);
    registerVariable("REQUEST_URI", request.rewritten != 0 ? request.originalUri : request.uri, array);
    registerVariable("REQUEST_METHOD", request.method, array);
    registerVariable("REMOTE_ADDR", request.remoteAddr, array);
    registerVariable("REMOTE_PORT", request.remotePort, array);
    registerVariable("DOCUMENT_ROOT", request.documentRoot, array);
    request.headers.reset();
    while (request.headers.hasMoreElements())
        registerVariable(CGIEnvironment::httpVariableName(request.headers.getKey()), request.headers.getValue(),
                         array);
    registerVariable("PATH_INFO", request.pathInfo, array);
    registerVariable("HTTPS", request.isSSL ? "On" : "", array);
}

void phpLogMessage(const char* message, int)
{
    YDate now;
    printf("%s : %s\r\n", static_cast<const char*>(now.format(YDate::TIME_FORMAT_ASCII)), message);
    fflush(stdout);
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
    nullptr,  // flush
    nullptr,  // get stat
    nullptr,  // getenv
    php_error,
    phpHeader,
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
void setRequestInfo(HTTPRequest& request, RequestTexts& texts)
{
    texts.method = request.method;
    texts.queryString = request.queryString;
    texts.pathTranslated = request.filePath;
    texts.requestUri = request.originalUri.length() > 0 ? request.originalUri : request.uri;
    texts.contentType = request.contentType;

    SG(server_context) = &request;
    // Without thread-safety the engine's change of directory to the script's
    // folder would be the whole server's: every thread resolves cfg/ and log/
    // against the current directory. Scripts keep the program directory.
    SG(options) |= SAPI_OPTION_NO_CHDIR;
    SG(request_info).request_method = texts.method;
    SG(request_info).query_string = const_cast<char*>(static_cast<const char*>(texts.queryString));
    SG(request_info).path_translated = const_cast<char*>(static_cast<const char*>(texts.pathTranslated));
    SG(request_info).request_uri = const_cast<char*>(static_cast<const char*>(texts.requestUri));
    SG(request_info).content_type = texts.contentType;
    SG(request_info).content_length = static_cast<zend_long>(request.contentLength);
    SG(request_info).auth_user = nullptr;
    SG(request_info).auth_password = nullptr;
    SG(request_info).auth_digest = nullptr;
    SG(sapi_headers).http_response_code = 200;
}

// Runs the engine's request inside its bail-out guards; a fatal error or
// exit() jumps back here (the engine's set-jump), never through C++ frames
// that own anything.
void executeInEngine(HTTPRequest& request)
{
    zend_file_handle script;
    zend_stream_init_filename(&script, request.filePath);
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
    // address and thread sanitizers cannot run: a sanitizer build uses the
    // engine's built-in extensions only.
    setenv("PHP_INI_SCAN_DIR", "", 0);
#endif
    sapi_startup(&corvaneModule);
    if (corvaneModule.startup(&corvaneModule) == FAILURE) {
        sapi_shutdown();
        throw YException("Cannot initialize PHP module. Please install the PHP embed library.", -1);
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

void runPHPScript(HTTPRequest& request)
{
    std::lock_guard<std::mutex> locker(engineLock);
    if (!engineStarted)
        throw YException("Cannot initialize PHP module. Please install the PHP embed library.", -1);
    RequestTexts texts;
    setRequestInfo(request, texts);
    executeInEngine(request);
    // A script that printed nothing still gets its head written.
    HTTPResponse& response = *request.response;
    if (!response.isHeadersSent())
        response.sendHeaders();
}

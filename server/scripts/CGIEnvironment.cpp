/*
 * Builds the variable list of one request and writes it out twice, as a NUL-separated environment
 * block and as FastCGI name-value pairs. The constructor does all the work: it collects the fixed
 * values, sizes both buffers, then appends the groups in order, with add() writing a variable to
 * both renderings at once. Header walks use the cursor inside the request's own table, so each one
 * starts with reset() and has to end before another begins.
 */
#include "server/scripts/CGIEnvironment.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server/access/RewriteEnvironment.h"
#include "server/http/HTTPRequest.h"
#include "server/scripts/FCGIRecord.h"
#include "ybase/system/YEnvironment.h"

namespace {

constexpr unsigned long INITIAL_ROOM = 4096;

YString decimal(int64_t value)
{
    // The longest int64_t text is 20 characters with its sign, so 32 bytes always hold it and the
    // NUL.
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return YString(text);
}

}  // namespace

CGIEnvironment::CGIEnvironment(HTTPRequest& request, bool includeServerEnvironment)
{
    YString contentLength = decimal(request.contentLength);
    YString pathTranslated;
    // For a file path /srv/a/x.php and path info /y this gives /srv/a/y; without a script
    // extension the value stays empty.
    if (request.scriptExtension.length() > 0)
        pathTranslated = directoryOf(request.filePath) + request.pathInfo;
    // After a rewrite the program sees the URI the client asked for, not the rewritten one.
    const YString& requestUri = request.rewritten != 0 ? request.originalUri : request.uri;
    const YString gatewayInterface("CGI/1.1"), empty, https(request.isSSL ? "On" : ""),
        software(SERVER_SOFTWARE), admin(SERVER_ADMIN);

    // The entries refer to their strings instead of copying them, so the request's fields and the
    // locals above must stay unchanged until addRewriteVariables has returned.
    const Variable fixed[] = {
        {"CONTENT_LENGTH", contentLength},
        {"CONTENT_TYPE", request.contentType},
        {"DOCUMENT_ROOT", request.documentRoot},
        {"GATEWAY_INTERFACE", gatewayInterface},
        {"PATH_INFO", request.pathInfo},
        {"PATH_TRANSLATED", pathTranslated},
        {"QUERY_STRING", request.queryString},
        {"REMOTE_IDENT", empty},
        {"REMOTE_ADDR", request.remoteAddr},
        {"REMOTE_PORT", request.remotePort},
        {"REMOTE_HOST", request.remoteHost},
        {"REMOTE_USER", request.remoteUser},
        {"REQUEST_METHOD", request.method},
        {"REQUEST_URI", requestUri},
        {"SCRIPT_FILENAME", request.filePath},
        {"SCRIPT_NAME", request.scriptName},
        {"SERVER_ADDR", request.serverAddr},
        {"SERVER_PORT", request.serverPort},
        {"SERVER_NAME", request.serverName},
        {"SERVER_PROTOCOL", request.protocol},
        {"HTTPS", https},
        {"SERVER_SIGNATURE", empty},
        {"SERVER_SOFTWARE", software},
        {"SERVER_ADMIN", admin},
        {"PHP_SELF", request.scriptName},
        {"SCRIPT_NAME", request.scriptName},
        {"SCRIPT_FILENAME", request.filePath},
        {"FCGI_DATA_LENGTH", contentLength},
    };

    // Both renderings grow exact-fit: reserve their whole size once, so that
    // large headers or query strings do not reallocate on every variable.
    reserveRoom(request, includeServerEnvironment, fixed, sizeof fixed / sizeof fixed[0]);

    if (includeServerEnvironment) {
        // The length plus one copies the entry's own NUL, which is the separator the block needs.
        for (char* const* entry = YEnvironment::entries(); *entry; ++entry)
            environmentBlock.append(reinterpret_cast<const unsigned char*>(*entry), strlen(*entry) + 1);
    }
    for (const Variable& variable : fixed)
        add(variable.name, variable.value);

    request.headers.reset();
    while (request.headers.hasMoreElements()) {
        const char* name = request.headers.getKey();
        // reserveRoom skips the same name; keep the two tests alike.
        if (strcmp(name, "PROXY") == 0)
            continue;
        add(httpVariableName(name), request.headers.getValue());
    }
    addRewriteVariables(request, fixed, sizeof fixed / sizeof fixed[0]);

    // The last variable has already written its own NUL; this second one marks the end of the
    // block.
    environmentBlock.append(reinterpret_cast<const unsigned char*>(""), 1);
}

// Variables of the rewrite E flag: this request's own values first, then the
// process-wide table. A name the request already defines keeps its value.
void CGIEnvironment::addRewriteVariables(HTTPRequest& request, const Variable* fixed, unsigned long count)
{
    YHashtable<YString, YString, const char*, const char*> variables;
    // Works on a copy, so merging the shared table leaves the request's own table as it was.
    if (request.rewriteEnvironment != nullptr) variables = *request.rewriteEnvironment;
    RewriteEnvironment::Table shared = RewriteEnvironment::snapshot();
    while (shared.hasMoreElements()) {
        const char* name = shared.getKey();
        // A shared value only fills a gap: request-scoped names are passed over, and a name the
        // request has set keeps its value.
        if (!RewriteEnvironment::isRequestScoped(name) && variables.get(name) == nullptr)
            variables.put(name, shared.getValue());
    }
    while (variables.hasMoreElements()) {
        const char* name = variables.getKey();
        bool defined = false;
        for (unsigned long i = 0; i < count && !defined; ++i) defined = strcmp(fixed[i].name, name) == 0;
        request.headers.reset();
        while (!defined && request.headers.hasMoreElements()) {
            // Compares the finished HTTP_ form, so a variable HTTP_USER_AGENT gives way to a
            // User-Agent header.
            defined = httpVariableName(request.headers.getKey()).equals(name);
        }
        request.headers.reset();
        if (!defined) add(name, variables.getValue());
    }
}

void CGIEnvironment::reserveRoom(HTTPRequest& request, bool includeServerEnvironment, const Variable* fixed,
                                 unsigned long count)
{
    // The block starts at 1 for its closing NUL.
    unsigned long blockSize = 1, parametersSize = 0;
    auto countVariable = [&](unsigned long nameLength, unsigned long valueLength) {
        // Name, '=', value and NUL: HTTPS=On takes 5 + 1 + 2 + 1 = 9 bytes.
        blockSize += nameLength + 1 + valueLength + 1;
        parametersSize += FCGIRecord::nameValueSize(nameLength, valueLength);
    };
    if (includeServerEnvironment) {
        for (char* const* entry = YEnvironment::entries(); *entry; ++entry)
            blockSize += strlen(*entry) + 1;
    }
    for (unsigned long i = 0; i < count; ++i)
        countVariable(strlen(fixed[i].name), fixed[i].value.length());
    request.headers.reset();
    while (request.headers.hasMoreElements()) {
        const char* name = request.headers.getKey();
        if (strcmp(name, "PROXY") != 0)
            countVariable(5 + strlen(name), request.headers.getValue().length());
    }
    environmentBlock = YString(blockSize > INITIAL_ROOM ? blockSize : INITIAL_ROOM);
    parameters = YString(parametersSize > INITIAL_ROOM ? parametersSize : INITIAL_ROOM);
}

void CGIEnvironment::add(const char* name, const YString& value)
{
    unsigned long nameLength = strlen(name);
    environmentBlock.append(reinterpret_cast<const unsigned char*>(name), nameLength);
    environmentBlock.append('=');
    environmentBlock.append(value.getBuf(), value.length());
    // An empty literal still holds one byte, its NUL, which ends the variable.
    environmentBlock.append(reinterpret_cast<const unsigned char*>(""), 1);
    FCGIRecord::appendNameValue(parameters, name, nameLength, value, value.length());
}

YString CGIEnvironment::httpVariableName(const char* headerName)
{
    YString name("HTTP_");
    name.append(headerName);
    name.replace('-', '_');
    name.toUpperCase();
    return name;
}

YString CGIEnvironment::directoryOf(const YString& path)
{
    long slash = path.lastIndexOf('/');
    long backslash = path.lastIndexOf('\\');
    // The later of the two separators wins; a missing one is -1 and so loses to any that is found.
    long cut = slash > backslash ? slash : backslash;
    if (cut < 0)
        return YString();
    // In /srv/a/x.php the cut is 6, which leaves /srv/a without the final slash; for /x.php it is
    // 0 and the result is empty.
    return YString(static_cast<const char*>(path), static_cast<unsigned long>(cut));
}

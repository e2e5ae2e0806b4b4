#include "server/scripts/CGIEnvironment.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server/http/HTTPRequest.h"
#include "server/scripts/FCGIRecord.h"

namespace {

constexpr unsigned long INITIAL_ROOM = 4096;

YString decimal(int64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return YString(text);
}

}  // namespace

CGIEnvironment::CGIEnvironment(HTTPRequest& request, bool includeServerEnvironment)
    : environmentBlock(INITIAL_ROOM), parameters(INITIAL_ROOM)
{
    if (includeServerEnvironment) {
        for (char** entry = environ; *entry; ++entry)
            environmentBlock.append(reinterpret_cast<const unsigned char*>(*entry), strlen(*entry) + 1);
    }

    YString contentLength = decimal(request.contentLength);
    YString pathTranslated;
    if (request.scriptExtension.length() > 0)
        pathTranslated = directoryOf(request.filePath) + request.pathInfo;
    const YString& requestUri = request.rewritten != 0 ? request.originalUri : request.uri;

    add("CONTENT_LENGTH", contentLength);
    add("CONTENT_TYPE", request.contentType);
    add("DOCUMENT_ROOT", request.documentRoot);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("PATH_INFO", request.pathInfo);
    add("PATH_TRANSLATED", pathTranslated);
    add("QUERY_STRING", request.queryString);
    add("REMOTE_IDENT", "");
    add("REMOTE_ADDR", request.remoteAddr);
    add("REMOTE_PORT", request.remotePort);
    add("REMOTE_HOST", request.remoteHost);
    add("REMOTE_USER", "");
    add("REQUEST_METHOD", request.method);
    add("REQUEST_URI", requestUri);
    add("SCRIPT_FILENAME", request.filePath);
    add("SCRIPT_NAME", request.scriptName);
    add("SERVER_ADDR", request.serverAddr);
    add("SERVER_PORT", request.serverPort);
    add("SERVER_NAME", request.serverName);
    add("SERVER_PROTOCOL", request.protocol);
    add("HTTPS", request.isSSL ? "On" : "");
    add("SERVER_SIGNATURE", "");
    add("SERVER_SOFTWARE", SERVER_SOFTWARE);
    add("SERVER_ADMIN", SERVER_ADMIN);
    add("PHP_SELF", request.scriptName);
    add("SCRIPT_NAME", request.scriptName);
    add("SCRIPT_FILENAME", request.filePath);
    add("FCGI_DATA_LENGTH", contentLength);

    request.headers.reset();
    while (request.headers.hasMoreElements()) {
        const char* name = request.headers.getKey();
        if (strcmp(name, "PROXY") == 0)
            continue;
        add(httpVariableName(name), request.headers.getValue());
    }

    environmentBlock.append(reinterpret_cast<const unsigned char*>(""), 1);
}

void CGIEnvironment::add(const char* name, const YString& value)
{
    unsigned long nameLength = strlen(name);
    environmentBlock.append(reinterpret_cast<const unsigned char*>(name), nameLength);
    environmentBlock.append('=');
    environmentBlock.append(value.getBuf(), value.length());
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
    long cut = slash > backslash ? slash : backslash;
    if (cut < 0)
        return YString();
    return YString(static_cast<const char*>(path), static_cast<unsigned long>(cut));
}

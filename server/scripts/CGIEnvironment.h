#pragma once

#include "server/runtime/Product.h"

#include "ybase/text/YString.h"

class HTTPRequest;

// The CGI variables of one request, in two renderings of the same list:
// an environment block for a CGI program (NAME=value strings, each followed
// by a NUL byte, the whole followed by one more NUL) and the FastCGI
// parameter stream (one name-value pair per variable).
//
// The list: optionally the server's own environment (block only), then 28
// fixed variables in a fixed order (SCRIPT_NAME and SCRIPT_FILENAME appear
// twice), then one HTTP_ variable per request header in the request's table
// order, then the variables set by the rewrite E flag (names not yet used).
// Nothing is cut: long query strings, cookies and headers reach the
// program whatever their size (runFastCGI splits the stream into records).
// A request header "Proxy" never becomes HTTP_PROXY, which programs take as
// their outgoing proxy.
class CGIEnvironment {
public:
    // Fills both renderings from the request; CGI includes the server's own
    // environment in the block, FastCGI does not.
    CGIEnvironment(HTTPRequest& request, bool includeServerEnvironment);

    // The environment block, for Process::start.
    const char* getEnvironmentBlock() const { return environmentBlock; }
    unsigned long getEnvironmentBlockLength() const { return environmentBlock.length(); }
    // The FastCGI name-value pairs, back to back.
    const YString& getParameters() const { return parameters; }
    unsigned long getParametersLength() const { return parameters.length(); }

    static constexpr const char* SERVER_SOFTWARE = Product::FULL;
    static constexpr const char* SERVER_ADMIN = "admin@localhost";

    // The HTTP_ name of an upper-cased header name ('-' becomes '_').
    static YString httpVariableName(const char* headerName);
    // The directory part of a path: everything before its last '/' or '\'.
    static YString directoryOf(const YString& path);

private:
    struct Variable {
        const char* name;
        const YString& value;
    };

    void reserveRoom(HTTPRequest& request, bool includeServerEnvironment, const Variable* fixed,
                     unsigned long count);
    void add(const char* name, const YString& value);
    void addRewriteVariables(HTTPRequest& request, const Variable* fixed, unsigned long count);

    YString environmentBlock;
    YString parameters;
};

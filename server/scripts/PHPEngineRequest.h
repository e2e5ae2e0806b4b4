#pragma once

#include <cstddef>

#include "ybase/text/YString.h"

// One request as the embedded PHP engine sees it: the variables the server
// hands over (CGI names: REQUEST_METHOD, SCRIPT_FILENAME, HTTP_*, ...) and
// the streams of the exchange. The engine process fills it from a FastCGI
// request and answers through it.
class PHPEngineRequest {
public:
    virtual ~PHPEngineRequest() = default;

    // The value of a variable; empty when the server did not send it.
    virtual const YString& variable(const char* name) const = 0;
    // Number of variables and the name and value of the one at index
    // (in the order the server sent them).
    virtual unsigned long variableCount() const = 0;
    virtual const YString& variableName(unsigned long index) const = 0;
    virtual const YString& variableValue(unsigned long index) const = 0;

    // Up to count bytes of the request body; 0 at its end.
    virtual size_t readBody(char* buffer, size_t count) = 0;
    // The CGI head (Status and header lines, the empty line that ends it),
    // written once before the first output.
    virtual void writeHead(const YString& head) = 0;
    // Script output; false when the server is gone (the script is aborted).
    virtual bool writeOutput(const char* data, size_t length) = 0;
    // Sends what is buffered now (the script called flush()).
    virtual bool flushOutput() = 0;
    // A message of the engine's log (errors, error_log()).
    virtual void logMessage(const char* message) = 0;
};

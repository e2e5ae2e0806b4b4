#pragma once

#include <memory>
#include <vector>

#include "server/http/RequestHandler.h"
#include "ybase/text/YString.h"

struct ServerCFG;

// The script-handler branch of the dispatcher: one object per handler line
// of cfg/cgi.txt, made once when the configuration is loaded. The line
// selects the way of execution, checked in this order:
//   "PHPFCGI [program]"  a pooled PHP FastCGI process (php-cgi by default);
//   "PHPBuildIn"         the embedded PHP engine, in a pooled engine process;
//   "FCGI target"        a FastCGI server ("host:port" or a local socket path);
//   "$..."               CGI: the script file itself is the program;
//   anything else        CGI: the handler is the interpreter (its words,
//                        then the script file name as one more word).
//
// serve: with convert_cgi_filenames = latin2 the script file name is first
// turned into one byte per character; a character above U+00FF ends the
// request with HTTPHeaderException 400. Logs "Execute: ..." and "Script
// execution time = %.6f sec" at level 2 with the connection's origin record.
// A script file that does not exist, for the embedded engine and for CGI,
// throws YFileNotFoundException (404). Failures of the ways of execution
// propagate to the dispatcher.
class ScriptHandler : public RequestHandler {
public:
    static std::unique_ptr<ScriptHandler> fromLine(const YString& line, const ServerCFG& settings);

    bool answersWithoutWaiting(const HTTPRequest&) const override { return false; }
    bool runsScript() const override { return true; }
    void serve(HTTPRequest& request, HTTPResponse& response) override;

protected:
    explicit ScriptHandler(const ServerCFG& settings);
    // "Execute: %s (...)" for the script file.
    virtual YString describe(const char* script) const = 0;
    virtual void execute(HTTPRequest& request) = 0;
    unsigned long getTimeLimit() const { return timeLimitMs; }

private:
    bool convertFileNames;
    unsigned long timeLimitMs;
};

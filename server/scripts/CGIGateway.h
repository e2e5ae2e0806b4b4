#pragma once

#include <vector>

#include "ybase/text/YString.h"

class HTTPRequest;
class Process;
struct ServerCFG;

// The script-handler branch of the dispatcher: runs the request's script
// with the handler that the virtual host's handler table gives for it.
//
// The handler selects the way of execution, checked in this order:
//   "PHPFCGI [program]"  a pooled PHP FastCGI process (php-cgi by default);
//   "PHPBuildIn"         the embedded PHP engine, in a pooled engine process;
//   "FCGI target"        a FastCGI server ("host:port" or a local socket path);
//   "$..."               CGI: the script file itself is the program;
//   anything else        CGI: the handler is the interpreter (its words,
//                        then the script file name as one more word).
//
// With convert_cgi_filenames = latin2 the script file name is first turned
// into one byte per character; a character above U+00FF ends the request
// with HTTPHeaderException 400. Logs "Execute: ..." and "Script execution
// time = %.6f sec" at level 2 with the connection's origin record. Returns
// the execution time in seconds. A script file that does not exist, for the
// embedded engine and for CGI, throws YFileNotFoundException (404). Failures
// of the ways of execution propagate to the dispatcher.
double runScript(HTTPRequest& request, const char* handler, const ServerCFG& settings);

// Runs one CGI request to completion: starts the program with the CGI
// environment, copies the request body to its input while its output is
// read (so neither side can block the other), applies the header block and
// streams the body to the response. A program that writes nothing to its
// output but something to its error output answers 500 with that text.
// A program still running after timeLimitMs is killed; the answer is then
// 504 when nothing was sent yet. Throws what Process::start throws, and
// HTTPHeaderException 502 for a header block above 64 KiB.
void runCGI(Process& process, const std::vector<YString>& words, const char* commandLine,
            HTTPRequest& request, unsigned long timeLimitMs);

// Latin-1 form of a UTF-8 file name: code points below 256 become that
// byte, others '?'. False when any code point was above 255.
bool convertToLatin1(const YString& utf8, YString& out);

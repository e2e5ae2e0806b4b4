#pragma once

#include <vector>

#include "ybase/text/YString.h"

class HTTPRequest;
class Process;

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

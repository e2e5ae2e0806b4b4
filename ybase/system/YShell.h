#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// Starting programs that run on their own, detached from this process and
// its console: the background copy of the server and the desktop's handler
// for a URL.
class YBASE_API YShell
{
public:
    YShell() = delete;

    // Starts program with the argument words argv (argv[0] first, ending with
    // nullptr) in a new session, without a terminal: standard input, output
    // and error on /dev/null, the environment and current directory of this
    // process, no signal blocked. The child is not waited for. Returns its
    // process id, or -1 when it could not be started (program not executable).
    static long startDetached(const char* program, const char* const argv[]);

    // Watches a child started by startDetached for up to ms: true when it
    // ended meanwhile (it is reaped; exitCode is its exit code, or 128 plus
    // the signal that ended it), false when it still runs.
    static bool endsWithin(long pid, unsigned long ms, int& exitCode);

    // Opens the URL with the desktop's default handler (xdg-open) when the
    // system has one; false when it has none or it cannot be started.
    static bool open(const char* url);
};

#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// The program's console: output in one write per call, line input with and
// without echo, and the console control handler.
class YBASE_API YConsole
{
public:
    YConsole() = delete;

    // Console events passed to the control handler.
    enum Event {
        EVENT_INTERRUPT = 0,  // Ctrl+C (SIGINT)
        EVENT_RELOAD = 1,     // reload the settings (SIGHUP: the service manager's reload)
        EVENT_REOPEN_LOGS = 3,  // the log files were moved away by another program (SIGUSR1)
        EVENT_SHUTDOWN = 6,   // the system shuts down or the program is told to end (SIGTERM)
    };
    using ControlHandler = void (*)(int event);

    // Writes the text to standard output (errorStream: standard error) in one
    // system write, so lines of different threads do not mix.
    static void write(const char* text, bool errorStream = false);
    // Reads one line from standard input into line (without CR and LF), at
    // most maxLength bytes of it; the rest of a longer line is read and
    // dropped. False at the end of input.
    static bool readLine(YString& line, unsigned long maxLength);
    // Switches the echo of console input on or off (when standard input is a terminal).
    static void setInputEcho(bool on);
    // Reads a line without echo (the operator's pass phrase); false at the end of input.
    static bool readSecret(YString& line);

    // Installs the console control handler. Must be called before any other
    // thread is started: it blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 for the process
    // and starts a thread that waits for them and calls handler with the
    // event. SIGPIPE is ignored from then on (a write to a closed connection
    // fails with an error instead of ending the process).
    static void installControlHandler(ControlHandler handler);
};

#pragma once

#include "server/runtime/ConnectionInfo.h"
#include "ybase/text/YString.h"

class CorvaneControl;

// The error stream of one script run (a FastCGI server's standard-error
// records), written to the error log line by line, each line headed by the
// script's name and logged with the client as origin, so an operator finds
// a script's warnings and fatal errors next to the request that caused them.
//
// The stream comes from the script: its bytes are never trusted to shape the
// log. Every CR, LF or CR LF ends a line, other control bytes become '?', a
// line is cut at LINE_LIMIT bytes, and at most REQUEST_LIMIT bytes per run
// are logged; what is dropped beyond that is counted in one closing line.
class ScriptErrorOutput {
public:
    static constexpr unsigned long LINE_LIMIT = 2048;
    static constexpr unsigned long REQUEST_LIMIT = 16384;

    // control may be null (nothing is logged); origin is copied.
    ScriptErrorOutput(CorvaneControl* control, const ConnectionInfo* origin, const char* scriptName);
    // Logs what finish has not logged yet.
    ~ScriptErrorOutput();
    ScriptErrorOutput(const ScriptErrorOutput&) = delete;
    ScriptErrorOutput& operator=(const ScriptErrorOutput&) = delete;

    // Takes the next bytes of the stream; complete lines are logged at once.
    void append(const char* data, unsigned long length);
    // Logs an unfinished last line and the count of dropped bytes.
    void finish();

    // The log text of one line as it would be logged (for the tests).
    static YString formatLine(const char* scriptName, const char* line, unsigned long length);

private:
    void endLine();
    void log(const YString& text);

    CorvaneControl* control;
    ConnectionInfo origin;
    bool hasOrigin;
    YString scriptName;
    YString line;
    unsigned long logged = 0;   // bytes of the stream taken into lines so far
    unsigned long dropped = 0;  // bytes beyond the limits
    bool lastWasCR = false;
};

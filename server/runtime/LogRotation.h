#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

class YFile;

// What makes a log file due for rotation, and how many old ones stay.
struct LogRotationPolicy {
    // A file that would grow past this many bytes is moved aside first
    // (0: no limit by size).
    uint64_t maxBytes = 10 * 1024 * 1024;
    // A file last written on an earlier day is moved aside before the first
    // line of the new day.
    bool daily = true;
    // Old files kept per log; older ones are removed.
    unsigned keep = 7;
};

// Rotation of the server's append-only logs (access, error and status log).
//
// Every writer opens its log for each line under its own lock and appends
// the whole line; openForAppend checks the open file before the line goes
// in and, when it is due, renames it to "<log>.<yyyymmdd-HHMMSS>" and opens
// a new one. Since the rename happens under the writer's lock and between
// two whole lines, no line is torn or lost, and an external rotation (the
// file renamed by another program) is followed with the next line. The
// moved-aside files are compressed to ".gz" and the oldest beyond the limit
// removed later, by compressPending on the control loop, never on a request.
class LogRotation {
public:
    LogRotation() = delete;

    static void setPolicy(const LogRotationPolicy& policy);
    static LogRotationPolicy getPolicy();

    // Opens path for appending into file, rotating it first when a line of
    // incomingBytes makes it due. The caller holds its log's lock. Raises
    // the file exceptions of opening.
    static void openForAppend(YFile& file, const char* path, uint64_t incomingBytes);

    // Compresses the files moved aside since the last call and removes the
    // oldest of their logs beyond the limit. Failures are returned as text
    // (empty when all went well) for the caller's log; a file that could not
    // be compressed stays as it is.
    static YString compressPending();

    // The name a moved-aside file gets for a log: "<path>.<yyyymmdd-HHMMSS>",
    // with "-<attempt>" when that name was taken.
    static YString rotatedName(const char* path, uint64_t seconds, unsigned attempt);
};

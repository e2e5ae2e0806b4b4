#pragma once

#include "ybase/YBaseApi.h"

// A few descriptors the process holds in reserve for its own files, so that
// running out of descriptors (many open connections) never keeps it from
// writing a log line or a status file, or from taking a waiting connection
// off its listening socket to close it. The process takes the reserve at
// start (hold); a caller that meets exhaustion releases it for one short
// step and takes it again (restore). Also tracks exhaustion "episodes", so
// that a run of failures is reported once. Safe from any thread.
class YBASE_API YDescriptorReserve
{
public:
    YDescriptorReserve() = delete;

    static constexpr unsigned DEFAULT_COUNT = 4;

    // Opens count descriptors (on the null device) when none are held.
    static void hold(unsigned count = DEFAULT_COUNT);
    // Closes the held descriptors; true when any were held.
    static bool release();
    // Takes the reserve again after a release (as many as were held before).
    static void restore();
    static unsigned heldCount();

    // True for the system error codes of exhaustion (EMFILE, ENFILE).
    static bool isExhaustion(unsigned long sysErrCode);
    // Notes a failure for lack of descriptors: true when it starts an episode
    // (the one to report).
    static bool noteExhausted();
    // Notes that descriptors were available again: true when it ends an episode.
    static bool noteRecovered();
};

// Releases the reserve for the life of this object when it is held.
class YBASE_API YDescriptorReserveUse
{
public:
    YDescriptorReserveUse();
    ~YDescriptorReserveUse();
    YDescriptorReserveUse(const YDescriptorReserveUse&) = delete;
    YDescriptorReserveUse& operator=(const YDescriptorReserveUse&) = delete;

private:
    bool m_released;
};

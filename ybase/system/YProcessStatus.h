#pragma once

#include <cstdint>
#include <vector>

#include "ybase/YBaseApi.h"

// Facts about the running process for status reports.
class YBASE_API YProcessStatus
{
public:
    YProcessStatus() = delete;

    static unsigned long getProcessId();
    // The resident set size in bytes; false when the system does not tell it.
    static bool getWorkingSetSize(uint64_t& bytes);
    // The ids of the children of process pid (one that ended but was not
    // yet reaped included); empty when the system does not tell.
    static std::vector<long> getChildProcessIds(long pid);
    // Which of the candidate processes holds the other end of the local
    // (Unix-domain) socket connection socketHandle: its id, -1 when none of
    // them does (the connection still waits to be accepted, say) or the
    // system does not tell.
    static long findPeerProcess(int socketHandle, const std::vector<long>& candidates);
};

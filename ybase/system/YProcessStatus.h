#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"

// Facts about the running process for status reports.
class YBASE_API YProcessStatus
{
public:
    YProcessStatus() = delete;

    static unsigned long getProcessId();
    // The resident set size in bytes; false when the system does not tell it.
    static bool getWorkingSetSize(uint64_t& bytes);
};

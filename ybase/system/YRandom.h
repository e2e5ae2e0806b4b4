#pragma once

#include "ybase/YBaseApi.h"

// Unpredictable bytes from the operating system's random source, for values
// an outsider must not guess (the IDs of forwarded DNS questions).
class YBASE_API YRandom
{
public:
    YRandom() = delete;

    // Fills n bytes. Raises YSystemException "Cannot read random bytes"
    // (id -1) when the system's source cannot be read.
    static void fill(void* bytes, unsigned long n);
};

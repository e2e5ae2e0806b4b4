#pragma once

#include "ybase/YBaseApi.h"

// The environment of this process as the system keeps it.
class YBASE_API YEnvironment
{
public:
    YEnvironment() = delete;

    // The "NAME=value" entries, ending with nullptr. Valid until the
    // environment is changed.
    static char* const* entries();
};

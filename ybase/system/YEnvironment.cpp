/*
 * Hands out the C library's own environ array, not a copy.
 */
#include "ybase/system/YEnvironment.h"

#include <unistd.h>

char* const* YEnvironment::entries() { return environ; }

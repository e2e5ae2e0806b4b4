/*
 * Converts between 1601-based ticks and seconds since 1970, which lie 11644473600 seconds apart;
 * conversion to seconds drops the fraction.
 */
#include "ybase/system/YSystem.h"
#include "ybase/time/YFileTime.h"

void YSystem::windowsTime2CTime(const YFileTime& time, uint64_t& out)
{
    out = (time.ticks - YFileTime::UNIX_EPOCH_TICKS) / YFileTime::TICKS_PER_SECOND;
}

void YSystem::cTime2WindowsTime(const uint64_t& seconds, YFileTime& out)
{
    out.ticks = (seconds + YFileTime::UNIX_EPOCH_TICKS / YFileTime::TICKS_PER_SECOND) * YFileTime::TICKS_PER_SECOND;
}

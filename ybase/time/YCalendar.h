#pragma once

#include <cstdint>

// Proleptic Gregorian calendar arithmetic shared by the dates and zones of
// this library. Internal: not part of the exported interface.
namespace ycalendar
{
struct CivilDate
{
    int64_t year;
    int month; // 1-12
    int day;   // 1-31
};

// Days from 1970-01-01 to the given date (negative before it).
int64_t daysFromCivil(int64_t year, int month, int day);
// The date that lies days after 1970-01-01.
CivilDate civilFromDays(int64_t days);
// 0 = Sunday ... 6 = Saturday, for days counted from 1970-01-01.
int weekdayFromDays(int64_t days);
bool isLeapYear(int64_t year);
// 28-31; 0 for a month outside 1-12.
int daysInMonth(int64_t year, int month);
} // namespace ycalendar

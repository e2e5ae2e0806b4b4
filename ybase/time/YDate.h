#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"
#include "ybase/time/YTimeZone.h"

// A point in time, kept in UTC (100-nanosecond units since 1601-01-01) together
// with its broken-down local fields in a time zone of the date's own: a copy
// of the system's local zone unless replaced by setDefaultTimeZone.
//
// format() has a %-code language of its own (not strftime's); see format.
// A date always holds a valid time. Not synchronised: one thread at a time.
class YBASE_API YDate
{
public:
    // The asctime layout, e.g. "Sun Dec 13 22:02:30 2026".
    static constexpr const char* TIME_FORMAT_ASCII = "%D %M %d %H:%i:%s %Y";
    // A distinguished empty zone: passed to parse, it selects the date's own zone.
    static const YTimeZone TIME_ZONE_DEFAULT;

    // Now, in the local zone.
    YDate();
    // The given seconds since 1970-01-01 UTC, in the local zone.
    explicit YDate(uint64_t seconds);
    // A local time in zone (TIME_ZONE_DEFAULT: the local zone); see parse.
    YDate(int year, int month, int day, int hour, int minute, int second, const YTimeZone& zone);
    YDate(const YDate& other) = default;
    YDate& operator=(const YDate& other) = default;
    virtual ~YDate();

    // Replaces the date's zone; the local fields follow at the next
    // loadTime, setTime or parse.
    void setDefaultTimeZone(const YTimeZone& zone);
    const YTimeZone& getDefaultTimeZone() const { return m_zone; }

    // Takes the current time of the system clock.
    void loadTime();
    // Seconds since 1970-01-01 UTC. Throws YDateException "Invalid time value"
    // (-1) for a value beyond the calendar's range (about the year 30000).
    void setTime(uint64_t seconds);
    // Seconds since 1970-01-01 UTC, whole seconds (unsigned).
    uint64_t getTime() const;
    // The six numbers are a local time in zone (TIME_ZONE_DEFAULT: the date's
    // own zone); the offset follows from that zone's rules. The local fields
    // become these numbers and the offset that of zone; the date's own zone
    // is not replaced. Throws YDateException "Invalid date/time" (-1) for a
    // value out of range (month 1-12, day within the month, hour 0-23, minute
    // and second 0-59, year 1601-30827).
    void parse(int year, int month, int day, int hour, int minute, int second, const YTimeZone& zone);

    int getYear() const { return m_year; }
    int getMonth() const { return m_month; }
    int getDay() const { return m_day; }
    int getWeekday() const { return m_dayOfWeek; }
    int getHour() const { return m_hour; }
    int getMinute() const { return m_minute; }
    int getSecond() const { return m_second; }
    int getMilliseconds() const { return m_milliseconds; }
    bool isDaylight() const { return m_daylight; }
    // The offset in minutes: UTC = local + offset.
    int getUTCMinutes() const { return m_offset; }

    // Formats the local fields. Characters other than '%' are copied; codes:
    // %% %, %A AM/PM and %a am/pm (PM from 13:00), %D Sun, %l Sunday, %M Jan,
    // %F January, %d day 01, %j day 1, %m month 01, %n month 1, %Y year,
    // %y year 26, %H hour 00-23, %G hour 0-23, %h hour 01-12 (00 and 12 as
    // they are), %g the same plain, %i minute 00, %s second 00, %w weekday
    // 0 = Sunday, %W ISO week, %z day of year, %t days in month, %L leap year
    // 1/0, %I daylight 1/0, %O offset +0100, %P offset +01:00, %Z offset in
    // seconds (3600 for one hour east), %e zone name (daylight name when
    // daylight time applies). An unknown code and a trailing '%' give nothing.
    // The result lives in the date and is replaced by the next format call.
    const YString& format(const char* format);

    // The HTTP form "%D, %d %M %Y %H:%i:%s GMT" of a time in seconds since
    // 1970 (UTC), the same text format() gives in the GMT zone, made without
    // a date object or an allocation beyond out's own: it runs per response.
    static void formatHTTPDate(uint64_t seconds, YString& out);
    // Seconds since 1970 now (UTC), without building a date.
    static uint64_t nowSeconds();

    // Divisible by 400, or by 4 and not by 100.
    static bool isLeapYear(int year);
    // 28-31; 0 for a month outside 1-12.
    static int getMaxDaysOfMonth(int year, int month);
    // 1-based; 0 for a month outside 1-12.
    static int getDayOfYear(int year, int month, int day);
    // ISO 8601 week number (1-53).
    static int getWeekOfYear(int year, int month, int day);

private:
    // Sets the local fields from a count of 100 ns units in local time.
    void setLocalFields(int64_t localTicks);
    // Computes offset, daylight flag and local fields from the UTC time.
    void computeLocalFields();

    int m_year;
    int m_month;
    int m_dayOfWeek;
    int m_day;
    int m_hour;
    int m_minute;
    int m_second;
    int m_milliseconds;
    uint64_t m_utcTime;
    int m_offset;
    bool m_daylight;
    YString m_text;
    YTimeZone m_zone;
};

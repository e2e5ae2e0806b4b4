#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// A time zone: its bias from UTC and, for zones with daylight time, the yearly
// rules on which daylight time begins and ends.
//
// All offsets are minutes with the sign "UTC = local time + offset": Central
// Europe has the bias -60, US Eastern 300. During standard time the offset is
// bias + standard bias, during daylight time bias + daylight bias.
//
// A value type: copies are independent.
class YBASE_API YTimeZone
{
public:
    // A yearly rule: the week-th given weekday of a month at a local time.
    // week 1 to 4 counts occurrences of the weekday in the month, 5 means the
    // last one. month 0 means no rule.
    struct Date
    {
        int month = 0;     // 1-12, 0 = none
        int dayOfWeek = 0; // 0 = Sunday ... 6 = Saturday
        int week = 0;      // 1-4, 5 = last
        int hour = 0;      // local time of the change; may lie outside 0-23
        int minute = 0;

        Date() = default;
        Date(int month, int dayOfWeek, int week, int hour, int minute)
            : month(month), dayOfWeek(dayOfWeek), week(week), hour(hour), minute(minute)
        {
        }
    };

    // A local time of this zone, to the minute.
    struct LocalTime
    {
        int year = 1970;
        int month = 1;
        int day = 1;
        int hour = 0;
        int minute = 0;
    };

    // Empty names, all numbers 0, no daylight time.
    YTimeZone();
    // A fixed zone without daylight time.
    YTimeZone(const char* name, int bias);
    // A full zone; it has daylight time when standardDate.month is not 0.
    // standardDate is the end of daylight time (given in daylight time),
    // daylightDate its start (given in standard time).
    YTimeZone(const char* name, const char* daylightName, int bias, const Date& standardDate, int standardBias,
              const Date& daylightDate, int daylightBias);

    const YString& getName() const { return m_name; }
    const YString& getDaylightName() const { return m_daylightName; }
    int getBias() const { return m_bias; }
    int getStandardBias() const { return m_standardBias; }
    int getDaylightBias() const { return m_daylightBias; }
    const Date& getStandardDate() const { return m_standardDate; }
    const Date& getDaylightDate() const { return m_daylightDate; }
    bool isDaylightZone() const { return m_daylightZone; }

    // The offset in minutes (UTC = local + offset) for a local time of this
    // zone; daylight tells whether daylight time applies. Zones whose daylight
    // period spans the turn of the year (southern hemisphere) are handled.
    // Throws YDateException "Invalid date/time" when a rule's month is invalid.
    int calcBias(int year, int month, int day, int hour, int minute, bool& daylight) const;
    // The offset at one instant, given as the local standard time and as the
    // local daylight time of that instant. Unlike calcBias of a single local
    // time this is exact in the hour after daylight time ends, which reads the
    // same on the clock as the hour before.
    int calcBiasAt(const LocalTime& asStandard, const LocalTime& asDaylight, bool& daylight) const;

    // The day of the month on which a rule falls: the week-th dayOfWeek of the
    // month (week 1-4), or the last one (week 5); 0 when week is out of range.
    // Throws YDateException "Invalid date/time" for a month outside 1-12.
    static unsigned long getCurrentTimeZoneDay(int year, int month, int dayOfWeek, int week);

    // Reads a zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3"
    // or "EST5EDT" (the rules default to the second Sunday of March and the
    // first Sunday of November) or "<+0530>-5:30". Rules given by day of the
    // year ("Jn", "n") cannot be expressed by this class: such a zone is kept
    // without daylight time. Returns false, leaving zone unchanged, when the
    // text is no valid rule.
    static bool fromPosixRule(const char* rule, YTimeZone& zone);

    // The system's local zone: from the environment variable TZ (a rule, or a
    // zone file name under /usr/share/zoneinfo), else from the rule at the end
    // of /etc/localtime. An empty zone (bias 0, no daylight time) when neither
    // gives one.
    static YTimeZone getLocalSystemTimeZone();

private:
    int m_bias;
    YString m_name;
    YString m_daylightName;
    Date m_standardDate;
    int m_standardBias;
    Date m_daylightDate;
    int m_daylightBias;
    bool m_daylightZone;
};

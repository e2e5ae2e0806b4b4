/*
 * Pins down how YDate turns UTC seconds into local fields and text, and local fields back into
 * seconds. Two helpers build the dates: dateIn starts from seconds and localDate from calendar
 * fields, both with a given zone as the date's own. Tables of cases then cover format codes,
 * offsets, changes to and from daylight time, refused values and calendar arithmetic. The expected
 * values are fixed, so the results do not depend on the machine's zone; only the test of the
 * current time reads the system clock.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "ybase/except/YDateException.h"
#include "ybase/system/YSystem.h"
#include "ybase/time/YDate.h"
#include "ybase/time/YFileTime.h"

namespace
{
const YTimeZone GMT("GMT", 0);

YTimeZone centralEurope()
{
    // A bias is the number of minutes to add to local time to reach UTC, so zones east of
    // Greenwich are negative. The date on which standard time returns comes first, then the start
    // of daylight time. In summer the two add up: -60 + -60 = -120.
    return YTimeZone("CET", "CEST", -60, YTimeZone::Date(10, 0, 5, 3, 0), 0, YTimeZone::Date(3, 0, 5, 2, 0), -60);
}

YDate dateIn(const YTimeZone& zone, uint64_t seconds)
{
    YDate date(0);
    // Set before the time, so that the local fields are those of this zone.
    date.setDefaultTimeZone(zone);
    date.setTime(seconds);
    return date;
}

YDate localDate(const YTimeZone& zone, int year, int month, int day, int hour, int minute, int second)
{
    YDate date(0);
    date.setDefaultTimeZone(zone);
    // TIME_ZONE_DEFAULT reads the fields as local time of the zone set just above.
    date.parse(year, month, day, hour, minute, second, YDate::TIME_ZONE_DEFAULT);
    return date;
}
} // namespace

TEST(YDate, FormatsTheSystemsFormats)
{
    YDate date = dateIn(GMT, 784111777);
    EXPECT_EQ(date.getTime(), 784111777u);
    // The day of the year counts from 1: 304 days up to the end of October plus 6 give 310. An
    // unknown code such as %q disappears together with its letter, and a single % at the end is
    // dropped.
    struct Case
    {
        const char* format;
        const char* text;
    } cases[] = {
        {"%D, %d %M %Y %H:%i:%s GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {YDate::TIME_FORMAT_ASCII, "Sun Nov 06 08:49:37 1994"},
        {"%Y%m%d%H%i%s", "19941106084937"},
        {"%M %d %H:%i", "Nov 06 08:49"},
        {"%Y-%m-%d %H:%i:%s", "1994-11-06 08:49:37"},
        {"[%d/%M/%Y:%H:%i:%s %O]", "[06/Nov/1994:08:49:37 +0000]"},
        {"%d.%m.%Y", "06.11.1994"},
        {"%l %F %j %n %G %g %w", "Sunday November 6 11 8 8 0"},
        {"%z %t %L %I %W %e", "310 30 0 0 44 GMT"},
        {"100%%", "100%"},
        {"a%qb", "ab"},
        {"end%", "end"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(date.format(c.format), c.text) << c.format;
}

TEST(YDate, TwelveHourClockAndShortYear)
{
    struct Case
    {
        int hour;
        // Midnight is written as 0 and noon as 12 AM; from 13 on, 12 is taken off, so 23 gives 11
        // PM.
        const char* text;
    } cases[] = {{0, "00 0 AM am"}, {12, "12 12 AM am"}, {13, "01 1 PM pm"}, {23, "11 11 PM pm"}};
    for (const auto& c : cases)
    {
        YDate date = localDate(GMT, 2026, 3, 5, c.hour, 30, 0);
        EXPECT_STREQ(date.format("%h %g %A %a"), c.text) << c.hour;
    }
    EXPECT_STREQ(localDate(GMT, 2026, 3, 5, 0, 0, 0).format("%d.%m.%y"), "05.03.26");
    EXPECT_STREQ(localDate(GMT, 2005, 1, 1, 0, 0, 0).format("%y"), "05");
}

TEST(YDate, OffsetsOfZones)
{
    struct Case
    {
        // The text has the opposite sign of the bias: 300 minutes give -0500, and -300 * 60 =
        // -18000 seconds. Half hours must survive as well, as in 210 minutes for -03:30.
        YTimeZone zone;
        const char* text;
    } cases[] = {
        {YTimeZone("EST", 300), "-0500 -05:00 -18000"},
        {YTimeZone("IST", -330), "+0530 +05:30 19800"},
        {YTimeZone("NST", 210), "-0330 -03:30 -12600"},
        {GMT, "+0000 +00:00 0"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(dateIn(c.zone, 1780000000).format("%O %P %Z"), c.text) << c.zone.getName();
}

TEST(YDate, DaylightTimeOfLocalTimes)
{
    const YTimeZone zone = centralEurope();
    struct Case
    {
        int month, day, hour, minute;
        // The whole bias in minutes, daylight part included, so its sign is opposite to that of
        // the text.
        int offset;
        const char* text;
    } cases[] = {
        {7, 1, 12, 0, -120, "+0200 1 CEST"},  {1, 15, 12, 0, -60, "+0100 0 CET"},
        {10, 25, 2, 59, -120, "+0200 1 CEST"}, {10, 25, 3, 0, -60, "+0100 0 CET"},
        {10, 26, 1, 0, -60, "+0100 0 CET"},
    };
    for (const auto& c : cases)
    {
        // On 25 October 2026 the hour from 02:00 occurs twice. A local time in it, such as 02:59,
        // is taken as daylight time; from 03:00 on it is standard time.
        YDate date = localDate(zone, 2026, c.month, c.day, c.hour, c.minute, 0);
        EXPECT_EQ(date.getUTCMinutes(), c.offset) << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_STREQ(date.format("%O %I %e"), c.text);
        EXPECT_EQ(date.getHour(), c.hour);
    }
}

TEST(YDate, LocalFieldsFromUtcAcrossTheChanges)
{
    const YTimeZone zone = centralEurope();
    struct Case
    {
        // Each change is tested on both sides: in March the clock goes from 01:59:59 to 03:00:00,
        // in October from 02:59:59 back to 02:00:00.
        uint64_t seconds;
        const char* local;
    } cases[] = {
        {1774746000 - 1, "2026-03-29 01:59:59 +0100"}, // one second before 01:00 UTC, the start
        {1774746000, "2026-03-29 03:00:00 +0200"},
        {1792890000 - 1, "2026-10-25 02:59:59 +0200"}, // one second before 01:00 UTC, the end
        {1792890000, "2026-10-25 02:00:00 +0100"},
    };
    for (const auto& c : cases)
    {
        YDate date = dateIn(zone, c.seconds);
        EXPECT_STREQ(date.format("%Y-%m-%d %H:%i:%s %O"), c.local) << c.seconds;
        // The seconds must come back as given. Rebuilt from the local fields, the second 02:00:00
        // of October would be read as daylight time and come out 3600 seconds too early.
        EXPECT_EQ(date.getTime(), c.seconds);
    }

    // A zone whose daylight period spans the turn of the year.
    const YTimeZone sydney("AEST", "AEDT", -600, YTimeZone::Date(4, 0, 1, 3, 0), 0, YTimeZone::Date(10, 0, 1, 2, 0),
                           -60);
    // Here April ends daylight time and October starts it, so 1 January has to show +1100.
    const Case southern[] = {
        {1775318400 - 1, "2026-04-05 02:59:59 +1100"},
        {1775318400, "2026-04-05 02:00:00 +1000"},
        {1791043200 - 1, "2026-10-04 01:59:59 +1000"},
        {1791043200, "2026-10-04 03:00:00 +1100"},
        {1767225600, "2026-01-01 11:00:00 +1100"},
    };
    for (const auto& c : southern)
        EXPECT_STREQ(dateIn(sydney, c.seconds).format("%Y-%m-%d %H:%i:%s %O"), c.local) << c.seconds;
}

TEST(YDate, ParseGivesUtcAndChecksValues)
{
    YDate date(2026, 12, 31, 23, 59, 59, GMT);
    EXPECT_EQ(date.getTime(), 1798761599u);
    // Weekdays count from Sunday as 0, so 4 is a Thursday.
    EXPECT_EQ(date.getWeekday(), 4);
    EXPECT_EQ(date.getDay(), 31);

    YDate berlin(0);
    berlin.setDefaultTimeZone(centralEurope());
    berlin.parse(2026, 7, 1, 12, 0, 0, GMT); // a time in another zone: the date's own zone stays
    // Noon GMT is stored as noon UTC, with no shift by the two hours of the date's own zone.
    EXPECT_EQ(berlin.getTime(), 1782907200u);
    EXPECT_STREQ(berlin.getDefaultTimeZone().getName(), "CET");

    struct Case
    {
        // Each row breaks one limit. Second 60 is refused, so leap seconds cannot be entered, and
        // 29 February fails in 2025 but passes in 2024 below.
        int year, month, day, hour, minute, second;
    } invalid[] = {{2026, 2, 30, 0, 0, 0}, {2025, 2, 29, 0, 0, 0}, {2026, 13, 1, 0, 0, 0}, {2026, 0, 1, 0, 0, 0},
                   {2026, 1, 0, 0, 0, 0},  {2026, 1, 1, 24, 0, 0},  {2026, 1, 1, 0, 60, 0},  {2026, 1, 1, 0, 0, 60},
                   {1600, 1, 1, 0, 0, 0}};
    for (const auto& c : invalid)
    {
        try
        {
            date.parse(c.year, c.month, c.day, c.hour, c.minute, c.second, GMT);
            // Reached only when parse did not throw; the loop then goes on with the other rows.
            ADD_FAILURE() << c.year << "-" << c.month << "-" << c.day << " accepted";
        }
        catch (const YDateException& e)
        {
            EXPECT_STREQ(e.getMessage(), "Invalid date/time");
            EXPECT_EQ(e.getId(), -1);
        }
    }
    EXPECT_EQ(date.getTime(), 1798761599u); // unchanged by the failures
    EXPECT_NO_THROW(date.parse(2024, 2, 29, 0, 0, 0, GMT));
}

TEST(YDate, SetTimeLimits)
{
    YDate date(0);
    date.setDefaultTimeZone(GMT);
    date.setTime(0);
    EXPECT_STREQ(date.format(YDate::TIME_FORMAT_ASCII), "Thu Jan 01 00:00:00 1970");
    // The last second of the year 9999, which must still be accepted.
    date.setTime(253402300799ULL);
    EXPECT_STREQ(date.format("%Y-%m-%d %H:%i:%s"), "9999-12-31 23:59:59");
    try
    {
        date.setTime(~0ULL);
        FAIL() << "accepted a time beyond the calendar";
    }
    catch (const YDateException& e)
    {
        EXPECT_STREQ(e.getMessage(), "Invalid time value");
    }
}

TEST(YDate, NowIsTheSystemClock)
{
    YDate date;
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    // The clock is read after the date was made, and a new second may begin in between, so one
    // second is allowed either way.
    EXPECT_LE(now - 1, date.getTime());
    EXPECT_LE(date.getTime(), now + 1);
    YDate copy(date);
    EXPECT_EQ(copy.getTime(), date.getTime());
}

TEST(YDate, CalendarHelpers)
{
    struct WeekCase
    {
        // Weeks follow ISO 8601: a week belongs to the year that holds its Thursday. 1 January
        // 2021 was a Friday and so falls in week 53 of 2020, while Monday 30 December 2019 is
        // already in week 1 of 2020.
        int year, month, day, week;
    } weeks[] = {{2021, 1, 1, 53}, {2026, 12, 31, 53}, {2027, 1, 1, 53}, {2019, 12, 30, 1},
                 {2026, 1, 1, 1},  {2020, 12, 31, 53}, {2025, 12, 29, 1}, {2026, 6, 15, 25}};
    for (const auto& c : weeks)
        EXPECT_EQ(YDate::getWeekOfYear(c.year, c.month, c.day), c.week) << c.year << "-" << c.month << "-" << c.day;

    EXPECT_EQ(YDate::getMaxDaysOfMonth(1900, 2), 28);
    EXPECT_EQ(YDate::getMaxDaysOfMonth(2000, 2), 29);
    EXPECT_EQ(YDate::getMaxDaysOfMonth(2026, 4), 30);
    // A month outside 1 to 12 gives 0 here and in getDayOfYear, not an exception.
    EXPECT_EQ(YDate::getMaxDaysOfMonth(2026, 13), 0);
    EXPECT_EQ(YDate::getDayOfYear(2024, 12, 31), 366);
    // 31 + 28 + 1 = 60.
    EXPECT_EQ(YDate::getDayOfYear(2026, 3, 1), 60);
    EXPECT_EQ(YDate::getDayOfYear(2026, 0, 1), 0);
    EXPECT_TRUE(YDate::isLeapYear(2000));
    EXPECT_FALSE(YDate::isLeapYear(1900));
    EXPECT_TRUE(YDate::isLeapYear(2024));
}

TEST(YSystemTime, FileTimeConversions)
{
    // Starts as 1, so that the expected 0 shows the conversion really wrote its result.
    uint64_t seconds = 1;
    YFileTime time;
    // File times count steps of 100 ns from the year 1601. This value is 11644473600 seconds times
    // 10000000, the start of 1970, and so must give 0.
    time.ticks = 116444736000000000ULL;
    YSystem::windowsTime2CTime(time, seconds);
    EXPECT_EQ(seconds, 0u);
    YSystem::cTime2WindowsTime(784111777, time);
    EXPECT_EQ(time.ticks, (784111777ULL + 11644473600ULL) * 10000000ULL);
    YSystem::windowsTime2CTime(time, seconds);
    EXPECT_EQ(seconds, 784111777u);
}

/*
 * Tests time zone rules from the day a rule falls on, through the bias it gives at a local time,
 * to reading rules from POSIX text and from the TZ variable. Biases are minutes to add to local
 * time to reach UTC, and daylight time is a second bias added to the first. The environment
 * belongs to the whole process, so the tests that change TZ do it through a scope object that puts
 * the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ybase/except/YDateException.h"
#include "ybase/time/YTimeZone.h"

namespace
{
// Central Europe: daylight time from the last Sunday of March 02:00 to the
// last Sunday of October 03:00.
YTimeZone centralEurope()
{
    // The return to standard time is passed before the start of daylight time; swapping the two
    // dates would turn the daylight period around.
    return YTimeZone("CET", "CEST", -60, YTimeZone::Date(10, 0, 5, 3, 0), 0, YTimeZone::Date(3, 0, 5, 2, 0), -60);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTZ
{
public:
    explicit ScopedTZ(const char* value)
    {
        // Copied into a string, since the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        // A null value stands for a TZ that is not set at all.
        if (value != nullptr)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
    }
    ~ScopedTZ()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    // Empty when TZ was not set, which is kept apart from a TZ set to an empty text.
    std::optional<std::string> m_old;
};
} // namespace

TEST(YTimeZone, RuleDayIsTheWeekthWeekdayOfTheMonth)
{
    struct Case
    {
        // Weekdays count from Sunday as 0. Week 5 means the last such day, even in a month that
        // has only four of them.
        int year, month, dayOfWeek, week;
        // March 2026 starts on a Sunday, so its Sundays are 1, 8, 15, 22 and 29, and week 5 gives
        // 29. February 2026 has only 1, 8, 15 and 22, so week 5 falls back to 22. A result of 0
        // means that there is no such day.
        unsigned long day;
    } cases[] = {
        {2026, 3, 0, 5, 29},  // last Sunday of March
        {2026, 10, 0, 5, 25}, // last Sunday of October
        {2026, 3, 0, 2, 8},   // second Sunday of March (month starts on a Sunday)
        {2026, 11, 0, 1, 1},  // first Sunday of November
        {2026, 2, 6, 4, 28},  // fourth Saturday
        {2026, 3, 4, 4, 26},  // fourth Thursday, month starting on a Sunday
        {2026, 2, 0, 5, 22},  // last Sunday of a 28-day February
        {2024, 2, 4, 5, 29},  // last Thursday of a leap February
        {2026, 3, 0, 6, 0},   // no such week
    };
    for (const auto& c : cases)
        EXPECT_EQ(YTimeZone::getCurrentTimeZoneDay(c.year, c.month, c.dayOfWeek, c.week), c.day)
            << c.year << "-" << c.month << " weekday " << c.dayOfWeek << " week " << c.week;
    // An invalid month throws, unlike week 6 above, which gives 0.
    EXPECT_THROW(YTimeZone::getCurrentTimeZoneDay(2026, 13, 0, 1), YDateException);
}

TEST(YTimeZone, CalcBiasFollowsTheRules)
{
    struct Case
    {
        int month, day, hour, minute;
        // The changes are exact to the minute: the start, 02:00 on 29 March, already counts as
        // daylight time, and the end, 03:00 on 25 October, no longer does.
        int offset;
        bool daylight;
    } cases[] = {
        {1, 15, 12, 0, -60, false},  {7, 1, 12, 0, -120, true},   {3, 29, 1, 59, -60, false},
        {3, 29, 2, 0, -120, true},   {10, 25, 2, 59, -120, true}, {10, 25, 3, 0, -60, false},
        {10, 26, 1, 0, -60, false},  {12, 31, 23, 59, -60, false},
    };
    const YTimeZone zone = centralEurope();
    for (const auto& c : cases)
    {
        // Starts as the opposite of the expected value, so a calcBias that did not write it would
        // fail.
        bool daylight = !c.daylight;
        EXPECT_EQ(zone.calcBias(2026, c.month, c.day, c.hour, c.minute, daylight), c.offset)
            << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ(daylight, c.daylight);
    }
    bool daylight = true;
    // A zone without change dates has the same bias in July and must clear the flag, which was
    // true before.
    EXPECT_EQ(YTimeZone("EST", 300).calcBias(2026, 7, 1, 12, 0, daylight), 300);
    EXPECT_FALSE(daylight);
}

TEST(YTimeZone, DaylightPeriodAcrossTheTurnOfTheYear)
{
    // Sydney: daylight time from the first Sunday of October 02:00 to the first
    // Sunday of April 03:00.
    const YTimeZone sydney("AEST", "AEDT", -600, YTimeZone::Date(4, 0, 1, 3, 0), 0, YTimeZone::Date(10, 0, 1, 2, 0),
                           -60);
    struct Case
    {
        int month, day, hour;
        // The start month, October, is later in the year than the end month, April, so both
        // January and December lie inside the daylight period.
        bool daylight;
    } cases[] = {{1, 15, 12, true}, {4, 5, 2, true}, {4, 5, 3, false}, {7, 1, 12, false},
                 {10, 4, 1, false}, {10, 4, 2, true}, {12, 31, 23, true}};
    for (const auto& c : cases)
    {
        bool daylight = false;
        const int offset = sydney.calcBias(2026, c.month, c.day, c.hour, 0, daylight);
        EXPECT_EQ(daylight, c.daylight) << c.month << "-" << c.day << " " << c.hour;
        // -600 for the zone plus -60 for daylight time give -660.
        EXPECT_EQ(offset, c.daylight ? -660 : -600);
    }
}

TEST(YTimeZone, ReadsPosixRules)
{
    struct Case
    {
        const char* rule;
        const char* name;
        const char* daylightName;
        // The rule's hours count west of Greenwich as positive, just as the bias does: CET-1 gives
        // -60 and -5:30 gives -330.
        int bias;
        // The difference from standard time, not the whole bias: LHDT-11 against LHST-10:30 is
        // -660 + 630 = -30. A daylight name without an offset means one hour, -60.
        int daylightBias;
        // The rule writes month.week.weekday but the Date takes month, weekday, week, hour,
        // minute, so M3.5.0 becomes 3, 0, 5. Without a time the hour is 2. Hours outside the day,
        // such as 26 or -2, are kept as they are and not carried over to another day.
        YTimeZone::Date daylightDate;
        YTimeZone::Date standardDate;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET", "CEST", -60, -60, {3, 0, 5, 2, 0}, {10, 0, 5, 3, 0}},
        {"EST5EDT", "EST", "EDT", 300, -60, {3, 0, 2, 2, 0}, {11, 0, 1, 2, 0}},
        {"<+0530>-5:30", "+0530", "", -330, 0, {}, {}},
        {"UTC0", "UTC", "", 0, 0, {}, {}},
        {"IST-2IDT,M3.4.4/26,M10.5.0", "IST", "IDT", -120, -60, {3, 4, 4, 26, 0}, {10, 0, 5, 2, 0}},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "-03", "-02", 180, -60, {3, 0, 5, -2, 0}, {10, 0, 5, -1, 0}},
        {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", "NZST", "NZDT", -720, -60, {9, 0, 5, 2, 0}, {4, 0, 1, 3, 0}},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", "LHST", "LHDT", -630, -30, {10, 0, 1, 2, 0}, {4, 0, 1, 2, 0}},
    };
    for (const auto& c : cases)
    {
        YTimeZone zone;
        ASSERT_TRUE(YTimeZone::fromPosixRule(c.rule, zone)) << c.rule;
        EXPECT_STREQ(zone.getName(), c.name) << c.rule;
        EXPECT_STREQ(zone.getDaylightName(), c.daylightName) << c.rule;
        EXPECT_EQ(zone.getBias(), c.bias) << c.rule;
        EXPECT_EQ(zone.getStandardBias(), 0) << c.rule;
        EXPECT_EQ(zone.getDaylightBias(), c.daylightBias) << c.rule;
        // A month of 0 marks the rows without daylight time; their dates are not compared.
        EXPECT_EQ(zone.isDaylightZone(), c.standardDate.month != 0) << c.rule;
        const auto same = [](const YTimeZone::Date& a, const YTimeZone::Date& b) {
            return a.month == b.month && a.dayOfWeek == b.dayOfWeek && a.week == b.week && a.hour == b.hour &&
                   a.minute == b.minute;
        };
        if (zone.isDaylightZone())
        {
            EXPECT_TRUE(same(zone.getDaylightDate(), c.daylightDate)) << c.rule;
            EXPECT_TRUE(same(zone.getStandardDate(), c.standardDate)) << c.rule;
        }
    }

    // Among the faults are a name of one letter, a missing offset, only one of the two dates,
    // month 13, week 6, text after the rule and a bracket that is never closed.
    const char* invalid[] = {"", "C-1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1 trailing",
                             "CET-1CEST,M3.6.0,M10.5.0", "<+05"};
    for (const char* rule : invalid)
    {
        // Filled with a bias that can be recognised, so a refused rule that still changed the zone
        // would show.
        YTimeZone zone("kept", 7);
        EXPECT_FALSE(YTimeZone::fromPosixRule(rule, zone)) << rule;
        EXPECT_EQ(zone.getBias(), 7) << rule;
    }

    // Rules by day of the year cannot be expressed: the zone keeps its bias only.
    YTimeZone zone;
    ASSERT_TRUE(YTimeZone::fromPosixRule("XST-3XDT,J60/2,J300/3", zone));
    // The rule is accepted although its dates are dropped, so only -3 hours, -180 minutes,
    // remains.
    EXPECT_EQ(zone.getBias(), -180);
    EXPECT_FALSE(zone.isDaylightZone());
}

TEST(YTimeZone, LocalZoneFromTheEnvironmentOrTheSystem)
{
    {
        ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
        const YTimeZone zone = YTimeZone::getLocalSystemTimeZone();
        EXPECT_EQ(zone.getBias(), -60);
        EXPECT_TRUE(zone.isDaylightZone());
    }
    {
        // Here TZ holds a zone name and not a rule, so the result comes from the time zone data
        // installed on the system.
        ScopedTZ tz("America/New_York");
        const YTimeZone zone = YTimeZone::getLocalSystemTimeZone();
        EXPECT_EQ(zone.getBias(), 300);
        EXPECT_STREQ(zone.getDaylightName(), "EDT");
    }
    {
        // The leading colon, which POSIX allows before a name, must not become part of it.
        ScopedTZ tz(":Asia/Kolkata");
        EXPECT_EQ(YTimeZone::getLocalSystemTimeZone().getBias(), -330);
    }
    {
        ScopedTZ tz("../../etc/passwd");
        const YTimeZone zone = YTimeZone::getLocalSystemTimeZone();
        // A value that is neither a rule nor a zone name gives a bias of 0 without daylight time.
        EXPECT_EQ(zone.getBias(), 0);
        EXPECT_FALSE(zone.isDaylightZone());
    }
    {
        ScopedTZ tz(nullptr);
        // Whatever /etc/localtime holds, it is read without failing; here it is UTC.
        const YTimeZone zone = YTimeZone::getLocalSystemTimeZone();
        // Compares the zone only with itself, as its values depend on the machine: there is a
        // daylight name exactly when there is daylight time.
        EXPECT_EQ(zone.isDaylightZone(), zone.getDaylightName().length() > 0);
    }
}

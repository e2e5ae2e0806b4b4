/*
 * Finds the UTC offset that a zone's weekday rules give for a local reading, and builds zones from
 * POSIX TZ rule texts. getLocalSystemTimeZone gets such a text from the TZ variable or from the
 * last line of a zone file, PosixRuleReader turns it into biases and change dates, and calcBias
 * and calcBiasAt compare readings with those dates. Biases are minutes with UTC = local + bias, so
 * west is positive, and the standard or daylight bias is added to the base one. A zone holds a
 * single pair of change dates, applied to every year; the table of past changes in a zone file is
 * not used.
 */
#include "ybase/time/YTimeZone.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ybase/except/YDateException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/time/YCalendar.h"

namespace
{
constexpr int MINUTES_PER_DAY = 24 * 60;
// Rule positions are compared as month * MONTH_SPAN + minutes into the month;
// the span leaves room for change times beyond 24:00 (allowed by the rules).
constexpr int MONTH_SPAN = 100000;
constexpr const char* ZONE_DIRECTORY = "/usr/share/zoneinfo/";
constexpr const char* LOCAL_ZONE_FILE = "/etc/localtime";
// Zone files are a few kilobytes; anything far larger is not one.
constexpr uint64_t MAX_ZONE_FILE_SIZE = 1 << 20;

// Where in the year a rule falls, comparable with localPosition.
int rulePosition(int year, const YTimeZone::Date& rule)
{
    const auto day = static_cast<int>(YTimeZone::getCurrentTimeZoneDay(year, rule.month, rule.dayOfWeek, rule.week));
    // The second Sunday of March 2026 is the 8th, so a change at 02:00 lies at 3 * 100000 + 7 *
    // 1440 + 120 = 310200.
    return rule.month * MONTH_SPAN + (day - 1) * MINUTES_PER_DAY + rule.hour * 60 + rule.minute;
}

int localPosition(int month, int day, int hour, int minute)
{
    return month * MONTH_SPAN + (day - 1) * MINUTES_PER_DAY + hour * 60 + minute;
}

// Reader of POSIX TZ rule texts: std offset [dst [offset] [,start[/time],end[/time]]].
class PosixRuleReader
{
public:
    explicit PosixRuleReader(const char* text) : m_pos(text) {}

    bool read(YTimeZone& zone)
    {
        YString name;
        YString daylightName;
        int standardOffset = 0;
        // The offset is required, so a bare name such as "UTC" is not a rule.
        if (!readName(name) || !readOffset(standardOffset))
            return false;
        if (atEnd())
        {
            zone = YTimeZone(name, standardOffset / 60);
            return true;
        }
        if (!readName(daylightName))
            return false;
        // Without an offset of its own, daylight time is one hour ahead, which is a smaller number
        // as offsets count westward: "EST5EDT" gives 18000 and 14400 seconds.
        int daylightOffset = standardOffset - 3600;
        if (!atEnd() && *m_pos != ',' && !readOffset(daylightOffset))
            return false;

        YTimeZone::Date start(3, 0, 2, 2, 0); // the customary default: second Sunday of March
        YTimeZone::Date end(11, 0, 1, 2, 0);  // to the first Sunday of November
        bool expressible = true;
        if (!atEnd())
        {
            if (!expect(',') || !readRule(start, expressible) || !expect(',') || !readRule(end, expressible) ||
                !atEnd())
                return false;
        }
        const int bias = standardOffset / 60;
        // A day-of-year rule has no form as a Date. The text still counts as read, but the zone
        // keeps standard time all year.
        if (!expressible)
        {
            zone = YTimeZone(name, bias);
            return true;
        }
        // The end of daylight time is the standard date, so end is passed before start. The
        // daylight bias is relative to the base: for "EST5EDT" the base is 300 and the daylight
        // bias 240 - 300 = -60.
        zone = YTimeZone(name, daylightName, bias, end, 0, start, daylightOffset / 60 - bias);
        return true;
    }

private:
    bool atEnd() const { return *m_pos == '\0'; }

    bool expect(char c)
    {
        if (*m_pos != c)
            return false;
        ++m_pos;
        return true;
    }

    // Either at least three letters, or any text between '<' and '>'.
    bool readName(YString& name)
    {
        const char* begin = m_pos;
        if (*m_pos == '<')
        {
            const char* close = std::strchr(m_pos, '>');
            // At least three characters must stand between the brackets: "<+03>-3" just passes and
            // gives the name "+03".
            if (close == nullptr || close - m_pos < 4)
                return false;
            name.assign(m_pos + 1, static_cast<unsigned long>(close - m_pos - 1));
            m_pos = close + 1;
            return true;
        }
        while (std::isalpha(static_cast<unsigned char>(*m_pos)))
            ++m_pos;
        if (m_pos - begin < 3)
            return false;
        name.assign(begin, static_cast<unsigned long>(m_pos - begin));
        return true;
    }

    // [+-]h[h][:mm[:ss]] in seconds; maxHours bounds the hour field.
    bool readSignedTime(int& seconds, int maxHours)
    {
        int sign = 1;
        if (*m_pos == '+' || *m_pos == '-')
            sign = *m_pos++ == '-' ? -1 : 1;
        int hours = 0;
        // Three digits are admitted because change times may reach 167 hours; the caller's
        // maxHours sets the real limit.
        if (!readNumber(hours, 3) || hours > maxHours)
            return false;
        int minutes = 0;
        int secs = 0;
        if (*m_pos == ':')
        {
            ++m_pos;
            if (!readNumber(minutes, 2) || minutes > 59)
                return false;
            if (*m_pos == ':')
            {
                ++m_pos;
                if (!readNumber(secs, 2) || secs > 59)
                    return false;
            }
        }
        // The sign covers the whole value, so "-3:30" becomes -12600 seconds and not -3 hours plus
        // 30 minutes.
        seconds = sign * (hours * 3600 + minutes * 60 + secs);
        return true;
    }

    // A zone offset: positive west of Greenwich, as the bias.
    bool readOffset(int& seconds) { return readSignedTime(seconds, 24); }

    bool readNumber(int& value, int maxDigits)
    {
        int digits = 0;
        value = 0;
        while (std::isdigit(static_cast<unsigned char>(*m_pos)) && digits < maxDigits)
        {
            value = value * 10 + (*m_pos++ - '0');
            ++digits;
        }
        // A digit left over after maxDigits is an error, so an overlong number is refused and not
        // split in two.
        return digits > 0 && !std::isdigit(static_cast<unsigned char>(*m_pos));
    }

    // Mm.w.d[/time]; the day-of-year forms Jn and n are read but flagged as
    // not expressible by a week rule.
    bool readRule(YTimeZone::Date& rule, bool& expressible)
    {
        if (*m_pos == 'M')
        {
            ++m_pos;
            int month = 0;
            int week = 0;
            int weekday = 0;
            if (!readNumber(month, 2) || !expect('.') || !readNumber(week, 1) || !expect('.') ||
                !readNumber(weekday, 1))
                return false;
            // Week 5 stands for the last such weekday of the month and weekday 0 for Sunday.
            // readNumber takes no sign, so weekday needs no lower limit.
            if (month < 1 || month > 12 || week < 1 || week > 5 || weekday > 6)
                return false;
            // A change happens at 02:00 unless a time follows after '/'.
            rule = YTimeZone::Date(month, weekday, week, 2, 0);
        }
        else
        {
            if (*m_pos == 'J')
                ++m_pos;
            int dayOfYear = 0;
            if (!readNumber(dayOfYear, 3) || dayOfYear > 365)
                return false;
            // The flag is only ever cleared, so one such rule of the two is enough. The day number
            // is checked and dropped, and rule keeps a date that read then ignores.
            expressible = false;
        }
        if (*m_pos == '/')
        {
            ++m_pos;
            int seconds = 0;
            if (!readSignedTime(seconds, 167))
                return false;
            // The hour may pass 24: "/26" means 02:00 on the following day, which rulePosition
            // reaches by plain addition.
            rule.hour = seconds / 3600;
            rule.minute = (seconds % 3600) / 60;
        }
        return true;
    }

    const char* m_pos;
};

// The rule text at the end of a zone file of version 2 or later: the file
// ends with a line feed, the rule and another line feed.
bool readZoneFileRule(const char* path, YString& rule)
{
    try
    {
        YFile file(path);
        const uint64_t size = file.getSize64();
        // Six bytes hold the four-letter mark, the version and the final line feed, so the
        // accesses below stay inside the buffer. The upper limit is tested before memory is taken.
        if (size < 6 || size > MAX_ZONE_FILE_SIZE)
            return false;
        std::vector<char> bytes(size);
        file.read(bytes.data(), static_cast<unsigned long>(size));
        if (std::memcmp(bytes.data(), "TZif", 4) != 0 || bytes[4] < '2' || bytes.back() != '\n')
            return false;
        // Starts at the closing line feed and walks back to just after the one before it; a file
        // ending in "\nCET-1\n" yields "CET-1". Reaching the start of the file means there is no
        // such line.
        size_t begin = bytes.size() - 1;
        while (begin > 0 && bytes[begin - 1] != '\n')
            --begin;
        if (begin == 0)
            return false;
        rule.assign(bytes.data() + begin, static_cast<unsigned long>(bytes.size() - 1 - begin));
        return true;
    }
    catch (const YException&)
    {
        return false;
    }
}

// A zone file name from TZ, kept inside the zone directory.
bool zoneFilePath(const char* name, YString& path)
{
    if (name[0] == '/')
    {
        path = name;
        return true;
    }
    const YString text(name);
    if (text.length() == 0 || text.indexOf("..") >= 0)
        return false;
    path = YString(ZONE_DIRECTORY) + text;
    return true;
}

YTimeZone zoneFromFile(const char* path)
{
    YString rule;
    YTimeZone zone;
    // A failure in either step leaves the default-built zone, with bias 0 and no daylight time.
    if (readZoneFileRule(path, rule))
        YTimeZone::fromPosixRule(rule, zone);
    return zone;
}
} // namespace

YTimeZone::YTimeZone() : m_bias(0), m_standardBias(0), m_daylightBias(0), m_daylightZone(false) {}

YTimeZone::YTimeZone(const char* name, int bias)
    : m_bias(bias), m_name(name), m_standardBias(0), m_daylightBias(0), m_daylightZone(false)
{
}

YTimeZone::YTimeZone(const char* name, const char* daylightName, int bias, const Date& standardDate,
                     int standardBias, const Date& daylightDate, int daylightBias)
    : m_bias(bias), m_name(name), m_daylightName(daylightName), m_standardDate(standardDate),
      m_standardBias(standardBias), m_daylightDate(daylightDate), m_daylightBias(daylightBias),
      m_daylightZone(standardDate.month != 0)
{
}

int YTimeZone::calcBias(int year, int month, int day, int hour, int minute, bool& daylight) const
{
    daylight = false;
    if (!m_daylightZone)
        return m_bias + m_standardBias;
    const int start = rulePosition(year, m_daylightDate);
    const int end = rulePosition(year, m_standardDate);
    const int now = localPosition(month, day, hour, minute);
    // With start before end, the daylight period lies inside the year, as in the north. A start in
    // October and an end in April make January and December daylight time. Equal positions give
    // none. A reading in the hour repeated at the end of a northern daylight period, such as 01:30
    // before a change at 02:00, counts as daylight time.
    if (start < end)
        daylight = now >= start && now < end;
    else if (start > end)
        daylight = now >= start || now < end; // the daylight period spans the turn of the year
    return daylight ? m_bias + m_daylightBias : m_bias + m_standardBias;
}

int YTimeZone::calcBiasAt(const LocalTime& asStandard, const LocalTime& asDaylight, bool& daylight) const
{
    daylight = false;
    if (!m_daylightZone)
        return m_bias + m_standardBias;
    // Daylight time begins at a standard-time reading and ends at a
    // daylight-time reading, so each limit is compared with its own reading.
    const int start = rulePosition(asStandard.year, m_daylightDate);
    const int end = rulePosition(asDaylight.year, m_standardDate);
    const bool started = localPosition(asStandard.month, asStandard.day, asStandard.hour, asStandard.minute) >= start;
    const bool notEnded = localPosition(asDaylight.month, asDaylight.day, asDaylight.hour, asDaylight.minute) < end;
    // Two readings tell the repeated hour apart. For "EST5EDT" on 1 November 2026, 05:30 UTC reads
    // 01:30 in daylight time, before the end at 02:00, and is daylight time; 06:30 UTC reads 02:30
    // there and is standard time, shown as 01:30 again.
    if (start < end)
        daylight = started && notEnded;
    else if (start > end)
        daylight = started || notEnded;
    return daylight ? m_bias + m_daylightBias : m_bias + m_standardBias;
}

unsigned long YTimeZone::getCurrentTimeZoneDay(int year, int month, int dayOfWeek, int week)
{
    if (month < 1 || month > 12)
        throw YDateException("Invalid date/time", -1);
    // Unlike a bad month, a bad week or weekday does not throw: it gives 0, which is no day of a
    // month.
    if (week < 1 || week > 5 || dayOfWeek < 0 || dayOfWeek > 6)
        return 0;
    const int firstWeekday = ycalendar::weekdayFromDays(ycalendar::daysFromCivil(year, month, 1));
    // Adding 7 keeps the remainder from going negative. March 2026 begins on a Sunday, so its
    // first Friday is 1 + 5 = 6; week 5 gives 34, which is past 31 and drops back to the last
    // Friday, the 27th.
    const int firstMatch = 1 + (dayOfWeek - firstWeekday + 7) % 7;
    const int lastDay = ycalendar::daysInMonth(year, month);
    int day = firstMatch + (week - 1) * 7;
    while (day > lastDay)
        day -= 7;
    return static_cast<unsigned long>(day);
}

bool YTimeZone::fromPosixRule(const char* rule, YTimeZone& zone)
{
    if (rule == nullptr)
        return false;
    // Read into a separate zone, so the caller's zone changes only on success.
    YTimeZone parsed;
    if (!PosixRuleReader(rule).read(parsed))
        return false;
    zone = parsed;
    return true;
}

YTimeZone YTimeZone::getLocalSystemTimeZone()
{
    const char* tz = std::getenv("TZ");
    if (tz == nullptr)
        return zoneFromFile(LOCAL_ZONE_FILE);
    // A leading colon is allowed before the value and is not part of the name.
    if (*tz == ':')
        ++tz;
    if (*tz == '\0')
        return YTimeZone("UTC", 0);
    YString path;
    YString rule;
    YTimeZone zone;
    // The value is tried as a zone file first and as a rule text second, so a name that fits both,
    // such as "EST5EDT", takes the file's rule if there is one.
    if (zoneFilePath(tz, path) && readZoneFileRule(path, rule) && fromPosixRule(rule, zone))
        return zone;
    if (fromPosixRule(tz, zone))
        return zone;
    // An unknown zone counts as UTC, as the C library does.
    return YTimeZone(tz, 0);
}

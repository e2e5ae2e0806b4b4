/*
 * Keeps a UTC tick count and derives local fields from it or, in parse, derives the UTC count from
 * given local fields. Both directions take the offset from a zone, with UTC = local + offset in
 * minutes, and leave the day arithmetic to ycalendar. loadTime and setTime end in
 * computeLocalFields, parse ends in setLocalFields, and format prints the stored fields without
 * computing them again. Static helpers answer calendar questions and write HTTP dates without a
 * date object.
 */
#include "ybase/time/YDate.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ybase/except/YDateException.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/time/YCalendar.h"
#include "ybase/time/YClock.h"

namespace
{
constexpr int64_t TICKS_PER_MILLISECOND = 10000;
// A signed copy: mixed with the unsigned constant, negative tick counts and offsets would turn
// into huge positive numbers.
constexpr int64_t TICKS_PER_SECOND = static_cast<int64_t>(YFileTime::TICKS_PER_SECOND);
constexpr int64_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
constexpr int64_t TICKS_PER_DAY = 86400 * TICKS_PER_SECOND;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = 134774;
constexpr int MIN_YEAR = 1601;
// The last year that fits whole into a signed 64-bit tick count from 1601; the count runs out
// during 30828.
constexpr int MAX_YEAR = 30827;
// Up to this value the sum in setTime stays within MAX_TICKS, so the later cast of m_utcTime to a
// signed number keeps its value.
constexpr uint64_t MAX_SECONDS = (YFileTime::MAX_TICKS - YFileTime::UNIX_EPOCH_TICKS) / YFileTime::TICKS_PER_SECOND;

const char* const SHORT_WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const SHORT_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

void appendNumber(std::string& out, const char* format, long long value)
{
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n > 0)
        out.append(buffer, static_cast<size_t>(n));
}

// "+0100" / "+01:00" from an offset with UTC = local + offset.
void appendOffset(std::string& out, int offset, bool colon)
{
    // The stored offset is positive west of Greenwich, the printed one positive east, hence the
    // division by -60. An offset of -330 gives 5 hours and 30 minutes, printed as "+0530".
    const int hours = offset / -60;
    out += hours >= 0 ? '+' : '-';
    appendNumber(out, "%02lld", std::abs(hours));
    if (colon)
        out += ':';
    appendNumber(out, "%02lld", std::abs(offset % 60));
}

int weeksInYear(int year)
{
    const int jan1 = ycalendar::weekdayFromDays(ycalendar::daysFromCivil(year, 1, 1));
    // An ISO year has 53 weeks when 1 January is a Thursday, or a Wednesday in a leap year. 2026
    // begins on a Thursday and has 53; 2025 begins on a Wednesday but is no leap year and has 52.
    return jan1 == 4 || (jan1 == 3 && ycalendar::isLeapYear(year)) ? 53 : 52;
}

int64_t localTicksOf(int year, int month, int day, int hour, int minute, int second)
{
    const int64_t days = ycalendar::daysFromCivil(year, month, day) + DAYS_1601_TO_1970;
    // 60LL makes the time of day a 64-bit sum before it is scaled to ticks, which would not fit an
    // int.
    return days * TICKS_PER_DAY + ((hour * 60LL + minute) * 60 + second) * TICKS_PER_SECOND;
}

struct Fields
{
    int year, month, day, dayOfWeek, hour, minute, second, milliseconds;
};

Fields breakDown(int64_t localTicks)
{
    int64_t days = localTicks / TICKS_PER_DAY;
    int64_t rest = localTicks % TICKS_PER_DAY;
    // Division truncates toward zero, so a count before 1601 leaves a negative rest. Borrowing a
    // day repairs it: -1 tick becomes day -1 with the last tick of that day, so 1600-12-31
    // 23:59:59 and 999 milliseconds.
    if (rest < 0)
    {
        rest += TICKS_PER_DAY;
        --days;
    }
    days -= DAYS_1601_TO_1970;
    const ycalendar::CivilDate date = ycalendar::civilFromDays(days);
    const int64_t seconds = rest / TICKS_PER_SECOND;
    return {static_cast<int>(date.year),
            date.month,
            date.day,
            ycalendar::weekdayFromDays(days),
            static_cast<int>(seconds / 3600),
            static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60),
            static_cast<int>(rest % TICKS_PER_SECOND / TICKS_PER_MILLISECOND)};
}

// The clock reading of a UTC time at a given offset (UTC = local + offset).
YTimeZone::LocalTime readingAt(int64_t utcTicks, int offset)
{
    const Fields fields = breakDown(utcTicks - offset * TICKS_PER_MINUTE);
    return {fields.year, fields.month, fields.day, fields.hour, fields.minute};
}

bool isValidLocalTime(int year, int month, int day, int hour, int minute, int second)
{
    return year >= MIN_YEAR && year <= MAX_YEAR && month >= 1 && month <= 12 && day >= 1 &&
           day <= ycalendar::daysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 59;
}
} // namespace

const YTimeZone YDate::TIME_ZONE_DEFAULT;

YDate::YDate() : m_zone(YSystem::getSystemInfo().getLocalTimeZone())
{
    loadTime();
}

YDate::YDate(uint64_t seconds) : m_zone(YSystem::getSystemInfo().getLocalTimeZone())
{
    setTime(seconds);
}

YDate::YDate(int year, int month, int day, int hour, int minute, int second, const YTimeZone& zone)
    : m_zone(YSystem::getSystemInfo().getLocalTimeZone())
{
    parse(year, month, day, hour, minute, second, zone);
}

YDate::~YDate() = default;

void YDate::setDefaultTimeZone(const YTimeZone& zone)
{
    m_zone = zone;
}

void YDate::loadTime()
{
    m_utcTime = yclock::now().ticks;
    computeLocalFields();
}

void YDate::setTime(uint64_t seconds)
{
    // Tested before anything is stored, so a refused value leaves the date as it was.
    if (seconds > MAX_SECONDS)
        throw YDateException("Invalid time value", -1);
    m_utcTime = YFileTime::UNIX_EPOCH_TICKS + seconds * YFileTime::TICKS_PER_SECOND;
    computeLocalFields();
}

uint64_t YDate::nowSeconds()
{
    return (yclock::now().ticks - YFileTime::UNIX_EPOCH_TICKS) / YFileTime::TICKS_PER_SECOND;
}

uint64_t YDate::getTime() const
{
    return (m_utcTime - YFileTime::UNIX_EPOCH_TICKS) / YFileTime::TICKS_PER_SECOND;
}

void YDate::parse(int year, int month, int day, int hour, int minute, int second, const YTimeZone& zone)
{
    // The members are assigned only after both range checks and the zone calculation, so an
    // exception leaves an existing date unchanged.
    if (!isValidLocalTime(year, month, day, hour, minute, second))
        throw YDateException("Invalid date/time", -1);
    // The default zone is recognised by its address, not its content. A copy of TIME_ZONE_DEFAULT
    // is therefore an ordinary zone with offset 0.
    const YTimeZone& rules = &zone == &TIME_ZONE_DEFAULT ? m_zone : zone;
    bool daylight = false;
    const int offset = rules.calcBias(year, month, day, hour, minute, daylight);
    const int64_t local = localTicksOf(year, month, day, hour, minute, second);
    // With a base bias of 300 and a daylight bias of -60, 12:00 in July has the offset 240 and
    // becomes 16:00 UTC.
    const int64_t utc = local + offset * TICKS_PER_MINUTE;
    // The first hours of 1601 pass the field check, but in a zone east of Greenwich they lie
    // before tick 0: 00:30 at offset -60 is half an hour too early.
    if (utc < 0)
        throw YDateException("Invalid date/time", -1);
    m_utcTime = static_cast<uint64_t>(utc);
    m_offset = offset;
    m_daylight = daylight;
    // The fields come from the local count, not back from UTC, so they match the arguments even
    // for a reading that the change to daylight time skips.
    setLocalFields(local);
}

void YDate::computeLocalFields()
{
    // The offset depends on the local reading and the reading on the offset. To break the circle,
    // the UTC time is read at both possible offsets and calcBiasAt picks one, setting m_daylight
    // as well. For offsets 300 and 240, 16:00 UTC reads 11:00 and 12:00; in a northern summer the
    // second one stands.
    const int standardOffset = m_zone.getBias() + m_zone.getStandardBias();
    const int daylightOffset = m_zone.getBias() + m_zone.getDaylightBias();
    const auto utc = static_cast<int64_t>(m_utcTime);
    m_offset = m_zone.calcBiasAt(readingAt(utc, standardOffset), readingAt(utc, daylightOffset), m_daylight);
    setLocalFields(utc - m_offset * TICKS_PER_MINUTE);
}

void YDate::setLocalFields(int64_t localTicks)
{
    const Fields fields = breakDown(localTicks);
    m_year = fields.year;
    m_month = fields.month;
    m_day = fields.day;
    m_dayOfWeek = fields.dayOfWeek;
    m_hour = fields.hour;
    m_minute = fields.minute;
    m_second = fields.second;
    m_milliseconds = fields.milliseconds;
}

const YString& YDate::format(const char* format)
{
    // Built aside and stored at the end, so the format may itself point into the text that the
    // previous call returned.
    std::string out;
    for (const char* p = format; *p != '\0'; ++p)
    {
        if (*p != '%')
        {
            out += *p;
            continue;
        }
        // Steps onto the code character. After a trailing '%' this is the terminator, and the loop
        // must end here, before its own increment moves past it.
        const char code = *++p;
        if (code == '\0')
            break;
        const int hour12 = m_hour > 12 ? m_hour - 12 : m_hour;
        switch (code)
        {
        case '%': out += '%'; break;
        case 'A': out += m_hour < 13 ? "AM" : "PM"; break;
        case 'a': out += m_hour < 13 ? "am" : "pm"; break;
        case 'D': out += SHORT_WEEKDAYS[m_dayOfWeek]; break;
        case 'l': out += WEEKDAYS[m_dayOfWeek]; break;
        case 'M': out += SHORT_MONTHS[m_month - 1]; break;
        case 'F': out += MONTHS[m_month - 1]; break;
        case 'd': appendNumber(out, "%02lld", m_day); break;
        case 'j': appendNumber(out, "%lld", m_day); break;
        case 'm': appendNumber(out, "%02lld", m_month); break;
        case 'n': appendNumber(out, "%lld", m_month); break;
        case 'Y': appendNumber(out, "%lld", m_year); break;
        case 'y': appendNumber(out, "%02lld", m_year % 100); break;
        case 'H': appendNumber(out, "%02lld", m_hour); break;
        case 'G': appendNumber(out, "%lld", m_hour); break;
        case 'h': appendNumber(out, "%02lld", hour12); break;
        case 'g': appendNumber(out, "%lld", hour12); break;
        case 'i': appendNumber(out, "%02lld", m_minute); break;
        case 's': appendNumber(out, "%02lld", m_second); break;
        case 'w': appendNumber(out, "%lld", m_dayOfWeek); break;
        case 'W': appendNumber(out, "%lld", getWeekOfYear(m_year, m_month, m_day)); break;
        case 'z': appendNumber(out, "%lld", getDayOfYear(m_year, m_month, m_day)); break;
        case 't': appendNumber(out, "%lld", getMaxDaysOfMonth(m_year, m_month)); break;
        case 'L': out += isLeapYear(m_year) ? '1' : '0'; break;
        case 'I': out += m_daylight ? '1' : '0'; break;
        case 'O': appendOffset(out, m_offset, false); break;
        case 'P': appendOffset(out, m_offset, true); break;
        case 'Z': appendNumber(out, "%lld", -m_offset * 60LL); break;
        case 'e': out += m_daylight ? m_zone.getDaylightName() : m_zone.getName(); break;
        default: break;
        }
    }
    m_text.assign(out.data(), static_cast<unsigned long>(out.size()));
    return m_text;
}

bool YDate::isLeapYear(int year)
{
    return ycalendar::isLeapYear(year);
}

int YDate::getMaxDaysOfMonth(int year, int month)
{
    return ycalendar::daysInMonth(year, month);
}

int YDate::getDayOfYear(int year, int month, int day)
{
    if (month < 1 || month > 12)
        return 0;
    // Subtracting two day counts brings in the leap day by itself: 1 March is day 60, or 61 in a
    // leap year.
    return static_cast<int>(ycalendar::daysFromCivil(year, month, day) - ycalendar::daysFromCivil(year, 1, 1)) + 1;
}

int YDate::getWeekOfYear(int year, int month, int day)
{
    if (month < 1 || month > 12)
        return 0;
    const int weekday = ycalendar::weekdayFromDays(ycalendar::daysFromCivil(year, month, day));
    const int isoWeekday = weekday == 0 ? 7 : weekday;
    // ISO weeks run from Monday and belong to the year that holds their Thursday. A result of 0
    // means the last week of the year before: Friday 1 January 2027 gives (1 - 5 + 10) / 7 = 0,
    // hence week 53 of 2026. A result past the year's last week means week 1 of the next:
    // Wednesday 31 December 2025 gives 372 / 7 = 53, but 2025 has 52 weeks.
    const int week = (getDayOfYear(year, month, day) - isoWeekday + 10) / 7;
    if (week < 1)
        return weeksInYear(year - 1);
    if (week > weeksInYear(year))
        return 1;
    return week;
}

void YDate::formatHTTPDate(uint64_t seconds, YString& out)
{
    static const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
    const ycalendar::CivilDate date = ycalendar::civilFromDays(days);

    // The usual text has 29 characters. Even the largest 64-bit value leads to a 12-digit year and
    // 37 characters, so nothing is cut and the returned length can be used directly.
    char text[64];
    int length = std::snprintf(text, sizeof(text), "%s, %02d %s %lld %02u:%02u:%02u GMT",
                               WEEKDAYS[ycalendar::weekdayFromDays(days)], date.day, MONTHS[date.month - 1],
                               static_cast<long long>(date.year), secondOfDay / 3600, secondOfDay / 60 % 60,
                               secondOfDay % 60);
    out.assign(text, static_cast<unsigned long>(length));
}

/*
 * Computes renewal times and retry delays from plain numbers, and turns the time texts of an
 * authority into seconds. Nothing is kept between calls, and the current time comes in as an
 * argument where it matters. The two parsers report unusable text by a value, 0 for a timestamp
 * and -1 for a Retry-After, which callers must tell from a real result.
 */
#include "server/runtime/AcmeSchedule.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Needs exactly count digits and checks the length itself, so callers may probe past the end.
// After a failure value may hold a partial number.
bool digits(std::string_view text, size_t at, size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

double clampFraction(double fraction)
{
    return fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
}

} // namespace

// Failures 0 and 1 both start at 60 s. The third failure gives 60 * 2 * 2 = 240 s, and a fraction
// of 0.5 adds 30. The loop stops at the day limit, so a large count cannot overflow.
int64_t AcmeSchedule::retryDelay(unsigned failures, double fraction)
{
    int64_t delay = FIRST_RETRY_SECONDS;
    for (unsigned i = 1; i < failures && delay < MAX_RETRY_SECONDS; ++i)
        delay *= 2;
    if (delay > MAX_RETRY_SECONDS)
        delay = MAX_RETRY_SECONDS;
    return delay + static_cast<int64_t>(static_cast<double>(delay / 4) * clampFraction(fraction));
}

int64_t AcmeSchedule::renewalTime(int64_t notBefore, int64_t notAfter, int64_t windowStart, int64_t windowEnd,
                                  double fraction)
{
    // An end not after the start counts as lifetime 0, which makes every limit below fall on
    // notBefore.
    const int64_t lifetime = notAfter > notBefore ? notAfter - notBefore : 0;
    const int64_t twoThirds = notBefore + lifetime * 2 / 3;
    if (windowStart <= 0 || windowEnd < windowStart)
        return twoThirds;
    const int64_t suggested =
        windowStart + static_cast<int64_t>(static_cast<double>(windowEnd - windowStart) * clampFraction(fraction));
    // A certificate of 90 s has its limit at 45 s, as half its life is shorter than the minute.
    const int64_t earliest = notBefore + (lifetime / 2 < MIN_AGE_SECONDS ? lifetime / 2 : MIN_AGE_SECONDS);
    const int64_t chosen = suggested < twoThirds ? suggested : twoThirds;
    return chosen > earliest ? chosen : earliest;
}

int64_t AcmeSchedule::parseTimestamp(std::string_view text)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The size test comes before the first direct index. 20 characters is the shortest form: 19
    // for date and time, one for "Z".
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month)
        || text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        || !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':'
        || !digits(text, 17, 2, second))
        return 0;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    size_t at = 19;
    if (text[at] == '.') {
        ++at;
        const size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first)
            return 0;
    }
    int64_t offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offsetHours = 0;
        int offsetMinutes = 0;
        if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':'
            || !digits(text, at + 4, 2, offsetMinutes))
            return 0;
        // An offset is ahead of UTC when positive, so it is subtracted at the end: 03:04:05+01:00
        // becomes 02:04:05 UTC.
        offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return 0;
    }
    if (at != text.size())
        return 0;
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, whatever time zone the server runs in.
    return static_cast<int64_t>(timegm(&parts)) - offset;
}

int64_t AcmeSchedule::parseRetryAfter(std::string_view value, int64_t now)
{
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ')
        value.remove_suffix(1);
    if (value.empty())
        return -1;
    int64_t seconds = -1;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        seconds = 0;
        for (const char c : value) {
            seconds = seconds * 10 + (c - '0');
            // Stopping at the first value above the limit keeps a long row of digits from
            // overflowing; the return caps it.
            if (seconds > MAX_RETRY_AFTER_SECONDS)
                break;
        }
    } else {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
        const std::string text(value);
        struct tm parts {};
        const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
        if (end == nullptr || *end != '\0')
            return -1;
        seconds = static_cast<int64_t>(timegm(&parts)) - now;
        // A date already past means no wait, not an unusable value.
        if (seconds < 0)
            seconds = 0;
    }
    return seconds > MAX_RETRY_AFTER_SECONDS ? MAX_RETRY_AFTER_SECONDS : seconds;
}

#pragma once

#include <cstdint>
#include <string_view>

// When to ask an ACME authority again: the renewal time of a certificate
// and the spread-out retries after failures. Pure functions over seconds
// since 1970; the caller supplies the random fraction (0 to 1) that spreads
// servers that failed together.
class AcmeSchedule {
public:
    AcmeSchedule() = delete;

    static constexpr int64_t FIRST_RETRY_SECONDS = 60;
    static constexpr int64_t MAX_RETRY_SECONDS = 86400;
    // An authority's Retry-After is honoured up to this long.
    static constexpr int64_t MAX_RETRY_AFTER_SECONDS = 7 * 86400;

    // The wait after the failures-th failure in a row (1, 2, ...): one
    // minute, doubling up to a day, plus up to a quarter of it more by the
    // fraction.
    static int64_t retryDelay(unsigned failures, double fraction);

    // When a certificate valid from notBefore to notAfter is renewed: once
    // two thirds of its lifetime have passed, or earlier at the point the
    // fraction picks in the authority's suggested window [windowStart,
    // windowEnd] (renewal information) when that comes first. A window with
    // windowStart 0 or an end before its start is no window. Never before
    // MIN_AGE_SECONDS (or half the lifetime, when shorter) after notBefore,
    // so that an authority that keeps suggesting "now" cannot make the
    // server order certificate after certificate.
    static constexpr int64_t MIN_AGE_SECONDS = 60;
    static int64_t renewalTime(int64_t notBefore, int64_t notAfter, int64_t windowStart, int64_t windowEnd,
                               double fraction);

    // An RFC 3339 time ("2025-01-02T03:04:05Z", fractions and offsets
    // allowed); 0 when the text is no such time.
    static int64_t parseTimestamp(std::string_view text);
    // A Retry-After value (seconds, or an HTTP date) as seconds from now,
    // at most MAX_RETRY_AFTER_SECONDS; -1 when it is neither.
    static int64_t parseRetryAfter(std::string_view value, int64_t now);
};

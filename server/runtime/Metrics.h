#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ybase/text/YString.h"

// The server's figures for the panel and the metrics text: counters and
// gauges kept in process-wide atomics, so that feeding them on a request's
// path costs one relaxed atomic addition and no lock.
//
// Counters only grow (from the process's start); gauges go up and down.
// Request durations go into one histogram per kind of handler with fixed
// bucket limits.
class Metrics {
public:
    Metrics() = delete;

    // What answered a request.
    enum Handler { HANDLER_STATIC, HANDLER_SCRIPT, HANDLER_WEBDAV, HANDLER_ADMIN, HANDLER_OTHER, HANDLER_COUNT };
    // Upper bucket limits of the duration histograms, in microseconds.
    static constexpr std::array<uint64_t, 10> BUCKET_LIMITS_US = {1000,   5000,   10000,   25000,   50000,
                                                                  100000, 250000, 1000000, 5000000, 30000000};
    static constexpr size_t BUCKET_COUNT = BUCKET_LIMITS_US.size();

    struct Histogram {
        // Requests at most as long as each limit (not cumulative; the last
        // slot takes the longer ones).
        std::array<std::atomic<uint64_t>, BUCKET_COUNT + 1> buckets{};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> sumMicroseconds{0};
    };

    // One answered request.
    static void recordRequest(Handler handler, unsigned statusCode, uint64_t bytesOut, uint64_t microseconds);
    static const char* handlerName(Handler handler);
    static const Histogram& histogram(Handler handler) { return s_durations[handler]; }

    // Counters.
    static std::atomic<uint64_t> requests;
    static std::atomic<uint64_t> clientErrors;  // answers 400-499
    static std::atomic<uint64_t> serverErrors;  // answers 500-599
    static std::atomic<uint64_t> bytesOut;      // body and head bytes of HTTP answers
    static std::atomic<uint64_t> dnsQueries;
    static std::atomic<uint64_t> dnsCacheLookups;  // forwarded questions looked up in the cache
    static std::atomic<uint64_t> dnsCacheMisses;   // of these, not found there
    // Gauges.
    static std::atomic<int64_t> connectionsOpen;   // HTTP(S) client connections
    static std::atomic<int64_t> connectionsIdle;   // kept alive, waiting for the next request
    static std::atomic<int64_t> ftpSessions;

    // Holds a gauge one higher for its lifetime (a session, a connection).
    class GaugeScope {
    public:
        explicit GaugeScope(std::atomic<int64_t>& gauge) : m_gauge(gauge) { m_gauge.fetch_add(1); }
        ~GaugeScope() { m_gauge.fetch_sub(1); }
        GaugeScope(const GaugeScope&) = delete;
        GaugeScope& operator=(const GaugeScope&) = delete;

    private:
        std::atomic<int64_t>& m_gauge;
    };

    // The last run of each scheduled job (rare: kept under a lock).
    struct JobRun {
        std::string job;
        uint64_t time = 0;  // seconds since 1970
        bool ok = false;
        std::string result;
        uint64_t runs = 0;
        uint64_t failures = 0;
    };
    static void recordJob(const char* job, bool ok, const char* result);
    static std::vector<JobRun> jobRuns();

    // The time of the first start (seconds since 1970).
    static void markStart(uint64_t seconds);
    static uint64_t startTime() { return s_startTime; }

    // Per-second rates over the last minute: sample is called once a second
    // (the control loop); the rates compare the newest sample with the
    // oldest one kept.
    static void sample(uint64_t monotonicMs);
    static double requestsPerSecond();
    static double errorsPerSecond();

private:
    static std::array<Histogram, HANDLER_COUNT> s_durations;
    static std::atomic<uint64_t> s_startTime;
};

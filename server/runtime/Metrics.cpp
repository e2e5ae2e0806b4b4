/*
 * Collects request figures, job results and rate samples for later reading. Request recording only
 * adds to atomics, so a reader may see one counter updated before another. Rates take a second
 * path: sample copies the running totals into a ring, and the rate methods work from that ring
 * alone, so they stay at 0 until two samples exist. Samples and jobs have separate locks, and
 * neither is held while taking the other.
 */
#include "server/runtime/Metrics.h"

#include "ybase/time/YDate.h"


#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

std::atomic<uint64_t> Metrics::requests{0};
std::atomic<uint64_t> Metrics::clientErrors{0};
std::atomic<uint64_t> Metrics::serverErrors{0};
std::atomic<uint64_t> Metrics::bytesOut{0};
std::atomic<uint64_t> Metrics::dnsQueries{0};
std::atomic<uint64_t> Metrics::dnsCacheLookups{0};
std::atomic<uint64_t> Metrics::dnsCacheMisses{0};
std::atomic<int64_t> Metrics::connectionsOpen{0};
std::atomic<int64_t> Metrics::connectionsIdle{0};
std::atomic<int64_t> Metrics::ftpSessions{0};
std::array<Metrics::Histogram, Metrics::HANDLER_COUNT> Metrics::s_durations;
std::atomic<uint64_t> Metrics::s_startTime{0};

namespace {

// One sample a second for a minute, with the counters the rates are made of.
struct Sample {
    uint64_t ms = 0;
    uint64_t requests = 0;
    uint64_t errors = 0;
};
// 61 samples enclose 60 intervals, hence a full minute at one sample a second.
constexpr size_t SAMPLE_COUNT = 61;
YCriticalSection g_sampleLock;
std::array<Sample, SAMPLE_COUNT> g_samples;
size_t g_sampleNext = 0;
size_t g_sampleFilled = 0;

constexpr size_t MAX_JOBS = 200;
YCriticalSection g_jobLock;
std::vector<Metrics::JobRun> g_jobs;

double rateOf(uint64_t Sample::*field)
{
    YMutexLocker locked(g_sampleLock);
    if (g_sampleFilled < 2) return 0.0;
    const Sample& newest = g_samples[(g_sampleNext + SAMPLE_COUNT - 1) % SAMPLE_COUNT];
    // Until the ring is full this is slot 0: with 3 samples, (3 + 61 - 3) % 61 = 0. Once full it
    // is g_sampleNext itself, the slot overwritten next. Adding SAMPLE_COUNT first keeps the
    // unsigned subtraction from wrapping.
    const Sample& oldest = g_samples[(g_sampleNext + SAMPLE_COUNT - g_sampleFilled) % SAMPLE_COUNT];
    if (newest.ms <= oldest.ms) return 0.0;
    // 120 more requests over 60000 ms give 2.0 a second.
    return static_cast<double>(newest.*field - oldest.*field) * 1000.0 / static_cast<double>(newest.ms - oldest.ms);
}

}  // namespace

void Metrics::recordRequest(Handler handler, unsigned statusCode, uint64_t bytes, uint64_t microseconds)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    requests.fetch_add(1, relaxed);
    if (statusCode >= 500) serverErrors.fetch_add(1, relaxed);
    else if (statusCode >= 400) clientErrors.fetch_add(1, relaxed);
    bytesOut.fetch_add(bytes, relaxed);
    Histogram& histogram = s_durations[handler < HANDLER_COUNT ? handler : HANDLER_OTHER];
    // Limits are inclusive: 1000 microseconds stay in bucket 0, 1001 go to bucket 1, and anything
    // above 30000000 ends in the extra slot 10.
    size_t bucket = 0;
    while (bucket < BUCKET_COUNT && microseconds > BUCKET_LIMITS_US[bucket]) ++bucket;
    histogram.buckets[bucket].fetch_add(1, relaxed);
    histogram.sumMicroseconds.fetch_add(microseconds, relaxed);
    histogram.count.fetch_add(1, relaxed);
}

const char* Metrics::handlerName(Handler handler)
{
    // The order must match the Handler enum, whose values index this table.
    static const char* const names[HANDLER_COUNT] = {"static", "script", "webdav", "admin", "other"};
    return handler < HANDLER_COUNT ? names[handler] : "other";
}

void Metrics::markStart(uint64_t seconds)
{
    uint64_t none = 0;
    // Succeeds only while the stored time is still 0, so later calls leave the first start time in
    // place.
    s_startTime.compare_exchange_strong(none, seconds);
}

void Metrics::sample(uint64_t monotonicMs)
{
    YMutexLocker locked(g_sampleLock);
    Sample& slot = g_samples[g_sampleNext];
    slot.ms = monotonicMs;
    slot.requests = requests.load();
    slot.errors = serverErrors.load();
    g_sampleNext = (g_sampleNext + 1) % SAMPLE_COUNT;
    if (g_sampleFilled < SAMPLE_COUNT) ++g_sampleFilled;
}

double Metrics::requestsPerSecond() { return rateOf(&Sample::requests); }

double Metrics::errorsPerSecond() { return rateOf(&Sample::errors); }

void Metrics::recordJob(const char* job, bool ok, const char* result)
{
    YDate now;
    YMutexLocker locked(g_jobLock);
    JobRun* entry = nullptr;
    for (JobRun& run : g_jobs) {
        if (run.job == job) entry = &run;
    }
    if (entry == nullptr) {
        // At the limit a new job name is dropped, while jobs already listed keep being updated.
        if (g_jobs.size() >= MAX_JOBS) return;
        g_jobs.push_back(JobRun());
        entry = &g_jobs.back();
        entry->job = job;
    }
    entry->time = now.getTime();
    entry->ok = ok;
    entry->result = result;
    ++entry->runs;
    if (!ok) ++entry->failures;
}

std::vector<Metrics::JobRun> Metrics::jobRuns()
{
    YMutexLocker locked(g_jobLock);
    return g_jobs;
}

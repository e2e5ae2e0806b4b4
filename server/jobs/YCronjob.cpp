/*
 * Runs the jobs of a crontab text file on a thread of its own; a job either starts a command or
 * fetches a URL. Each pass of run reads the file anew, runs the jobs due in the minutes since the
 * last pass one after another, and waits for the next minute. stop raises the stop flag, wakes the
 * thread, aborts a fetch in progress and waits for the thread to end. Only then does it run the
 * stop event's jobs on the caller's thread, so the job list has one user at a time. The fetch in
 * progress and its abort flag are shared under m_fetchLock.
 */
#include "server/jobs/YCronjob.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "server/jobs/HTTPClient.h"
#include "server/jobs/URL.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/Metrics.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/time/YDate.h"

namespace {

const char* const JOB_FOLDER = "cfg";
const char* const JOB_FILE = "crontab.txt";
const unsigned long STOP_WAIT_MS = 100;
const int REDIRECT_STATUS = 301;
const uint64_t SECONDS_PER_MINUTE = 60;
const uint64_t MS_PER_MINUTE = 60000;

struct EventWord {
    const char* word;
    int code;
};

const EventWord EVENT_WORDS[] = {
    {"@startup", YCronjob::EVENT_STARTUP},
    {"@shutdown", YCronjob::EVENT_SHUTDOWN},
    {"@start", YCronjob::EVENT_START},
    {"@stop", YCronjob::EVENT_STOP},
};

// Only blanks separate words, which is why parseLine turns tabs into blanks first. Runs of blanks
// give no empty words.
std::vector<YString> splitWords(const YString& line)
{
    std::vector<YString> words;
    const char* p = line;
    while (*p != '\0') {
        while (*p == ' ')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ')
            ++p;
        if (p > start)
            words.emplace_back(start, static_cast<unsigned long>(p - start));
    }
    return words;
}

// A decimal number without sign, the whole text.
bool readNumber(const char* text, const char* end, int& value)
{
    // At most six digits, so the value stays below 1000000 and neither the sum here nor the
    // stepping in parseItem can overflow an int.
    if (text == end || end - text > 6)
        return false;
    value = 0;
    for (const char* p = text; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// Values outside the range are dropped before the shift, as shifting past the mask's width is
// undefined. The 1 takes the mask's type first, because a 32-bit int could not reach minute 59.
template <typename Mask>
void setBit(Mask& mask, int value, int low, int high)
{
    if (value >= low && value <= high)
        mask |= static_cast<Mask>(1) << value;
}

// One item of a field list: "*", "*/n", "a", "-a", "a-b", "a-b/n" or "a/n"
// (the fixed value n). Values outside low..high match nothing.
template <typename Mask>
bool parseItem(const char* text, const char* end, int low, int high, Mask& mask)
{
    const char* slash = static_cast<const char*>(std::memchr(text, '/', static_cast<size_t>(end - text)));
    int step = 0;
    if (slash != nullptr && !readNumber(slash + 1, end, step))
        return false;
    const char* rangeEnd = slash != nullptr ? slash : end;
    if (rangeEnd - text == 1 && *text == '*') {
        if (slash == nullptr) {
            for (int v = low; v <= high; ++v)
                setBit(mask, v, low, high);
        } else if (step > 0) {
            for (int v = low; v <= high; ++v) {
                if (v % step == 0)
                    setBit(mask, v, low, high);
            }
        }
        return true;
    }
    if (*text == '-') {
        int ignored = 0;
        return slash == nullptr && readNumber(text + 1, end, ignored);  // a negative number: nothing
    }
    const char* dash = static_cast<const char*>(std::memchr(text, '-', static_cast<size_t>(rangeEnd - text)));
    int first = 0;
    if (dash == nullptr) {
        if (!readNumber(text, rangeEnd, first))
            return false;
        setBit(mask, slash != nullptr ? step : first, low, high);
        return true;
    }
    int last = 0;
    if (!readNumber(text, dash, first) || !readNumber(dash + 1, rangeEnd, last) || first > last)
        return false;
    // A step of 0 would keep the loop below on the same value forever. Otherwise the range steps
    // from its own start: "10-30/15" gives 10 and 25.
    if (slash != nullptr && step == 0)
        return true;
    for (int v = first; v <= last; v += slash != nullptr ? step : 1)
        setBit(mask, v, low, high);
    return true;
}

// A comma-separated list of items; false when any item is malformed.
template <typename Mask>
bool parseField(const YString& word, int low, int high, Mask& mask)
{
    mask = 0;
    const char* text = word;
    const char* end = text + word.length();
    // The comparison includes end, so a list with a trailing comma comes round once more with an
    // empty item: "1," is refused just like "1,,2".
    while (text <= end) {
        const char* comma = static_cast<const char*>(std::memchr(text, ',', static_cast<size_t>(end - text)));
        const char* itemEnd = comma != nullptr ? comma : end;
        if (itemEnd == text || !parseItem(text, itemEnd, low, high, mask))
            return false;
        if (comma == nullptr)
            break;
        text = comma + 1;
    }
    return true;
}

template <typename Mask>
bool hasBit(Mask mask, int value)
{
    return value >= 0 && value < static_cast<int>(sizeof(Mask) * 8) && ((mask >> value) & 1) != 0;
}

// Clears a flag when the scope ends, also when it ends by an exception.
class FlagScope {
public:
    explicit FlagScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::atomic<bool>& m_flag;
};

} // namespace

// Lower-cases a copy, so the type keeps its spelling. "EXEC" counts as a command too; any other
// type is fetched as a URL.
bool YCronjob::Crontab::isCommand() const
{
    YString lower(type);
    return lower.toLowerCase().equals("exec");
}

YCronjob::YCronjob()
{
    readTestClock();
}

YCronjob::~YCronjob()
{
    stop(false);
    // stop returns at once when the thread is not active, so a child left over from a command is
    // ended here in that case.
    m_process.terminate();
}

// Sets up an optional test clock from the environment: a start time, used only when all six
// numbers are there, and the real milliseconds that one of its minutes lasts. A start of 0 selects
// the system clock, which is also the result of a date that YDate refuses.
void YCronjob::readTestClock()
{
    const char* clock = std::getenv("CORVANE_JOB_CLOCK");
    int year, month, day, hour, minute, second;
    if (clock != nullptr &&
        std::sscanf(clock, "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) == 6) {
        try {
            const YDate start(year, month, day, hour, minute, second, YDate::TIME_ZONE_DEFAULT);
            m_testClockStart = start.getTime();
            m_testClockOrigin = YSystem::getMonotonicMs();
        } catch (const YException&) {
            m_testClockStart = 0;
        }
    }
    const char* interval = std::getenv("CORVANE_JOB_PASS_MS");
    // Zero, negative and non-numeric values are ignored; clockMs divides by this interval.
    if (interval != nullptr && std::atol(interval) > 0)
        m_passIntervalMs = static_cast<unsigned long>(std::atol(interval));
}

// Milliseconds since the epoch, from the system or the test clock. On the test clock each pass
// interval counts as one minute: with an interval of 500, 1250 real ms become 1250 * 60000 / 500 =
// 150000 ms, two and a half minutes.
uint64_t YCronjob::clockMs() const
{
    if (m_testClockStart == 0) {
        const YDate now;
        return now.getTime() * 1000 + static_cast<uint64_t>(now.getMilliseconds());
    }
    const uint64_t elapsed = YSystem::getMonotonicMs() - m_testClockOrigin;
    return m_testClockStart * 1000 + elapsed * MS_PER_MINUTE / m_passIntervalMs;
}

// Real milliseconds to wait, never 0: exactly on a minute the full 60000 are left. Test clock time
// is scaled back and rounded up, so that the wait does not end early: with an interval of 500,
// 15010 ms left are 125.08 real ms, which become 126, plus the 2 on top.
unsigned long YCronjob::msToNextMinute() const
{
    const uint64_t now = clockMs();
    const uint64_t left = MS_PER_MINUTE - now % MS_PER_MINUTE;
    // A few ms past the boundary, so that the pass sees the new minute.
    const uint64_t scaled = m_testClockStart == 0 ? left : (left * m_passIntervalMs + MS_PER_MINUTE - 1) / MS_PER_MINUTE;
    return static_cast<unsigned long>(scaled) + 2;
}

YDate YCronjob::currentTime() const
{
    return YDate(clockMs() / 1000);
}

void YCronjob::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

// Does nothing while the thread is active. Both stop marks are cleared before the thread starts,
// since a mark left by the last stop would end run at once or abort its first fetch.
void YCronjob::start(bool firstStart)
{
    if (isActive())
        return;
    m_stopRequested = false;
    m_firstStart = firstStart;
    {
        YMutexLocker locker(m_fetchLock);
        m_fetchesAborted = false;
    }
    getThread().start(this);
}

// The flag and the client are handled under one lock, so no fetch slips through: one in progress
// is aborted here, and one that registers later finds the flag in fetchURL. The lock also keeps
// the client alive during the call, because fetchURL must take it to deregister.
void YCronjob::abortFetch()
{
    YMutexLocker locker(m_fetchLock);
    m_fetchesAborted = true;
    if (m_fetch != nullptr)
        m_fetch->abort();
}

void YCronjob::stop(bool serverEnds)
{
    if (!isActive())
        return;
    // The flag goes up before the signal, so that the woken thread finds it set and leaves its
    // loop.
    m_stopRequested = true;
    getThread().signal();
    abortFetch();
    // A command job in progress runs to its end or its timeout; the thread
    // is ended by force only when it hangs anywhere else.
    while (!getThread().join(STOP_WAIT_MS)) {
        if (!m_commandRunning) {
            getThread().kill();
            break;
        }
    }
    {
        // The stop event's jobs below may fetch URLs too, and a flag still set would abort them at
        // once.
        YMutexLocker locker(m_fetchLock);
        m_fetchesAborted = false;
    }
    // A child that outlived its timeout ends with the runner.
    m_process.terminate();
    runJobs(serverEnds ? EVENT_SHUTDOWN : EVENT_STOP);
}

void YCronjob::run()
{
    // The test clock starts with the first pass: a start that takes longer
    // than one of its minutes must not cost the first minute's jobs.
    if (m_testClockStart != 0 && !m_testClockRunning) {
        m_testClockOrigin = YSystem::getMonotonicMs();
        m_testClockRunning = true;
    }
    // The first pass looks at the current minute alone; minutes that went by while the runner was
    // stopped are not caught up.
    bool firstPass = true;
    while (!m_stopRequested) {
        // Reading the file in every pass lets edits take effect without a restart.
        readJobs(YFormattedString("%s/%s", JOB_FOLDER, JOB_FILE));
        const uint64_t minute = clockMs() / MS_PER_MINUTE;
        if (firstPass) {
            // The start's events, and the timed jobs of this minute unless a
            // run before the restart has looked at it already.
            runJobs(m_firstStart ? EVENT_STARTUP : EVENT_START, YDate(minute * SECONDS_PER_MINUTE),
                    minute > m_lastMinute);
            firstPass = false;
        } else if (minute > m_lastMinute) {
            uint64_t from = m_lastMinute + 1;
            // Catching up is bounded, and the newest minutes win. If the limit were 3, with 100 as
            // the last minute and 110 now, from becomes 108: minutes 108 to 110 run, and 108 - 100
            // - 1 = 7 are reported as skipped.
            if (minute - m_lastMinute > MAX_CATCH_UP_MINUTES) {
                from = minute - MAX_CATCH_UP_MINUTES + 1;
                log(YFormattedString("Cronjob: %llu minutes without a pass are skipped",
                                     static_cast<unsigned long long>(from - m_lastMinute - 1)),
                    LOG_STATUS);
            }
            for (uint64_t m = from; m <= minute && !m_stopRequested; ++m)
                runJobs(EVENT_PASS, YDate(m * SECONDS_PER_MINUTE), true);
        }
        // The mark only moves forward. When the clock is set back, timed jobs pause until it
        // passes the last minute handled, so no minute runs twice.
        if (minute > m_lastMinute)
            m_lastMinute = minute;
        // A stop asked for during the jobs ends the loop here, without another wait.
        if (m_stopRequested)
            break;
        getThread().wait(msToNextMinute());
    }
}

// Reads one line as five time fields, a type and an optional argument; an event word may stand in
// place of the minutes, but the other four fields are still needed. "@start * * * * exec tool -v"
// gives type "exec" and argument "tool -v". shown is filled before the checks, so the caller can
// log a line that turns out invalid.
YCronjob::LineKind YCronjob::parseLine(const YString& line, Crontab& job, YString& shown)
{
    YString text(line);
    text.trim(' ');
    if (text.length() == 0 || text.startsWith('#'))
        return LineKind::Skipped;
    text.replace('\t', ' ');
    shown = text;
    const std::vector<YString> words = splitWords(text);
    if (words.size() < 6)
        return LineKind::Invalid;

    job = Crontab();
    for (const EventWord& entry : EVENT_WORDS) {
        if (words[0].equals(entry.word))
            job.event = entry.code;
    }
    if (!job.isEvent() && !parseField(words[0], 0, 59, job.minutes))
        return LineKind::Invalid;
    if (!parseField(words[1], 0, 23, job.hours) || !parseField(words[2], 1, 31, job.days) ||
        !parseField(words[3], 1, 12, job.months) || !parseField(words[4], 0, 7, job.weekdays))
        return LineKind::Invalid;
    // 7 is Sunday as well as 0.
    if (hasBit(job.weekdays, 7))
        job.weekdays = (job.weekdays & ~(1u << 7)) | 1u;
    job.type = words[5];
    // The argument is put together again with single blanks, so several blanks or tabs in a row
    // shrink to one.
    for (size_t i = 6; i < words.size(); ++i) {
        if (i > 6)
            job.argument += " ";
        job.argument += words[i];
    }
    return LineKind::Job;
}

void YCronjob::readJobs(const char* path)
{
    // The old list goes first, so jobs deleted from the file disappear. runJobs holds references
    // into this list, so it must not be reloaded while jobs run.
    m_jobs.removeAll();
    try {
        YFile file;
        file.open(path, YFile::MODE_READ);
        YString line;
        while (file.readln(line, true)) {
            Crontab job;
            YString shown;
            switch (parseLine(line, job, shown)) {
            case LineKind::Job:
                m_jobs.add(job);
                break;
            case LineKind::Invalid:
                log(YFormattedString("Invalid crontab: %s", static_cast<const char*>(shown)), LOG_ERROR);
                break;
            case LineKind::Skipped:
                break;
            }
        }
    } catch (const YException&) {
        // A missing or unreadable file has no (more) jobs; the next pass reads it again.
    }
}

// All fields must match, day and weekday together: "0 0 13 * 5" is due only on a Friday the 13th.
// Event jobs skip just the minute, so "@start 8-18 * * *" needs a start between 8:00 and 18:59. A
// server start also triggers "@start" and a server end "@stop", but not the other way round.
bool YCronjob::isDue(const Crontab& job, int event, const YDate& now)
{
    const bool fields = (job.isEvent() || hasBit(job.minutes, now.getMinute())) && hasBit(job.hours, now.getHour()) &&
                        hasBit(job.days, now.getDay()) && hasBit(job.months, now.getMonth()) &&
                        hasBit(job.weekdays, now.getWeekday());
    if (!fields)
        return false;
    if (job.isEvent()) {
        return job.event == event || (job.event == EVENT_START && event == EVENT_STARTUP) ||
               (job.event == EVENT_STOP && event == EVENT_SHUTDOWN);
    }
    // Timed jobs belong to the runner's own passes (the first one after a
    // start included); a stop must not run them a second time in a minute.
    return event != EVENT_SHUTDOWN && event != EVENT_STOP;
}

void YCronjob::runJobs(int event)
{
    runJobs(event, currentTime(), true);
}

void YCronjob::runJobs(int event, const YDate& now, bool timed)
{
    // stop sets the stop flag before it runs its own event's jobs, so the flag may hold back only
    // the passes of the runner.
    const bool ownPass = event == EVENT_PASS || event == EVENT_STARTUP || event == EVENT_START;
    for (auto* entry = m_jobs.getFirst(); entry != nullptr; entry = entry->getNext()) {
        // Once a stop is asked for, the runner starts no further job.
        if (ownPass && m_stopRequested)
            return;
        const Crontab& job = entry->getValue();
        if ((timed || job.isEvent()) && isDue(job, event, now))
            runJob(job);
    }
}

// Keeps a YException from one job away from the rest of the list: it is recorded and logged, and
// runJobs goes on. A fetch that ends with a status outside 200 to 299 raises nothing but is
// recorded as failed.
void YCronjob::runJob(const Crontab& job)
{
    const char* name = job.isCommand() ? static_cast<const char*>(job.argument) : static_cast<const char*>(job.type);
    try {
        if (job.isCommand()) {
            runCommand(job);
            Metrics::recordJob(name, true, "executed");
        } else {
            const int status = fetchURL(job);
            const bool ok = status >= 200 && status <= 299;
            Metrics::recordJob(name, ok, YFormattedString("HTTP status %d", status));
        }
    } catch (const YException& e) {
        Metrics::recordJob(name, false, e.getMessage());
        if (m_control != nullptr)
            m_control->logException(e, nullptr);
    }
}

void YCronjob::runCommand(const Crontab& job)
{
    // While this flag is set, stop keeps waiting for the thread instead of killing it.
    FlagScope running(m_commandRunning);
    // The operator's own commands run with the server's rights.
    m_process.setKeepServerRights(true);
    m_process.start(job.argument, nullptr);
    // Jobs get no input: a command that reads it sees its end at once.
    m_process.closeStdInWrite();
    m_process.waitFor(m_processTimeout);
    log(YFormattedString("Cronjob executed: %s", static_cast<const char*>(job.argument)), LOG_STATUS_MIN);
}

int YCronjob::fetchURL(const Crontab& job)
{
    HTTPClient client;
    client.setTimeout(m_httpTimeout);
    // Declared after client and therefore destroyed before it, also on an exception, so abortFetch
    // never finds a pointer to a client that is gone.
    struct FetchScope {
        YCronjob& runner;
        ~FetchScope()
        {
            YMutexLocker locker(runner.m_fetchLock);
            runner.m_fetch = nullptr;
        }
    } scope{*this};
    {
        // Registering and looking at the flag happen under one lock; a stop that came just before
        // still aborts this client, and its first request is refused.
        YMutexLocker locker(m_fetchLock);
        m_fetch = &client;
        if (m_fetchesAborted)
            client.abort();
    }

    YString url(job.type);
    YString body;
    HTTPClient::Headers headers;
    int status = 0;
    // Follows 301 answers up to a total of MAX_URL_REQUESTS requests, the first included, which
    // also ends redirect loops. With a limit of 3, a third 301 is not followed and counts as a
    // failure below. Each Location is resolved against the URL that sent it, not against the job's
    // first one.
    for (unsigned requests = 1;; ++requests) {
        status = client.request(url, "", body, headers, false);
        const YString* location = headers.get("Location");
        if (status != REDIRECT_STATUS || location == nullptr || requests >= MAX_URL_REQUESTS)
            break;
        url = resolveURL(url, *location);
    }
    // Only a success counts: an error page must not replace the last good output.
    if (status < 200 || status > 299) {
        log(YFormattedString("Cronjob failed: %s answered with status %d", static_cast<const char*>(url), status),
            LOG_ERROR);
        return status;
    }
    // Without an argument the fetch itself is the job, and the body is dropped.
    if (job.argument.length() > 0)
        writeBody(job.argument, body);
    log(YFormattedString("Cronjob executed: %s %s", static_cast<const char*>(url),
                         static_cast<const char*>(job.argument)),
        LOG_STATUS_MIN);
    return status;
}

void YCronjob::writeBody(const YString& path, const YString& body)
{
    // Written beside the target and renamed over it, so a fetch or a write
    // that fails leaves the previous file as it was.
    const YString temporary = path + ".part";
    try {
        YFile file;
        file.create(temporary, false);
        file.write(body.getBuf(), body.length());
        // Closed inside the try block, so an exception from closing also removes the temporary
        // file and the rename is not reached.
        file.close();
    } catch (...) {
        // file has already been destroyed by the unwinding when the partial file is deleted here.
        YSystem::deleteFile(temporary);
        throw;
    }
    std::error_code error;
    // The overload with an error code does not throw a filesystem_error, which runJob would not
    // catch; the failure becomes a YFileException carrying the system's error number.
    std::filesystem::rename(static_cast<const char*>(temporary), static_cast<const char*>(path), error);
    if (error) {
        YSystem::deleteFile(temporary);
        throw YFileException(YFormattedString("Cannot write file: %s", static_cast<const char*>(path)), -3,
                             static_cast<unsigned long>(error.value()));
    }
}

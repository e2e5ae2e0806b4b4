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

// "*" is ANY; "*/n" (where a step is allowed) sets the step flag and gives n;
// "a/n" gives n as a fixed value; anything else is read as a decimal number
// ('1,2' gives 1, '1-5' gives 1). A negative number matches nothing.
int parseField(const YString& word, bool stepAllowed, bool& step)
{
    step = false;
    if (word.equals("*"))
        return YCronjob::ANY;
    int value;
    YString before;
    YString after;
    if (stepAllowed && word.split("/", before, after, false)) {
        value = std::atoi(after);
        step = before.equals("*");
        if (step)
            return value;
    } else {
        value = std::atoi(word);
    }
    return value < 0 ? YCronjob::NEVER : value;
}

// The remainder of a step field: 0 when the current value is a multiple of
// the step. A step of 0 or less is never due.
int stepRemainder(int current, int step)
{
    return step > 0 ? current % step : 1;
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
    m_process.terminate();
}

void YCronjob::readTestClock()
{
    const char* clock = std::getenv("CORVANE_JOB_CLOCK");
    int year, month, day, hour, minute, second;
    if (clock != nullptr &&
        std::sscanf(clock, "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) == 6) {
        try {
            const YDate start(year, month, day, hour, minute, second, YDate::TIME_ZONE_DEFAULT);
            m_testClockStart = start.getTime();
        } catch (const YException&) {
            m_testClockStart = 0;
        }
    }
    const char* interval = std::getenv("CORVANE_JOB_PASS_MS");
    if (interval != nullptr && std::atol(interval) > 0)
        m_passIntervalMs = static_cast<unsigned long>(std::atol(interval));
}

YDate YCronjob::currentTime() const
{
    if (m_testClockStart == 0)
        return YDate();
    return YDate(m_testClockStart + m_passes * SECONDS_PER_MINUTE);
}

void YCronjob::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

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
        YMutexLocker locker(m_fetchLock);
        m_fetchesAborted = false;
    }
    // A child that outlived its timeout ends with the runner.
    m_process.terminate();
    runJobs(serverEnds ? EVENT_SHUTDOWN : EVENT_STOP);
}

void YCronjob::run()
{
    bool firstPass = true;
    while (!m_stopRequested) {
        readJobs(YFormattedString("%s/%s", JOB_FOLDER, JOB_FILE));
        const int event = !firstPass ? EVENT_PASS : m_firstStart ? EVENT_STARTUP : EVENT_START;
        firstPass = false;
        runJobs(event);
        ++m_passes;
        if (m_stopRequested)
            break;
        getThread().wait(m_passIntervalMs);
    }
}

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
    bool eventWord = false;
    for (const EventWord& entry : EVENT_WORDS) {
        if (words[0].equals(entry.word)) {
            job.minute = entry.code;
            eventWord = true;
        }
    }
    if (!eventWord)
        job.minute = parseField(words[0], true, job.minuteStep);
    job.hour = parseField(words[1], true, job.hourStep);
    job.day = parseField(words[2], true, job.dayStep);
    job.month = parseField(words[3], true, job.monthStep);
    bool noStep = false;
    job.weekday = parseField(words[4], false, noStep);
    job.type = words[5];
    for (size_t i = 6; i < words.size(); ++i) {
        if (i > 6)
            job.argument += " ";
        job.argument += words[i];
    }
    return LineKind::Job;
}

void YCronjob::readJobs(const char* path)
{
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

bool YCronjob::isDue(const Crontab& job, int event, const YDate& now)
{
    int remainders = 0;
    auto matches = [&remainders](int field, bool step, int current) {
        if (step) {
            remainders |= stepRemainder(current, field);
            return true;
        }
        return field == ANY || field == current;
    };
    bool minute;
    if (job.isEvent())
        minute = true;
    else if (job.minuteStep)
        minute = matches(job.minute, true, now.getMinute());
    else
        minute = job.minute >= 0 && job.minute == now.getMinute();
    const bool fields = minute && matches(job.hour, job.hourStep, now.getHour()) &&
                        matches(job.day, job.dayStep, now.getDay()) &&
                        matches(job.month, job.monthStep, now.getMonth()) &&
                        (job.weekday == ANY || job.weekday == now.getWeekday());
    if (!fields || remainders != 0)
        return false;
    if (job.isEvent()) {
        return job.minute == event || (job.minute == EVENT_START && event == EVENT_STARTUP) ||
               (job.minute == EVENT_STOP && event == EVENT_SHUTDOWN);
    }
    // Timed jobs belong to the runner's own passes (the first one after a
    // start included); a stop must not run them a second time in a minute.
    return event != EVENT_SHUTDOWN && event != EVENT_STOP;
}

void YCronjob::runJobs(int event)
{
    const YDate now = currentTime();
    const bool ownPass = event == EVENT_PASS || event == EVENT_STARTUP || event == EVENT_START;
    for (auto* entry = m_jobs.getFirst(); entry != nullptr; entry = entry->getNext()) {
        // Once a stop is asked for, the runner starts no further job.
        if (ownPass && m_stopRequested)
            return;
        const Crontab& job = entry->getValue();
        if (isDue(job, event, now))
            runJob(job);
    }
}

void YCronjob::runJob(const Crontab& job)
{
    try {
        if (job.isCommand())
            runCommand(job);
        else
            fetchURL(job);
    } catch (const YException& e) {
        if (m_control != nullptr)
            m_control->logException(e, nullptr);
    }
}

void YCronjob::runCommand(const Crontab& job)
{
    FlagScope running(m_commandRunning);
    // The operator's own commands run with the server's rights.
    m_process.setKeepServerRights(true);
    m_process.start(job.argument, nullptr);
    // Jobs get no input: a command that reads it sees its end at once.
    m_process.closeStdInWrite();
    m_process.waitFor(m_processTimeout);
    log(YFormattedString("Cronjob executed: %s", static_cast<const char*>(job.argument)), LOG_STATUS_MIN);
}

void YCronjob::fetchURL(const Crontab& job)
{
    HTTPClient client;
    client.setTimeout(m_httpTimeout);
    struct FetchScope {
        YCronjob& runner;
        ~FetchScope()
        {
            YMutexLocker locker(runner.m_fetchLock);
            runner.m_fetch = nullptr;
        }
    } scope{*this};
    {
        YMutexLocker locker(m_fetchLock);
        m_fetch = &client;
        if (m_fetchesAborted)
            client.abort();
    }

    YString url(job.type);
    YString body;
    HTTPClient::Headers headers;
    for (unsigned requests = 1;; ++requests) {
        const int status = client.request(url, "", body, headers, false);
        const YString* location = headers.get("Location");
        if (status != REDIRECT_STATUS || location == nullptr || requests >= MAX_URL_REQUESTS)
            break;
        url = resolveURL(url, *location);
    }
    if (job.argument.length() > 0)
        writeBody(job.argument, body);
    log(YFormattedString("Cronjob executed: %s %s", static_cast<const char*>(url),
                         static_cast<const char*>(job.argument)),
        LOG_STATUS_MIN);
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
        file.close();
    } catch (...) {
        YSystem::deleteFile(temporary);
        throw;
    }
    std::error_code error;
    std::filesystem::rename(static_cast<const char*>(temporary), static_cast<const char*>(path), error);
    if (error) {
        YSystem::deleteFile(temporary);
        throw YFileException(YFormattedString("Cannot write file: %s", static_cast<const char*>(path)), -3,
                             static_cast<unsigned long>(error.value()));
    }
}

#pragma once

#include <atomic>
#include <cstdint>

#include "server/scripts/Process.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

class CorvaneControl;
class HTTPClient;
class YDate;

// The job runner: runs the jobs of cfg/crontab.txt, command lines as child
// processes and URL fetches whose body goes into a file, by minute, hour,
// day, month and weekday, and on the events "@startup" (first start of the
// server process), "@start" (every start), "@stop" (every stop) and
// "@shutdown" (the server ends).
//
// Its thread makes one pass at the start of every minute: it reads the file
// anew (so edits need no restart), then runs the jobs that are due in every
// minute since the last pass (so a minute a long job held up is not skipped,
// and none is looked at twice), at most an hour back.
//
// Schedule fields, as cron users write them: a number, "*", a range "a-b",
// a step "*/n" (the values divisible by n, so "*/2" in the day field is the
// even days) or "a-b/n" (a, a+n, ... up to b), and comma-separated lists of
// these. Weekday 0 and 7 are Sunday. Values outside a field's range (a
// negative number, minute 75) match nothing; "a/n" is the fixed value n.
// A job is due when all five fields match.
//
// Stopping: a stop lets a command job in progress run to its end or its
// timeout (a fetch in progress is cut off), then runs the stop jobs on the
// stopping thread. Results go to the controller's log, failures to its
// logException; nothing is reported without a controller.
//
// Test clock: with the environment variable CORVANE_JOB_CLOCK set to a local
// time "YYYY-MM-DD HH:MM:SS", the runner's clock starts at that time when the
// runner's thread first runs and runs CORVANE_JOB_PASS_MS times faster than a
// minute per minute (a minute of it lasts CORVANE_JOB_PASS_MS ms). Both are
// read when the runner is made.
class YCronjob : public YRunable {
public:
    // Event codes of runJobs (and of the minute field of event jobs).
    static constexpr int EVENT_PASS = 0;
    static constexpr int EVENT_STARTUP = -2;
    static constexpr int EVENT_SHUTDOWN = -3;
    static constexpr int EVENT_START = -4;
    static constexpr int EVENT_STOP = -5;
    // Minutes a pass looks back at most (after a suspended machine or a
    // clock set forward, older minutes are skipped).
    static constexpr uint64_t MAX_CATCH_UP_MINUTES = 60;

    static constexpr unsigned long DEFAULT_TIMEOUT_MS = 3600000;
    static constexpr unsigned long PASS_INTERVAL_MS = 60000;
    static constexpr unsigned MAX_URL_REQUESTS = 5;

    // One job: one line of the file.
    struct Crontab {
        // An EVENT_ code for "@startup", "@start", "@stop" and "@shutdown"
        // in the minute field; EVENT_PASS for a timed job.
        int event = EVENT_PASS;
        // The values each field matches, one bit per value.
        uint64_t minutes = 0;   // bits 0-59
        uint32_t hours = 0;     // bits 0-23
        uint32_t days = 0;      // bits 1-31
        uint32_t months = 0;    // bits 1-12
        uint32_t weekdays = 0;  // bits 0-6, 0 = Sunday
        // "exec" (any case) for a command job, otherwise the URL.
        YString type;
        // Command line, or output file of a URL job (may be empty).
        YString argument;

        bool isEvent() const { return event != EVENT_PASS; }
        bool isCommand() const;
    };

    enum class LineKind { Skipped, Job, Invalid };

    YCronjob();
    // Stops as stop(false) does (so "@stop" jobs run), then ends a child still running.
    ~YCronjob() override;
    YCronjob(const YCronjob&) = delete;
    YCronjob& operator=(const YCronjob&) = delete;

    void setControl(CorvaneControl* control) { m_control = control; }
    void setProcessTimeout(unsigned long ms) { m_processTimeout = ms; }
    void setHTTPTimeout(unsigned long ms) { m_httpTimeout = ms; }

    // Does nothing while the thread runs; otherwise starts it. firstStart
    // tells whether this is the first start of the server process.
    void start(bool firstStart);
    // Does nothing when the thread is not running (no stop jobs run then).
    // Otherwise ends the thread: at once when it waits for its next pass, a
    // fetch is cut off, a command job runs to its end or its timeout. Then a
    // command job's child still running (past its timeout) is ended, and the
    // "@shutdown" jobs (serverEnds) or "@stop" jobs run on the calling thread.
    void stop(bool serverEnds);

    // One evaluation of all jobs for the event (EVENT_ codes) at the
    // runner's current time.
    void runJobs(int event);
    // The same at the given time; with timed false only event jobs run.
    void runJobs(int event, const YDate& now, bool timed);
    void run() override;

    // Reads the job file into the job list (emptied first); a file that
    // cannot be read gives no jobs. Malformed lines are reported.
    void readJobs(const char* path);
    const YLinkedList<Crontab, const Crontab&>& getJobs() const { return m_jobs; }

    // One line of the file: Skipped (empty or comment), Job (job filled) or
    // Invalid (fewer than six words, or a field that is none of the forms
    // above; shown is the line as reported).
    static LineKind parseLine(const YString& line, Crontab& job, YString& shown);
    // Whether the job runs in a pass for event at the local time now.
    static bool isDue(const Crontab& job, int event, const YDate& now);

private:
    void runJob(const Crontab& job);
    void runCommand(const Crontab& job);
    // The answer's status (after redirects).
    int fetchURL(const Crontab& job);
    // Writes body to path through a temporary file renamed over it.
    static void writeBody(const YString& path, const YString& body);
    // The runner's clock in ms since 1970: the system's, or the test clock's.
    uint64_t clockMs() const;
    // Real ms until the runner's clock reaches the start of the next minute.
    unsigned long msToNextMinute() const;
    YDate currentTime() const;
    void readTestClock();
    void log(const char* text, int level);
    void abortFetch();

    std::atomic<bool> m_stopRequested{false};
    bool m_firstStart = false;
    YLinkedList<Crontab, const Crontab&> m_jobs;
    CorvaneControl* m_control = nullptr;
    Process m_process;
    unsigned long m_processTimeout = DEFAULT_TIMEOUT_MS;
    unsigned long m_httpTimeout = DEFAULT_TIMEOUT_MS;

    std::atomic<bool> m_commandRunning{false};
    // The fetch in progress, so that stop can cut it off.
    YCriticalSection m_fetchLock;
    HTTPClient* m_fetch = nullptr;
    bool m_fetchesAborted = false;

    uint64_t m_testClockStart = 0;  // seconds since 1970; 0: the system clock
    uint64_t m_testClockOrigin = 0; // monotonic ms when the test clock started
    bool m_testClockRunning = false; // set by the first pass, in the runner's thread
    unsigned long m_passIntervalMs = PASS_INTERVAL_MS;
    // The last minute (minutes since 1970) whose timed jobs were looked at;
    // kept over restarts, so a restart does not run a minute's jobs again.
    uint64_t m_lastMinute = 0;
};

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
// Its thread makes one pass about every minute: it reads the file anew (so
// edits need no restart), then runs the jobs that are due. Passes are not
// aligned to minute boundaries, so now and then a calendar minute has no pass.
//
// Stopping: a stop lets a command job in progress run to its end or its
// timeout (a fetch in progress is cut off), then runs the stop jobs on the
// stopping thread. Results go to the controller's log, failures to its
// logException; nothing is reported without a controller.
//
// Test clock: with the environment variable CORVANE_JOB_CLOCK set to a local
// time "YYYY-MM-DD HH:MM:SS", the first pass sees that time and each later
// pass one minute more; CORVANE_JOB_PASS_MS replaces the minute between
// passes. Both are read when the runner is made.
class YCronjob : public YRunable {
public:
    // Event codes of runJobs (and of the minute field of event jobs).
    static constexpr int EVENT_PASS = 0;
    static constexpr int EVENT_STARTUP = -2;
    static constexpr int EVENT_SHUTDOWN = -3;
    static constexpr int EVENT_START = -4;
    static constexpr int EVENT_STOP = -5;
    // A field written "*".
    static constexpr int ANY = -1;
    // A field written as a negative number: it matches nothing.
    static constexpr int NEVER = -99;

    static constexpr unsigned long DEFAULT_TIMEOUT_MS = 3600000;
    static constexpr unsigned long PASS_INTERVAL_MS = 60000;
    static constexpr unsigned MAX_URL_REQUESTS = 5;

    // One job: one line of the file.
    struct Crontab {
        int minute = ANY;  // 0-59, ANY, or an EVENT_ code
        bool minuteStep = false;  // written "*/n"; the field holds n
        int hour = ANY;
        bool hourStep = false;
        int day = ANY;
        bool dayStep = false;
        int month = ANY;
        bool monthStep = false;
        int weekday = ANY;  // 0 = Sunday
        // "exec" (any case) for a command job, otherwise the URL.
        YString type;
        // Command line, or output file of a URL job (may be empty).
        YString argument;

        bool isEvent() const { return !minuteStep && minute <= EVENT_STARTUP && minute >= EVENT_STOP; }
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

    // One evaluation of all jobs for the event (EVENT_ codes).
    void runJobs(int event);
    void run() override;

    // Reads the job file into the job list (emptied first); a file that
    // cannot be read gives no jobs. Malformed lines are reported.
    void readJobs(const char* path);
    const YLinkedList<Crontab, const Crontab&>& getJobs() const { return m_jobs; }

    // One line of the file: Skipped (empty or comment), Job (job filled) or
    // Invalid (fewer than six words; shown is the line as reported).
    static LineKind parseLine(const YString& line, Crontab& job, YString& shown);
    // Whether the job runs in a pass for event at the local time now.
    static bool isDue(const Crontab& job, int event, const YDate& now);

private:
    void runJob(const Crontab& job);
    void runCommand(const Crontab& job);
    void fetchURL(const Crontab& job);
    // Writes body to path through a temporary file renamed over it.
    static void writeBody(const YString& path, const YString& body);
    // The time of the current pass: the system's, or the test clock's.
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
    uint64_t m_passes = 0;
    unsigned long m_passIntervalMs = PASS_INTERVAL_MS;
};

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/ftp/YFTPServer.h"
#include "server/ftp/YFTPServerCFG.h"
#include "server/jobs/YCronjob.h"
#include "server/runtime/ConnectionInfo.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/HostEntry.h"
#include "server/runtime/ServerCFG.h"
#include "server/http/http2/HTTP2Connection.h"
#include "server/runtime/YHTTPServer.h"
#include "ybase/thread/YRunable.h"
#include "ybase/thread/YSemaphore.h"

class CorvaneControl;
class CorvaneWorker;
class YFile;

// The application object: owns and runs the network services of one server
// process. Its thread sets up at most five HTTP and five HTTPS listeners from
// the host lists, starts the shared worker pool, sizes the FastCGI pool,
// starts the listeners, then polls the control files "stop" and "restart"
// once per second and rewrites log/current_status.log every ten seconds. On
// stop it takes everything down in a fixed order and reports to the
// controller. Creating the object initialises the TLS library and starts the
// embedded PHP engine; destroying it stops the engine and the workers.
class Corvane : public YRunable {
public:
    static constexpr unsigned MAX_LISTENERS = 5;

    Corvane();
    ~Corvane() override;
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    // Copies the settings and stores the controller (not owned).
    void init(CorvaneControl* control, const ServerCFG& settings);
    // Starts the thread when it is not active.
    void start();
    // False when the thread is not active. Otherwise asks it to stop and
    // wakes it; with wait joins it for at most timeoutMs (and beyond that
    // while its shutdown steps run, which the job runner's stop jobs may
    // prolong up to their timeout) and ends it by force when that fails.
    bool stop(bool wait, unsigned long timeoutMs);
    // The final stop: the workers are stopped too.
    void shutdown();
    // Autostart mode: the process was started with "-autostart" somewhere in
    // its command line; a failed start of the listeners is retried every 15
    // seconds for up to three minutes.
    void setAutostart(bool on) { m_autostart = on; }
    bool isActive() const { return YRunable::isActive(); }
    // The last run ended on an error (a listener that could not start...).
    bool hasFailed() const { return m_failed; }

    void run() override;

    // The origin record of the listener being started (for log lines about it).
    const ConnectionInfo& getConnectionInfo() const { return m_origin; }
    // Rewrites log/current_status.log; a failure is logged (once until a
    // snapshot succeeds again), never thrown.
    void writeStatusSnapshot();

    using HostEntry = ::HostEntry;
    static HostEntry parseHostEntry(const YString& entry) { return HostEntry::parse(entry); }

    // Asked from a signal (SIGHUP): the next control pass restarts as the
    // control file "restart" does.
    static void requestReload() { s_reloadRequested = true; }
    // Asked from a signal (SIGUSR1) after an external rotation: every log
    // line opens its file anew, so the next line goes to the new file; the
    // next control pass only says so in log/status.log.
    static void noteLogsReopened() { s_logsReopened = true; }

private:
    static std::atomic<bool> s_reloadRequested;
    static std::atomic<bool> s_logsReopened;
    // Compresses the logs moved aside since the last pass.
    void compressRotatedLogs();

    void setupListeners(bool https, YString usedKeys[], unsigned& usedCount);
    void createAndStartWorkers();
    // Started as root: the account scripts run as (scriptUser), or root with
    // a warning (allowScriptsAsRoot), or no scripts at all when the account
    // is missing; the files only the server reads are made private.
    void applyScriptRights();
    // Raises the open-file limit and says once when it is too low.
    void checkOpenFileLimit();
    void startServices();
    // Loads cfg/ftp.txt and starts the FTP service when it is enabled there.
    void startFTPService();
    void startJobRunner();
    // Starts keeping certificates from the ACME authority when the settings
    // list names for it (after the listeners: the authority validates
    // through them).
    void startAcme();
    // Joins the thread for at most timeoutMs, and beyond that for as long as
    // its shutdown steps run; true when it has ended.
    bool joinThread(unsigned long timeoutMs);
    void startListeners(YHTTPServer listeners[], unsigned count, const char* startText);
    void waitForStop();
    // One pass of the control loop: the control files and the snapshot.
    void controlPass(unsigned passes, unsigned& snapshotTicks);
    void reportControlFailure(const char* text);
    void writeStatusSnapshotFile();
    void writeStatusLines(YFile& file);
    void shutdownServices();
    void log(const char* text, int level);
    unsigned countBusyWorkers() const;

    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_shutdownRequested{false};
    std::atomic<bool> m_autostart{false};
    std::atomic<bool> m_failed{false};
    bool m_stoppedByStopFile = false;
    // The restart file ended this run: the process goes on with a new start.
    bool m_restartSignalled = false;
    // The shutdown steps are running (their own waits bound them).
    std::atomic<bool> m_shuttingDown{false};
    ServerCFG m_settings;
    YCronjob m_cronjob;
    YFTPServerCFG m_ftpSettings;
    YFTPServer m_ftp;
    // Shared by the listeners and the workers, so it outlives both.
    ConnectionQueue m_connectionQueue;
    // One per HTTP listener: answers small static files on its event loop
    // (declared before the listeners, which use them until they stop).
    std::vector<std::unique_ptr<CorvaneWorker>> m_inlineWorkers;
    // Opens the HTTP/2 sessions of every listener (declared before them).
    HTTP2Gate m_http2Gate;
    unsigned m_httpCount = 0;
    YHTTPServer m_http[MAX_LISTENERS];
    unsigned m_httpsCount = 0;
    YHTTPServer m_https[MAX_LISTENERS];
    // Open descriptors asked for at start: enough for many thousands of
    // waiting connections.
    static constexpr uint64_t WANTED_OPEN_FILES = 65536;

    std::vector<std::unique_ptr<CorvaneWorker>> m_workers;
    bool m_openFileLimitLogged = false;
    bool m_snapshotFailed = false;
    CorvaneControl* m_control = nullptr;
    YSemaphore m_wakeup{0};
    ConnectionInfo m_origin;
    bool m_firstStart = true;
    uint64_t m_startTime = 0;
};

#pragma once

#include <atomic>
#include <vector>

#include "server/dns/YDNSServer.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/Corvane.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/thread/YCriticalSection.h"

struct CommandLineOptions;
struct SettingsProblem;

// The console controller: owns the settings record, the application object
// and the DNS service (started with --with-dns-server) for the whole
// foreground run, writes log/error.log, log/status.log
// and the console output by level, and counts finished requests for the
// auto-finish. Every CorvaneControl operation is safe from any thread.
//
// Log lines are "TIME: ORIGINtext" with LF. Level -1 goes to
// log/error.log and the console; levels 0 and 1 to log/status.log and to the
// console up to the console log level; level 2 to the console only; level 3
// (HTTP heads) to the console between empty lines, without time. Logging
// never fails its caller: a line is appended whole or not at all, and one
// that its file cannot take (a full disk, a missing or unwritable log/
// folder) goes to the error stream instead. When the process is out of
// descriptors the log file is opened with the descriptors held in reserve.
class Webserver : public CorvaneControl {
public:
    Webserver() = default;
    // Stops the application object and the DNS service (ending their threads
    // by force when needed).
    ~Webserver() override;
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;

    // One start: clears the flags, loads the settings and starts the
    // application object's thread. Raises the settings' failures, and at the
    // first start YFileException when log/status.log cannot be opened.
    void start(const CommandLineOptions& options);
    bool isFinished() const { return m_finished; }
    // Loads settings as a start does, without logging: false when one of the
    // problems found is an error (a failure of the load itself is one too).
    static bool checkSettings(const CommandLineOptions& options, ServerCFG& settings,
                              std::vector<SettingsProblem>& problems);
    bool isRestartRequested() const { return m_restartRequested; }
    Corvane& getApplication() { return m_corvane; }
    int getLogLevel() const { return m_logLevel; }
    // The console log level (set by start from the options).
    void setLogLevel(int level) { m_logLevel = level; }

    void startServer() override;
    void stopServer() override;
    void onRestartSignal() override;
    void onServerRunning() override;
    void onServerStopped() override;
    void logException(const YException& e, const ConnectionInfo* origin) override;
    void log(const char* text, int level, const ConnectionInfo* origin) override;
    bool isLogged(int level) const override;
    void onCommand(int command) override;
    void onRequestFinished() override;
    const ServerCFG& getSettings() override { return m_settings; }

    // The origin prefix of a log line: "(a.b.c.d / text:port #n) ",
    // "(text:port #n) ", "(text:port) ", "(text) " or empty.
    static YString formatOrigin(const ConnectionInfo* origin);

private:
    // Appends the whole line or nothing; false when it could not be written
    // or the file could not be opened.
    bool append(const char* path, YCriticalSection& lock, const YString& line);
    // Loads the settings and logs every problem. At the first start an error
    // raises YException; at a restart the settings of before stay.
    void loadSettings(const CommandLineOptions& options);

    ServerCFG m_settings;
    Corvane m_corvane;
    YDNSServer m_dns;
    std::atomic<int> m_logLevel{1};
    std::atomic<int> m_requestCount{0};
    // The settings' autoFinish, read by the workers after every request: a
    // restart reloads m_settings while they keep serving.
    std::atomic<int> m_autoFinish{0};
    std::atomic<bool> m_finished{false};
    bool m_started = false;
    std::atomic<bool> m_restartRequested{false};
    bool m_settingsLoaded = false;
    YCriticalSection m_errorLogLock;
    YCriticalSection m_statusLogLock;
};

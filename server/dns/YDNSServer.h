#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/dns/YDNSCache.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSForwarder.h"
#include "server/dns/YDNSStreamServer.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"
#include "ybase/thread/YSemaphore.h"

class CorvaneControl;
class YDNSServerWorker;

// The DNS service: receives datagrams on its own thread and hands each to an
// idle worker of a fixed pool (dnsServerThreads), which answers it from the
// record database, the cache or the forwarder (YDNSResponder). The same port
// also answers over TCP (YDNSStreamServer).
//
// Every dnsCheckInterval seconds (and once a day) the service looks whether
// cfg/dnsrecord.txt changed; a changed file is loaded into a new database,
// which replaces the live one only when it loaded without error, so a broken
// file keeps the old records (the error is logged once until a load
// succeeds). Requests in flight finish with the database they started with.
class YDNSServer : public YRunable {
public:
    static constexpr int DEFAULT_WORKERS = 5;
    // More workers than this only cost threads: each answers in microseconds.
    static constexpr int MAX_WORKERS = 256;
    static constexpr unsigned long RECEIVE_TIMEOUT_MS = 1000;
    static constexpr uint64_t DAILY_RELOAD_SECONDS = 86400;

    YDNSServer();
    // Stops the service (wait, 100 ms).
    ~YDNSServer() override;
    YDNSServer(const YDNSServer&) = delete;
    YDNSServer& operator=(const YDNSServer&) = delete;

    // Stores the controller and takes a copy of its settings (nothing while
    // the service runs).
    void init(CorvaneControl* control);
    // Nothing while the service runs. Otherwise loads the records, binds the
    // UDP and TCP sockets and starts the thread. Raises the record file's
    // errors and "Cannot bind to %s:%u".
    void start();
    // Ends the service: closes the sockets (which ends a blocked receive) and
    // joins the thread for at most timeoutMs, ending it by force when needed.
    void stop(bool wait, unsigned long timeoutMs);
    void run() override;

    // The port bound (the dnsPort setting).
    int getBoundPort() const { return m_boundPort; }

    // For the workers and the TCP service.
    std::shared_ptr<const YDNSDatabase> getDatabase();
    YDNSCache& getCache() { return m_cache; }
    // None when nothing is forwarded.
    const YDNSForwarder* getForwarder() const { return m_forwarding ? &m_forwarder : nullptr; }
    bool isCacheEnabled() const { return m_settings.enableDNSCache; }
    // Called by a worker that has become idle: wakes a hand-over waiting for one.
    void onWorkerIdle() { m_workerIdle.signal(); }
    // Logs, as a notice, that the forwarder gave no answer.
    void reportForwardError(const char* reason);

    // The address to bind for the dnsServerIP setting: the host of its first
    // entry ("127.0.0.1:8080,..." gives "127.0.0.1"), empty for "all".
    static YString bindHostOf(const char* setting);

private:
    void createWorkers();
    void destroyWorkers();
    void dispatch(const uint8_t* data, unsigned length, size_t& cursor);
    void periodicCheck();
    void reload();
    void recreateSocket();
    void setUpForwarder();
    bool isThisServer(const YString& host, int port) const;
    void log(const char* text, int level);

    std::atomic<bool> m_stop{false};
    int m_workerCount = DEFAULT_WORKERS;
    std::vector<std::unique_ptr<YDNSServerWorker>> m_workers;
    YSemaphore m_workerIdle{0};
    CorvaneControl* m_control = nullptr;
    ServerCFG m_settings;
    YDatagramSocket m_socket;
    std::shared_ptr<YDNSDatabase> m_database;
    YCriticalSection m_databaseLock;
    YDNSCache m_cache;
    YDNSForwarder m_forwarder;
    bool m_forwarding = false;
    YDNSStreamServer m_streamServer;
    YString m_bindHost;
    int m_boundPort = 0;

    // State of the service thread.
    uint64_t m_lastCheck = 0;
    uint64_t m_lastDailyReload = 0;
    bool m_busyLogged = false;
    bool m_reloadErrorLogged = false;
};

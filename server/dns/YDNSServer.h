#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/dns/YDNSCache.h"
#include "server/dns/YDNSClientNetworks.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSForwarder.h"
#include "server/dns/YDNSRateLimiter.h"
#include "server/dns/YDNSStreamServer.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

class CorvaneControl;
class YDNSServerWorker;

// The DNS service. dnsServerThreads UDP threads (YDNSServerWorker) wait on
// the socket together and answer local records and cached names at once;
// questions for the forwarder go to YDNSForwarder, which answers them from
// its own thread when the upstream answer comes, so a slow or silent
// upstream never holds up the other answers. The same port answers over TCP
// (YDNSStreamServer, one event loop for every connection).
//
// Only clients on loopback and in the dnsForwardNetworks networks may use
// the forwarder (others get REFUSED for names that are not local), and UDP
// answers to other clients are rate limited per network (YDNSRateLimiter).
//
// The service's own thread looks every dnsCheckInterval seconds (and once a
// day) whether cfg/dnsrecord.txt changed; a changed file is loaded into a new
// database, which replaces the live one only when it loaded without error,
// so a broken file keeps the old records (the error is logged once until a
// load succeeds). Requests in flight finish with the database they started
// with.
class YDNSServer : public YRunable {
public:
    static constexpr int DEFAULT_WORKERS = 5;
    // More threads than this only cost memory: each answers in microseconds.
    static constexpr int MAX_WORKERS = 256;
    static constexpr unsigned long CHECK_TICK_MS = 1000;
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
    // UDP and TCP sockets and starts the threads. Raises the record file's
    // errors and "Cannot bind to %s:%u".
    void start();
    // A restart of the server: a running service ends and starts again with
    // the controller's current settings (records, forwarder, limits). A
    // failure is logged; the service is then off.
    void restart(CorvaneControl* control);
    // Ends the service: closes the sockets (which ends the waiting receives)
    // and joins the threads.
    void stop(bool wait, unsigned long timeoutMs);
    void run() override;

    // The port bound (the dnsPort setting).
    int getBoundPort() const { return m_boundPort; }

    // Answers one datagram that came to socket (its sender is the peer).
    void answerDatagram(YDatagramSocket& socket, const uint8_t* request, unsigned length);
    // Answers one message that came over TCP from client: the answer's length
    // in out now, or 0 when it comes later through target (or never, for a
    // message that does not parse, which then ends the connection: see
    // isDropped).
    unsigned answerStream(const uint8_t* request, unsigned length, const YDNSClientAddress& client, uint8_t* out,
                          unsigned outSize, const std::shared_ptr<YDNSReplyTarget>& target, bool& dropped);

    // The address to bind for the dnsServerIP setting: the host of its first
    // entry ("127.0.0.1:8080,..." gives "127.0.0.1"), empty for "all".
    static YString bindHostOf(const char* setting);

private:
    std::shared_ptr<const YDNSDatabase> getDatabase();
    unsigned answer(const uint8_t* request, unsigned length, const YDNSClientAddress& client, bool tcp, uint8_t* out,
                    unsigned outSize, const std::function<std::shared_ptr<YDNSReplyTarget>()>& makeTarget,
                    bool& dropped);
    void onForwarded(const YDNSClientQuestion& client, const uint8_t* answer, unsigned length, const char* error);
    void sendLimited(YDatagramSocket& socket, uint8_t* reply, unsigned length);
    void startWorkers();
    void stopWorkers();
    void periodicCheck();
    void reload();
    void setUpForwarder();
    void reportForwardError(const char* reason);
    bool isThisServer(const YString& host, int port) const;
    void log(const char* text, int level);

    std::atomic<bool> m_stop{false};
    int m_workerCount = DEFAULT_WORKERS;
    std::vector<std::unique_ptr<YDNSServerWorker>> m_workers;
    CorvaneControl* m_control = nullptr;
    ServerCFG m_settings;
    YDatagramSocket m_socket;
    std::shared_ptr<YDNSDatabase> m_database;
    YCriticalSection m_databaseLock;
    YDNSCache m_cache;
    YDNSForwarder m_forwarder;
    bool m_forwarding = false;
    YDNSClientNetworks m_forwardNetworks;
    YDNSRateLimiter m_rateLimiter;
    YDNSStreamServer m_streamServer;
    YString m_bindHost;
    int m_boundPort = 0;

    // State of the service thread.
    uint64_t m_lastCheck = 0;
    uint64_t m_lastDailyReload = 0;
    bool m_reloadErrorLogged = false;
};

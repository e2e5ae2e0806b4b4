/*
 * Runs the DNS service from start to stop and carries each request from its socket to its reply.
 * UDP and TCP requests meet in answer(), which builds a reply at once from the current database
 * and cache, or hands the question to the forwarder together with a target that onForwarded()
 * later delivers to. UDP replies of both kinds leave through sendLimited(). The service's own
 * thread runs periodicheck and swaps in a newly loaded database under m_databaseLock, while
 * requests hold a shared pointer to the one they began with. start() must load the records and
 * bind before it sets up the forwarder, and stop() ends the workers before the forwarder they
 * submit to.
 */
#include "server/dns/YDNSServer.h"

#include <cstring>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSResponder.h"
#include "server/dns/YDNSServerWorker.h"
#include "server/runtime/HostEntry.h"
#include "server/runtime/CorvaneControl.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/except/YException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

// Given to each worker in turn, so the timeouts add up: five workers make 1250 ms, whatever
// timeout stop() itself was given.
const unsigned long WORKER_STOP_MS = 250;

// The sender of a UDP answer: the client's address on the service's socket.
// Copies of the socket share its descriptor, which this one only lets go of.
class DatagramTarget : public YDNSReplyTarget {
public:
    DatagramTarget(const YDatagramSocket& socket, std::function<void(YDatagramSocket&, uint8_t*, unsigned)> send)
        : m_socket(socket), m_send(std::move(send))
    {
    }
    // Without the detach, destroying this copy would also end the descriptor that the service's
    // socket still uses.
    ~DatagramTarget() override { m_socket.detachHandle(); }
    DatagramTarget(const DatagramTarget&) = delete;
    DatagramTarget& operator=(const DatagramTarget&) = delete;

    // Called when a forwarded answer is ready. The message is const but the send function takes a
    // writable buffer, because a rate limited reply is cut in place; hence the copy. A message
    // longer than the buffer is not sent.
    void deliver(const uint8_t* message, unsigned length) override
    {
        uint8_t copy[YDNSMessage::MAX_EDNS_SIZE];
        if (length > sizeof copy)
            return;
        std::memcpy(copy, message, length);
        m_send(m_socket, copy, length);
    }

private:
    YDatagramSocket m_socket;
    std::function<void(YDatagramSocket&, uint8_t*, unsigned)> m_send;
};

} // namespace

YDNSServer::YDNSServer() : m_streamServer(*this) {}

YDNSServer::~YDNSServer()
{
    stop(true, 100);
}

void YDNSServer::init(CorvaneControl* control)
{
    // A running service keeps the settings it started with: its threads read them.
    if (isActive())
        return;
    m_control = control;
    // A null controller leaves the settings from before in place and, since log() needs a
    // controller, makes the service silent.
    if (control != nullptr)
        m_settings = control->getSettings();
}

YString YDNSServer::bindHostOf(const char* setting)
{
    YStringTokenizer entries(setting, ",", true);
    // A setting that yields no entries is parsed as a whole instead.
    YString first = entries.size() > 0 ? YString(entries.nextValue()) : YString(setting);
    first.trim(0);
    const HostEntry entry = HostEntry::parse(first);
    return YSocketUtils::bindHostOf(entry.host);
}

void YDNSServer::start()
{
    if (isActive())
        return;
    // Zero or a negative count gives the default of 5, and a count such as 300 is cut to 256.
    m_workerCount = m_settings.dnsServerThreads > 0 ? m_settings.dnsServerThreads : DEFAULT_WORKERS;
    if (m_workerCount > MAX_WORKERS)
        m_workerCount = MAX_WORKERS;
    const char* second = m_settings.dnsForwardTo.length() > 0 ? static_cast<const char*>(m_settings.dnsForwardTo)
                                                                : "DHCP NS";
    log(YFormattedString("Start DNS-Server: Host=%s, Port=%u, Second NS=%s",
                         static_cast<const char*>(m_settings.dnsServerIP), static_cast<unsigned>(m_settings.dnsPort),
                         second),
        LOG_STATUS);

    // Loaded into a local pointer before any socket is touched: if load() raises an error,
    // m_database keeps its old value and nothing has been bound.
    auto database = std::make_shared<YDNSDatabase>();
    database->load(m_settings.dnsForwardTo, m_settings.defaultTTL);
    {
        YMutexLocker locker(m_databaseLock);
        m_database = database;
    }
    // Answers cached by an earlier run must not survive into one that may have other records or
    // another forwarder.
    m_cache.clear();
    m_cache.setMaxTTL(m_settings.dnsMaxCacheTTL);
    YString bad;
    // A bad entry is logged but does not keep the service from starting.
    if (!m_forwardNetworks.parse(m_settings.dnsForwardNetworks, bad))
        log(YFormattedString("DNS-Server: dnsForwardNetworks: \"%s\" is no network; it is left out",
                             static_cast<const char*>(bad)),
            LOG_ERROR);
    m_rateLimiter.configure(m_settings.dnsRateLimit, m_settings.dnsRateSlip);

    m_bindHost = bindHostOf(m_settings.dnsServerIP);
    m_socket.close();
    m_socket.init(m_bindHost, static_cast<int>(m_settings.dnsPort), !YSocketUtils::isIPv6Literal(m_bindHost));
    try {
        m_socket.bind();
        // The port is read back from the UDP socket so that TCP listens on the very port UDP got;
        // isThisServer() compares against it too.
        m_boundPort = m_socket.getPort();
        m_streamServer.start(m_bindHost, m_boundPort, m_settings.dnsTcpConnections);
    } catch (...) {
        // Also reached when UDP was bound but TCP failed; closing here keeps a failed start from
        // holding the UDP port.
        m_socket.close();
        throw;
    }
    m_socket.setRecvTimeout(YDNSServerWorker::RECEIVE_TIMEOUT_MS);
    // Needs the loaded database for the forwarder's address and m_boundPort to recognise a
    // forwarder that is this server.
    setUpForwarder();

    // Must come before the service thread starts: an earlier stop() left the flag set, and run()
    // would end at once.
    m_stop = false;
    startWorkers();
    getThread().start(this);
}

void YDNSServer::restart(CorvaneControl* control)
{
    if (!isActive())
        return;
    // Waits for the service thread to end, because init() and start() both do nothing while it is
    // active.
    stop(true, 1000);
    init(control);
    try {
        start();
    } catch (const YException& e) {
        log(YFormattedString("DNS-Server: %s; the DNS service stays off", static_cast<const char*>(e.describe())),
            LOG_ERROR);
    }
}

void YDNSServer::setUpForwarder()
{
    // Stays false on each early return below, so requests are then answered without a forwarder;
    // it turns true only once the forwarder has its target and is started.
    m_forwarding = false;
    const auto database = getDatabase();
    if (!database->hasForwarder())
        return;
    if (!m_forwarder.setTarget(database->getForwarder())) {
        log(YFormattedString("DNS-Server: Invalid forwarder %s", static_cast<const char*>(database->getForwarder())),
            LOG_ERROR);
        return;
    }
    if (isThisServer(m_forwarder.getHost(), m_forwarder.getPort())) {
        // Forwarding to ourselves would send each question round in a circle.
        log(YFormattedString("DNS-Server: The forwarder %s is this server itself; nothing is forwarded",
                             static_cast<const char*>(database->getForwarder())),
            LOG_ERROR);
        return;
    }
    m_forwarder.setPayload(static_cast<uint16_t>(m_settings.dnsUdpPayload));
    // The callback captures this and runs on the forwarder's thread, so stop() has to end the
    // forwarder while this object still exists.
    m_forwarder.start([this](const YDNSClientQuestion& client, const uint8_t* answer, unsigned length,
                             const char* error) { onForwarded(client, answer, length, error); });
    m_forwarding = true;
}
bool YDNSServer::isThisServer(const YString& host, int port) const
{
    if (port != m_boundPort)
        return false;
    YString address;
    try {
        YSocket probe(host, port, !YSocketUtils::isIPv6Literal(host));
        address = probe.getIpAddressStr();
    } catch (const YException&) {
        // A host whose address cannot be found is not taken for this server.
        return false;
    }
    const YString bound = m_socket.getIpAddressStr();
    if (address.equals(bound))
        return true;
    // Bound to one particular address, the server is reached through that address alone, and it
    // was compared above.
    if (!bound.equals("0.0.0.0"))
        return false;
    if (address.startsWith("127."))
        return true;
    YLinkedList<YString, const char*> local;
    YSocketUtils::getLocalIpAddressTable(local);
    for (auto* entry = local.getFirst(); entry != nullptr; entry = entry->getNext()) {
        if (entry->getValue().equals(address))
            return true;
    }
    return false;
}

// The lock covers just the copying of the pointer. The caller's copy keeps its database alive even
// if reload() replaces it meanwhile.
std::shared_ptr<const YDNSDatabase> YDNSServer::getDatabase()
{
    YMutexLocker locker(m_databaseLock);
    return m_database;
}

void YDNSServer::stop(bool wait, unsigned long timeoutMs)
{
    // Set before the thread is signalled below, so that run() finds it when it wakes and leaves
    // its loop.
    m_stop = true;
    m_socket.close();
    m_streamServer.stop(wait, timeoutMs);
    // The workers go before the forwarder, since answer() on their threads may still submit
    // questions to it.
    stopWorkers();
    m_forwarder.stop();
    if (isActive()) {
        // Cuts short the wait in run(), which could otherwise last a full tick of 1000 ms. Without
        // wait the thread is signalled but not joined.
        getThread().signal();
        if (wait && !getThread().join(timeoutMs))
            getThread().kill();
    }
}

void YDNSServer::startWorkers()
{
    // Ends workers left from an earlier run, so that the list holds exactly m_workerCount of them
    // afterwards.
    stopWorkers();
    for (int i = 0; i < m_workerCount; ++i) {
        m_workers.push_back(std::make_unique<YDNSServerWorker>(*this, m_socket, static_cast<unsigned>(i)));
        m_workers.back()->start();
    }
}

void YDNSServer::stopWorkers()
{
    for (auto& worker : m_workers)
        worker->stop(true, WORKER_STOP_MS);
    m_workers.clear();
}

void YDNSServer::run()
{
    const uint64_t now = YDNSClock::nowSeconds();
    // start() has just loaded the records, so both intervals count from now and the first check is
    // not due at once.
    m_lastCheck = now;
    m_lastDailyReload = now;
    m_reloadErrorLogged = false;
    while (!m_stop) {
        getThread().wait(static_cast<int>(CHECK_TICK_MS));
        // Looks at the flag again because the wait may have ended through stop(), and a reload
        // would then delay the shutdown.
        if (!m_stop)
            periodicCheck();
    }
    log(YFormattedString("DNS-Server stopped: Host=%s, Port=%u", static_cast<const char*>(m_settings.dnsServerIP),
                         static_cast<unsigned>(m_boundPort)),
        LOG_STATUS);
}

// The common path of UDP and TCP, with three outcomes: a length above 0 is a reply in out to send
// now; 0 with dropped set means no reply will come; 0 without it means the reply comes later
// through the target.
unsigned YDNSServer::answer(const uint8_t* request, unsigned length, const YDNSClientAddress& client, bool tcp,
                            uint8_t* out, unsigned outSize,
                            const std::function<std::shared_ptr<YDNSReplyTarget>()>& makeTarget, bool& dropped)
{
    dropped = false;
    // Held to the end of the call, as the responder works on a reference to this database.
    const auto database = getDatabase();
    YDNSRequestContext context;
    context.tcp = tcp;
    context.forwarding = m_forwarding;
    context.mayForward = m_forwardNetworks.mayForward(client);
    context.useCache = m_settings.enableDNSCache;
    context.payload = static_cast<uint16_t>(m_settings.dnsUdpPayload);
    YDNSResponder responder(*database, m_cache);
    const unsigned reply = responder.respond(request, length, out, outSize, context);
    if (reply > 0 || !responder.needsForwarding()) {
        dropped = reply == 0;
        return reply;
    }
    YDNSClientQuestion question = responder.forwardedQuestion();
    // Made only for a forwarded question, so local and cached answers do not pay for a target.
    question.target = makeTarget();
    if (m_forwarder.submit(question))
        return 0;
    // Too many questions in flight: this one fails at once instead of queueing.
    return YDNSResponder::failureReply(question, YDNSMessage::RCODE_SERVER_FAILURE, context.payload, out);
}

void YDNSServer::answerDatagram(YDatagramSocket& socket, const uint8_t* request, unsigned length)
{
    // Errors end here, so one bad datagram or address does not end the worker thread that called.
    try {
        YDNSClientAddress client;
        socket.getPeerAddressBytes(client.bytes);
        uint8_t reply[YDNSMessage::MAX_EDNS_SIZE];
        bool dropped = false;
        const unsigned answerLength = answer(
            request, length, client, false, reply, sizeof reply,
            [this, &socket] {
                // The target takes its own copy of the socket, client address included, because
                // the worker goes on to receive other datagrams on this one before the answer
                // comes.
                return std::make_shared<DatagramTarget>(
                    socket, [this](YDatagramSocket& s, uint8_t* r, unsigned n) { sendLimited(s, r, n); });
            },
            dropped);
        if (answerLength > 0)
            sendLimited(socket, reply, answerLength);
    } catch (const YException& e) {
        log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), LOG_ERROR);
    }
}

unsigned YDNSServer::answerStream(const uint8_t* request, unsigned length, const YDNSClientAddress& client,
                                  uint8_t* out, unsigned outSize, const std::shared_ptr<YDNSReplyTarget>& target,
                                  bool& dropped)
{
    // The connection's target exists already, so the factory just hands it out. The answer
    // bypasses sendLimited(), which serves UDP alone.
    return answer(request, length, client, true, out, outSize, [&target] { return target; }, dropped);
}

// Runs on worker threads for direct replies and on the forwarder's thread for delivered ones. It
// may shorten reply in place.
void YDNSServer::sendLimited(YDatagramSocket& socket, uint8_t* reply, unsigned length)
{
    YDNSClientAddress client;
    socket.getPeerAddressBytes(client.bytes);
    switch (m_rateLimiter.check(client, YDNSClock::nowSeconds())) {
    case YDNSRateLimiter::Verdict::Answer:
        break;
    case YDNSRateLimiter::Verdict::Drop:
        return;
    case YDNSRateLimiter::Verdict::Slip: {
        // Only the question, with TC: a real client asks again over TCP.
        unsigned pos = YDNSMessage::HEADER_SIZE;
        // Walks over as many questions as the header counts, each a name plus 4 bytes of type and
        // class. For one question "ab.cd" the name takes 7 bytes, so pos goes from 12 to 19 and
        // then 23, where the reply is cut. A question running past the end means nothing is sent.
        for (unsigned i = YDNSMessage::get16(reply + 4); i > 0; --i) {
            if (!YDNSMessage::skipName(reply, length, pos) || pos + 4 > length)
                return;
            pos += 4;
        }
        length = YDNSMessage::truncateAfterQuestions(reply, pos);
        break;
    }
    }
    try {
        socket.send(reply, length);
    } catch (const YException& e) {
        log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), LOG_ERROR);
    }
}

void YDNSServer::onForwarded(const YDNSClientQuestion& client, const uint8_t* answer, unsigned length,
                             const char* error)
{
    if (!client.target)
        return;
    const uint16_t payload = static_cast<uint16_t>(m_settings.dnsUdpPayload);
    // Room for the answer and for our OPT record behind it.
    std::vector<uint8_t> reply(length + YDNSMessage::MAX_EDNS_SIZE);
    unsigned replyLength = 0;
    if (answer != nullptr) {
        std::memcpy(reply.data(), answer, length);
        // Stored before shapeAnswer() rewrites the buffer, so the cache gets the upstream's answer
        // and not one fitted to this client's ID and size.
        if (m_settings.enableDNSCache)
            m_cache.storeAnswer(client.question, reply.data(), length);
        replyLength = YDNSResponder::shapeAnswer(client, reply.data(), length, payload);
    } else {
        reportForwardError(error != nullptr ? error : "no answer");
        // With no answer the length adds nothing to rely on; the MAX_EDNS_SIZE part of the buffer
        // is the room for this reply.
        replyLength = YDNSResponder::failureReply(client, YDNSMessage::RCODE_SERVER_FAILURE, payload, reply.data());
    }
    client.target->deliver(reply.data(), replyLength);
}

void YDNSServer::periodicCheck()
{
    const uint64_t now = YDNSClock::nowSeconds();
    const uint64_t interval = m_settings.dnsCheckInterval > 0 ? static_cast<uint64_t>(m_settings.dnsCheckInterval) : 13;
    // The comparison is strict: with an interval of 13, a check at 13 seconds does nothing and one
    // at 14 goes ahead.
    if (now - m_lastCheck <= interval)
        return;
    m_lastCheck = now;
    const bool dailyDue = now - m_lastDailyReload > DAILY_RELOAD_SECONDS;
    if (dailyDue || getDatabase()->isFileChanged()) {
        // Moved on before the load, so a failed daily reload is not repeated at each check but
        // waits for the next day or a changed file.
        if (dailyDue)
            m_lastDailyReload = now;
        reload();
    }
}

// Replaces the records alone; the forwarder and the rate limits stay as start() set them.
void YDNSServer::reload()
{
    m_cache.purge();
    try {
        // The new records replace the live ones only once they loaded completely.
        auto fresh = std::make_shared<YDNSDatabase>();
        fresh->load(m_settings.dnsForwardTo, m_settings.defaultTTL);
        {
            YMutexLocker locker(m_databaseLock);
            m_database = fresh;
        }
        m_reloadErrorLogged = false;
        log(YFormattedString("DNS-Server: %s loaded", YDNSDatabase::RECORD_FILE), LOG_STATUS);
    } catch (const YException& e) {
        // A broken file may be tried again at later checks; the flag keeps the log to one entry
        // until a load succeeds.
        if (!m_reloadErrorLogged) {
            log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), LOG_ERROR);
            m_reloadErrorLogged = true;
        }
    }
}

void YDNSServer::reportForwardError(const char* reason)
{
    log(YFormattedString("DNS-Server: No answer from the forwarder %s:%d: %s",
                         static_cast<const char*>(m_forwarder.getHost()), m_forwarder.getPort(), reason),
        LOG_NOTICE);
}

void YDNSServer::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

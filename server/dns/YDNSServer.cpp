#include "server/dns/YDNSServer.h"

#include <cstring>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSServerWorker.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/HostEntry.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const unsigned long BUSY_RETRY_MS = 20;
const unsigned RECEIVE_FAILURES_BEFORE_PAUSE = 100;
const unsigned long WORKER_STOP_MS = 250;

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
    if (control != nullptr)
        m_settings = control->getSettings();
}

YString YDNSServer::bindHostOf(const char* setting)
{
    YStringTokenizer entries(setting, ",", true);
    YString first = entries.size() > 0 ? YString(entries.nextValue()) : YString(setting);
    first.trim(0);
    const HostEntry entry = HostEntry::parse(first);
    return YSocketUtils::bindHostOf(entry.host);
}

void YDNSServer::start()
{
    if (isActive())
        return;
    m_workerCount = m_settings.dnsServerThreads > 0 ? m_settings.dnsServerThreads : DEFAULT_WORKERS;
    if (m_workerCount > MAX_WORKERS)
        m_workerCount = MAX_WORKERS;
    const char* second = m_settings.dnsForwardTo.length() > 0 ? static_cast<const char*>(m_settings.dnsForwardTo)
                                                                : "DHCP NS";
    log(YFormattedString("Start DNS-Server: Host=%s, Port=%u, Second NS=%s",
                         static_cast<const char*>(m_settings.dnsServerIP), static_cast<unsigned>(m_settings.dnsPort),
                         second),
        LOG_STATUS);

    auto database = std::make_shared<YDNSDatabase>();
    database->load(m_settings.dnsForwardTo, m_settings.defaultTTL);
    {
        YMutexLocker locker(m_databaseLock);
        m_database = database;
    }
    m_cache.clear();
    m_cache.setMaxTTL(m_settings.dnsMaxCacheTTL);

    m_bindHost = bindHostOf(m_settings.dnsServerIP);
    m_socket.close();
    m_socket.init(m_bindHost, static_cast<int>(m_settings.dnsPort), !YSocketUtils::isIPv6Literal(m_bindHost));
    try {
        m_socket.bind();
        m_boundPort = m_socket.getPort();
        m_streamServer.start(m_bindHost, m_boundPort);
    } catch (...) {
        m_socket.close();
        throw;
    }
    m_socket.setRecvTimeout(RECEIVE_TIMEOUT_MS);
    setUpForwarder();

    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_HIGHEST);
}

void YDNSServer::setUpForwarder()
{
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
        return false;
    }
    const YString bound = m_socket.getIpAddressStr();
    if (address.equals(bound))
        return true;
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

void YDNSServer::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive()) {
        m_streamServer.stop(wait, timeoutMs);
        return;
    }
    m_stop = true;
    m_socket.close();
    m_streamServer.stop(wait, timeoutMs);
    if (wait && !getThread().join(timeoutMs)) {
        getThread().kill();
        destroyWorkers();
    }
}

std::shared_ptr<const YDNSDatabase> YDNSServer::getDatabase()
{
    YMutexLocker locker(m_databaseLock);
    return m_database;
}

void YDNSServer::run()
{
    createWorkers();
    const uint64_t now = YDNSClock::nowSeconds();
    m_lastCheck = now;
    m_lastDailyReload = now;
    m_busyLogged = false;
    m_reloadErrorLogged = false;

    uint8_t buffer[YDNSMessage::MAX_UDP_SIZE];
    size_t cursor = 0;
    unsigned failures = 0;
    while (!m_stop) {
        int received = 0;
        try {
            std::memset(buffer, 0, sizeof buffer);
            received = m_socket.receive(buffer, sizeof buffer);
            failures = 0;
        } catch (const YException& e) {
            if (m_stop)
                break;
            if (e.getId() != YSocketException::READ_TIMEOUT) {
                if (++failures > RECEIVE_FAILURES_BEFORE_PAUSE)
                    YSystem::sleepMs(BUSY_RETRY_MS);
                recreateSocket();
            }
        }
        if (received > 0)
            dispatch(buffer, static_cast<unsigned>(received), cursor);
        periodicCheck();
    }

    destroyWorkers();
    log(YFormattedString("DNS-Server stopped: Host=%s, Port=%u", static_cast<const char*>(m_settings.dnsServerIP),
                         static_cast<unsigned>(m_boundPort)),
        LOG_STATUS);
}

void YDNSServer::createWorkers()
{
    destroyWorkers();
    for (int i = 0; i < m_workerCount; ++i) {
        m_workers.push_back(std::make_unique<YDNSServerWorker>(*this, m_control, static_cast<unsigned>(i)));
        m_workers.back()->start();
    }
}

void YDNSServer::destroyWorkers()
{
    for (auto& worker : m_workers)
        worker->stop(true, WORKER_STOP_MS);
    m_workers.clear();
}

void YDNSServer::dispatch(const uint8_t* data, unsigned length, size_t& cursor)
{
    const size_t count = m_workers.size();
    if (count == 0)
        return;
    while (!m_stop) {
        for (size_t step = 0; step < count; ++step) {
            if (cursor >= count)
                cursor = 0;
            YDNSServerWorker& worker = *m_workers[cursor];
            cursor = (cursor + 1) % count;
            if (worker.handleRequest(m_socket, data, length))
                return;
        }
        if (!m_busyLogged) {
            log("DNS-Server is busy", LOG_NOTICE);
            m_busyLogged = true;
        }
        // Every worker is busy: wait for one to finish, at most 20 ms before
        // looking again.
        m_workerIdle.wait(static_cast<int>(BUSY_RETRY_MS));
    }
}

void YDNSServer::periodicCheck()
{
    const uint64_t now = YDNSClock::nowSeconds();
    const uint64_t interval = m_settings.dnsCheckInterval > 0 ? static_cast<uint64_t>(m_settings.dnsCheckInterval) : 13;
    if (now - m_lastCheck <= interval)
        return;
    m_lastCheck = now;
    m_busyLogged = false;
    const bool dailyDue = now - m_lastDailyReload > DAILY_RELOAD_SECONDS;
    if (dailyDue || getDatabase()->isFileChanged()) {
        if (dailyDue)
            m_lastDailyReload = now;
        reload();
    }
}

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
        if (!m_reloadErrorLogged) {
            log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), LOG_ERROR);
            m_reloadErrorLogged = true;
        }
    }
}

void YDNSServer::recreateSocket()
{
    try {
        m_socket.close();
        if (m_stop)
            return;
        m_socket.init(m_bindHost, m_boundPort, !YSocketUtils::isIPv6Literal(m_bindHost));
        m_socket.bind();
        m_socket.setRecvTimeout(RECEIVE_TIMEOUT_MS);
    } catch (const YException& e) {
        log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), LOG_ERROR);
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

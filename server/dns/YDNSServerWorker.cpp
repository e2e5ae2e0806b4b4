#include "server/dns/YDNSServerWorker.h"

#include <cstring>

#include "server/dns/YDNSResponder.h"
#include "server/dns/YDNSServer.h"
#include "server/runtime/CorvaneControl.h"
#include "ybase/except/YException.h"
#include "ybase/text/YFormattedString.h"

YDNSServerWorker::YDNSServerWorker(YDNSServer& server, CorvaneControl* control, unsigned index)
    : m_server(server), m_control(control), m_index(index)
{
}

YDNSServerWorker::~YDNSServerWorker()
{
    stop(true, 250);
}

void YDNSServerWorker::start()
{
    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_HIGHEST);
}

void YDNSServerWorker::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    getThread().signal();
    if (wait && !getThread().join(timeoutMs))
        getThread().kill();
}

bool YDNSServerWorker::handleRequest(const YDatagramSocket& socket, const uint8_t* data, unsigned length)
{
    if (m_busy.load())
        return false;
    m_requestLength = length > sizeof m_request ? static_cast<unsigned>(sizeof m_request) : length;
    std::memcpy(m_request, data, m_requestLength);
    m_socket = socket;
    m_busy = true;
    getThread().signal();
    return true;
}

void YDNSServerWorker::run()
{
    while (!m_stop) {
        getThread().wait(0);
        if (m_stop)
            break;
        if (!m_busy)
            continue;
        answer();
        m_busy = false;
        m_server.onWorkerIdle();
    }
}

void YDNSServerWorker::answer()
{
    try {
        uint8_t reply[YDNSMessage::MAX_UDP_SIZE];
        const auto database = m_server.getDatabase();
        YDNSResponder responder(*database, m_server.getCache(), m_server.getForwarder(), m_server.isCacheEnabled());
        const unsigned length = responder.respond(m_request, m_requestLength, reply, sizeof reply);
        if (length > 0)
            m_socket.send(reply, length);
        if (responder.getForwardError().length() > 0)
            m_server.reportForwardError(responder.getForwardError());
    } catch (const YException& e) {
        if (m_control != nullptr)
            m_control->log(YFormattedString("DNS-Server: %s", static_cast<const char*>(e.describe())), -1, nullptr);
    }
}

/*
 * Reads datagrams in a loop and passes each one, with its length and the socket it came on, to the
 * server object for answering. The stop flag is seen only after a receive returned or failed.
 */
#include "server/dns/YDNSServerWorker.h"

#include "server/dns/YDNSServer.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/system/YSystem.h"

namespace {

const unsigned long FAILED_RECEIVE_PAUSE_MS = 20;

} // namespace

YDNSServerWorker::YDNSServerWorker(YDNSServer& server, const YDatagramSocket& socket, unsigned index)
    : m_server(server), m_socket(socket), m_index(index)
{
}

YDNSServerWorker::~YDNSServerWorker()
{
    // run() uses this object's members, so the thread has to be ended before the handle is let go
    // and the members are destroyed.
    stop(true, 250);
    // The descriptor belongs to the service: this copy only lets go of it.
    m_socket.detachHandle();
}

void YDNSServerWorker::start()
{
    // Cleared before the thread starts: left set by an earlier stop(), it would make run() return
    // at once.
    m_stop = false;
    getThread().start(this);
    getThread().setPriority(YThread::PRIORITY_HIGHEST);
}

void YDNSServerWorker::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return;
    m_stop = true;
    if (wait && !getThread().join(timeoutMs))
        getThread().kill();
}

void YDNSServerWorker::run()
{
    uint8_t request[YDNSMessage::MAX_EDNS_SIZE];
    while (!m_stop) {
        int received = 0;
        try {
            received = m_socket.receive(request, sizeof request);
        } catch (const YException& e) {
            if (m_stop)
                break;
            // A closed or failing socket must not turn this loop into a spin.
            if (e.getId() != YSocketException::READ_TIMEOUT)
                YSystem::sleepMs(FAILED_RECEIVE_PAUSE_MS);
            continue;
        }
        if (received > 0)
            m_server.answerDatagram(m_socket, request, static_cast<unsigned>(received));
    }
}

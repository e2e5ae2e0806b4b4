/*
 * Sends and receives single datagrams, with the other side's address kept in m_peer. The family
 * stored there steers everything else: which member of the address is read, and how long an
 * address send passes on. setPeer chooses the peer by hand, while each datagram taken by receive
 * overwrites it, so a send right after a receive answers that sender.
 */
#include "ybase/net/YDatagramSocket.h"

#include "ybase/net/YIPAddress.h"
#include "ybase/net/YIPAddressIPV6.h"
#include "ybase/net/YNetError.h"
#include "ybase/net/YSocketUtils.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

using namespace ybase_net;

YDatagramSocket::YDatagramSocket() = default;

YDatagramSocket::YDatagramSocket(const char* host, int port, bool preferIPv4) : YSocket(host, port, preferIPv4) {}

void YDatagramSocket::setPeer(const YIPAddress& peer) { setPeer(peer.getIpAddress(), peer.getPort()); }

void YDatagramSocket::setPeer(const YIPAddressIPV6& peer) { setPeer(peer.getIpAddress(), peer.getPort()); }

void YDatagramSocket::setPeer(unsigned long ipv4, int port)
{
    // Zeroes the whole address first, so nothing of an earlier IPv6 peer remains.
    m_peer = Address{};
    m_peer.v4.sin_family = AF_INET;
    m_peer.v4.sin_port = htons(static_cast<uint16_t>(port));
    // The address is already in network byte order and is stored as it is; only the port is
    // converted.
    m_peer.v4.sin_addr.s_addr = static_cast<in_addr_t>(ipv4);
}

void YDatagramSocket::setPeer(const in6_addr& ipv6, int port)
{
    m_peer = Address{};
    m_peer.v6.sin6_family = AF_INET6;
    m_peer.v6.sin6_port = htons(static_cast<uint16_t>(port));
    m_peer.v6.sin6_addr = ipv6;
}

YString YDatagramSocket::getPeerAddressStr() const
{
    YString text;
    // A peer that was never set has family 0 and is treated as IPv4, giving a zero address and
    // port 0.
    if (isPeerIPV6())
        YSocketUtils::ipAddr2String(m_peer.v6.sin6_addr, text);
    else
        YSocketUtils::ipAddr2String(m_peer.v4.sin_addr.s_addr, text);
    return text;
}

int YDatagramSocket::getPeerPort() const
{
    return ntohs(isPeerIPV6() ? m_peer.v6.sin6_port : m_peer.v4.sin_port);
}

void YDatagramSocket::bind()
{
    if (getHandle() < 0)
        create(true);
    bindToAddress();
}

void YDatagramSocket::getPeerAddressBytes(unsigned char out[16]) const
{
    if (isPeerIPV6()) {
        std::memcpy(out, &m_peer.v6.sin6_addr, 16);
        return;
    }
    // Bytes 0 to 9 are zero, 10 and 11 are 0xFF, and 12 to 15 take the IPv4 address, which is
    // already in network order.
    std::memset(out, 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out + 12, &m_peer.v4.sin_addr, 4);
}

int YDatagramSocket::send(const void* bytes, unsigned long n)
{
    const socklen_t length = isPeerIPV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const HandleInUse inUse(*this);
    const int handle = inUse.get();
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // could end the process.
        sent = handle < 0 ? -1 : sendto(handle, bytes, n, MSG_NOSIGNAL, &m_peer.base, length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        raiseSocketError(handle < 0 ? EBADF : errno, "Cannot send to datagram socket", -3);
    return static_cast<int>(sent);
}

int YDatagramSocket::receive(void* buffer, unsigned long size)
{
    const HandleInUse inUse(*this);
    const int handle = inUse.get();
    for (;;) {
        Address sender{};
        // Set anew on every round, because recvfrom overwrites it with the length of the sender's
        // address.
        socklen_t length = sizeof sender;
        const ssize_t received = handle < 0 ? -1 : recvfrom(handle, buffer, size, 0, &sender.base, &length);
        if (received >= 0) {
            // A socket whose receive side was shut down (closed from another
            // thread) reports an empty datagram without a sender.
            if (received == 0 && length == 0)
                raiseSocketError(0, "Cannot receive from datagram socket", -4);
            // Replaced only on success, so a failed or timed-out receive keeps the previous peer.
            m_peer = sender;
            return static_cast<int>(received);
        }
        // With no handle there was no system call, so errno would be left over from something
        // else.
        const int sysErr = handle < 0 ? EBADF : errno;
        if (sysErr == EINTR)
            continue;
        // The same error has two meanings. On a non-blocking socket nothing has arrived yet, which
        // gives 0, the same count as an empty datagram; on a blocking one the receive timeout has
        // run out, which is raised.
        if (sysErr == EAGAIN || sysErr == EWOULDBLOCK) {
            const int flags = fcntl(handle, F_GETFL);
            if (flags != -1 && (flags & O_NONBLOCK))
                return 0;
            raiseSocketError(sysErr, "Read timeout", -5);
        }
        raiseSocketError(sysErr, "Cannot receive from datagram socket", -4);
    }
}

#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/net/YSocket.h"

class YIPAddress;
class YIPAddressIPV6;

// A UDP socket with a peer: send goes to the peer, receive records the
// sender as the new peer. Copies share the socket (see YSocket) and carry
// their own peer, so an answer can go to the sender of one request while
// the socket receives the next.
class YBASE_API YDatagramSocket : public YSocket {
public:
    YDatagramSocket();
    YDatagramSocket(const char* host, int port, bool preferIPv4);

    void setPeer(const YIPAddress& peer);
    void setPeer(const YIPAddressIPV6& peer);
    void setPeer(unsigned long ipv4, int port);
    void setPeer(const in6_addr& ipv6, int port);
    bool isPeerIPV6() const { return m_peer.base.sa_family == AF_INET6; }
    // The peer's address text and port.
    YString getPeerAddressStr() const;
    int getPeerPort() const;
    // The peer's address as 16 bytes: IPv6 as it is, IPv4 mapped into IPv6
    // (::ffff:a.b.c.d), so that both compare alike.
    void getPeerAddressBytes(unsigned char out[16]) const;

    // Creates a datagram socket when there is none and binds it to the
    // socket's own address. Raises "Cannot bind to %s:%u" (-2).
    void bind();
    // One datagram to the peer; the count sent. Raises
    // "Cannot send to datagram socket" (-3).
    int send(const void* bytes, unsigned long n);
    // One datagram into buffer (cut to size); its sender becomes the peer.
    // The count received. Raises "Read timeout" (-5) after the receive
    // timeout and "Cannot receive from datagram socket" (-4) otherwise
    // (also when the socket was closed).
    int receive(void* buffer, unsigned long size);

private:
    Address m_peer{};
};

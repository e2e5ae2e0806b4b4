#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/net/YSocketIO.h"

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

class YIPAddress;
class YIPAddressIPV6;
class YString;

// A TCP or UDP socket over IPv4 or IPv6.
//
// The address is the one to connect to (client), the local one (listener,
// after bind) or the peer's (accepted socket). The descriptor is created by
// create, accept (on the client object) or wrapping an existing one.
//
// Sharing: copying a socket (copy constructor, assignment, init(const
// YSocket&)) shares the connection, not a duplicate of it. Closing or
// destroying any of the copies closes the connection for all of them; the
// descriptor is closed exactly once, and the others then hold none. Giving an
// object another descriptor (create, accept, init with a handle) only lets go
// of its old one, which is closed when no other copy refers to it.
//
// Reads and writes are virtual (YSocketIO) so that subclasses (a TLS or a
// buffered connection socket) can replace them; readln reads through the
// virtual read, one byte per call, and so never takes a byte past the line.
//
// A socket is used by one thread at a time, except that another thread may
// close it to break a blocking read or accept (which then raises).
// Failures raise YSocketException (ids: -2 connect/bind, -3 create/write,
// -5 read timeout, -6 peer closed or read failed, -8 listen, -9 accept) or
// YUnknownHostException (-1) for names that cannot be resolved.
class YBASE_API YSocket : public YSocketIO {
public:
    // No descriptor; IPv4 address 0.0.0.0, port 0.
    YSocket();
    // The address from host text and port; see init.
    YSocket(const char* host, int port, bool preferIPv4);
    explicit YSocket(const YIPAddress& address);
    explicit YSocket(const YIPAddressIPV6& address);
    // Wraps an existing descriptor; see init(int).
    explicit YSocket(int handle);
    YSocket(int handle, const sockaddr& address, int length);
    YSocket(const YSocket& other);
    YSocket& operator=(const YSocket& other);
    ~YSocket() override;

    // An empty host or a dotted IPv4 address: IPv4 (empty: 0.0.0.0, every
    // interface). An IPv6 literal: IPv6. Otherwise the system resolver is
    // asked for host and port (stream, TCP): without preferIPv4 the first
    // answer is taken; with it the first IPv4 answer, an IPv6 answer only
    // when it is the last one. Raises YUnknownHostException
    // "Cannot resolve IP address for %s:%u" (-1).
    void init(const char* host, int port, bool preferIPv4);
    void init(const YIPAddress& address);
    void init(const YIPAddressIPV6& address);
    // ipv4 in network byte order, port in host order.
    void init(unsigned long ipv4, int port);
    void init(const in6_addr& ipv6, int port);
    // Wraps a descriptor and takes ownership of it; the address becomes the
    // local IPv4 address the system reports for it (zero for IPv6).
    void init(int handle);
    // Wraps a descriptor with the given address bytes (at most 28 used).
    void init(int handle, const sockaddr& address, int length);
    // Shares other's connection and copies its address, shutdown mode,
    // bytes read and connected flag.
    void init(const YSocket& other);

    // A new socket of the address's family, stream (TCP) or datagram (UDP).
    // IPv6 sockets accept IPv6 only. Raises "Cannot create socket." (-3).
    void create(bool datagram);
    // Closes first when connected; creates a stream socket when there is none;
    // connects to the address. Raises "Cannot connect to %s:%u" (-2).
    void connect();

    // Socket options; true on success.
    bool setReuseAddress(bool on);
    // The receive timeout of the connection; setting the value it already has
    // (through this object or a copy) costs no system call.
    bool setRecvTimeout(unsigned long ms);
    // Records that the descriptor has this receive timeout already (an
    // accepted socket inherits its listener's), without a system call.
    void noteRecvTimeout(unsigned long ms);
    // Small writes leave at once (TCP_NODELAY) instead of waiting for the
    // acknowledgement of earlier ones, which a client may delay by up to 40 ms.
    bool setNoDelay(bool on);
    bool setNonBlocking(bool on);
    bool setRecvBufSize(unsigned long size);
    bool setSendBufSize(unsigned long size);
    // How close shuts the connection down: 0 receive, 1 send (default), 2 both.
    void setShutdownMode(int mode) { m_shutdownMode = mode; }
    int getShutdownMode() const { return m_shutdownMode; }

    // The descriptor, -1 when there is none.
    int getHandle() const;
    operator int() const { return getHandle(); }
    // The IPv4 address in network byte order (0 for IPv6).
    unsigned long getIpAddress() const;
    in6_addr getIpAddressIPV6() const;
    // The port in host order.
    int getPort() const;
    bool isIPV6() const;
    // The text form of the address ("127.0.0.1", "::1").
    YString getIpAddressStr() const;
    unsigned long getBytesRead() const { return m_bytesRead; }
    // Set by connect, cleared by close (and false once the connection was
    // closed through a copy).
    bool isConnected() override;

    // When the system reports a peer: address gets the text of the stored
    // address and port its port in decimal; otherwise both stay unchanged.
    void getPeerName(YString& address, YString& port) const;
    // Both sockets have a peer of the same family and the same address
    // (ports are not compared).
    bool isSamePeerIP(const YSocket& other) const;

    // The text's bytes in full; raises "Cannot write into socket." (-3).
    // Returns 0.
    int write(const char* text) override;
    int write(const YString& text) override;
    int write(const void* bytes, unsigned long n) override;
    // As write, but tells the system that more bytes follow at once (the next
    // write or a file sent on the descriptor), so that these may leave in the
    // same segment as those. The last piece of a reply must go out through a
    // plain write or sendFile, which releases what is held. Plain TCP only.
    int writeMore(const void* bytes, unsigned long n);
    // The text, then a single LF (no CR). Returns 0.
    int writeln(const char* text) override;
    int writeln(const YString& text) override;
    // One receive of up to n bytes: the count received (added to bytes read).
    // A non-blocking socket without data gives 0. Raises "Read timeout" (-5)
    // after the receive timeout and "Connection was closed." (-6) when the
    // peer closed or the receive failed.
    int read(void* buffer, unsigned long n, bool peek) override;
    // One line up to LF, CR bytes dropped anywhere, no length limit. A peer
    // that closes (also in the middle of a line, whose bytes are dropped)
    // closes this socket and gives false; a timeout closes it and raises.
    // Meant for blocking sockets.
    bool readln(YString& line) override;
    // One receive of up to n bytes that never waits, whatever the socket's
    // mode: the count received, 0 when the peer closed, -1 when nothing is
    // there yet. Other failures raise "Connection was closed." (-6).
    int readAvailable(void* buffer, unsigned long n);
    // One send of up to n bytes that never waits, whatever the socket's mode:
    // the count the system took (0 when its buffer is full). Failures raise
    // "Cannot write into socket." (-3).
    int writeAvailable(const void* bytes, unsigned long n);
    // Bytes written but not yet sent to the peer (or not yet acknowledged);
    // -1 when the system does not tell.
    long getUnsentCount() const;
    // Waits at most ms for bytes (or the peer's close) to read; true when
    // there are some.
    bool waitReadable(unsigned long ms);
    // Waits up to ms for room to write; true when there is room (or the
    // connection failed, which the next write reports).
    bool waitWritable(unsigned long ms);
    // Shuts the connection down with the shutdown mode (and the receive side
    // too, so that a read or accept blocked on another thread returns),
    // closes the descriptor for every copy and clears connected.
    void close() override;

    // Lets go of the descriptor without closing it and returns it (-1 when
    // there was none). When no other copy refers to it, the caller now owns it.
    int detachHandle();

protected:
    // The stored address record (28 bytes are enough for IPv6).
    union Address {
        sockaddr base;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };

    const sockaddr* getAddress() const { return &m_address.base; }
    socklen_t getAddressLength() const;
    void setAddress(const sockaddr& address, socklen_t length);
    // Binds the descriptor to the stored address and stores the address the
    // system actually gave (port 0 becomes the chosen port). Raises
    // YSocketException "Cannot bind to %s:%u" (-2).
    void bindToAddress();
    // Replaces the descriptor (letting go of the old one) with a new one owned
    // by this object.
    void adoptHandle(int handle);

    struct SharedHandle;
    // The descriptor held for one call that may block (-1 when there is
    // none). A close from another thread meanwhile shuts the connection down,
    // which ends the call, but the descriptor itself is closed only when the
    // call is over: its number cannot be given to another open file while
    // the call still uses it.
    class HandleInUse {
    public:
        explicit HandleInUse(const YSocket& socket);
        ~HandleInUse();
        HandleInUse(const HandleInUse&) = delete;
        HandleInUse& operator=(const HandleInUse&) = delete;
        int get() const { return m_fd; }

    private:
        SharedHandle* m_shared;
        int m_fd;
    };

private:
    friend class YServerSocket;

    // Waits up to ms for the poll events on the descriptor.
    bool waitFor(short events, unsigned long ms);

    std::shared_ptr<SharedHandle> m_handle;
    Address m_address{};
    unsigned long m_bytesRead = 0;
    int m_shutdownMode = 1;
    // Cleared by a close, which may come from another thread.
    std::atomic<bool> m_connected{false};
};

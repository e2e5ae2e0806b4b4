/*
 * Joins a stored address to a descriptor record that copies of a socket share. The init overloads
 * fill the address, the record or both; create, connect and bindToAddress then work from the
 * stored address, so it has to be set before them. SharedHandle owns the descriptor and counts the
 * calls under way. Reads, writes and waits hold a HandleInUse for the whole call, so a close from
 * another thread shuts the connection down at once and the last call to finish closes the
 * descriptor. The Available forms call the system themselves and never wait.
 */
#include "ybase/net/YSocket.h"

#include "ybase/net/YIPAddress.h"
#include "ybase/net/YIPAddressIPV6.h"
#include "ybase/net/YNetError.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YNumberString.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace ybase_net;

// The descriptor that copies of a socket share. Whoever closes first takes
// the descriptor out (atomically), so it is shut down and closed exactly once
// and no copy can later close a number the system has handed out again.
// While calls use the descriptor (HandleInUse) the close is left to the last
// of them: another thread's blocking call must not go on with a number that
// may already belong to a newly opened file.
struct YSocket::SharedHandle {
    // No ordinary timeout has this value, so the first setRecvTimeout on a new descriptor does
    // make the system call, unless noteRecvTimeout has recorded a value before.
    static constexpr unsigned long TIMEOUT_UNKNOWN = ~0ul;

    std::atomic<int> fd;
    // The receive timeout last set on the descriptor, so that setting the
    // same value again (before every request of a connection) is free.
    std::atomic<unsigned long> recvTimeoutMs{TIMEOUT_UNKNOWN};

    explicit SharedHandle(int handle) : fd(handle) {}
    // Runs when the last copy lets go. After an earlier close or release fd is -1 and nothing
    // happens.
    ~SharedHandle() { close(1); }

    void close(int how)
    {
        int handle;
        {
            std::lock_guard<std::mutex> locked(useLock);
            // enter takes the same lock, so a call either came before this exchange and is counted
            // in users, or comes after it and gets -1.
            handle = fd.exchange(-1);
            if (handle < 0)
                return;
            // Closing alone does not wake a thread blocked in a receive or an
            // accept on this descriptor; shutting the receive side down does
            // (in the same call as the send side).
            ::shutdown(handle, how == SHUT_WR ? SHUT_RDWR : how);
            if (users > 0) {
                closeWhenUnused = handle;
                return;
            }
        }
        ::close(handle);
    }

    // Forgets the descriptor without closing it.
    int release() { return fd.exchange(-1); }

    // Counts the caller even when fd is already -1, so each enter needs exactly one leave.
    int enter()
    {
        std::lock_guard<std::mutex> locked(useLock);
        ++users;
        return fd.load();
    }

    void leave()
    {
        int handle = -1;
        {
            std::lock_guard<std::mutex> locked(useLock);
            // The swap hands the parked descriptor to the last user and leaves -1 behind, so it is
            // closed once. The system call itself runs after the lock is released.
            if (--users == 0)
                std::swap(handle, closeWhenUnused);
        }
        if (handle >= 0)
            ::close(handle);
    }

private:
    std::mutex useLock;
    unsigned users = 0;          // calls using fd right now
    int closeWhenUnused = -1;    // closed (shut down) while in use
};

// Holds a plain pointer and does not keep the record alive: the socket must not be destroyed or
// given another descriptor while the guard exists. Closing it is allowed, since close leaves the
// record in place.
YSocket::HandleInUse::HandleInUse(const YSocket& socket)
    : m_shared(socket.m_handle.get()), m_fd(m_shared != nullptr ? m_shared->enter() : -1)
{
}

YSocket::HandleInUse::~HandleInUse()
{
    if (m_shared != nullptr)
        m_shared->leave();
}

namespace {

socklen_t lengthOf(const sockaddr& address)
{
    // Any family other than AF_INET6 gets the IPv4 length, 16 bytes instead of 28.
    return address.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

YSocket::YSocket() { init(0ul, 0); }

YSocket::YSocket(const char* host, int port, bool preferIPv4)
{
    // Sets a valid zero address first, because the init below stores none when the resolver's
    // chosen answer is neither IPv4 nor IPv6.
    init(0ul, 0);
    init(host, port, preferIPv4);
}

YSocket::YSocket(const YIPAddress& address) { init(address); }

YSocket::YSocket(const YIPAddressIPV6& address) { init(address); }

YSocket::YSocket(int handle) { init(handle); }

YSocket::YSocket(int handle, const sockaddr& address, int length) { init(handle, address, length); }

YSocket::YSocket(const YSocket& other) : YSocketIO(other) { init(other); }

YSocket& YSocket::operator=(const YSocket& other)
{
    if (this != &other)
        init(other);
    return *this;
}

// Virtual calls no longer reach a subclass here, so a subclass with work of its own to do on
// closing must do it in its own destructor.
YSocket::~YSocket() { YSocket::close(); }

void YSocket::init(const char* host, int port, bool preferIPv4)
{
    const char* text = host ? host : "";
    in_addr v4{};
    in6_addr v6{};
    if (*text == 0) {
        init(0ul, port);
        return;
    }
    // Numeric addresses are tried before the resolver, so they need no lookup. s_addr is already
    // in network byte order, as the init called here expects.
    if (inet_pton2(AF_INET, text, &v4) == 1) {
        init(static_cast<unsigned long>(v4.s_addr), port);
        return;
    }
    if (inet_pton2(AF_INET6, text, &v6) == 1) {
        init(v6, port);
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    YNumberString service(port, "%i");
    addrinfo* results = nullptr;
    if (getaddrinfo(text, service, &hints, &results) != 0 || results == nullptr) {
        const int sysErr = errno;
        YFormattedString message(512);
        message.format("Cannot resolve IP address for %s:%u", text, static_cast<unsigned>(port));
        throw YUnknownHostException(message, -1, static_cast<unsigned long>(sysErr));
    }
    // With preferIPv4 and the answers IPv6, IPv6, IPv4, the first two are skipped and the third is
    // stored. With a single IPv6 answer ai_next is null, so it is taken. The first answer not
    // skipped ends the loop.
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        const int family = result->ai_addr->sa_family;
        if (family == AF_INET6 && preferIPv4 && result->ai_next != nullptr)
            continue;  // an IPv4 answer may still follow
        if (family == AF_INET || family == AF_INET6)
            setAddress(*result->ai_addr, result->ai_addrlen);
        break;
    }
    freeaddrinfo(results);
}

void YSocket::init(const YIPAddress& address) { init(address.getIpAddress(), address.getPort()); }

void YSocket::init(const YIPAddressIPV6& address) { init(address.getIpAddress(), address.getPort()); }

void YSocket::init(unsigned long ipv4, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = static_cast<in_addr_t>(ipv4);
    setAddress(reinterpret_cast<const sockaddr&>(address), sizeof address);
}

void YSocket::init(const in6_addr& ipv6, int port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = ipv6;
    setAddress(reinterpret_cast<const sockaddr&>(address), sizeof address);
}

void YSocket::init(int handle)
{
    adoptHandle(handle);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    local.sin_family = AF_INET;
    // The buffer has room for an IPv4 address only. A longer IPv6 address is cut off, but the
    // family at its start still arrives, so the comparison can tell the two apart.
    if (handle < 0 || getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        // This overload sets the address only, so the descriptor adopted above stays.
        init(0ul, 0);  // an IPv6 socket keeps a zero address
        return;
    }
    setAddress(reinterpret_cast<const sockaddr&>(local), sizeof local);
}

void YSocket::init(int handle, const sockaddr& address, int length)
{
    adoptHandle(handle);
    setAddress(address, length < 0 ? 0 : static_cast<socklen_t>(length));
}

void YSocket::init(const YSocket& other)
{
    if (this == &other)
        return;
    // Drops this object's old record, which closes its descriptor if no copy is left. From here on
    // both objects use one record, while the address, shutdown mode, byte count and connected flag
    // are separate values that can drift apart.
    m_handle = other.m_handle;
    m_address = other.m_address;
    m_shutdownMode = other.m_shutdownMode;
    m_bytesRead = other.m_bytesRead;
    m_connected = other.m_connected.load();
}

void YSocket::create(bool datagram)
{
    const int type = (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    // The stored address picks the family, so set the address before calling create; changing it
    // to the other family later does not change the socket.
    const int family = m_address.base.sa_family == AF_INET6 ? AF_INET6 : AF_INET;
    const int handle = ::socket(family, type, 0);
    if (handle < 0)
        raiseSocketError(errno, "Cannot create socket.", -3);
    if (family == AF_INET6) {
        // IPv6 only, so an IPv4 and an IPv6 socket can share a port.
        const int on = 1;
        setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    adoptHandle(handle);
}

void YSocket::connect()
{
    // Only a connected socket is closed. A descriptor that create has made but that is not
    // connected yet is kept, together with the options set on it.
    if (m_connected)
        close();
    // After the close above the handle is -1, so a reconnect gets a new descriptor in a new
    // record. Copies made earlier keep the old, closed record.
    if (getHandle() < 0)
        create(false);
    int rc;
    do {
        const HandleInUse handle(*this);
        rc = handle.get() < 0 ? (errno = EBADF, -1) : ::connect(handle.get(), getAddress(), getAddressLength());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because closing the descriptor may change errno.
        const int sysErr = errno;
        // The socket's state after a failed connect is undefined: a new
        // attempt starts with a new socket.
        m_handle->close(SHUT_RDWR);
        // Copies share the record, so the close above ended the attempt for them too; the reset
        // only detaches this object.
        m_handle.reset();
        raiseSocketError(sysErr, "Cannot connect to %s:%u", getIpAddressStr(), getPort(), -2);
    }
    m_connected = true;
    m_bytesRead = 0;
}

namespace {

bool setIntOption(int handle, int level, int name, int value)
{
    return handle >= 0 && setsockopt(handle, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool YSocket::setReuseAddress(bool on) { return setIntOption(getHandle(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

bool YSocket::setRecvTimeout(unsigned long ms)
{
    const int handle = getHandle();
    if (handle < 0)
        return false;
    if (m_handle->recvTimeoutMs.load() == ms)
        return true;
    timeval timeout{};
    // For example, 2500 ms becomes 2 s and 500000 µs. A value of 0 means no timeout to the system,
    // so receives then wait without limit.
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return false;
    // Stored only after success, so a failed attempt is not mistaken for a set value and the next
    // call tries again.
    m_handle->recvTimeoutMs = ms;
    return true;
}

void YSocket::noteRecvTimeout(unsigned long ms)
{
    // setRecvTimeout will skip its system call for this value, so it must be the one the
    // descriptor really has.
    if (getHandle() >= 0)
        m_handle->recvTimeoutMs = ms;
}

bool YSocket::setNoDelay(bool on) { return setIntOption(getHandle(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool YSocket::setNonBlocking(bool on)
{
    const int handle = getHandle();
    if (handle < 0)
        return false;
    // One call instead of reading and writing the flags.
    int value = on ? 1 : 0;
    return ioctl(handle, FIONBIO, &value) == 0;
}

bool YSocket::setRecvBufSize(unsigned long size)
{
    // The option takes an int, so larger sizes are cut to 2^31-1 instead of turning negative.
    return setIntOption(getHandle(), SOL_SOCKET, SO_RCVBUF, static_cast<int>(size > 0x7FFFFFFFul ? 0x7FFFFFFFul : size));
}

bool YSocket::setSendBufSize(unsigned long size)
{
    return setIntOption(getHandle(), SOL_SOCKET, SO_SNDBUF, static_cast<int>(size > 0x7FFFFFFFul ? 0x7FFFFFFFul : size));
}

int YSocket::getHandle() const { return m_handle ? m_handle->fd.load() : -1; }

unsigned long YSocket::getIpAddress() const
{
    return m_address.base.sa_family == AF_INET ? m_address.v4.sin_addr.s_addr : 0;
}

in6_addr YSocket::getIpAddressIPV6() const
{
    return m_address.base.sa_family == AF_INET6 ? m_address.v6.sin6_addr : in6_addr{};
}

int YSocket::getPort() const
{
    return ntohs(m_address.base.sa_family == AF_INET6 ? m_address.v6.sin6_port : m_address.v4.sin_port);
}

bool YSocket::isIPV6() const { return m_address.base.sa_family == AF_INET6; }

YString YSocket::getIpAddressStr() const
{
    YString text;
    if (isIPV6())
        YSocketUtils::ipAddr2String(m_address.v6.sin6_addr, text);
    else
        YSocketUtils::ipAddr2String(m_address.v4.sin_addr.s_addr, text);
    return text;
}

// A close through a copy clears only that copy's flag but empties the shared record, so the handle
// has to be checked as well.
bool YSocket::isConnected() { return m_connected && getHandle() >= 0; }

void YSocket::getPeerName(YString& address, YString& port) const
{
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    const int handle = getHandle();
    if (handle < 0 || getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return;
    address = getIpAddressStr();
    port = YNumberString(getPort(), "%i");
}

bool YSocket::isSamePeerIP(const YSocket& other) const
{
    Address mine{};
    Address theirs{};
    socklen_t mineLength = sizeof mine;
    socklen_t theirLength = sizeof theirs;
    // Asks the system for both peers, because the stored address may be a local one, as after
    // init(int).
    if (getHandle() < 0 || other.getHandle() < 0 || getpeername(getHandle(), &mine.base, &mineLength) != 0 ||
        getpeername(other.getHandle(), &theirs.base, &theirLength) != 0)
        return false;
    // An IPv4 peer and the same address in its IPv6-mapped form count as different, since the
    // families differ.
    if (mine.base.sa_family != theirs.base.sa_family)
        return false;
    if (mine.base.sa_family == AF_INET)
        return mine.v4.sin_addr.s_addr == theirs.v4.sin_addr.s_addr;
    if (mine.base.sa_family == AF_INET6)
        return std::memcmp(&mine.v6.sin6_addr, &theirs.v6.sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// The qualified call stays in this class: a subclass that replaces only the byte form of write
// does not change the text forms.
int YSocket::write(const char* text) { return YSocket::write(text, std::strlen(text)); }

int YSocket::write(const YString& text) { return YSocket::write(static_cast<const char*>(text), text.length()); }

int YSocket::write(const void* bytes, unsigned long n)
{
    const HandleInUse handle(*this);
    YSocketUtils::write(handle.get(), bytes, n);
    return 0;
}

int YSocket::writeMore(const void* bytes, unsigned long n)
{
    const HandleInUse handle(*this);
    YSocketUtils::writeMore(handle.get(), bytes, n);
    return 0;
}

namespace {

// The text and its LF in one send where possible: two small sends would let
// the second wait for the acknowledgement of the first.
void sendLine(int handle, const char* text, unsigned long length)
{
    char lf = '\n';
    iovec parts[2] = {{const_cast<char*>(text), length}, {&lf, 1}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
        // SIGPIPE, which would end the process by default.
        sent = handle < 0 ? -1 : sendmsg(handle, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        raiseSocketError(handle < 0 ? EBADF : errno, "Cannot write into socket.", -3);
    // A short send: the rest goes out through the plain write rule.
    const unsigned long done = static_cast<unsigned long>(sent);
    // For "abc" four bytes are due. If 4 were sent, neither branch runs; if 3, only the LF is
    // left; if 1, "bc" goes out and then the LF.
    if (done < length) {
        YSocketUtils::write(handle, text + done, length - done);
        YSocketUtils::write(handle, &lf, 1);
    } else if (done == length) {
        YSocketUtils::write(handle, &lf, 1);
    }
}

}  // namespace

int YSocket::writeln(const char* text)
{
    const HandleInUse handle(*this);
    // Sends on the descriptor without passing through the virtual write, so a subclass that
    // transforms its output must replace writeln too.
    sendLine(handle.get(), text, std::strlen(text));
    return 0;
}

int YSocket::writeln(const YString& text)
{
    const HandleInUse handle(*this);
    sendLine(handle.get(), text, text.length());
    return 0;
}

int YSocket::read(void* buffer, unsigned long n, bool peek)
{
    unsigned long count = 0;
    const HandleInUse handle(*this);
    YSocketUtils::read(handle.get(), buffer, n, count, peek);
    m_bytesRead += count;
    return static_cast<int>(count);
}

bool YSocket::readln(YString& line) { return YSocketUtils::readln(this, line); }

int YSocket::readAvailable(void* buffer, unsigned long n)
{
    const HandleInUse inUse(*this);
    const int handle = inUse.get();
    if (handle < 0)
        raiseSocketError(EBADF, "Connection was closed.", -6);
    // The count is returned as an int, so one call asks for at most 2^31-1 bytes.
    const size_t wanted = n > 0x7FFFFFFFul ? 0x7FFFFFFFul : n;
    for (;;) {
        const ssize_t received = recv(handle, buffer, wanted, MSG_DONTWAIT);
        if (received >= 0) {
            m_bytesRead += static_cast<unsigned long>(received);
            // On a stream, a request for 0 bytes can also give 0, so 0 tells of the peer's close
            // only when n was above 0.
            return static_cast<int>(received);
        }
        const int sysErr = errno;
        if (sysErr == EINTR)
            continue;
        if (sysErr == EAGAIN || sysErr == EWOULDBLOCK)
            return -1;
        raiseSocketError(sysErr, "Connection was closed.", -6);
    }
}

int YSocket::writeAvailable(const void* bytes, unsigned long n)
{
    const HandleInUse inUse(*this);
    const int handle = inUse.get();
    if (handle < 0)
        raiseSocketError(EBADF, "Cannot write into socket.", -3);
    const size_t wanted = n > 0x7FFFFFFFul ? 0x7FFFFFFFul : n;
    for (;;) {
        const ssize_t sent = send(handle, bytes, wanted, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        const int sysErr = errno;
        if (sysErr == EINTR)
            continue;
        // Nothing was taken, so the caller still has all its bytes and can try again after
        // waitWritable.
        if (sysErr == EAGAIN || sysErr == EWOULDBLOCK)
            return 0;
        raiseSocketError(sysErr, "Cannot write into socket.", -3);
    }
}

long YSocket::getUnsentCount() const
{
    const int handle = getHandle();
    int count = 0;
    if (handle < 0 || ioctl(handle, SIOCOUTQ, &count) != 0)
        return -1;
    return count;
}

bool YSocket::waitReadable(unsigned long ms)
{
    return waitFor(POLLIN, ms);
}

bool YSocket::waitFor(short events, unsigned long ms)
{
    const HandleInUse inUse(*this);
    const int handle = inUse.get();
    if (handle < 0)
        return false;
    pollfd entry{handle, events, 0};
    // Capped so that a large ms cannot turn negative, which poll would take as waiting forever.
    const int timeout = ms > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int>(ms);
    int ready;
    do {
        ready = poll(&entry, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    // poll also reports errors and hang-ups that events did not ask for. They count as ready here,
    // and the read or write that follows reports them.
    return ready > 0;
}

bool YSocket::waitWritable(unsigned long ms)
{
    return waitFor(POLLOUT, ms);
}

void YSocket::close()
{
    // The shared record itself stays: another thread may be reading through
    // this object right now and must find a closed descriptor, not a freed record.
    if (m_handle)
        m_handle->close(m_shutdownMode);
    m_connected = false;
}

int YSocket::detachHandle()
{
    int handle = -1;
    if (m_handle) {
        // A sole owner takes the descriptor out of the record, whose destructor then finds -1 and
        // closes nothing. With copies left the number is only read: they still own it, and the
        // caller must not close it.
        handle = m_handle.use_count() == 1 ? m_handle->release() : m_handle->fd.load();
        m_handle.reset();
    }
    m_connected = false;
    return handle;
}

socklen_t YSocket::getAddressLength() const { return lengthOf(m_address.base); }

void YSocket::setAddress(const sockaddr& address, socklen_t length)
{
    // Cleared first, so that a short address, such as the two family bytes given for a local
    // socket, leaves nothing of the previous one behind.
    m_address = Address{};
    std::memcpy(&m_address, &address, length < sizeof m_address ? length : sizeof m_address);
}

void YSocket::bindToAddress()
{
    if (::bind(getHandle(), getAddress(), getAddressLength()) != 0)
        raiseSocketError(errno, "Cannot bind to %s:%u", getIpAddressStr(), getPort(), -2);
    Address local{};
    socklen_t length = sizeof local;
    // If the query fails the requested address stays stored, and a port given as 0 still reads as
    // 0.
    if (getsockname(getHandle(), &local.base, &length) == 0)
        setAddress(local.base, length);
}

void YSocket::adoptHandle(int handle)
{
    // A negative handle leaves no record at all. The assignment drops the old record, which closes
    // its descriptor unless a copy holds it, so never pass the number this object already owns.
    m_handle = handle < 0 ? nullptr : std::make_shared<SharedHandle>(handle);
}

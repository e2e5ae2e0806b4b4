/*
 * Converts and resolves IP addresses and moves bytes over bare socket descriptors. Text is parsed
 * through inet_pton2, names are looked up with getaddrinfo and getnameinfo, and both write forms
 * share sendAll. IPv4 addresses travel as unsigned long in network byte order. Failures carry ids
 * that callers can sort by: -6 for a lost connection, -5 for a receive timeout, -3 for a failed
 * send. readln depends on this, since it turns -6 into a false result and passes other ids on.
 */
#include "ybase/net/YSocketUtils.h"

#include "ybase/net/YNetError.h"
#include "ybase/net/YSocketIO.h"
#include "ybase/text/YFormattedString.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ybase_net;

namespace {

// getaddrinfo results, freed on every path.
struct AddrInfoList {
    addrinfo* first = nullptr;
    ~AddrInfoList() { if (first) freeaddrinfo(first); }
};

// A failed fcntl counts as blocking, so read then raises its timeout instead of returning 0.
bool isNonBlocking(int handle)
{
    const int flags = fcntl(handle, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

void reverseLookup(const sockaddr* address, socklen_t length, const YString& addressText, YString& out)
{
    char host[1025];
    // NI_NAMEREQD makes an address without a registered name fail; otherwise getnameinfo would
    // return the numeric text as if it were a name.
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        raiseUnknownHost("Cannot resolve IP address for %s", addressText);
    out = host;
}

}  // namespace

int inet_pton2(int family, const char* text, void* out)
{
    if ((family != AF_INET && family != AF_INET6) || text == nullptr)
        return 0;
    char copy[66];
    std::strncpy(copy, text, 65);
    // strncpy writes no terminator when text has 65 bytes or more. The cut cannot turn a bad text
    // into a good one, as no valid address is that long.
    copy[65] = 0;
    return inet_pton(family, copy, out) == 1 ? 1 : 0;
}

// sendAll also passes MSG_NOSIGNAL, but sendfile has no such flag, so sendFile depends on this
// call having been made.
void YSocketUtils::startup() { std::signal(SIGPIPE, SIG_IGN); }

void YSocketUtils::shutdown() {}

unsigned long YSocketUtils::ipAddr2NBO(const char* text)
{
    in_addr address{};
    if (!ipAddr2INADDR(text, address))
        return 0xFFFFFFFFul;
    return address.s_addr;
}

bool YSocketUtils::ipAddr2INADDR(const char* text, in_addr& out) { return inet_pton2(AF_INET, text, &out) == 1; }

bool YSocketUtils::ipAddr2INADDR(const char* text, in6_addr& out) { return inet_pton2(AF_INET6, text, &out) == 1; }

void YSocketUtils::ipAddr2String(unsigned long ipv4, YString& out)
{
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(ipv4);
    char text[INET_ADDRSTRLEN];
    out = inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

void YSocketUtils::ipAddr2String(const in6_addr& ipv6, YString& out)
{
    char text[INET6_ADDRSTRLEN];
    out = inet_ntop(AF_INET6, &ipv6, text, sizeof text) ? text : "";
}

bool YSocketUtils::isIpAddress(const char* text)
{
    in_addr address{};
    return ipAddr2INADDR(text, address) && address.s_addr != 0xFFFFFFFFu;
}

bool YSocketUtils::isIPv6Literal(const char* text)
{
    in6_addr address{};
    return ipAddr2INADDR(text, address);
}

YString YSocketUtils::bindHostOf(const YString& configured)
{
    return configured.equals(ALL_ADDRESSES) ? YString() : configured;
}

unsigned long YSocketUtils::resolveHost(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    AddrInfoList results;
    // The AF_INET hint is what makes the cast to sockaddr_in below valid. Dotted text is accepted
    // too and needs no lookup.
    if (getaddrinfo(name, nullptr, &hints, &results.first) != 0 || results.first == nullptr)
        raiseUnknownHost("Cannot resolve IP adress for host %s", name);
    return reinterpret_cast<const sockaddr_in*>(results.first->ai_addr)->sin_addr.s_addr;
}

void YSocketUtils::resolveHost(const char* host, in6_addr& out, const char* service)
{
    if (ipAddr2INADDR(host, out))
        return;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddrInfoList results;
    // service affects only the port of the results, which is not copied out, yet an unknown
    // service name still makes the lookup fail.
    if (getaddrinfo(host, service, &hints, &results.first) != 0 || results.first == nullptr)
        raiseUnknownHost("Cannot resolve IPV6 address for %s", host);
    out = reinterpret_cast<const sockaddr_in6*>(results.first->ai_addr)->sin6_addr;
}

void YSocketUtils::resolveIpAddress(unsigned long ipv4, YString& out, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = static_cast<in_addr_t>(ipv4);
    // The text form is needed only for the message of a failed lookup. The port has no influence
    // on the host name, as no service name is requested.
    YString text;
    ipAddr2String(ipv4, text);
    reverseLookup(reinterpret_cast<const sockaddr*>(&address), sizeof address, text, out);
}

void YSocketUtils::resolveIpAddress(const in6_addr& ipv6, YString& out, int port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = ipv6;
    YString text;
    ipAddr2String(ipv6, text);
    reverseLookup(reinterpret_cast<const sockaddr*>(&address), sizeof address, text, out);
}

void YSocketUtils::getLocalHost(YString& out)
{
    // gethostname may leave a cut name unterminated; the zeroed last byte, which it is not given,
    // ends the string in that case.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = 0;
    out = name;
}

unsigned long YSocketUtils::getLocalIpAddress()
{
    YString name;
    getLocalHost(name);
    try {
        return resolveHost(name);
    } catch (const YUnknownHostException&) {
        return 0;
    }
}

void YSocketUtils::getLocalIpAddress(YString& out)
{
    const unsigned long address = getLocalIpAddress();
    if (address == 0)
        out = "";
    else
        ipAddr2String(address, out);
}

unsigned long YSocketUtils::getSocketLocalIpAddress(int handle)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // For an IPv6 socket the system cuts the address to fit local, but the family field lies at
    // the front and is still valid to test. A socket not yet bound also gives 0.
    if (handle < 0 || getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0
        || local.sin_family != AF_INET)
        return 0;
    return local.sin_addr.s_addr;
}

unsigned long YSocketUtils::getLocalIpAddressTable(YLinkedList<YString, const char*>& out)
{
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0)
        return 0;
    unsigned long count = 0;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family.
        // The loopback interface is listed as well when it is up, and an interface with two IPv4
        // addresses counts twice.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        YString text;
        ipAddr2String(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr, text);
        out.add(text);
        ++count;
    }
    freeifaddrs(first);
    return count;
}

int YSocketUtils::read(int handle, void* buffer, unsigned long n, unsigned long& count, bool peek)
{
    count = 0;
    if (handle < 0)
        raiseSocketError(EBADF, "Connection was closed.", -6);
    if (n == 0)
        return 0;
    // The result is returned as int, so one call asks for at most 2147483647 bytes; a request for
    // 3000000000 is cut to that.
    const size_t wanted = n > 0x7FFFFFFFul ? 0x7FFFFFFFul : n;
    for (;;) {
        const ssize_t received = recv(handle, buffer, wanted, peek ? MSG_PEEK : 0);
        if (received > 0) {
            count = static_cast<unsigned long>(received);
            return static_cast<int>(received);
        }
        // An orderly close by the peer is raised, not returned as 0. A 0 therefore means that n
        // was 0 or that a non-blocking socket has no data yet.
        if (received == 0)
            raiseSocketError(0, "Connection was closed.", -6);
        // errno is saved first because the fcntl in isNonBlocking may change it.
        const int sysErr = errno;
        if (sysErr == EINTR)
            continue;
        if (sysErr == EAGAIN || sysErr == EWOULDBLOCK) {
            // Without data a non-blocking socket answers at once; a blocking
            // one only after its receive timeout.
            if (isNonBlocking(handle))
                return 0;
            raiseSocketError(sysErr, "Read timeout", -5);
        }
        raiseSocketError(sysErr, "Connection was closed.", -6);
    }
}

namespace {

void sendAll(int handle, const void* bytes, unsigned long n, int flags)
{
    // A blocking send can still return early (a signal, a send timeout), so
    // the rest is sent until every byte is out or the send fails.
    const char* next = static_cast<const char*>(bytes);
    unsigned long left = n;
    // The body runs once even for n == 0, so a negative handle is reported for an empty write too.
    // With n = 10000 and a first send of 4096, the next one starts at byte 4096 with 5904 left.
    // When a later send fails, the earlier bytes are already out.
    do {
        const ssize_t sent = handle < 0 ? -1 : send(handle, next, left, MSG_NOSIGNAL | flags);
        if (sent < 0) {
            const int sysErr = handle < 0 ? EBADF : errno;
            if (sysErr == EINTR)
                continue;
            raiseSocketError(sysErr, "Cannot write into socket.", -3);
        }
        next += sent;
        left -= static_cast<unsigned long>(sent);
    } while (left > 0);
}

}  // namespace

void YSocketUtils::write(int handle, const void* bytes, unsigned long n) { sendAll(handle, bytes, n, 0); }

// On TCP the kernel may hold back a partial segment after this, so a run of these calls should end
// with a plain write.
void YSocketUtils::writeMore(int handle, const void* bytes, unsigned long n) { sendAll(handle, bytes, n, MSG_MORE); }

bool YSocketUtils::readln(YSocketIO* io, YString& line)
{
    // Bytes are collected in a chunk and appended as it fills, so a line has
    // no length limit and is not reallocated byte by byte. They are appended
    // with their count, so a NUL byte inside a line is kept.
    constexpr unsigned long CHUNK = 255;
    unsigned char chunk[CHUNK];
    unsigned long used = 0;
    line = "";
    try {
        for (;;) {
            unsigned char byte = 0;
            // Reading single bytes leaves everything after the LF in io for the next reader.
            if (io->read(&byte, 1, false) <= 0) {
                // Nothing more will come (a read that ends without a byte):
                // treated as the peer's close instead of asking again forever.
                io->close();
                line = "";
                return false;
            }
            // A CR is dropped anywhere in the line, not just before the LF: "a\rb\n" gives "ab".
            if (byte == '\r')
                continue;
            if (byte == '\n') {
                // A line of 600 bytes was appended as 255 and 255, and the last 90 follow here. An
                // empty line appends nothing and still returns true, which sets it apart from a
                // close.
                line.append(chunk, used);
                return true;
            }
            chunk[used++] = byte;
            if (used == CHUNK) {
                line.append(chunk, used);
                used = 0;
            }
        }
    } catch (const YSocketException& e) {
        // The bytes already taken cannot be put back, so io is closed for a timeout (-5) as well,
        // before that exception goes on to the caller.
        io->close();
        if (e.getId() != -6)
            throw;
        line = "";  // the unfinished line is dropped
        return false;
    }
}

// shutdown acts on the connection itself, even if other descriptors share the socket, while close
// gives up just this descriptor. Inside the class the :: prefix is required, as the plain names
// mean the members.
void YSocketUtils::close(int handle, int how)
{
    if (handle < 0)
        return;
    ::shutdown(handle, how);
    ::close(handle);
}

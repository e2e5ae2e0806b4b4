#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"

#include <cstdint>
#include <netinet/in.h>

class YSocketIO;

// Address conversion, name resolution and the receive/send rules of YSocket
// on bare descriptors. Stateless; name resolution may be called from several
// threads at once. Resolution failures raise YUnknownHostException (-1).
class YBASE_API YSocketUtils {
public:
    YSocketUtils() = delete;

    // Prepares the process for sockets: a write to a connection the peer has
    // closed must raise an exception, not end the process, so SIGPIPE is
    // ignored process-wide. Called by YSystem::startup.
    static void startup();
    static void shutdown();

    // Dotted IPv4 text to a network-order address; 0xFFFFFFFF for invalid text.
    static unsigned long ipAddr2NBO(const char* text);
    static bool ipAddr2INADDR(const char* text, in_addr& out);
    static bool ipAddr2INADDR(const char* text, in6_addr& out);
    // The standard text form ("192.168.100.200", "::1"); empty when the
    // address cannot be converted.
    static void ipAddr2String(unsigned long ipv4, YString& out);
    static void ipAddr2String(const in6_addr& ipv6, YString& out);
    // A valid dotted IPv4 address other than 255.255.255.255.
    static bool isIpAddress(const char* text);
    // True for an IPv6 address literal ("::1", "fe80::1").
    static bool isIPv6Literal(const char* text);
    // The configuration word for "every local address" in a host setting.
    static constexpr const char* ALL_ADDRESSES = "all";
    // The host a service binds for a configured host: empty (every address)
    // for ALL_ADDRESSES, else the host itself.
    static YString bindHostOf(const YString& configured);

    // The first IPv4 address of the name (network order). Raises
    // "Cannot resolve IP adress for host %s".
    static unsigned long resolveHost(const char* name);
    // An IPv6 literal is used directly; otherwise the first IPv6 address the
    // resolver gives for host and service. Raises
    // "Cannot resolve IPV6 address for %s".
    static void resolveHost(const char* host, in6_addr& out, const char* service);
    // Reverse lookup: the host name registered for the address. Raises
    // "Cannot resolve IP address for %s" (the address text) when there is none.
    static void resolveIpAddress(unsigned long ipv4, YString& out, int port);
    static void resolveIpAddress(const in6_addr& ipv6, YString& out, int port);
    // The computer's host name.
    static void getLocalHost(YString& out);
    // The first IPv4 address of the computer's host name (0 / empty when the
    // name has none).
    static unsigned long getLocalIpAddress();
    static void getLocalIpAddress(YString& out);
    // The IPv4 address (network order) of this end of a connected socket:
    // the address a client reached. 0 for an IPv6 socket or on failure.
    static unsigned long getSocketLocalIpAddress(int handle);
    // The dotted IPv4 addresses of the interfaces that are up, in the order
    // the system lists them. Returns their number.
    static unsigned long getLocalIpAddressTable(YLinkedList<YString, const char*>& out);

    // YSocket::read and YSocket::write on a bare descriptor. read returns the
    // count received (also stored in count).
    static int read(int handle, void* buffer, unsigned long n, unsigned long& count, bool peek);
    static void write(int handle, const void* bytes, unsigned long n);
    // write with the hint that more bytes follow at once (MSG_MORE).
    static void writeMore(int handle, const void* bytes, unsigned long n);
    // The line reading of YSocket::readln over any YSocketIO.
    static bool readln(YSocketIO* io, YString& line);
    // Shutdown with how (0 receive, 1 send, 2 both) and close.
    static void close(int handle, int how);
    // Copies up to count bytes of an open file, from offset on, straight to a
    // connected socket (no copy through user space). Returns the bytes sent;
    // fewer than count only when the file ends early. A failed send raises
    // YSocketException "Cannot write into socket." (-3).
    static uint64_t sendFile(int handle, int fileHandle, uint64_t offset, uint64_t count);
};

// Converts an address text of family AF_INET (4 bytes out) or AF_INET6
// (16 bytes out); at most the first 65 bytes of text are read. 1 on success,
// 0 on failure or for another family.
YBASE_API int inet_pton2(int family, const char* text, void* out);

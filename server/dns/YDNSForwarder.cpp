#include "server/dns/YDNSForwarder.h"

#include <cstdlib>
#include <cstring>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSMessage.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YRandom.h"

namespace {

bool parsePort(const YString& text, int& port)
{
    if (text.length() == 0 || text.length() > 5)
        return false;
    for (unsigned long i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    const long value = std::strtol(text, nullptr, 10);
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

bool sameName(const YDNSQuestion& a, const YDNSQuestion& b)
{
    return a.wireNameLength == b.wireNameLength && a.name.equals(b.name);
}

} // namespace

bool YDNSForwarder::parseTarget(const char* text, YString& host, int& port)
{
    YString entry(text);
    entry.trim(0);
    YString hostPart = entry;
    YString portPart;
    if (YSocketUtils::isIPv6Literal(entry)) {
        // a bare IPv6 address: its colons are no port separator
    } else if (entry.startsWith('[')) {
        const long close = entry.indexOf("]");
        if (close < 0)
            return false;
        entry.substring(1, static_cast<unsigned long>(close), hostPart);
        YString rest;
        entry.substring(static_cast<unsigned long>(close) + 1, rest);
        if (rest.length() > 0) {
            if (!rest.startsWith(':'))
                return false;
            rest.substring(1, portPart);
        }
    } else {
        entry.split(":", hostPart, portPart, true);
        if (entry.indexOf(":") >= 0 && portPart.length() == 0)
            return false;
    }
    int number = DEFAULT_PORT;
    if (portPart.length() > 0 && !parsePort(portPart, number))
        return false;
    if (hostPart.length() == 0)
        return false;
    host = hostPart;
    port = number;
    return true;
}

bool YDNSForwarder::setTarget(const char* text)
{
    return parseTarget(text, m_host, m_port);
}

unsigned YDNSForwarder::exchange(const YDNSQuestion& question, bool recursionDesired, uint8_t* out,
                                 unsigned outSize) const
{
    uint8_t request[YDNSMessage::HEADER_SIZE + YDNSQuestion::MAX_WIRE_NAME + 4] = {};
    uint16_t id = 0;
    YRandom::fill(&id, sizeof id);
    YDNSMessage::put16(request, id);
    YDNSMessage::put16(request + 2, recursionDesired ? YDNSMessage::FLAG_RD : 0);
    YDNSMessage::put16(request + 4, 1);
    unsigned length = YDNSMessage::HEADER_SIZE;
    std::memcpy(request + length, question.wireName, question.wireNameLength);
    length += question.wireNameLength;
    YDNSMessage::put16(request + length, question.type);
    YDNSMessage::put16(request + length + 2, question.qclass);
    length += 4;

    YDatagramSocket socket(m_host, m_port, !YSocketUtils::isIPv6Literal(m_host));
    socket.create(true);
    if (socket.isIPV6())
        socket.setPeer(socket.getIpAddressIPV6(), socket.getPort());
    else
        socket.setPeer(socket.getIpAddress(), socket.getPort());
    const YString serverAddress = socket.getIpAddressStr();
    const int serverPort = socket.getPort();
    socket.send(request, length);

    const uint64_t deadline = YDNSClock::nowMs() + m_timeoutMs;
    // One byte more than an answer may have, so that a longer one shows.
    uint8_t answer[YDNSMessage::MAX_UDP_SIZE + 1];
    for (;;) {
        const uint64_t now = YDNSClock::nowMs();
        if (now >= deadline)
            throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT, 0);
        socket.setRecvTimeout(static_cast<unsigned long>(deadline - now));
        const int received = socket.receive(answer, sizeof answer);
        if (received <= 0 || static_cast<unsigned>(received) > YDNSMessage::MAX_UDP_SIZE ||
            static_cast<unsigned>(received) > outSize)
            continue;
        if (socket.getPeerPort() != serverPort || !socket.getPeerAddressStr().equals(serverAddress))
            continue;
        if (!isAnswerTo(answer, static_cast<unsigned>(received), id, question))
            continue;
        std::memcpy(out, answer, static_cast<size_t>(received));
        return static_cast<unsigned>(received);
    }
}

bool YDNSForwarder::isAnswerTo(const uint8_t* answer, unsigned length, uint16_t id, const YDNSQuestion& question)
{
    if (length < YDNSMessage::HEADER_SIZE || YDNSMessage::get16(answer) != id)
        return false;
    if ((YDNSMessage::get16(answer + 2) & YDNSMessage::FLAG_QR) == 0 || YDNSMessage::get16(answer + 4) != 1)
        return false;
    YDNSQuestion repeated;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!YDNSMessage::readName(answer, length, pos, repeated) || pos + 4 > length)
        return false;
    return sameName(repeated, question) && YDNSMessage::get16(answer + pos) == question.type &&
           YDNSMessage::get16(answer + pos + 2) == question.qclass;
}

/*
 * Passes clients' questions on to one DNS server and hands the outcome to a completion callback.
 * setTarget comes first, then start, then submit. submit takes a free slot of m_table, sends the
 * question over UDP and registers the socket with m_poller; the thread in run picks up answers and
 * expires late slots, and a truncated answer leads to a second try over TCP on the m_tcpRetries
 * workers. m_lock guards the slots and the list m_free; the completion runs without it, on the
 * polling thread or on a TCP worker.
 */
#include "server/dns/YDNSForwarder.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSMessage.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YDatagramSocket.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YRandom.h"
#include "ybase/thread/YMutexLocker.h"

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

const unsigned TCP_RETRY_THREADS = 2;
const unsigned TCP_RETRY_QUEUE = 64;
const int POLL_EVENTS = 64;
const int POLL_TICK_MS = 100;
// The receive runs with m_lock held, so a wake-up without a datagram may cost only a moment before
// submit can go on.
const unsigned long RECEIVE_MOMENT_MS = 1;

} // namespace

// Reads "dns.test", "dns.test:5353", "2001:db8::1" and "[2001:db8::1]:5353"; without a port
// DEFAULT_PORT stands. host and port are written at the very end, so a refused text leaves them
// unchanged.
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
        // "dns.test:" is refused: a colon without a number does not mean the default port.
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

YDNSForwarder::~YDNSForwarder()
{
    stop();
}

// Resolves the name once and keeps the numeric address that submit sends to and receive compares
// senders with. On failure the earlier target stays. The members are written without m_lock, so
// call this while the forwarder is not running.
bool YDNSForwarder::setTarget(const char* text)
{
    YString host;
    int port = DEFAULT_PORT;
    if (!parseTarget(text, host, port))
        return false;
    try {
        const YSocket probe(host, port, !YSocketUtils::isIPv6Literal(host));
        m_address = probe.getIpAddressStr();
    } catch (const YException&) {
        return false;
    }
    m_host = host;
    m_port = port;
    return true;
}

void YDNSForwarder::start(Completion completion)
{
    stop();
    m_completion = std::move(completion);
    m_free.clear();
    for (unsigned i = MAX_PENDING; i > 0; --i)
        m_free.push_back(i - 1);
    // The TCP workers and m_stop must be ready before the thread starts, as run tests m_stop at
    // once and receive may hand over a TCP job.
    m_tcpRetries.start(TCP_RETRY_THREADS, TCP_RETRY_QUEUE);
    m_stop = false;
    getThread().start(this);
}

// Ends the polling thread first, then the TCP workers, and empties the slots last. Questions still
// waiting in a slot are dropped without a call of the completion.
void YDNSForwarder::stop()
{
    if (isActive()) {
        m_stop = true;
        m_poller.wake();
        if (!getThread().join(2000))
            getThread().kill();
    }
    m_tcpRetries.stop();
    YMutexLocker locker(m_lock);
    for (Pending& pending : m_table)
        release(pending);
}

unsigned YDNSForwarder::pendingCount()
{
    YMutexLocker locker(m_lock);
    return MAX_PENDING - static_cast<unsigned>(m_free.size());
}

// Flips letters at random by their 0x20 bit: 'a' (0x61) becomes 'A' (0x41). isAnswerTo later asks
// for the same spelling. length must not exceed MAX_WIRE_NAME, the size of the random buffer.
void YDNSForwarder::randomizeCase(uint8_t* wireName, unsigned length)
{
    uint8_t random[YDNSQuestion::MAX_WIRE_NAME];
    YRandom::fill(random, length);
    for (unsigned i = 0; i < length; ++i) {
        const uint8_t c = wireName[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Length bytes are below 64 and never letters.
        if (letter && (random[i] & 1) != 0)
            wireName[i] = static_cast<uint8_t>(c ^ 0x20);
    }
}

// out needs room for the header, the name, four bytes of type and class and one OPT record.
unsigned YDNSForwarder::buildQuery(const YDNSQuestion& question, const uint8_t* wireName, uint16_t id,
                                   bool recursionDesired, uint16_t payload, uint8_t* out)
{
    std::memset(out, 0, YDNSMessage::HEADER_SIZE);
    YDNSMessage::put16(out, id);
    YDNSMessage::put16(out + 2, recursionDesired ? YDNSMessage::FLAG_RD : 0);
    YDNSMessage::put16(out + 4, 1);
    unsigned length = YDNSMessage::HEADER_SIZE;
    std::memcpy(out + length, wireName, question.wireNameLength);
    length += question.wireNameLength;
    YDNSMessage::put16(out + length, question.type);
    YDNSMessage::put16(out + length + 2, question.qclass);
    length += 4;
    return YDNSMessage::appendOpt(out, length, length + YDNSMessage::OPT_RECORD_SIZE, payload, 0);
}

bool YDNSForwarder::submit(const YDNSClientQuestion& client)
{
    uint8_t query[YDNSMessage::HEADER_SIZE + YDNSQuestion::MAX_WIRE_NAME + 4 + YDNSMessage::OPT_RECORD_SIZE];
    YMutexLocker locker(m_lock);
    if (m_free.empty() || m_stop || !isActive())
        return false;
    // The slot is only looked at here and taken off m_free at the end, so a failure on the way has
    // just the socket to close.
    Pending& pending = m_table[m_free.back()];
    try {
        pending.socket.init(m_address, m_port, !YSocketUtils::isIPv6Literal(m_address));
        pending.socket.create(true);
        // Receives happen only once the poller saw a datagram.
        pending.socket.setRecvTimeout(RECEIVE_MOMENT_MS);
        if (pending.socket.isIPV6())
            pending.socket.setPeer(pending.socket.getIpAddressIPV6(), m_port);
        else
            pending.socket.setPeer(pending.socket.getIpAddress(), m_port);
        YRandom::fill(&pending.id, sizeof pending.id);
        std::memcpy(pending.wireName, client.question.wireName, client.question.wireNameLength);
        randomizeCase(pending.wireName, client.question.wireNameLength);
        const bool recursionDesired = (YDNSMessage::get16(client.header + 2) & YDNSMessage::FLAG_RD) != 0;
        const unsigned length =
            buildQuery(client.question, pending.wireName, pending.id, recursionDesired, m_payload, query);
        pending.socket.send(query, length);
    } catch (const YException&) {
        pending.socket.close();
        return false;
    }
    // From here on the polling thread may get an event for this slot, but receive waits for m_lock
    // and so finds client, deadline and active already set.
    if (!m_poller.add(pending.socket.getHandle(), YSocketPoller::READABLE, &pending)) {
        pending.socket.close();
        return false;
    }
    pending.client = client;
    pending.deadlineMs = YDNSClock::nowMs() + m_timeoutMs;
    pending.active = true;
    m_free.pop_back();
    return true;
}

void YDNSForwarder::run()
{
    YSocketPoller::Event events[POLL_EVENTS];
    while (!m_stop) {
        const int count = m_poller.wait(events, POLL_EVENTS, POLL_TICK_MS);
        for (int i = 0; i < count && !m_stop; ++i)
            receive(*static_cast<Pending*>(events[i].data));
        if (!m_stop)
            expire();
    }
}

void YDNSForwarder::receive(Pending& pending)
{
    // One byte more than allowed: a datagram that is too long fills the extra byte and is refused,
    // instead of passing as an answer cut to MAX_ANSWER.
    uint8_t answer[MAX_ANSWER + 1];
    int received = 0;
    {
        YMutexLocker locker(m_lock);
        if (!pending.active)
            return;
        const int handle = pending.socket.getHandle();
        try {
            received = pending.socket.receive(answer, sizeof answer);
        } catch (const YException&) {
            received = 0;  // nothing there after all (a time-out of a moment)
        }
        const bool fromServer = received > 0 && pending.socket.getPeerPort() == m_port &&
                                pending.socket.getPeerAddressStr().equals(m_address);
        const bool taken =
            fromServer && static_cast<unsigned>(received) <= MAX_ANSWER &&
            isAnswerTo(answer, static_cast<unsigned>(received), pending.id, pending.wireName,
                       pending.client.question.wireNameLength, pending.client.question.type,
                       pending.client.question.qclass);
        // The slot keeps its deadline, so datagrams that do not match cannot prolong the wait.
        if (!taken) {
            // A forgery, a stray datagram or nothing: wait on for the real answer.
            m_poller.rearm(handle, YSocketPoller::READABLE, &pending);
            return;
        }
    }
    if ((YDNSMessage::get16(answer + 2) & YDNSMessage::FLAG_TC) != 0) {
        retryOverTcp(pending);
        return;
    }
    finish(pending, answer, static_cast<unsigned>(received), nullptr);
}

// Locks for one slot at a time and lets go before finish, which locks again and calls the
// completion.
void YDNSForwarder::expire()
{
    const uint64_t now = YDNSClock::nowMs();
    for (Pending& pending : m_table) {
        bool late = false;
        {
            YMutexLocker locker(m_lock);
            late = pending.active && pending.deadlineMs <= now;
        }
        if (late)
            finish(pending, nullptr, 0, "Read timeout");
    }
}

// Frees the slot first and calls the completion after the lock is gone, so the callback may submit
// a new question. answer points into receive's local buffer and is valid only during the call.
void YDNSForwarder::finish(Pending& pending, const uint8_t* answer, unsigned length, const char* error)
{
    YDNSClientQuestion client;
    {
        YMutexLocker locker(m_lock);
        client = std::move(pending.client);
        release(pending);
    }
    if (m_completion)
        m_completion(client, answer, length, error);
}

// The caller holds m_lock. pending must be an element of m_table, as its index is its distance
// from the first one. The test of active keeps an index from entering m_free twice.
void YDNSForwarder::release(Pending& pending)
{
    if (!pending.active)
        return;
    pending.active = false;
    pending.socket.close();
    pending.client = YDNSClientQuestion();
    m_free.push_back(static_cast<unsigned>(&pending - m_table.data()));
}

void YDNSForwarder::retryOverTcp(const Pending& pending)
{
    // The job gets its own copy: the slot is free for the next question.
    auto copy = std::make_shared<Pending>();
    {
        YMutexLocker locker(m_lock);
        copy->id = pending.id;
        std::memcpy(copy->wireName, pending.wireName, sizeof copy->wireName);
        copy->client = pending.client;
    }
    // The job repeats the question with the same id and letter case and calls the completion
    // itself, as the slot is given up once the job is queued.
    const bool queued = m_tcpRetries.submit([this, copy] {
        auto answer = std::make_unique<uint8_t[]>(YDNSMessage::MAX_TCP_SIZE);
        uint8_t query[YDNSMessage::HEADER_SIZE + YDNSQuestion::MAX_WIRE_NAME + 4 + YDNSMessage::OPT_RECORD_SIZE];
        const bool recursionDesired = (YDNSMessage::get16(copy->client.header + 2) & YDNSMessage::FLAG_RD) != 0;
        const unsigned length =
            buildQuery(copy->client.question, copy->wireName, copy->id, recursionDesired, m_payload, query);
        unsigned received = 0;
        YString error;
        try {
            received = exchangeOverTcp(query, length, *copy, answer.get());
        } catch (const YException& e) {
            error = e.getMessage();
        }
        if (m_completion)
            m_completion(copy->client, received > 0 ? answer.get() : nullptr, received,
                         received > 0 ? nullptr : (error.length() > 0 ? static_cast<const char*>(error)
                                                                      : "No acceptable answer over TCP"));
    });
    Pending& slot = const_cast<Pending&>(pending);
    // A refused job never runs, so finish reports the error; a queued one reports by itself, and
    // its slot is just released.
    if (!queued) {
        finish(slot, nullptr, 0, "Too many questions waiting for TCP");
        return;
    }
    YMutexLocker locker(m_lock);
    release(slot);
}

unsigned YDNSForwarder::exchangeOverTcp(const uint8_t* query, unsigned length, const Pending& pending,
                                        uint8_t* answer)
{
    YSocket connection(m_address, m_port, !YSocketUtils::isIPv6Literal(m_address));
    connection.connect();
    connection.setRecvTimeout(TCP_TIMEOUT_MS);
    uint8_t prefixed[2 + sizeof(uint8_t) * (YDNSMessage::HEADER_SIZE + YDNSQuestion::MAX_WIRE_NAME + 4 +
                                            YDNSMessage::OPT_RECORD_SIZE)];
    // DNS over TCP puts the length of the message in two bytes before it: 300 is sent as 0x01
    // 0x2C.
    YDNSMessage::put16(prefixed, static_cast<uint16_t>(length));
    std::memcpy(prefixed + 2, query, length);
    connection.write(prefixed, length + 2);
    // The receive time-out bounds a single read, while this deadline is tested before each read of
    // the answer, so a server sending byte by byte cannot hold a worker for long.
    const uint64_t deadline = YDNSClock::nowMs() + TCP_TIMEOUT_MS;
    auto readFully = [&](uint8_t* into, unsigned n) {
        unsigned done = 0;
        while (done < n) {
            if (YDNSClock::nowMs() >= deadline)
                throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT, 0);
            done += static_cast<unsigned>(connection.read(into + done, n - done, false));
        }
    };
    uint8_t size[2];
    readFully(size, 2);
    const unsigned answerLength = YDNSMessage::get16(size);
    readFully(answer, answerLength);
    connection.close();
    if (!isAnswerTo(answer, answerLength, pending.id, pending.wireName, pending.client.question.wireNameLength,
                    pending.client.question.type, pending.client.question.qclass))
        return 0;
    return answerLength;
}

// Accepts a message with the id sent, the response flag set and exactly one question that repeats
// name, type and class. The response code is not looked at, so a "no such name" answer counts as
// well. The header length is tested first because the reads after it rely on it.
bool YDNSForwarder::isAnswerTo(const uint8_t* answer, unsigned length, uint16_t id, const uint8_t* wireName,
                               unsigned wireNameLength, uint16_t type, uint16_t qclass)
{
    if (length < YDNSMessage::HEADER_SIZE || YDNSMessage::get16(answer) != id)
        return false;
    if ((YDNSMessage::get16(answer + 2) & YDNSMessage::FLAG_QR) == 0 || YDNSMessage::get16(answer + 4) != 1)
        return false;
    YDNSQuestion repeated;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!YDNSMessage::readName(answer, length, pos, repeated) || pos + 4 > length)
        return false;
    // Byte for byte: the random case of the letters is part of what an
    // off-path forger would have to guess.
    return repeated.wireNameLength == wireNameLength &&
           std::memcmp(repeated.wireName, wireName, wireNameLength) == 0 &&
           YDNSMessage::get16(answer + pos) == type && YDNSMessage::get16(answer + pos + 2) == qclass;
}

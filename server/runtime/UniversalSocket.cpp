/*
 * Carries one connection's bytes over plain TCP, TLS or an in-memory stream; each call picks its
 * path by testing the channel first, then the TLS handle. Buffered reading shares one window, from
 * m_bufferStart to m_bufferEnd, which refills, compaction and reading move along. Event loops use
 * the calls that do not wait and judge the buffer with hasCompleteHead, while workers use read and
 * readln, which refill it through fillBuffer and receive. A TLS handle is either made on the
 * connected socket by setupServerTls and driven by continueHandshake, or made by setupTls, bound
 * to a descriptor by attach and then run by acceptTls. OpenSSL's per-thread error queue is emptied
 * after failures so that an old entry does not colour a later SSL_get_error.
 */
#include "server/runtime/UniversalSocket.h"

#include <climits>
#include <cstring>
#include <utility>

#include <openssl/err.h>

#include "server/runtime/SSLContext.h"
#include "server/runtime/SSLException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

// The exception id that readln turns into an ordinary end of input; exceptions with other ids pass
// through to its caller.
const int ID_CONNECTION_CLOSED = -6;
// How long a write on a non-blocking TLS connection waits for room, each time.
const unsigned long NONBLOCKING_WRITE_WAIT_MS = 30000;

// OpenSSL's name of the library that failed last on this thread, or nullptr.
const char* failingLibrary()
{
    // Peeking leaves the entry in the queue, so a caller can still fetch the reason of the same
    // error; the caller also has to clear the queue afterwards.
    const unsigned long error = ERR_peek_error();
    return error != 0 ? ERR_lib_error_string(error) : nullptr;
}

// OpenSSL takes lengths as int. A count of 3000000000 becomes 2147483647, and callers rely on the
// returned count to learn how much was really handled.
int clampToInt(unsigned long count)
{
    return count > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// Receive buffers of the usual size that a thread gave back, for the next
// connection it reads: an event loop lets go of a connection's buffer after
// every answer and takes one for its next head.
struct SpareBuffers {
    // Bounds what an idle thread holds on to: 4 buffers of 16384 bytes, 65536 bytes in all.
    static constexpr unsigned MAX_COUNT = 4;
    std::unique_ptr<unsigned char[]> buffers[MAX_COUNT];
    unsigned count = 0;
};
// One stack per thread, so taking and giving back need no lock. A buffer may be given back on
// another thread than the one that took it, and then joins that thread's stack.
thread_local SpareBuffers t_spareBuffers;

} // namespace

UniversalSocket::UniversalSocket() = default;

UniversalSocket::~UniversalSocket()
{
    // close() leaves m_channel set, so a stream that was closed before gets endOutput a second
    // time here; the channel has to bear that.
    if (m_channel != nullptr)
        m_channel->endOutput();
    freeTlsHandle();
}

void UniversalSocket::openChannel(std::shared_ptr<StreamChannel> channel, std::string_view request)
{
    m_channel = std::move(channel);
    // Emptying the window first keeps ensureCapacity from carrying old bytes over into a new
    // buffer. The request is copied, so the caller's view need not outlive this call.
    clearBuffer();
    ensureCapacity(request.size() > BUFFER_SIZE ? request.size() : BUFFER_SIZE);
    std::memcpy(m_buffer.get(), request.data(), request.size());
    m_bufferEnd = request.size();
}

int UniversalSocket::write(const char* text)
{
    // A null text counts as empty, because strlen must not be given a null pointer.
    return write(static_cast<const void*>(text), text != nullptr ? std::strlen(text) : 0);
}

int UniversalSocket::write(const YString& text)
{
    return write(static_cast<const void*>(static_cast<const char*>(text)), text.length());
}

int UniversalSocket::write(const void* bytes, unsigned long count)
{
    if (m_channel != nullptr) {
        m_channel->write(bytes, count);
        return clampToInt(count);
    }
    if (m_tls == nullptr)
        return YSocket::write(bytes, count);
    return tlsWrite(bytes, count);
}

int UniversalSocket::writeln(const char* text)
{
    // Only the plain path leaves the line end to YSocket. The others make two writes, so the
    // result counts the line end too: "abc" gives 3 + 2 = 5 over TLS.
    if (m_tls == nullptr && m_channel == nullptr)
        return YSocket::writeln(text);
    const int written = write(text);
    return written + write("\r\n", 2);
}

int UniversalSocket::writeln(const YString& text)
{
    return writeln(static_cast<const char*>(text));
}

int UniversalSocket::tlsWrite(const void* bytes, unsigned long count)
{
    // Without partial writes SSL_write sends a piece whole or fails; on a
    // non-blocking socket (an event loop's answer) it is called again with
    // the same piece once there is room.
    const auto* data = static_cast<const unsigned char*>(bytes);
    unsigned long sent = 0;
    while (sent < count) {
        // After a wait, sent is unchanged, so the retry passes the same pointer and length, as
        // OpenSSL demands of a repeated write. Adding up the results also covers partial writes,
        // which stay enabled on the handle once sendAvailable has run.
        const int result = SSL_write(m_tls, data + sent, clampToInt(count - sent));
        if (result <= 0 && m_nonBlocking) {
            const int error = SSL_get_error(m_tls, result);
            // TLS can need incoming bytes before it can go on writing, so the wait follows the
            // direction OpenSSL asks for. When the wait runs out, control falls through to the
            // exception below.
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                const bool ready = error == SSL_ERROR_WANT_WRITE ? waitWritable(NONBLOCKING_WRITE_WAIT_MS)
                                                                 : waitReadable(NONBLOCKING_WRITE_WAIT_MS);
                if (ready)
                    continue;
            }
        }
        if (result <= 0) {
            const char* library = failingLibrary();
            ERR_clear_error();
            // A failed write is never reported as success: the connection is gone.
            throw YSocketException(YFormattedString("Cannot write SSL data. %s", library != nullptr ? library : ""), -3);
        }
        sent += static_cast<unsigned long>(result);
    }
    return static_cast<int>(sent);
}

int UniversalSocket::sendAvailable(const void* bytes, unsigned long count)
{
    if (count == 0)
        return 0;
    if (m_channel != nullptr) {
        // Callers of this method look only at the count, so socket exceptions become -1 here and
        // on the plain path below.
        try {
            return write(bytes, count);
        } catch (const YSocketException&) {
            return -1;
        }
    }
    if (m_tls == nullptr) {
        try {
            return writeAvailable(bytes, count);
        } catch (const YSocketException&) {
            return -1;
        }
    }
    // The moving-buffer mode lets the caller repeat an unfinished write from another address, as
    // long as the same bytes are in front; without it OpenSSL rejects a changed pointer.
    SSL_set_mode(m_tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int result = SSL_write(m_tls, bytes, clampToInt(count));
    if (result > 0)
        return result;
    const int error = SSL_get_error(m_tls, result);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? 0 : -1;
}

int UniversalSocket::receive(void* buffer, unsigned long count)
{
    // A stream's request is in the buffer whole: after it, the input ends.
    if (m_channel != nullptr)
        return 0;
    if (m_tls == nullptr)
        return YSocket::read(buffer, count, false);
    const int result = SSL_read(m_tls, buffer, clampToInt(count));
    if (result > 0)
        return result;
    const int error = SSL_get_error(m_tls, result);
    ERR_clear_error();
    // Only the peer's TLS close notification counts as an orderly end. A connection that breaks
    // off without it raises an exception, so a cut-off body is not taken for a finished one.
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    // On a blocking socket OpenSSL reports an expired receive time-out as a wish to try again,
    // hence the time-out exception.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT);
    throw YSocketException("Cannot read SSL data.", -1);
}

// Makes room for at least capacity bytes and keeps the unread ones, moved to the front of a new
// buffer. A caller must not ask for less than is buffered when a new buffer may be needed, since
// all unread bytes are copied.
void UniversalSocket::ensureCapacity(unsigned long capacity)
{
    if (m_buffer && m_bufferCapacity >= capacity)
        return;
    // Spares all have exactly BUFFER_SIZE bytes, so other sizes are allocated afresh. With no
    // buffer held there are no unread bytes to carry over.
    if (!m_buffer && capacity == BUFFER_SIZE && t_spareBuffers.count > 0) {
        m_buffer = std::move(t_spareBuffers.buffers[--t_spareBuffers.count]);
        ++m_fills;
        m_bufferCapacity = capacity;
        clearBuffer();
        return;
    }
    auto grown = std::make_unique<unsigned char[]>(capacity);
    const unsigned long buffered = getBufferedCount();
    if (buffered > 0)
        std::memcpy(grown.get(), m_buffer.get() + m_bufferStart, buffered);
    m_buffer.swap(grown);
    // Positions in the old buffer mean nothing in the new one; the changed count makes rewind
    // refuse marks taken before.
    ++m_fills;
    m_bufferCapacity = capacity;
    m_bufferStart = 0;
    m_bufferEnd = buffered;
}

bool UniversalSocket::rewind(const ReadMark& mark)
{
    // The second test allows going back only: a mark ahead of the read position would skip bytes
    // not yet handed out.
    if (mark.fills != m_fills || mark.position > m_bufferStart)
        return false;
    m_bufferStart = mark.position;
    return true;
}

void UniversalSocket::compactBuffer()
{
    if (m_bufferStart == 0)
        return;
    // Moving the bytes shifts their positions, so earlier marks must lapse. With 100 bytes at 50
    // to 150, the window becomes 0 to 100, and a mark at 50 would point into the middle of them.
    ++m_fills;
    const unsigned long buffered = getBufferedCount();
    if (buffered > 0)
        std::memmove(m_buffer.get(), m_buffer.get() + m_bufferStart, buffered);
    m_bufferStart = 0;
    m_bufferEnd = buffered;
}

void UniversalSocket::releaseEmptyBuffer()
{
    if (getBufferedCount() > 0)
        return;
    clearBuffer();
    // Only buffers of the usual size are kept, up to the limit; a grown one is freed by the reset
    // below, so one large request does not pin its memory to the thread.
    if (m_buffer && m_bufferCapacity == BUFFER_SIZE && t_spareBuffers.count < SpareBuffers::MAX_COUNT)
        t_spareBuffers.buffers[t_spareBuffers.count++] = std::move(m_buffer);
    m_buffer.reset();
    m_bufferCapacity = 0;
}

int UniversalSocket::receiveAvailable(unsigned long maxBuffered)
{
    // Compacting first makes m_bufferEnd equal to the unread count, which the size calculations
    // below depend on, and frees the room of bytes already handed out.
    compactBuffer();
    if (getBufferedCount() >= maxBuffered)
        return -1;
    unsigned long wanted = m_bufferCapacity > BUFFER_SIZE ? m_bufferCapacity : BUFFER_SIZE;
    // A full buffer is doubled up to the caller's limit: with maxBuffered 40000 the capacity goes
    // from 16384 to 32768 and then to 40000.
    if (m_bufferEnd >= wanted)
        wanted *= 2;
    ensureCapacity(wanted < maxBuffered ? wanted : maxBuffered);
    if (m_channel != nullptr)
        return 0;
    int added = 0;
    for (;;) {
        unsigned char* space = m_buffer.get() + m_bufferEnd;
        const unsigned long room = m_bufferCapacity - m_bufferEnd;
        if (room == 0)
            return added > 0 ? added : -1;
        int count;
        if (m_tls == nullptr) {
            try {
                count = readAvailable(space, room);
            } catch (const YSocketException&) {
                count = 0;
            }
        } else {
            count = SSL_read(m_tls, space, clampToInt(room));
            if (count <= 0) {
                const int error = SSL_get_error(m_tls, count);
                ERR_clear_error();
                // Maps TLS results to the convention used for readAvailable here: -1 for nothing
                // there yet, 0 for an ended or failed connection.
                count = (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? -1 : 0;
            }
        }
        // Bytes gathered before the end are reported first, so the caller can still use them; the
        // end itself is left for a later call to find.
        if (count == 0)
            return added > 0 ? added : 0;
        if (count < 0)
            return added > 0 ? added : -1;
        m_bufferEnd += static_cast<unsigned long>(count);
        added += count;
        // Read until nothing is left: a poller that reports only new
        // arrivals would not report what stays behind, and bytes that TLS
        // has already taken from the system are not reported at all.
        if (m_tls != nullptr ? SSL_has_pending(m_tls) == 0 : static_cast<unsigned long>(count) < room)
            return added;
        if (m_bufferEnd == m_bufferCapacity) {
            if (m_bufferCapacity >= maxBuffered)
                return added;
            ensureCapacity(m_bufferCapacity * 2 < maxBuffered ? m_bufferCapacity * 2 : maxBuffered);
        }
    }
}

bool UniversalSocket::hasCompleteHead() const
{
    // Scans from the read position on each call and consumes nothing. For "\r\nGET /
    // HTTP/1.1\r\n\r\n" the first line is empty but no text was seen yet, the second sets
    // textSeen, and the third completes the head. A last line without LF means more input is
    // needed.
    const unsigned char* data = m_buffer.get() + m_bufferStart;
    const unsigned char* end = data + getBufferedCount();
    bool textSeen = false;
    // Line by line: a line of CR bytes alone counts as empty.
    for (const unsigned char* line = data; line < end;) {
        const auto* lineFeed = static_cast<const unsigned char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineFeed == nullptr)
            return false;
        const unsigned char* p = line;
        while (p < lineFeed && *p == '\r')
            ++p;
        if (p < lineFeed)
            textSeen = true;
        // Empty lines before the request line are skipped by the head reader.
        else if (textSeen)
            return true;
        line = lineFeed + 1;
    }
    return false;
}

void UniversalSocket::setWaiting(bool waiting)
{
    // m_nonBlocking has to match the descriptor's real mode, since tlsWrite uses it to decide
    // whether an unfinished write may be waited for and repeated.
    if (m_tls != nullptr && waiting != m_nonBlocking) {
        setNonBlocking(waiting);
        m_nonBlocking = waiting;
    }
}

void UniversalSocket::setupServerTls(SSLContext& context)
{
    setupTls(context);
    if (m_tls == nullptr)
        return;
    m_tlsBound = true;
    // Records are read from the system in as few calls as they fit into,
    // not header and body apart; what is read ahead shows in hasPendingTls.
    SSL_set_read_ahead(m_tls, 1);
    // SSL_do_handshake does not know its role by itself; without the accept state set here,
    // continueHandshake would fail.
    SSL_set_accept_state(m_tls);
    SSL_set_fd(m_tls, getHandle());
}

UniversalSocket::Progress UniversalSocket::continueHandshake()
{
    if (m_tls == nullptr)
        return Progress::FAILED;
    const int result = SSL_do_handshake(m_tls);
    if (result == 1)
        return Progress::DONE;
    const int error = SSL_get_error(m_tls, result);
    // These wishes are not failures: the handshake keeps its state in the handle, and the caller
    // calls again once the wanted event has come.
    if (error == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return Progress::WANT_READ;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return Progress::WANT_WRITE;
    }
    // OpenSSL reports this when the certificate callback suspends the handshake, so the caller
    // waits for the certificate rather than for the socket.
    if (error == SSL_ERROR_WANT_X509_LOOKUP) {
        ERR_clear_error();
        return Progress::WANT_CERTIFICATE;
    }
    const char* library = failingLibrary();
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    m_errorText = reason != nullptr ? reason : "";
    if (library != nullptr)
        m_errorText = YFormattedString("Cannot accept SSL connection. %s %s", library, static_cast<const char*>(m_errorText));
    ERR_clear_error();
    return Progress::FAILED;
}

int UniversalSocket::fillBuffer()
{
    if (m_readDeadlineMs != 0 && m_channel == nullptr) {
        const uint64_t now = YSystem::getMonotonicMs();
        // Past this test the difference is at least 1 ms, so the subtraction cannot wrap around.
        // Each refill gets only the time left: with 5000 ms allowed and 4200 ms gone, it waits at
        // most 800 ms.
        if (now >= m_readDeadlineMs)
            throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT);
        setRecvTimeout(static_cast<unsigned long>(m_readDeadlineMs - now));
    }
    // Callers come here only with nothing unread, because the window is emptied before the
    // receive. If that receive throws or returns 0, the buffer stays empty.
    ensureCapacity(BUFFER_SIZE);
    clearBuffer();
    ++m_fills;
    const int count = receive(m_buffer.get(), m_bufferCapacity);
    if (count > 0)
        m_bufferEnd = static_cast<unsigned long>(count);
    return count;
}

int UniversalSocket::read(void* buffer, unsigned long count, bool peek)
{
    if (count == 0)
        return 0;
    if (getBufferedCount() == 0) {
        // Large reads (bodies) go straight into the caller's buffer.
        if (!peek && count >= BUFFER_SIZE && count >= m_bufferCapacity)
            return receive(buffer, count);
        const int received = fillBuffer();
        if (received <= 0)
            return received;
    }
    // Hands out what is buffered without waiting for more, so a result below count does not mean
    // the end of input; callers that need an exact length have to loop.
    const unsigned long available = getBufferedCount();
    const unsigned long taken = count < available ? count : available;
    std::memcpy(buffer, m_buffer.get() + m_bufferStart, taken);
    if (!peek)
        m_bufferStart += taken;
    return static_cast<int>(taken);
}

bool UniversalSocket::readln(YString& line)
{
    bool overflow = false;
    return readln(line, ULONG_MAX, overflow);
}

bool UniversalSocket::readln(YString& line, unsigned long maxLength, bool& overflow)
{
    line.clear();
    overflow = false;
    // Each round handles one buffer's worth, and line keeps growing across refills, so a line may
    // be longer than the buffer.
    for (;;) {
        if (getBufferedCount() == 0) {
            int received;
            try {
                received = fillBuffer();
            } catch (const YSocketException& e) {
                if (e.getId() == ID_CONNECTION_CLOSED)
                    return false;
                throw;
            }
            if (received <= 0)
                return false;
        }
        const unsigned char* start = m_buffer.get() + m_bufferStart;
        const unsigned long available = getBufferedCount();
        const auto* lineFeed = static_cast<const unsigned char*>(std::memchr(start, '\n', available));
        const unsigned long scanned = lineFeed != nullptr ? static_cast<unsigned long>(lineFeed - start) : available;
        unsigned long consumed = 0;
        while (consumed < scanned) {
            if (start[consumed] == '\r') {
                ++consumed;
                continue;
            }
            // Checked only when a byte other than CR is still to come, so a line of exactly
            // maxLength is no overflow. With a limit of 5, "abcde\r\n" is returned whole, while
            // "abcdefg\n" gives "abcde", sets overflow and leaves "fg\n" unread.
            if (line.length() >= maxLength) {
                overflow = true;
                m_bufferStart += consumed;
                return true;
            }
            // Append the run up to the next CR (or the end of the scanned part).
            unsigned long runEnd = consumed;
            while (runEnd < scanned && start[runEnd] != '\r' && line.length() + (runEnd - consumed) < maxLength)
                ++runEnd;
            line.append(start + consumed, runEnd - consumed);
            consumed = runEnd;
        }
        m_bufferStart += scanned;
        // The LF is consumed but not stored, so the next read starts at the following line.
        if (lineFeed != nullptr) {
            ++m_bufferStart;
            return true;
        }
    }
}

void UniversalSocket::close()
{
    clearBuffer();
    if (m_channel != nullptr)
        m_channel->endOutput();
    YSocket::close();
}

bool UniversalSocket::isConnected()
{
    if (m_channel != nullptr)
        return true;
    return YSocket::isConnected();
}

bool UniversalSocket::hasPeerLeft()
{
    // Unread bytes count as a peer still there, and a wait of 0 only asks whether the descriptor
    // has something to report, which a close does too.
    if (m_channel != nullptr || getBufferedCount() > 0 || !waitReadable(0))
        return false;
    try {
        unsigned char byte;
        // Peeks at the raw descriptor even under TLS, so no byte of a record is taken away from
        // OpenSSL.
        return YSocket::read(&byte, 1, true) <= 0;
    } catch (const YSocketException&) {
        return true;
    }
}

void UniversalSocket::setupTls(SSLContext& context)
{
    m_context = context.getNativeContext();
    freeTlsHandle();
    m_tls = m_context != nullptr ? SSL_new(m_context) : nullptr;
    // A fresh handle belongs to no connection yet; this lets the next attach use it instead of
    // freeing it as a leftover.
    m_tlsBound = false;
    if (m_tls == nullptr) {
        const char* library = failingLibrary();
        ERR_clear_error();
        if (library != nullptr)
            throw SSLException(YFormattedString("Cannot create SSL handle. %s, ", library));
    }
}

void UniversalSocket::attach(UniversalSocket& other, int mode)
{
    if (&other == this)
        return;
    // When both objects hold the same descriptor, closing ours would close the very connection
    // being taken over.
    if (getHandle() != -1 && getHandle() != other.getHandle())
        close();
    YSocket::init(other);
    m_origin = other.m_origin;
    m_nonBlocking = other.m_nonBlocking;
    clearBuffer();
    if (other.getBufferedCount() > 0) {
        m_buffer.swap(other.m_buffer);
        std::swap(m_bufferCapacity, other.m_bufferCapacity);
        m_bufferStart = other.m_bufferStart;
        m_bufferEnd = other.m_bufferEnd;
    }
    // Must come after init and the buffer swap, which still need other's descriptor and window.
    // Afterwards other no longer holds the descriptor, so it cannot close it.
    other.release();
    // A TLS handle serves one connection: one left from an earlier
    // connection (no setupTls since) must not wrap a plain one.
    if (m_tls != nullptr && m_tlsBound)
        freeTlsHandle();
    if (m_tls != nullptr) {
        m_tlsBound = true;
        if (mode == 1)
            SSL_set_accept_state(m_tls);
        else if (mode == 2)
            SSL_set_connect_state(m_tls);
        SSL_set_fd(m_tls, getHandle());
    }
}

bool UniversalSocket::acceptTls()
{
    if (m_tls == nullptr)
        return false;
    const int result = SSL_accept(m_tls);
    if (result >= 0)
        return true;
    const char* library = failingLibrary();
    if (library == nullptr) {
        ERR_clear_error();
        return false;
    }
    const unsigned long error = ERR_get_error();
    const char* reason = ERR_reason_error_string(error);
    m_errorText = reason != nullptr ? reason : "";
    ERR_clear_error();
    throw SSLException(YFormattedString("Cannot accept SSL connection. %s %s", library, static_cast<const char*>(m_errorText)),
                       static_cast<int>(error));
}

int UniversalSocket::closeTls(bool freeTls)
{
    if (m_tls != nullptr) {
        // Marking the peer's notification as received makes SSL_shutdown send ours without a later
        // wait for an answer. This has to precede close(), while the descriptor is still open.
        SSL_set_shutdown(m_tls, SSL_RECEIVED_SHUTDOWN);
        SSL_shutdown(m_tls);
        SSL_clear(m_tls);
        ERR_clear_error();
        if (freeTls)
            freeTlsHandle();
    }
    close();
    return 0;
}

void UniversalSocket::release()
{
    clearBuffer();
    YSocket::detachHandle();
}

void UniversalSocket::freeTlsHandle()
{
    if (m_tls != nullptr) {
        SSL_free(m_tls);
        m_tls = nullptr;
    }
}

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/ssl.h>

#include "server/runtime/ConnectionInfo.h"
#include "server/runtime/StreamChannel.h"
#include "ybase/net/YSocket.h"

class SSLContext;

// The connection socket of the HTTP side: plain TCP or TLS, chosen per
// connection by whether a TLS handle is set up.
//
// Reads go through a receive buffer, so a line costs one system call per
// buffer fill instead of one per byte. Bytes that arrive after a line stay in
// the buffer and are handed out by the next read, exactly as if they were still
// queued in the system (getBufferedCount tells how many there are).
//
// Ownership: the socket owns its descriptor and its TLS handle. It is not
// copyable; attach() moves a connection from one socket object to another.
// Failures raise YSocketException (ids of YSocket) or SSLException.
class UniversalSocket : public YSocket {
public:
    UniversalSocket();
    ~UniversalSocket() override;
    UniversalSocket(const UniversalSocket&) = delete;
    UniversalSocket& operator=(const UniversalSocket&) = delete;

    int write(const char* text) override;
    int write(const YString& text) override;
    // Plain: as YSocket. TLS: writes all bytes; raises YSocketException
    // "Cannot write SSL data. %s" (or returns -1 when OpenSSL names no library).
    int write(const void* bytes, unsigned long count) override;
    // Plain: text and LF as YSocket. TLS: text, then CR LF.
    int writeln(const char* text) override;
    int writeln(const YString& text) override;
    // At most count bytes: first those in the receive buffer, else one
    // receive. With peek the bytes stay available. Plain failures as YSocket;
    // a failed TLS read raises YSocketException "Cannot read SSL data." (-1);
    // a TLS peer that closed gives 0.
    int read(void* buffer, unsigned long count, bool peek) override;
    // A line up to LF, CR bytes dropped anywhere. False when the peer closed
    // (the text read so far stays in line). A timeout raises "Read timeout" (-5).
    bool readln(YString& line) override;
    // As readln, but collects at most maxLength bytes: when the line is longer,
    // overflow is set, line holds the first maxLength bytes and the rest of the
    // line stays unread. Returns true in that case.
    bool readln(YString& line, unsigned long maxLength, bool& overflow);
    // From now on receives into the buffer raise "Read timeout" (-5) once this
    // moment of the monotonic clock (ms) has passed, however slowly the bytes
    // of a line trickle in: each receive waits only up to it. 0 ends the
    // deadline; the caller then sets the receive time-out it wants again.
    void setReadDeadline(uint64_t monotonicMs) { m_readDeadlineMs = monotonicMs; }
    // Closes the descriptor; the TLS handle stays until closeTls or the next set-up.
    void close() override;
    // For another thread than the one using the socket: ends that thread's
    // blocking call by closing the descriptor, and leaves the receive buffer
    // (which only the using thread touches) alone.
    void interrupt() { YSocket::close(); }
    bool isConnected() override;

    // Creates a new TLS handle for the context (freeing an old one).
    void setupTls(SSLContext& context);
    // Sets up the server side of TLS on this socket's own connection (a new
    // handle for the context, in accept state); the handshake comes later.
    void setupServerTls(SSLContext& context);

    // What a step of work that must not wait came to.
    enum class Progress { DONE, WANT_READ, WANT_WRITE, WANT_CERTIFICATE, FAILED };
    // One step of the server-side handshake on a non-blocking socket. FAILED
    // leaves the reason in the error text (when OpenSSL gives one);
    // WANT_CERTIFICATE: the certificate of the requested name is still being
    // made, the handshake goes on by a later call once it is there.
    Progress continueHandshake();
    // Receives what has arrived, without waiting, into the receive buffer
    // behind the bytes already there; the buffer grows up to maxBuffered.
    // The count added, 0 when the peer closed (or the connection failed),
    // -1 when nothing was there (or the buffer is full).
    int receiveAvailable(unsigned long maxBuffered);
    // Sends what the connection takes now without waiting (TLS: whole
    // records, partial writes allowed; call again with the same bytes in
    // front after 0): the count taken, 0 when none, -1 when the connection
    // failed.
    int sendAvailable(const void* bytes, unsigned long count);
    // The bytes received but not yet handed out by read (valid until the
    // next read or receive).
    std::string_view bufferedInput() const
    {
        return {reinterpret_cast<const char*>(m_buffer.get()) + m_bufferStart, getBufferedCount()};
    }
    // The buffered bytes hold a complete request head: an empty line after
    // a line with text, CR bytes not counted (empty lines before the request
    // line belong to no head).
    bool hasCompleteHead() const;
    // Gives the receive buffer's memory back while nothing is buffered (a
    // connection that waits long costs only its descriptor then).
    void releaseEmptyBuffer();
    // A TLS connection is non-blocking while it waits between requests (and
    // while its event loop answers it: its writes then wait for room) and
    // blocking while a worker serves it; a plain one stays blocking (its
    // reads that must not wait say so themselves). Switched only on a change.
    void setWaiting(bool waiting);
    // TLS bytes received and not yet handed out (decrypted or still in a
    // record), which no poller reports.
    bool hasPendingTls() const { return m_tls != nullptr && SSL_has_pending(m_tls) == 1; }
    // Takes over other's connection (descriptor, peer address, origin record);
    // other is left without a connection. A buffered unread input moves along.
    // mode 1 puts the TLS handle into server state, 2 into client state. A
    // TLS handle left from an earlier connection (no setupTls since) is
    // freed, so the new connection is plain.
    void attach(UniversalSocket& other, int mode);
    // Runs the server side of the TLS handshake; true when it did not fail.
    // Throws SSLException "Cannot accept SSL connection. %s %s".
    bool acceptTls();
    // Sends the TLS close notification (when TLS is set up), with freeTls also
    // frees the TLS handle, then closes the socket. Returns 0.
    int closeTls(bool freeTls);
    // Forgets the connection without closing it (after it was handed over).
    void release();

    // Makes this a socket in memory for one stream of a multiplexed
    // connection: reads hand out request (then the end of input), writes
    // go into channel, and closing ends the channel's output. No descriptor
    // is behind it; files are sent by reading them (canSendFile is false).
    void openChannel(std::shared_ptr<StreamChannel> channel, std::string_view request);
    bool isInMemory() const { return m_channel != nullptr; }
    // True when the peer has closed the connection (or it failed), seen
    // without waiting: bytes it sent ahead (a pipelined request, TLS
    // records) count as still there. A socket in memory learns of its
    // stream's end in its next write instead, and says false.
    bool hasPeerLeft();
    // Files may go from the kernel straight to this connection.
    bool canSendFile() const { return m_tls == nullptr && m_channel == nullptr; }

    bool isTls() const { return m_tls != nullptr; }
    SSL* getTlsHandle() const { return m_tls; }
    // A mark of the read position; rewind returns to it and hands the same
    // bytes out again, as long as the buffer was not refilled since (false
    // otherwise, and nothing changes).
    struct ReadMark {
        unsigned long position;
        unsigned long fills;
    };
    ReadMark markReadPosition() const { return ReadMark{m_bufferStart, m_fills}; }
    bool rewind(const ReadMark& mark);
    // Bytes already received from the peer but not yet handed out by read.
    unsigned long getBufferedCount() const { return m_bufferEnd - m_bufferStart; }

    void setConnectionNumber(uint32_t number) { m_origin.number = number; }
    ConnectionInfo& getConnectionInfo() { return m_origin; }
    const ConnectionInfo& getConnectionInfo() const { return m_origin; }
    void setConnectionInfo(const ConnectionInfo& origin) { m_origin = origin; }
    const YString& getErrorText() const { return m_errorText; }
    void setErrorText(const char* text) { m_errorText = text; }

private:
    static constexpr unsigned long BUFFER_SIZE = 16384;

    void ensureCapacity(unsigned long capacity);
    void compactBuffer();

    // One receive into the buffer (plain or TLS); the count received, 0 when a
    // TLS peer closed. Plain receive errors raise as YSocket::read does.
    int fillBuffer();
    int receive(void* buffer, unsigned long count);
    int tlsWrite(const void* bytes, unsigned long count);
    void freeTlsHandle();
    void clearBuffer() { m_bufferStart = m_bufferEnd = 0; }

    std::shared_ptr<StreamChannel> m_channel;
    SSL_CTX* m_context = nullptr;  // borrowed from an SSLContext
    SSL* m_tls = nullptr;
    bool m_tlsBound = false;  // the TLS handle was attached to a connection
    ConnectionInfo m_origin;
    YString m_errorText;
    std::unique_ptr<unsigned char[]> m_buffer;
    unsigned long m_bufferCapacity = 0;
    unsigned long m_fills = 0;  // buffer refills and compactions, for rewind
    unsigned long m_bufferStart = 0;
    unsigned long m_bufferEnd = 0;
    uint64_t m_readDeadlineMs = 0;
    bool m_nonBlocking = false;  // as setWaiting last set it
};

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http/http2/HTTP2BodySource.h"
#include "server/http/http2/HTTP2FloodCounter.h"
#include "server/http/http2/HTTP2RequestHead.h"
#include "server/http/http2/HTTP2StreamHandler.h"

struct nghttp2_session;

// The server side of one HTTP/2 connection, independent of the transport:
// the owner feeds it what the socket (or the TLS layer) read with receive(),
// and writes what pendingOutput() holds, telling consumeOutput() how much
// went out. Framing, HPACK and flow control are libnghttp2's; this class adds
// the request checks, bounded request bodies, answers from body sources that
// may be slow, and the defences against floods.
//
// Every fault of the client that concerns the connection ends it with a
// GOAWAY carrying the matching code (PROTOCOL_ERROR, FLOW_CONTROL_ERROR,
// FRAME_SIZE_ERROR, COMPRESSION_ERROR, ENHANCE_YOUR_CALM for floods and
// limits); a fault of one stream resets that stream only. Once isFinished()
// the owner writes what is pending and closes the connection.
//
// Not thread-safe: every call, and every call of the handler and of the body
// sources, happens on the connection's thread. Nothing throws but
// std::bad_alloc.
class HTTP2Session {
public:
    // RFC 9113 error codes, as GOAWAY and RST_STREAM carry them.
    enum ErrorCode : uint32_t {
        NO_ERROR = 0x0,
        PROTOCOL_ERROR = 0x1,
        INTERNAL_ERROR = 0x2,
        FLOW_CONTROL_ERROR = 0x3,
        STREAM_CLOSED = 0x5,
        FRAME_SIZE_ERROR = 0x6,
        REFUSED_STREAM = 0x7,
        CANCEL = 0x8,
        COMPRESSION_ERROR = 0x9,
        ENHANCE_YOUR_CALM = 0xb
    };

    struct Limits {
        // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
        uint32_t maxConcurrentStreams = 100;
        // A request head's decoded size (name + value + 32 per field), and
        // the most its compressed block may take over all its frames.
        uint32_t maxHeaderListSize = 64 * 1024;
        // CONTINUATION frames after one HEADERS frame.
        uint32_t maxContinuations = 16;
        // Request body bytes buffered per stream before the client must wait
        // (the stream's receive window) and over all streams (the
        // connection's window).
        uint32_t streamBodyBuffer = 64 * 1024;
        uint32_t connectionBodyBuffer = 1024 * 1024;
        // Flood defences: at most this many of each kind of client frame per
        // floodWindow. Resets count the client's RST_STREAM frames and the
        // streams reset for a client's fault; empty frames are DATA without
        // payload nor END_STREAM and HEADERS without fields.
        uint32_t maxResets = 200;
        uint32_t maxSettings = 100;
        uint32_t maxPings = 100;
        uint32_t maxEmptyFrames = 100;
        std::chrono::milliseconds floodWindow{10000};
        // Answers to SETTINGS and PING queued while the client does not read.
        uint32_t maxQueuedAcks = 100;
    };

    // Starts the connection: the server's SETTINGS are the first output. The
    // handler must outlive the session.
    HTTP2Session(HTTP2StreamHandler& handler, const Limits& limits);
    explicit HTTP2Session(HTTP2StreamHandler& handler) : HTTP2Session(handler, Limits{}) {}
    // Ends the open streams without calling the handler: the owner stops
    // whatever still works for them itself.
    ~HTTP2Session();
    HTTP2Session(const HTTP2Session&) = delete;
    HTTP2Session& operator=(const HTTP2Session&) = delete;

    // A connection that began as HTTP/1.1 with "Upgrade: h2c": settingsHeader
    // is the request's "HTTP2-Settings" value (base64url SETTINGS payload).
    // The request becomes stream 1, half closed: the owner answers it on
    // stream 1 like any other (head tells the method for a HEAD request).
    // Call before anything else, and write "HTTP/1.1 101" first (see
    // HTTP2Negotiation::SWITCHING_PROTOCOLS). False for a bad header value:
    // the owner answers 400 in HTTP/1.1 instead.
    bool upgrade(std::string_view settingsHeader, const HTTP2RequestHead& head);

    // Bytes the client sent, in any pieces. Requests, body bytes and closes
    // are reported to the handler from here.
    void receive(const uint8_t* data, size_t size);

    // What to write to the client now (empty when nothing); stays valid until
    // the next call of any method. Answer bodies are read from their sources
    // here, no more than fills a bounded buffer.
    std::string_view pendingOutput();
    // n bytes of pendingOutput() were written.
    void consumeOutput(size_t n);

    // Answers a stream announced by onRequest: status, header fields (names in
    // any case; fields HTTP/2 forbids, such as connection or
    // transfer-encoding, and fields with CR, LF or NUL are dropped), then the
    // body from source (none: the answer ends with its head; a HEAD request's
    // body is dropped). False when the stream is gone or already answered.
    bool submitResponse(int32_t streamId, int status, const HTTP2HeaderList& headers,
                        std::unique_ptr<HTTP2BodySource> source);
    // A body source that said LATER has bytes (or its end) ready now.
    void resumeStream(int32_t streamId);
    // Ends one stream with RST_STREAM (the handler's onStreamClosed follows).
    void resetStream(int32_t streamId, uint32_t errorCode);

    // Takes up to size buffered body bytes of the stream; the client may send
    // as many again. 0 when none are buffered.
    size_t readBody(int32_t streamId, uint8_t* buffer, size_t size);
    // Body bytes buffered for the stream.
    size_t bufferedBody(int32_t streamId) const;
    // The stream's body was received in full (all of it may not be read yet).
    bool isBodyComplete(int32_t streamId) const;

    // Server shutdown or idle time-out: GOAWAY NO_ERROR; the streams begun so
    // far are served, new ones are refused.
    void shutdown();
    // Ends the connection now with a GOAWAY carrying errorCode.
    void terminate(uint32_t errorCode);

    // The client's bytes are of interest (false once the connection ends).
    bool wantsRead() const;
    // There is output to write (pendingOutput would not be empty).
    bool wantsWrite() const;
    // Nothing more will happen: write what is pending and close.
    bool isFinished() const;
    // The code of the GOAWAY this side sent or has queued, if any (for the
    // log).
    std::optional<uint32_t> sentGoAway() const { return goAwayCode; }
    // Streams open now.
    size_t openStreams() const { return streams.size(); }

private:
    struct Stream;
    friend struct HTTP2SessionCallbacks;
    // What the callbacks need of a frame, without the library's types here.
    struct FrameInfo {
        uint8_t type;
        uint8_t flags;
        int32_t streamId;
        size_t length;
        // A HEADERS frame that opens a request (not trailers).
        bool requestHead;
        // GOAWAY's or RST_STREAM's code.
        uint32_t errorCode;
    };

    // The library's callbacks; 0 goes on, a library error code stops.
    int onBeginFrame(const FrameInfo& frame);
    int onBeginHeaders(const FrameInfo& frame);
    int onHeader(const FrameInfo& frame, std::string_view name, std::string_view value);
    int onFrameReceived(const FrameInfo& frame);
    int onHeadersReceived(const FrameInfo& frame);
    int onBodyEnd(int32_t streamId);
    int onDataChunk(int32_t streamId, const uint8_t* data, size_t length);
    int onStreamClose(int32_t streamId, uint32_t errorCode);
    int onFrameSent(const FrameInfo& frame);
    // Bytes read, or a library code (deferred, failed).
    ptrdiff_t readAnswer(int32_t streamId, uint8_t* buffer, size_t length, uint32_t& flags);

    Stream* findStream(int32_t streamId) const;
    // Resets a stream whose request broke a rule (PROTOCOL_ERROR).
    void reject(Stream& stream);
    void submitServerSettings();
    // Ends the connection with GOAWAY errorCode; nothing more is read.
    void fail(uint32_t errorCode);
    // Counts one event; on a flood ends the connection and says so.
    bool countFlood(HTTP2FloodCounter& counter);
    void fillOutput();
    // An exception a handler or body source threw inside a library call.
    void rethrowPending();

    HTTP2StreamHandler& handler;
    Limits limits;
    nghttp2_session* session = nullptr;
    std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
    std::string output;
    size_t outputOffset = 0;
    // The library's own buffer, handed out as pendingOutput while output is
    // empty (valid until its next serialisation, which only fillOutput asks).
    const uint8_t* direct = nullptr;
    size_t directLength = 0;
    std::optional<uint32_t> goAwayCode;
    // After a fatal error the library's session takes no more calls.
    bool broken = false;
    // A GOAWAY for an error is on its way: nothing more is read.
    bool stopped = false;
    std::exception_ptr pendingException;
    HTTP2FloodCounter resets;
    HTTP2FloodCounter settings;
    HTTP2FloodCounter pings;
    HTTP2FloodCounter emptyFrames;
    // Compressed bytes and CONTINUATION frames of the header block being read.
    size_t headerBlockBytes = 0;
    uint32_t continuations = 0;
};

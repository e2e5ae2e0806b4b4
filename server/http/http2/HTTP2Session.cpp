/*
 * Runs the server side of one HTTP/2 connection on nghttp2 without touching a socket. The owner
 * passes received bytes to receive; the library parses them and calls back through
 * HTTP2SessionCallbacks, which fills the streams map and tells the handler of requests, body bytes
 * and closed streams. Answers go in through submitResponse and leave as bytes: the owner writes
 * what pendingOutput returns and reports the count to consumeOutput. Two flags govern the end:
 * stopped means the session is being terminated and takes no more input, broken means the library
 * session failed and gets no more work.
 */
#include "server/http/http2/HTTP2Session.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <exception>
#include <vector>

#include "server/http/http2/HTTP2Negotiation.h"
#include "server/http/http2/HTTP2Text.h"

namespace {

// What pendingOutput gathers at most before the owner writes it.
constexpr size_t OUTPUT_CHUNK = 64 * 1024;
// A piece of the library's output at least this large, with nothing queued
// before it, is handed out without a copy.
constexpr size_t DIRECT_OUTPUT = 8 * 1024;

// Fields that describe one HTTP/1 connection and have no meaning (and are
// malformed, RFC 9113 8.2.2) in HTTP/2; "te" is allowed as "trailers" only.
bool isConnectionSpecific(std::string_view name, std::string_view value) {
    static constexpr std::array<std::string_view, 5> names = {"connection", "keep-alive", "proxy-connection",
                                                              "transfer-encoding", "upgrade"};
    for (std::string_view forbidden : names) {
        if (HTTP2Text::equalsIgnoringCase(name, forbidden)) return true;
    }
    return HTTP2Text::equalsIgnoringCase(name, "te") && value != "trailers";
}

// The length is spelled out because a view made from the literal alone would end before the NUL
// and not search for it.
bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The entry owns nothing: it points into name and value, which must outlive it. The casts are
// needed only because the library's struct has non-const pointers.
nghttp2_nv makeField(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// What the session keeps for one stream, from its first HEADERS frame (or the upgrade) until the
// library reports it closed.
struct HTTP2Session::Stream {
    HTTP2RequestHead head;
    // Decoded size of the head so far (name + value + 32 per field).
    size_t headBytes = 0;
    // Cookie fields gathered while the head arrives; moved into the head as one field once it is
    // complete.
    std::string cookie;
    // onRequest was called: the handler knows this stream.
    bool announced = false;
    // The head broke a rule; the stream was reset and is never announced.
    bool rejected = false;
    // An answer was accepted, so another submitResponse for this stream is refused.
    bool answered = false;
    // Request bytes waiting for readBody begin at bodyOffset; what lies before it was already
    // read.
    std::string body;
    size_t bodyOffset = 0;
    // All body bytes that arrived, read or not, to be held against content-length.
    uint64_t bodyReceived = 0;
    // No more body will come: the stream ended with its head, its data or its trailers.
    bool bodyComplete = false;
    // The answer's body while it is being sent; null when there is none or its last chunk was
    // taken.
    std::unique_ptr<HTTP2BodySource> source;
};

// The library's callbacks, friends of the session. Each one runs the
// session's code; an exception (a handler's or a body source's) must not
// cross the library's C frames, so it is kept and rethrown once the library
// returns.
struct HTTP2SessionCallbacks {
    // Only the first exception is kept, since it is the cause. Stopping the session here also
    // fixes the error code: receive sees stopped and does not turn the failed callback into a
    // PROTOCOL_ERROR.
    template <typename Body>
    static int guarded(HTTP2Session& self, Body body) {
        try {
            return body();
        } catch (...) {
            if (!self.pendingException) self.pendingException = std::current_exception();
            self.fail(HTTP2Session::INTERNAL_ERROR);
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static HTTP2Session& of(void* user) { return *static_cast<HTTP2Session*>(user); }

    static HTTP2Session::FrameInfo infoOf(const nghttp2_frame_hd& hd) {
        return {hd.type, hd.flags, hd.stream_id, hd.length, false, 0};
    }

    static HTTP2Session::FrameInfo infoOf(const nghttp2_frame& frame) {
        HTTP2Session::FrameInfo info = infoOf(frame.hd);
        // Trailers are HEADERS frames of another category, so this flag is what separates them
        // from a new request further on.
        info.requestHead = frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
        if (frame.hd.type == NGHTTP2_GOAWAY) info.errorCode = frame.goaway.error_code;
        if (frame.hd.type == NGHTTP2_RST_STREAM) info.errorCode = frame.rst_stream.error_code;
        return info;
    }

    static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onBeginFrame(infoOf(*hd)); });
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onBeginHeaders(infoOf(*frame)); });
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] {
            return self.onHeader(infoOf(*frame), {reinterpret_cast<const char*>(name), nameLength},
                                 {reinterpret_cast<const char*>(value), valueLength});
        });
    }

    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onFrameReceived(infoOf(*frame)); });
    }

    static int onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* user) {
        HTTP2Session& self = of(user);
        // A stream the library reset for the client's fault: as costly as a
        // reset the client sent itself.
        return guarded(self, [&] { return self.countFlood(self.resets) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0; });
    }

    static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                           void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onDataChunk(streamId, data, length); });
    }

    static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onStreamClose(streamId, errorCode); });
    }

    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        HTTP2Session& self = of(user);
        return guarded(self, [&] { return self.onFrameSent(infoOf(*frame)); });
    }

    static ssize_t readAnswer(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* user) {
        HTTP2Session& self = of(user);
        // Preset to the code that makes the library reset just this stream, so a read that throws
        // falls through with it. The guarded wrapper would stop the whole session instead.
        ssize_t result = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        try {
            result = self.readAnswer(streamId, buffer, length, *flags);
        } catch (...) {
            // Only this stream's answer is lost: it is reset, the
            // connection goes on. The exception is the owner's to log.
            if (!self.pendingException) self.pendingException = std::current_exception();
        }
        return result;
    }
};

// Builds the library session and queues the server's SETTINGS, so they are the first frame the
// client gets. The callback and option objects serve only the creation, as the library copies
// their contents, and are freed right after it.
HTTP2Session::HTTP2Session(HTTP2StreamHandler& handler, const Limits& limits)
    : handler(handler),
      limits(limits),
      resets(limits.maxResets, limits.floodWindow),
      settings(limits.maxSettings, limits.floodWindow),
      pings(limits.maxPings, limits.floodWindow),
      emptyFrames(limits.maxEmptyFrames, limits.floodWindow) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* options = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&options) != 0) {
        // Either callbacks is null because the first call failed, or it was made and has to be
        // freed because the second one did.
        nghttp2_session_callbacks_del(callbacks);
        throw std::bad_alloc();
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, HTTP2SessionCallbacks::onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, HTTP2SessionCallbacks::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, HTTP2SessionCallbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, HTTP2SessionCallbacks::onFrameReceived);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, HTTP2SessionCallbacks::onInvalidFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, HTTP2SessionCallbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, HTTP2SessionCallbacks::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, HTTP2SessionCallbacks::onFrameSent);

    // The window is reopened only when the handler takes body bytes
    // (readBody), so a slow consumer bounds what a client can make us hold.
    nghttp2_option_set_no_auto_window_update(options, 1);
    // Limits the acknowledgements queued for a client that sends SETTINGS or PING but does not
    // read. Beyond it the library reports NGHTTP2_ERR_FLOODED, which receive answers with
    // ENHANCE_YOUR_CALM.
    nghttp2_option_set_max_outbound_ack(options, limits.maxQueuedAcks);
    nghttp2_option_set_max_continuations(options, limits.maxContinuations);
    // Closed streams are kept only for the priority tree, which is off.
    nghttp2_option_set_no_closed_streams(options, 1);

    int created = nghttp2_session_server_new2(&session, callbacks, this, options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(options);
    if (created != 0) throw std::bad_alloc();
    submitServerSettings();
}

HTTP2Session::~HTTP2Session() {
    // The library calls no callback from here: the streams go silently.
    nghttp2_session_del(session);
}

void HTTP2Session::submitServerSettings() {
    std::array<nghttp2_settings_entry, 4> entries = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.maxHeaderListSize},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.streamBodyBuffer},
        // Stream priorities cost a tree per connection and buy little.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    }};
    // The settings entry sizes the window of streams only. The connection's own window, addressed
    // as stream 0, cannot be changed by SETTINGS and needs the second call.
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0 ||
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(limits.connectionBodyBuffer)) != 0) {
        throw std::bad_alloc();
    }
}

bool HTTP2Session::upgrade(std::string_view settingsHeader, const HTTP2RequestHead& head) {
    std::optional<std::string> payload = HTTP2Negotiation::decodeSettingsHeader(settingsHeader);
    if (!payload) return false;
    // Applies the client's settings as if they had come in a frame and opens stream 1 with the
    // client's side already ended. The library must know about HEAD, because that answer has no
    // body.
    int result = nghttp2_session_upgrade2(session, reinterpret_cast<const uint8_t*>(payload->data()),
                                          payload->size(), head.method == "HEAD", nullptr);
    if (result != 0) return false;
    // No HEADERS frame arrives for stream 1, so its entry is made by hand. It must count as
    // announced, or submitResponse would refuse the answer; onRequest is not called for it, so
    // serving the request is up to the caller.
    auto stream = std::make_unique<Stream>();
    stream->head = head;
    stream->head.streamId = 1;
    stream->head.endStream = true;
    stream->announced = true;
    stream->bodyComplete = true;
    streams[1] = std::move(stream);
    return true;
}

void HTTP2Session::receive(const uint8_t* data, size_t size) {
    if (broken || stopped) return;
    ssize_t result = nghttp2_session_mem_recv(session, data, size);
    // When a callback stopped the session it has already chosen the error code. Only faults the
    // library found itself are translated here, such as a bad client preface, which becomes
    // PROTOCOL_ERROR.
    if (result < 0 && !stopped) {
        switch (result) {
            case NGHTTP2_ERR_FLOODED:
            case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
            case NGHTTP2_ERR_TOO_MANY_SETTINGS:
                fail(ENHANCE_YOUR_CALM);
                break;
            case NGHTTP2_ERR_NOMEM:
                fail(INTERNAL_ERROR);
                break;
            default:
                fail(PROTOCOL_ERROR);
                break;
        }
    }
    // Comes last so that the session is already failed, with its GOAWAY queued, when the exception
    // reaches the owner.
    rethrowPending();
}

void HTTP2Session::rethrowPending() {
    if (pendingException) {
        std::exception_ptr exception = pendingException;
        // Cleared before the throw, or the next receive or pendingOutput would throw the same
        // exception again.
        pendingException = nullptr;
        std::rethrow_exception(exception);
    }
}

// The first reason wins, as later calls return at once. The GOAWAY is only queued here, so the
// owner still has to write pendingOutput before it closes the connection.
void HTTP2Session::fail(uint32_t errorCode) {
    if (stopped) return;
    stopped = true;
    goAwayCode = errorCode;
    if (nghttp2_session_terminate_session(session, errorCode) != 0) broken = true;
}

// True means the session is now stopped, and the calling callback has to return a failure so that
// the library drops the rest of the input. With maxPings at 3, the fourth PING of a window does
// this.
bool HTTP2Session::countFlood(HTTP2FloodCounter& counter) {
    if (!counter.add(HTTP2FloodCounter::Clock::now())) return false;
    fail(ENHANCE_YOUR_CALM);
    return true;
}

int HTTP2Session::onBeginFrame(const FrameInfo& hd) {
    // The session can be stopped in the middle of a receive, for instance by terminate from a
    // handler; this ends the parsing at the next frame.
    if (stopped) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (hd.type == NGHTTP2_HEADERS) {
        // HTTP/2 lets no other frame come between a HEADERS frame and its CONTINUATION frames, so
        // one pair of counters is enough for all streams.
        headerBlockBytes = hd.length;
        continuations = 0;
    } else if (hd.type == NGHTTP2_CONTINUATION) {
        headerBlockBytes += hd.length;
        ++continuations;
    }
    // A compressed block never needs to be larger than what it decodes to:
    // this bounds a CONTINUATION flood before any field is decoded.
    if ((hd.type == NGHTTP2_HEADERS || hd.type == NGHTTP2_CONTINUATION) &&
        (headerBlockBytes > limits.maxHeaderListSize || continuations > limits.maxContinuations)) {
        fail(ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Such frames cost work and bring nothing. Empty DATA with END_STREAM is left out because it
    // is a normal way to end a body.
    bool emptyData = hd.type == NGHTTP2_DATA && hd.length == 0 && (hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
    bool emptyHeaders = hd.type == NGHTTP2_HEADERS && hd.length == 0;
    if ((emptyData || emptyHeaders) && countFlood(emptyFrames)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int HTTP2Session::onBeginHeaders(const FrameInfo& frame) {
    // Trailers belong to a stream that already has its entry; a new one would wipe out its head
    // and unread body.
    if (!frame.requestHead) return 0;
    auto stream = std::make_unique<Stream>();
    stream->head.streamId = frame.streamId;
    streams[frame.streamId] = std::move(stream);
    return 0;
}

// Resets one stream and leaves the connection running. The frame is only queued and the entry
// stays until onStreamClose, so the rejected flag is what makes later fields and body bytes of the
// stream be dropped, and it keeps a second reset from being queued.
void HTTP2Session::reject(Stream& stream) {
    if (stream.rejected) return;
    stream.rejected = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.head.streamId, PROTOCOL_ERROR);
}

int HTTP2Session::onHeader(const FrameInfo& frame, std::string_view name, std::string_view value) {
    Stream* stream = findStream(frame.streamId);
    // Returning 0 lets the library go on decoding the skipped fields, which it must, as header
    // compression state is shared by the whole connection.
    if (stream == nullptr || stream->rejected) return 0;
    // The 32 extra bytes per field are how HTTP/2 measures a header list: "accept" with
    // "text/html" counts 6 + 9 + 32 = 47. Trailers add to the same sum, because it is checked
    // before they are skipped.
    stream->headBytes += name.size() + value.size() + 32;
    if (stream->headBytes > limits.maxHeaderListSize) {
        fail(ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Trailer fields end the body; their values are not passed on.
    if (!frame.requestHead) return 0;

    HTTP2RequestHead& head = stream->head;
    if (!name.empty() && name[0] == ':') {
        if (name == ":method") head.method = value;
        else if (name == ":scheme") head.scheme = value;
        else if (name == ":authority") head.authority = value;
        else if (name == ":path") head.path = value;
        else reject(*stream);  // ":protocol" (extended CONNECT) is not offered
        return 0;
    }
    if (isConnectionSpecific(name, value)) {
        reject(*stream);
        return 0;
    }
    if (name == "content-length") {
        uint64_t length = 0;
        // The whole value must be digits: "12a" stops early, a sign or an empty value gives an
        // error, and so does a number beyond 64 bits. A repeated field passes only with the same
        // number.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || end != value.data() + value.size() || value.empty() ||
            (head.contentLength && *head.contentLength != length)) {
            reject(*stream);
            return 0;
        }
        // There is no return here: the field also goes into headers like an ordinary one.
        head.contentLength = length;
    }
    if (name == "cookie") {
        // RFC 9113 8.2.3: cookie crumbs are joined with "; " for HTTP/1.
        if (!stream->cookie.empty()) stream->cookie += "; ";
        stream->cookie += value;
        return 0;
    }
    head.headers.emplace_back(name, value);
    return 0;
}

int HTTP2Session::onFrameReceived(const FrameInfo& frame) {
    switch (frame.type) {
        case NGHTTP2_HEADERS:
            return onHeadersReceived(frame);
        case NGHTTP2_DATA:
            // The bytes themselves came through onDataChunk; only the end of the body matters
            // here.
            if (frame.flags & NGHTTP2_FLAG_END_STREAM) return onBodyEnd(frame.streamId);
            return 0;
        case NGHTTP2_RST_STREAM:
            // Resets by the client, invalid frames and rejected heads all share this counter, so
            // mixing them does not raise the allowance.
            return countFlood(resets) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
        case NGHTTP2_SETTINGS:
            // An acknowledgement needs no reply, so it is not counted.
            if (frame.flags & NGHTTP2_FLAG_ACK) return 0;
            return countFlood(settings) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
        case NGHTTP2_PING:
            if (frame.flags & NGHTTP2_FLAG_ACK) return 0;
            return countFlood(pings) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
        default:
            return 0;
    }
}

int HTTP2Session::onHeadersReceived(const FrameInfo& frame) {
    Stream* stream = findStream(frame.streamId);
    if (stream == nullptr) return 0;
    bool endStream = (frame.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!frame.requestHead) {
        // Trailers: the body is complete.
        return endStream ? onBodyEnd(frame.streamId) : 0;
    }
    // The rejection happened while fields were still being read; it is counted once, here, when
    // the whole head has arrived.
    if (stream->rejected) return countFlood(resets) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;

    HTTP2RequestHead& head = stream->head;
    if (!stream->cookie.empty()) head.headers.emplace_back("cookie", std::move(stream->cookie));
    if (head.authority.empty()) {
        if (const std::string* host = head.find("host")) head.authority = *host;
    }
    // The library checked the pseudo fields as far as HTTP/2 goes; a request
    // an HTTP/1 handler can serve also needs these.
    bool complete = !head.method.empty() && !head.scheme.empty() && !head.path.empty();
    // A head that ends the stream brings no body, so a content-length of 5 contradicts it, while 0
    // or none at all fits.
    bool lengthMatches = !endStream || !head.contentLength || *head.contentLength == 0;
    if (!complete || !lengthMatches) {
        reject(*stream);
        return countFlood(resets) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }
    // All state is set before the handler hears of the stream, because it may answer from within
    // onRequest, and submitResponse refuses a stream that is not announced.
    head.endStream = endStream;
    stream->bodyComplete = endStream;
    stream->announced = true;
    handler.onRequest(head);
    return 0;
}

int HTTP2Session::onBodyEnd(int32_t streamId) {
    Stream* stream = findStream(streamId);
    if (stream == nullptr || !stream->announced || stream->bodyComplete) return 0;
    // Catches a body that is too short, such as 7 bytes for a content-length of 10. One that is
    // too long was already rejected in onDataChunk.
    if (stream->head.contentLength && *stream->head.contentLength != stream->bodyReceived) {
        reject(*stream);
        return 0;
    }
    // The handler is called even though no new bytes came with the end, so it has to ask
    // isBodyComplete and not just look for more to read.
    stream->bodyComplete = true;
    handler.onRequestBody(streamId);
    return 0;
}

int HTTP2Session::onDataChunk(int32_t streamId, const uint8_t* data, size_t length) {
    Stream* stream = findStream(streamId);
    if (stream == nullptr || !stream->announced || stream->rejected) {
        // Nobody will read these bytes: give their window back now.
        nghttp2_session_consume(session, streamId, length);
        return 0;
    }
    stream->bodyReceived += length;
    // Checked on arrival, so an overlong body is not buffered first: with a content-length of 10
    // and two chunks of 6, the second makes 12, is dropped and resets the stream.
    if (stream->head.contentLength && stream->bodyReceived > *stream->head.contentLength) {
        nghttp2_session_consume(session, streamId, length);
        reject(*stream);
        return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), length);
    handler.onRequestBody(streamId);
    return 0;
}

int HTTP2Session::onStreamClose(int32_t streamId, uint32_t errorCode) {
    auto found = streams.find(streamId);
    if (found == streams.end()) return 0;
    // Taken out of the map before the handler is told, so a call the handler makes for this stream
    // finds nothing; the local pointer keeps the data alive until the return.
    std::unique_ptr<Stream> stream = std::move(found->second);
    streams.erase(found);
    // Bytes buffered but never read still hold the connection's window.
    size_t unread = stream->body.size() - stream->bodyOffset;
    // Only the connection's share is returned, since the stream's own window ends with it. Without
    // this, each stream closed with unread bytes would shrink what the remaining ones may receive.
    if (unread > 0) nghttp2_session_consume_connection(session, unread);
    if (stream->announced) handler.onStreamClosed(streamId, errorCode);
    return 0;
}

int HTTP2Session::onFrameSent(const FrameInfo& frame) {
    if (frame.type == NGHTTP2_GOAWAY) {
        // Also records the code of a GOAWAY that the library decided on by itself and that did not
        // go through fail.
        goAwayCode = frame.errorCode;
        return 0;
    }
    // An answer without a body ends with its HEADERS frame, one with a body with its last DATA
    // frame.
    bool answerEnded = (frame.type == NGHTTP2_DATA || frame.type == NGHTTP2_HEADERS) &&
                       (frame.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Stream* stream = answerEnded ? findStream(frame.streamId) : nullptr;
    if (stream != nullptr && !stream->bodyComplete) {
        // The answer is complete before the request body: the client may
        // stop sending it (RFC 9113 8.1), and the stream does not stay open
        // waiting for a body nobody reads.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame.streamId, NO_ERROR);
    }
    return 0;
}

ptrdiff_t HTTP2Session::readAnswer(int32_t streamId, uint8_t* buffer, size_t length, uint32_t& flags) {
    Stream* stream = findStream(streamId);
    if (stream == nullptr || !stream->source) {
        flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    HTTP2BodySource::Chunk chunk = stream->source->read(buffer, length);
    switch (chunk.state) {
        case HTTP2BodySource::State::LAST:
            flags |= NGHTTP2_DATA_FLAG_EOF;
            // Lets go of the source as soon as its last bytes are taken, as the stream itself may
            // stay open longer.
            stream->source.reset();
            return static_cast<ptrdiff_t>(chunk.length);
        // With no bytes to give, the stream is parked and the library does not ask again until
        // resumeStream, so whoever fills the source has to call that.
        case HTTP2BodySource::State::DATA:
        case HTTP2BodySource::State::LATER:
            // An empty DATA frame without END_STREAM would only waste a frame.
            if (chunk.length == 0) return NGHTTP2_ERR_DEFERRED;
            return static_cast<ptrdiff_t>(chunk.length);
        case HTTP2BodySource::State::FAILED:
            break;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Returns either the direct piece or the gathered buffer. They do not exist together: a piece is
// taken directly only while the buffer is empty, and the library is not asked for more until that
// piece is consumed, because its next piece would overwrite the bytes.
std::string_view HTTP2Session::pendingOutput() {
    if (directLength > 0) return {reinterpret_cast<const char*>(direct), directLength};
    fillOutput();
    // Body sources run inside fillOutput, so what they throw comes out here, after the library has
    // returned.
    rethrowPending();
    if (directLength > 0) return {reinterpret_cast<const char*>(direct), directLength};
    return std::string_view(output).substr(outputOffset);
}

void HTTP2Session::fillOutput() {
    if (outputOffset == output.size()) {
        output.clear();
        outputOffset = 0;
    }
    // Gathers small frames so that many leave in one write. The size is checked before each piece
    // is fetched, so the last one can carry the buffer past OUTPUT_CHUNK: with 60 KiB waiting,
    // another piece is still appended whole.
    while (!broken && output.size() - outputOffset < OUTPUT_CHUNK) {
        const uint8_t* data = nullptr;
        ssize_t length = nghttp2_session_mem_send(session, &data);
        if (length < 0) {
            broken = true;
        } else if (length == 0) {
            break;
        } else if (outputOffset == output.size() && static_cast<size_t>(length) >= DIRECT_OUTPUT) {
            // A large piece (a full DATA frame) with nothing before it is
            // written from the library's buffer as it is, without a copy.
            direct = data;
            directLength = static_cast<size_t>(length);
            break;
        } else {
            output.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        }
    }
}

void HTTP2Session::consumeOutput(size_t n) {
    if (directLength > 0) {
        // What the socket did not take is kept here: the library's buffer
        // lasts only until its next piece.
        n = std::min(n, directLength);
        // If 10 KiB of a 16 KiB piece were written, the other 6 KiB are copied and become the
        // ordinary buffered output. When all of it was taken, the buffer ends up empty.
        output.assign(reinterpret_cast<const char*>(direct) + n, directLength - n);
        outputOffset = 0;
        direct = nullptr;
        directLength = 0;
        return;
    }
    // The offset cannot pass the end; the written bytes are dropped by fillOutput once it reaches
    // it.
    outputOffset += std::min(n, output.size() - outputOffset);
}

HTTP2Session::Stream* HTTP2Session::findStream(int32_t streamId) const {
    auto found = streams.find(streamId);
    return found == streams.end() ? nullptr : found->second.get();
}

bool HTTP2Session::submitResponse(int32_t streamId, int status, const HTTP2HeaderList& headers,
                                  std::unique_ptr<HTTP2BodySource> source) {
    Stream* stream = findStream(streamId);
    // The source was passed by value, so it is destroyed on a refusal and the caller cannot retry
    // with it.
    if (broken || stream == nullptr || !stream->announced || stream->answered) return false;

    // The library copies names and values; these only need to live until
    // the submit call returns.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(headers.size() + 1);
    // Goes first because HTTP/2 requires pseudo fields to stand before all others.
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [name, value] : headers) {
        // An unsuitable field is left out and the rest of the answer still goes through; one bad
        // field could otherwise make the client refuse the whole response.
        if (name.empty() || name[0] == ':' || isConnectionSpecific(name, value) || hasLineBreakOrNul(name) ||
            hasLineBreakOrNul(value)) {
            continue;
        }
        fields.emplace_back(HTTP2Text::toLower(name), value);
    }
    // Filled only after fields is complete, as its entries point into those strings.
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [name, value] : fields) nv.push_back(makeField(name, value));

    // A HEAD answer consists of its header fields alone. Without a source no provider is passed
    // below, and the library then ends the stream with the HEADERS frame.
    if (stream->head.method == "HEAD") source.reset();
    nghttp2_data_provider provider{};
    provider.read_callback = HTTP2SessionCallbacks::readAnswer;
    // The provider carries no pointer to the source: readAnswer looks it up by stream id, so it
    // has to be in place before the library can ask for data.
    stream->source = std::move(source);
    int result = nghttp2_submit_response(session, streamId, nv.data(), nv.size(),
                                         stream->source ? &provider : nullptr);
    if (result != 0) {
        stream->source.reset();
        return false;
    }
    stream->answered = true;
    return true;
}

// The library's error for a stream that is not parked is ignored, so the owner may call this
// whenever a source might have news.
void HTTP2Session::resumeStream(int32_t streamId) {
    if (!broken && findStream(streamId) != nullptr) nghttp2_session_resume_data(session, streamId);
}

// The entry remains until the library has closed the stream, so the handler still gets its
// onStreamClosed.
void HTTP2Session::resetStream(int32_t streamId, uint32_t errorCode) {
    if (!broken && findStream(streamId) != nullptr) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, errorCode);
    }
}

size_t HTTP2Session::readBody(int32_t streamId, uint8_t* buffer, size_t size) {
    Stream* stream = findStream(streamId);
    if (stream == nullptr) return 0;
    size_t length = std::min(size, stream->body.size() - stream->bodyOffset);
    stream->body.copy(reinterpret_cast<char*>(buffer), length, stream->bodyOffset);
    stream->bodyOffset += length;
    // The space of bytes already read is reclaimed only when nothing is left to read; until then
    // the offset just moves forward.
    if (stream->bodyOffset == stream->body.size()) {
        stream->body.clear();
        stream->bodyOffset = 0;
    }
    // Gives the window back for both the stream and the connection. Without it the client would
    // have to stop after filling the stream's window once.
    if (length > 0 && !broken) nghttp2_session_consume(session, streamId, length);
    return length;
}

size_t HTTP2Session::bufferedBody(int32_t streamId) const {
    Stream* stream = findStream(streamId);
    return stream == nullptr ? 0 : stream->body.size() - stream->bodyOffset;
}

bool HTTP2Session::isBodyComplete(int32_t streamId) const {
    Stream* stream = findStream(streamId);
    return stream != nullptr && stream->bodyComplete;
}

// A gentle end, unlike fail: stopped remains false, so open streams are still read and answered.
// The last stream id tells the client which of its requests were taken up.
void HTTP2Session::shutdown() {
    if (broken || stopped) return;
    int32_t lastStream = nghttp2_session_get_last_proc_stream_id(session);
    if (nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, lastStream, NO_ERROR, nullptr, 0) != 0) broken = true;
}

void HTTP2Session::terminate(uint32_t errorCode) {
    fail(errorCode);
}

bool HTTP2Session::wantsRead() const {
    return !broken && !stopped && nghttp2_session_want_read(session) != 0;
}

bool HTTP2Session::wantsWrite() const {
    return directLength > 0
           || (!broken && (outputOffset < output.size() || nghttp2_session_want_write(session) != 0));
}

// Unwritten bytes come first, so that a GOAWAY or the end of an answer still reaches the client
// before the owner closes.
bool HTTP2Session::isFinished() const {
    if (outputOffset < output.size() || directLength > 0) return false;
    return broken || (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0);
}

/*
 * Tests an HTTP2Session from the client side, entirely in memory. TestClient wraps an nghttp2
 * client session whose callbacks file the server's answers by stream, and exchange() carries bytes
 * back and forth until both sides are quiet. Requests and resets are only queued; their bytes
 * leave when takeOutput() is called. For byte sequences built by hand, handshake() and
 * headersFrame() compose raw frames through frame(), drain() collects the reply, and ServerFrames
 * picks out the parts that tests check.
 */
#include "server/http2/HTTP2TestPeer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/http/http2/HTTP2Negotiation.h"

struct TestClient::Callbacks {
    static TestClient& of(void* user) { return *static_cast<TestClient*>(user); }

    // Called once per decoded field. Indexing creates the stream's entry on its first field, and
    // repeated names stay separate entries in arrival order.
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        Response& response = of(user).responses[frame->hd.stream_id];
        std::string fieldName(reinterpret_cast<const char*>(name), nameLength);
        std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
        if (fieldName == ":status") response.status = std::stoi(fieldValue);
        else response.headers.emplace_back(fieldName, fieldValue);
        return 0;
    }
    // One DATA frame may arrive in several pieces, so each piece is appended.
    static int onData(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                      void* user) {
        of(user).responses[streamId].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    // A stream that closes before any header still gets an entry here, with status left at 0,
    // which lets a test tell a bare reset from an answer.
    static int onClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
        Response& response = of(user).responses[streamId];
        response.closed = true;
        response.closeCode = code;
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) of(user).goAway = frame->goaway.error_code;
        return 0;
    }
    // The pair holds the body and the offset already sent. For a 10-byte body and room for 4,
    // successive calls copy 4, 4 and 2 bytes, and the third sets EOF. An empty body sets EOF on
    // the first call with 0 bytes.
    static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
        auto* upload = static_cast<std::pair<std::string, size_t>*>(source->ptr);
        size_t n = std::min(length, upload->first.size() - upload->second);
        upload->first.copy(reinterpret_cast<char*>(buffer), n, upload->second);
        upload->second += n;
        if (upload->second == upload->first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

TestClient::TestClient() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrame);
    // The session keeps this pointer and Callbacks::of() casts it back, so the client must stay at
    // one address; that is why copying is deleted. nghttp2 copies the callback table, so it can be
    // freed right after.
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Queued before any request because SETTINGS must be the first frame a client sends after the
    // preface, which nghttp2 writes itself.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// The destructor body runs before members are destroyed, so the session is gone before the uploads
// it points into.
TestClient::~TestClient() { nghttp2_session_del(session); }

int32_t TestClient::request(const std::string& method, const std::string& path, const HTTP2HeaderList& headers,
                            const std::optional<std::string>& body) {
    HTTP2HeaderList fields = {{":method", method}, {":scheme", "https"}, {":authority", "example.test"},
                              {":path", path}};
    // The caller's fields go after the pseudo-headers, since HTTP/2 requires those first.
    fields.insert(fields.end(), headers.begin(), headers.end());
    // These entries point into the strings of fields, which must not change or move until the
    // request is submitted. nghttp2 then makes its own copies.
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : fields) {
        nv.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::unique_ptr<std::pair<std::string, size_t>> upload;
    nghttp2_data_provider provider{};
    if (body) {
        upload = std::make_unique<std::pair<std::string, size_t>>(*body, 0);
        provider.source.ptr = upload.get();
        provider.read_callback = Callbacks::readUpload;
    }
    // Without a provider nghttp2 puts END_STREAM on the HEADERS frame; with one, the stream stays
    // open until readUpload reports EOF.
    int32_t id = nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), body ? &provider : nullptr,
                                        nullptr);
    if (id < 0) throw std::runtime_error("submit_request failed");
    // nghttp2 keeps only the raw source pointer, so the body has to outlive this call. Moving the
    // unique_ptr leaves the pair at the same address.
    if (upload) uploads[id] = std::move(upload);
    return id;
}

void TestClient::reset(int32_t streamId, uint32_t code) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, code);
}

// Takes the SETTINGS payload as raw bytes, already decoded from base64url. Must come before the
// first request(), which would otherwise take stream 1. The 0 says the upgraded request was not a
// HEAD.
void TestClient::upgrade(const std::string& settingsPayload) {
    nghttp2_session_upgrade2(session, reinterpret_cast<const uint8_t*>(settingsPayload.data()),
                             settingsPayload.size(), 0, nullptr);
}

std::string TestClient::takeOutput() {
    std::string out;
    const uint8_t* data = nullptr;
    // Zero means nothing is left to send. The data pointer is valid only until the next call, so
    // the bytes are copied at once.
    while (ssize_t n = nghttp2_session_mem_send(session, &data)) {
        if (n < 0) throw std::runtime_error("client mem_send failed");
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
}

void TestClient::receive(const std::string& bytes) {
    // The callbacks run inside this call, so responses and goAway are current when it returns.
    // Replies such as a SETTINGS ACK wait for the next takeOutput().
    ssize_t n = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (n < 0) throw std::runtime_error("client mem_recv failed");
}

std::string readAvailable(HTTP2Session& session, int32_t streamId) {
    std::string body;
    uint8_t buffer[4096];
    while (size_t n = session.readBody(streamId, buffer, sizeof buffer)) {
        body.append(reinterpret_cast<char*>(buffer), n);
    }
    return body;
}

std::string drain(HTTP2Session& server) {
    std::string all;
    for (;;) {
        std::string_view pending = server.pendingOutput();
        if (pending.empty()) return all;
        // Copied before consumeOutput(), because the view refers to the session's own pending
        // bytes.
        all.append(pending);
        server.consumeOutput(pending.size());
    }
}

void exchange(TestClient& client, HTTP2Session& server) {
    // The server is drained after it has received, so its answers reach the client in the same
    // round, and the client's reactions follow in the next. The limit turns an endless
    // back-and-forth into a failure instead of a hang.
    for (int round = 0; round < 10000; ++round) {
        std::string toServer = client.takeOutput();
        if (!toServer.empty()) server.receive(reinterpret_cast<const uint8_t*>(toServer.data()), toServer.size());
        std::string toClient = drain(server);
        if (!toClient.empty()) client.receive(toClient);
        if (toServer.empty() && toClient.empty()) return;
    }
    FAIL() << "the two sides never went quiet";
}

std::string be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// Writes the 9-byte frame header: 24-bit length, type, flags, stream id. A 300-byte payload gives
// the length bytes 00 01 2C. Type, flags and stream id are not checked against each other, so a
// test can build combinations the protocol forbids.
std::string frame(uint8_t type, uint8_t flags, int32_t streamId, const std::string& payload) {
    size_t length = payload.size();
    std::string out = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                       static_cast<char>(type), static_cast<char>(flags)};
    return out + be32(static_cast<uint32_t>(streamId)) + payload;
}

// With a new encoder for each call, a block refers only to the static table and to entries it
// added itself, so blocks do not depend on the order in which tests build them.
std::string headerBlock(const HTTP2HeaderList& fields) {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
        nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    }
    // Sized for the worst case, then cut down to the bytes really written.
    std::string block(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()), block.size(), nv.data(),
                                      nv.size());
    nghttp2_hd_deflate_del(deflater);
    if (n < 0) throw std::runtime_error("deflate failed");
    block.resize(static_cast<size_t>(n));
    return block;
}

std::string headersFrame(int32_t streamId, const HTTP2HeaderList& fields, bool endStream) {
    // END_HEADERS is always set, so the whole block must fit this one frame and no CONTINUATION
    // follows.
    uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
    return frame(NGHTTP2_HEADERS, flags, streamId, headerBlock(fields));
}

HTTP2HeaderList getFields(const std::string& path) {
    return {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
}

std::string handshake() {
    return std::string(HTTP2Negotiation::CLIENT_PREFACE) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
           frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
}

ServerFrames::ServerFrames(const std::string& bytes) {
    size_t at = 0;
    // The cast through uint8_t keeps bytes of 0x80 and above from being sign-extended and spoiling
    // the shifts.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    auto word = [&](size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
    while (at + 9 <= bytes.size()) {
        size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        uint8_t type = static_cast<uint8_t>(byte(at + 3));
        // The top bit of the stream id field is reserved and masked off.
        auto streamId = static_cast<int32_t>(word(at + 5) & 0x7fffffffu);
        size_t payload = at + 9;
        // A frame cut off at the end of the bytes is ignored, as is a partial header.
        if (payload + length > bytes.size()) break;
        // The error code follows the 4-byte last stream id. A later GOAWAY replaces an earlier
        // one.
        if (type == NGHTTP2_GOAWAY && length >= 8) goAway = word(payload + 4);
        if (type == NGHTTP2_RST_STREAM && length == 4) resets[streamId] = word(payload);
        if (type == NGHTTP2_HEADERS) headers.push_back(streamId);
        at = payload + length;
    }
}

#pragma once

// Peers for driving an HTTP2Session in tests: a well-behaved client on the
// library's client session, and hand-made frames for a client that breaks
// the rules, with a reader for what the server answered.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/http2/HTTP2Session.h"

// The body bytes buffered for the stream, taken.
std::string readAvailable(HTTP2Session& session, int32_t streamId);

// Records what the session reports; hooks let a test answer or read.
class RecordingHandler : public HTTP2StreamHandler {
public:
    std::vector<HTTP2RequestHead> requests;
    std::map<int32_t, std::string> bodies;
    std::map<int32_t, uint32_t> closed;
    std::function<void(const HTTP2RequestHead&)> onRequestHook;
    // Reads the body as it arrives unless set to false.
    bool readBodies = true;
    HTTP2Session* session = nullptr;

    void onRequest(const HTTP2RequestHead& head) override {
        requests.push_back(head);
        if (onRequestHook) onRequestHook(head);
    }
    void onRequestBody(int32_t streamId) override {
        if (readBodies && session != nullptr) bodies[streamId] += readAvailable(*session, streamId);
    }
    void onStreamClosed(int32_t streamId, uint32_t errorCode) override { closed[streamId] = errorCode; }
};

// A client on the library's client session.
class TestClient {
public:
    struct Response {
        int status = 0;
        HTTP2HeaderList headers;
        std::string body;
        bool closed = false;
        uint32_t closeCode = 0;
    };
    std::map<int32_t, Response> responses;
    std::optional<uint32_t> goAway;

    TestClient();
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Submits a request; a body (when given) is sent with END_STREAM after it.
    int32_t request(const std::string& method, const std::string& path, const HTTP2HeaderList& headers = {},
                    const std::optional<std::string>& body = std::nullopt);
    void reset(int32_t streamId, uint32_t code);
    // For the h2c upgrade: stream 1 is the HTTP/1.1 request.
    void upgrade(const std::string& settingsPayload);
    std::string takeOutput();
    void receive(const std::string& bytes);
    nghttp2_session* raw() { return session; }

private:
    struct Callbacks;
    nghttp2_session* session = nullptr;
    std::map<int32_t, std::unique_ptr<std::pair<std::string, size_t>>> uploads;
};

// Runs both sides until neither has anything to send.
void exchange(TestClient& client, HTTP2Session& server);
// Everything the server has to send now.
std::string drain(HTTP2Session& server);

// Hand-made frames.
std::string frame(uint8_t type, uint8_t flags, int32_t streamId, const std::string& payload);
// An HPACK block for fields, by the library's encoder (fresh table).
std::string headerBlock(const HTTP2HeaderList& fields);
std::string headersFrame(int32_t streamId, const HTTP2HeaderList& fields, bool endStream);
// The fields of a valid GET of "/" on stream streamId.
HTTP2HeaderList getFields(const std::string& path = "/");
// Client preface, empty SETTINGS and the ACK of the server's.
std::string handshake();
std::string be32(uint32_t value);

// The frames a server wrote, as far as tests look at them.
struct ServerFrames {
    std::optional<uint32_t> goAway;
    std::map<int32_t, uint32_t> resets;
    std::vector<int32_t> headers;
    explicit ServerFrames(const std::string& bytes);
};

// An HTTP/2 connection as the server reads it: the client's bytes in pieces
// of any size (the first byte picks the piece size), requests answered at
// once, later (a body resumed after the next piece) or not at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "server/http/http2/HTTP2Session.h"

namespace {

// A body that is ready only once the harness says so. The session owns it
// and may drop it at any time (a HEAD answer, a reset): the harness keeps
// only the shared flag, never the body itself.
class LaterBody : public HTTP2BodySource {
public:
    std::shared_ptr<bool> readyFlag = std::make_shared<bool>(false);
    Chunk read(uint8_t* buffer, size_t size) override {
        if (!*readyFlag) return {State::LATER, 0};
        size_t n = std::min<size_t>(size, 3);
        std::fill_n(buffer, n, 'z');
        return {State::LAST, n};
    }
};

class Handler : public HTTP2StreamHandler {
public:
    HTTP2Session* session = nullptr;
    std::vector<std::pair<int32_t, std::shared_ptr<bool>>> deferred;

    void onRequest(const HTTP2RequestHead& head) override {
        if (head.path.size() % 3 == 0) {
            session->submitResponse(head.streamId, 200, {{"Content-Type", "text/plain"}, {"Connection", "close"}},
                                    std::make_unique<HTTP2StringBody>(std::string(head.path.size() * 100, 'x')));
        } else if (head.path.size() % 3 == 1) {
            auto body = std::make_unique<LaterBody>();
            deferred.emplace_back(head.streamId, body->readyFlag);
            session->submitResponse(head.streamId, 200, {}, std::move(body));
        }
    }
    void onRequestBody(int32_t streamId) override {
        uint8_t buffer[1024];
        while (session->readBody(streamId, buffer, sizeof buffer) > 0) {
        }
    }
    void onStreamClosed(int32_t streamId, uint32_t) override {
        auto gone = [streamId](const auto& entry) { return entry.first == streamId; };
        deferred.erase(std::remove_if(deferred.begin(), deferred.end(), gone), deferred.end());
    }
    void resumeAll() {
        for (auto& [streamId, ready] : deferred) {
            *ready = true;
            session->resumeStream(streamId);
        }
    }
};

void writeAll(HTTP2Session& session) {
    for (int round = 0; round < 10000; ++round) {
        std::string_view pending = session.pendingOutput();
        if (pending.empty()) return;
        if (pending.size() > 1024 * 1024) fuzz::fail("pending output grew past its bound", "");
        session.consumeOutput(pending.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] == 0 ? size : data[0];
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;

    Handler handler;
    HTTP2Session session(handler);
    handler.session = &session;
    size_t offset = 0;
    while (offset < length && !session.isFinished()) {
        size_t chunk = std::min(piece, length - offset);
        session.receive(bytes + offset, chunk);
        offset += chunk;
        writeAll(session);
        handler.resumeAll();
        writeAll(session);
    }
    session.shutdown();
    writeAll(session);
    return 0;
}

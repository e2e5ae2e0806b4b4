/*
 * Runs HTTP2Session in memory against two kinds of peer and checks requests, answers, flow control
 * and error handling. The well-behaved peer is TestClient, whose bytes exchange carries to and
 * from the server; the other is sendRaw, which feeds hand-built frames and parses what comes back.
 * RecordingHandler notes what the session reports, and its hook lets a test answer from inside the
 * request callback. Response bodies are pulled from HTTP2BodySource objects that the session takes
 * over. The later tables separate faults that end the connection from those that reset one stream.
 */
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include "server/http/http2/HTTP2Session.h"
#include "server/http2/HTTP2TestPeer.h"

namespace {

// A body that hands out what the test put in, and says LATER until the test
// marks the end.
class SlowBody : public HTTP2BodySource {
public:
    std::string ready;
    bool ended = false;
    // The session owns the source once it is submitted, so this flag in the test is how its
    // destruction is noticed.
    bool* destroyed = nullptr;

    ~SlowBody() override {
        if (destroyed != nullptr) *destroyed = true;
    }
    Chunk read(uint8_t* buffer, size_t size) override {
        // Takes as much as fits and keeps the rest for the next call. With "first part," waiting
        // and a larger buffer, the first call gives DATA with 11 bytes and the second LATER with
        // 0. LAST may carry bytes itself, and is returned only once nothing is left over.
        size_t n = std::min(size, ready.size());
        ready.copy(reinterpret_cast<char*>(buffer), n);
        ready.erase(0, n);
        if (ready.empty() && ended) return {State::LAST, n};
        return {n > 0 ? State::DATA : State::LATER, n};
    }
};

class HTTP2SessionTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the session goes before the handler it was built
    // with.
    RecordingHandler handler;
    std::unique_ptr<HTTP2Session> server;
    TestClient client;

    void SetUp() override { start({}); }
    void start(const HTTP2Session::Limits& limits) {
        // Replaces the session of SetUp when a test needs other limits or a fresh connection. The
        // handler outlives the change, so its pointer has to follow, and its recorded requests
        // stay until a test clears them.
        server = std::make_unique<HTTP2Session>(handler, limits);
        handler.session = server.get();
    }
    void answerEveryRequest(const std::string& body) {
        // The body is captured by value because the hook runs after this function has returned.
        // The session is reached through the fixture, so the hook also works after a later
        // start().
        handler.onRequestHook = [this, body](const HTTP2RequestHead& head) {
            server->submitResponse(head.streamId, 200, {{"Content-Type", "text/plain"}},
                                   std::make_unique<HTTP2StringBody>(body));
        };
    }
    // Sends raw client bytes; what the server wrote back.
    ServerFrames sendRaw(const std::string& bytes) {
        server->receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Draining also empties the output, so the next call reports only the frames written since
        // this one.
        return ServerFrames(drain(*server));
    }
};

TEST_F(HTTP2SessionTest, RequestHeadIsDeliveredAndAnsweredWithCleanHeaders) {
    // Connection and Transfer-Encoding have no place in HTTP/2, and a value with a line break is
    // not a valid field. The session drops these three and sends the rest with lower-case names.
    handler.onRequestHook = [this](const HTTP2RequestHead& head) {
        server->submitResponse(head.streamId, 404,
                               {{"Content-Type", "text/html"},
                                {"Connection", "close"},
                                {"Transfer-Encoding", "chunked"},
                                {"X-Injected", "a\r\nb"},
                                {"X-Fine", "yes"}},
                               std::make_unique<HTTP2StringBody>("not here"));
    };
    int32_t id = client.request("GET", "/a?b=1", {{"accept", "*/*"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
    exchange(client, *server);

    ASSERT_EQ(handler.requests.size(), 1u);
    const HTTP2RequestHead& head = handler.requests[0];
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.scheme, "https");
    EXPECT_EQ(head.authority, "example.test");
    EXPECT_EQ(head.path, "/a?b=1");
    EXPECT_TRUE(head.endStream);
    ASSERT_NE(head.find("cookie"), nullptr);
    // HTTP/2 lets a client split its cookies over several fields; the handler sees them joined by
    // "; " as a single one.
    EXPECT_EQ(*head.find("cookie"), "a=1; b=2");
    EXPECT_EQ(*head.find("accept"), "*/*");

    const TestClient::Response& response = client.responses[id];
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "not here");
    EXPECT_TRUE(response.closed);
    HTTP2HeaderList expected = {{"content-type", "text/html"}, {"x-fine", "yes"}};
    EXPECT_EQ(response.headers, expected);
    EXPECT_EQ(handler.closed[id], 0u);
}

TEST_F(HTTP2SessionTest, HeadRequestGetsNoBodyAndAnswersWithoutBodyEndWithTheHead) {
    bool destroyed = false;
    handler.onRequestHook = [&](const HTTP2RequestHead& head) {
        // This body has no bytes and no end, so waiting for it would leave the stream open for
        // good. The stream closes because an answer to HEAD ends with its headers, and the unused
        // source is destroyed.
        auto body = std::make_unique<SlowBody>();
        body->destroyed = &destroyed;
        server->submitResponse(head.streamId, head.method == "HEAD" ? 200 : 204, {}, std::move(body));
    };
    int32_t headId = client.request("HEAD", "/");
    exchange(client, *server);
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(client.responses[headId].closed);
    EXPECT_EQ(client.responses[headId].status, 200);
    EXPECT_FALSE(server->submitResponse(headId, 200, {}, nullptr)) << "a closed stream cannot be answered";
}

TEST_F(HTTP2SessionTest, BodiesWithAndWithoutLengthAreDeliveredInFull) {
    // 204800 bytes are more than three times the 64 KiB stream window, so the upload finishes only
    // if reading hands window back to the client. The repeating alphabet makes lost or swapped
    // pieces show up in the comparison.
    std::string big(200 * 1024, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    answerEveryRequest("ok");
    // Without a hook nobody answers, so the streams are not closed by a response while their
    // bodies are checked.
    handler.onRequestHook = nullptr;
    int32_t withLength = client.request("POST", "/upload", {{"content-length", std::to_string(big.size())}}, big);
    int32_t withoutLength = client.request("PUT", "/file", {}, std::string("short body"));
    exchange(client, *server);

    EXPECT_EQ(handler.bodies[withLength], big);
    EXPECT_EQ(handler.bodies[withoutLength], "short body");
    EXPECT_TRUE(server->isBodyComplete(withLength));
    EXPECT_TRUE(server->isBodyComplete(withoutLength));
    ASSERT_EQ(handler.requests.size(), 2u);
    EXPECT_EQ(handler.requests[0].contentLength, big.size());
    EXPECT_FALSE(handler.requests[1].contentLength.has_value());
}

TEST_F(HTTP2SessionTest, UnreadBodyStopsTheClientAtTheStreamWindowUntilRead) {
    HTTP2Session::Limits limits;
    limits.streamBodyBuffer = 16 * 1024;
    start(limits);
    // Nothing takes the body out of the session now, so its buffer fills and the client has to
    // stop.
    handler.readBodies = false;
    std::string big(100 * 1024, 'b');
    int32_t id = client.request("POST", "/slow", {}, big);
    exchange(client, *server);
    // Before the client saw our SETTINGS it may use the default window.
    EXPECT_LE(server->bufferedBody(id), 65535u);
    EXPECT_LT(server->bufferedBody(id), big.size());
    EXPECT_FALSE(server->isBodyComplete(id));

    std::string received;
    // Reading frees window, and the exchange carries the update out and the next DATA in. The cap
    // of 1000 rounds turns a stalled transfer into a failed check instead of an endless loop.
    for (int round = 0; round < 1000 && !server->isBodyComplete(id); ++round) {
        received += readAvailable(*server, id);
        exchange(client, *server);
        EXPECT_LE(server->bufferedBody(id), 65535u);
    }
    // The exchange that completes the body comes after the read in the same round, so its bytes
    // are still waiting here.
    received += readAvailable(*server, id);
    EXPECT_EQ(received, big);
}

TEST_F(HTTP2SessionTest, UnreadBodiesOfClosedStreamsGiveTheConnectionWindowBack) {
    handler.readBodies = false;
    // Each stream fills its window and is reset by the client, unread: far
    // more in total than the connection's window.
    for (int i = 0; i < 40; ++i) {
        int32_t id = client.request("POST", "/drop", {}, std::string(60000, 'd'));
        exchange(client, *server);
        client.reset(id, HTTP2Session::CANCEL);
        exchange(client, *server);
        EXPECT_EQ(handler.closed[id], HTTP2Session::CANCEL);
    }
    handler.readBodies = true;
    int32_t last = client.request("POST", "/last", {}, std::string(1000, 'l'));
    exchange(client, *server);
    EXPECT_EQ(handler.bodies[last].size(), 1000u);
    EXPECT_FALSE(client.goAway.has_value());
    // Given back once, not twice: the client may never have more in flight
    // than the connection's buffer.
    EXPECT_LE(nghttp2_session_get_remote_window_size(client.raw()), 1024 * 1024);
}

TEST_F(HTTP2SessionTest, SlowStreamDoesNotHoldTheOthers) {
    SlowBody* slow = nullptr;
    handler.onRequestHook = [&](const HTTP2RequestHead& head) {
        if (head.path == "/slow") {
            auto body = std::make_unique<SlowBody>();
            body->ready = "first part,";
            // A borrowed pointer: the session owns the source after the move, and it stays valid
            // while the stream is still waiting for its end.
            slow = body.get();
            server->submitResponse(head.streamId, 200, {}, std::move(body));
        } else {
            // At 100000 bytes these answers are larger than the default 65535-byte window, so they
            // also depend on updates from the client while the slow stream waits.
            server->submitResponse(head.streamId, 200, {}, std::make_unique<HTTP2StringBody>(std::string(100000, 'f')));
        }
    };
    int32_t slowId = client.request("GET", "/slow");
    std::vector<int32_t> fast;
    for (int i = 0; i < 5; ++i) fast.push_back(client.request("GET", "/fast"));
    exchange(client, *server);

    for (int32_t id : fast) {
        EXPECT_TRUE(client.responses[id].closed);
        EXPECT_EQ(client.responses[id].body.size(), 100000u);
    }
    EXPECT_FALSE(client.responses[slowId].closed);
    EXPECT_EQ(client.responses[slowId].body, "first part,");

    ASSERT_NE(slow, nullptr);
    slow->ready = " the rest";
    slow->ended = true;
    // A source that said LATER is not asked again by itself. The new bytes must be in place before
    // this call, which puts the stream back in line for sending.
    server->resumeStream(slowId);
    exchange(client, *server);
    EXPECT_TRUE(client.responses[slowId].closed);
    EXPECT_EQ(client.responses[slowId].body, "first part, the rest");
}

TEST_F(HTTP2SessionTest, ClientResetCancelsTheStreamAndItsBodySource) {
    bool destroyed = false;
    handler.onRequestHook = [&](const HTTP2RequestHead& head) {
        auto body = std::make_unique<SlowBody>();
        body->destroyed = &destroyed;
        server->submitResponse(head.streamId, 200, {}, std::move(body));
    };
    int32_t id = client.request("GET", "/php");
    exchange(client, *server);
    // A waiting source has to survive until the stream ends; the reset below is what releases it.
    EXPECT_FALSE(destroyed);
    client.reset(id, HTTP2Session::CANCEL);
    exchange(client, *server);
    EXPECT_EQ(handler.closed[id], HTTP2Session::CANCEL);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(HTTP2SessionTest, AnswerBeforeTheBodyEndsResetsTheUploadWithNoError) {
    handler.readBodies = false;
    handler.onRequestHook = [this](const HTTP2RequestHead& head) {
        server->submitResponse(head.streamId, 413, {}, std::make_unique<HTTP2StringBody>("too large"));
    };
    // The upload is far larger than the window and nobody reads it, so the client is still blocked
    // in mid-body when the answer is complete. The stream can then close only because the server
    // resets it.
    int32_t id = client.request("POST", "/big", {}, std::string(500000, 'u'));
    exchange(client, *server);
    EXPECT_EQ(client.responses[id].status, 413);
    EXPECT_EQ(client.responses[id].body, "too large");
    EXPECT_TRUE(client.responses[id].closed);
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(HTTP2SessionTest, FailingBodySourceResetsOnlyItsStream) {
    class Failing : public HTTP2BodySource {
        Chunk read(uint8_t*, size_t) override { return {State::FAILED, 0}; }
    };
    handler.onRequestHook = [this](const HTTP2RequestHead& head) {
        if (head.path == "/broken") server->submitResponse(head.streamId, 200, {}, std::make_unique<Failing>());
        else server->submitResponse(head.streamId, 200, {}, std::make_unique<HTTP2StringBody>("fine"));
    };
    int32_t broken = client.request("GET", "/broken");
    int32_t fine = client.request("GET", "/fine");
    exchange(client, *server);
    // The 200 may already be on its way when the source fails, so the status cannot be changed any
    // more; the reset is what tells the client that the body is not whole.
    EXPECT_EQ(client.responses[broken].closeCode, HTTP2Session::INTERNAL_ERROR);
    EXPECT_EQ(client.responses[fine].body, "fine");
    EXPECT_FALSE(client.goAway.has_value());
}

TEST_F(HTTP2SessionTest, ThrowingBodySourceResetsItsStreamAndReachesTheOwner) {
    class Throwing : public HTTP2BodySource {
        Chunk read(uint8_t*, size_t) override { throw std::runtime_error("script output lost"); }
    };
    handler.onRequestHook = [this](const HTTP2RequestHead& head) {
        server->submitResponse(head.streamId, 200, {}, std::make_unique<Throwing>());
    };
    int32_t id = client.request("GET", "/throws");
    // Carried by hand instead of through exchange, to pin down where the exception surfaces.
    // receive runs the hook and queues the answer; the body is read, and throws, when
    // pendingOutput builds the frames.
    std::string bytes = client.takeOutput();
    server->receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_THROW(server->pendingOutput(), std::runtime_error);
    // The exception is reported once. Afterwards the session keeps working, and this exchange
    // delivers the reset to the client.
    exchange(client, *server);
    EXPECT_EQ(client.responses[id].closeCode, HTTP2Session::INTERNAL_ERROR);
    EXPECT_FALSE(client.goAway.has_value());
    int32_t next = client.request("GET", "/next");
    // The request is only queued in the client so far, so the new hook is in place before the
    // server sees it.
    handler.onRequestHook = [this](const HTTP2RequestHead& head) {
        server->submitResponse(head.streamId, 204, {}, nullptr);
    };
    exchange(client, *server);
    EXPECT_EQ(client.responses[next].status, 204);
}

TEST_F(HTTP2SessionTest, HandlerExceptionEndsTheConnectionAndReachesTheOwner) {
    handler.onRequestHook = [](const HTTP2RequestHead&) { throw std::runtime_error("handler broke"); };
    client.request("GET", "/");
    std::string bytes = client.takeOutput();
    // An exception in the handler leaves receive directly, unlike one from a body source, which
    // costs a single stream. The GOAWAY is still waiting in the output and has to be drained for
    // the client to learn of it.
    EXPECT_THROW(server->receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), std::runtime_error);
    client.receive(drain(*server));
    EXPECT_EQ(client.goAway, HTTP2Session::INTERNAL_ERROR);
    EXPECT_TRUE(server->isFinished());
}

TEST_F(HTTP2SessionTest, ShutdownLetsOpenStreamsFinishAndThenEnds) {
    SlowBody* slow = nullptr;
    handler.onRequestHook = [&](const HTTP2RequestHead& head) {
        auto body = std::make_unique<SlowBody>();
        slow = body.get();
        server->submitResponse(head.streamId, 200, {}, std::move(body));
    };
    int32_t id = client.request("GET", "/long");
    exchange(client, *server);
    server->shutdown();
    exchange(client, *server);
    EXPECT_EQ(client.goAway, HTTP2Session::NO_ERROR);
    // GOAWAY announces the end but does not cut off streams already open, so the session is
    // unfinished until the last of them closes.
    EXPECT_FALSE(server->isFinished());

    slow->ready = "done";
    // Bytes and end mark are set together, so the next read returns LAST with all 4 bytes and the
    // stream closes in one step.
    slow->ended = true;
    server->resumeStream(id);
    exchange(client, *server);
    EXPECT_EQ(client.responses[id].body, "done");
    EXPECT_TRUE(server->isFinished());
}

TEST_F(HTTP2SessionTest, H2cUpgradeMakesTheRequestStreamOne) {
    std::string payload = std::string("\x00\x03\x00\x00\x00\x64", 6);  // MAX_CONCURRENT_STREAMS 100
    HTTP2RequestHead head;
    head.method = "GET";
    head.scheme = "http";
    head.path = "/upgraded";
    // The server takes the field in its base64url form and the client the 6 raw bytes, the same
    // settings either way. Both sides need this step before they exchange anything, so that they
    // agree on stream 1.
    ASSERT_TRUE(server->upgrade("AAMAAABk", head));
    client.upgrade(payload);
    // No request callback comes for an upgraded request, so the answer is submitted directly on
    // stream 1.
    server->submitResponse(1, 200, {}, std::make_unique<HTTP2StringBody>("over h2c"));
    exchange(client, *server);
    EXPECT_EQ(client.responses[1].body, "over h2c");
    EXPECT_EQ(handler.closed[1], 0u);
    EXPECT_TRUE(handler.requests.empty()) << "the owner already has the upgraded request";

    HTTP2Session other(handler);
    EXPECT_FALSE(other.upgrade("not base64url!", head));
}

// Clients that break the protocol: each row is what the client sends after
// a valid start, and the GOAWAY code that must end the connection.
struct ConnectionErrorCase {
    const char* what;
    std::string bytes;
    uint32_t goAway;
};

std::string continuationFlood() {
    std::string block = headerBlock(getFields());
    // Flags of 0 leave the header block open. The 20 frames that follow are empty, so the block
    // does not grow, and it takes a limit on their number to stop them.
    std::string out = frame(NGHTTP2_HEADERS, 0, 1, block);
    for (int i = 0; i < 20; ++i) out += frame(NGHTTP2_CONTINUATION, 0, 1, "");
    return out;
}

// An HPACK string literal without Huffman: the length as an integer with a
// 7-bit prefix, then the bytes.
std::string hpackString(const std::string& text) {
    std::string out;
    // A length below 127 fits into the 7-bit prefix. For 16000 the prefix is 0x7f and 15873
    // remains: 15873 % 128 + 128 gives 0x81, then 124 gives 0x7c. A length of exactly 127 still
    // needs a second byte, which is 0.
    if (text.size() < 127) {
        out += static_cast<char>(text.size());
    } else {
        out += '\x7f';
        size_t rest = text.size() - 127;
        while (rest >= 128) {
            out += static_cast<char>(rest % 128 + 128);
            rest /= 128;
        }
        out += static_cast<char>(rest);
    }
    return out + text;
}

std::string oversizedHeaderBlock() {
    // Literal fields without indexing: the compressed block is as large as
    // the fields, in frames of 16 KiB.
    std::string block = headerBlock(getFields());
    std::string out = frame(NGHTTP2_HEADERS, 0, 1, block);
    for (int i = 0; i < 5; ++i) {
        // The leading zero is a char, not a string literal, since a literal would end at it and
        // add nothing. A field takes 1 + 2 + 16003 = 16006 bytes, just under the 16384-byte frame
        // limit, and five of them make 80030. The last frame carries END_HEADERS, so the block is
        // well formed apart from its size.
        std::string field = '\x00' + hpackString("x") + hpackString(std::string(16000, 'v'));
        out += frame(NGHTTP2_CONTINUATION, i == 4 ? NGHTTP2_FLAG_END_HEADERS : 0, 1, field);
    }
    return out;
}

std::string headerListOverLimit() {
    // One 4000-byte field into the dynamic table, then referenced again and
    // again (index 62, its first entry): a small block that decodes to far
    // more than the limit.
    std::string block = headerBlock(getFields());
    // HPACK counts an entry as name plus value plus 32, here 5 + 4000 + 32 = 4037 bytes, which
    // fits the default table of 4096. The 40 references of one byte bring the list to 41 copies,
    // about 165000 bytes. 0xbe is the index bit 0x80 plus 62.
    block += '\x40' + hpackString("x-big") + hpackString(std::string(4000, 'h'));
    block += std::string(40, '\xbe');
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

std::string rapidReset(int streams) {
    std::string out;
    for (int i = 0; i < streams; ++i) {
        // Clients use odd stream numbers in rising order: 1, 3, 5 and so on.
        int32_t id = 1 + 2 * i;
        // A stream is cancelled right after it opens, so few are open at once and the bound on
        // concurrent streams does not catch this; the resets have to be counted.
        out += headersFrame(id, getFields(), true) + frame(NGHTTP2_RST_STREAM, 0, id, be32(HTTP2Session::CANCEL));
    }
    return out;
}

HTTP2HeaderList postFields() {
    return {{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
}

// Streams that each send a full stream window (64 KiB) unread.
std::string fillWindows(int streams) {
    std::string out;
    for (int i = 0; i < streams; ++i) {
        int32_t id = 1 + 2 * i;
        // Four frames of 16384 bytes make 65536, exactly one stream window, so no single stream is
        // at fault. With 17 streams the total passes the 1 MiB connection window, which 16 would
        // just fill.
        out += headersFrame(id, postFields(), false) + repeated(frame(NGHTTP2_DATA, 0, id, std::string(16384, 'w')), 4);
    }
    return out;
}

std::string openStreams(int count) {
    std::string out;
    // The requests are left without their end, so the streams stay open and add up towards the
    // allowed number.
    for (int i = 0; i < count; ++i) out += headersFrame(1 + 2 * i, getFields(), false);
    return out;
}

TEST_F(HTTP2SessionTest, ConnectionErrorsEndWithTheMatchingGoAway) {
    // Bodies stay unread, so the windows stay as the client last saw them.
    handler.readBodies = false;
    std::string badIndex = std::string("\xbf\x7f", 2);  // indexed field far past both tables
    // The connection window starts at 65535, so adding 0x7fffffff takes it past 2^31-1. The
    // oversized DATA frame has 16385 bytes, one more than the default maximum. Floods repeat
    // frames that are valid one by one, so it is their number that earns ENHANCE_YOUR_CALM.
    std::vector<ConnectionErrorCase> cases = {
        {"DATA on stream 0", frame(NGHTTP2_DATA, 0, 0, "x"), HTTP2Session::PROTOCOL_ERROR},
        {"frame over the maximum size", frame(NGHTTP2_DATA, 0, 1, std::string(16385, 'x')),
         HTTP2Session::FRAME_SIZE_ERROR},
        {"PING of 4 bytes", frame(NGHTTP2_PING, 0, 0, "1234"), HTTP2Session::FRAME_SIZE_ERROR},
        {"SETTINGS of 5 bytes", frame(NGHTTP2_SETTINGS, 0, 0, "12345"), HTTP2Session::FRAME_SIZE_ERROR},
        {"HPACK index out of range", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, badIndex),
         HTTP2Session::COMPRESSION_ERROR},
        {"connection WINDOW_UPDATE of 0", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, be32(0)), HTTP2Session::PROTOCOL_ERROR},
        {"connection window over 2^31-1", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, be32(0x7fffffff)),
         HTTP2Session::FLOW_CONTROL_ERROR},
        {"initial window over 2^31-1", frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x04\x80\x00\x00\x00", 6)),
         HTTP2Session::FLOW_CONTROL_ERROR},
        {"ENABLE_PUSH of 2", frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x02\x00\x00\x00\x02", 6)),
         HTTP2Session::PROTOCOL_ERROR},
        {"HEADERS on an even stream", headersFrame(2, getFields(), true), HTTP2Session::PROTOCOL_ERROR},
        {"HEADERS on a stream the client ended",
         headersFrame(1, getFields(), true) + headersFrame(1, {{"x-late", "1"}}, false), HTTP2Session::STREAM_CLOSED},
        {"DATA on an idle stream", frame(NGHTTP2_DATA, 0, 7, "x"), HTTP2Session::PROTOCOL_ERROR},
        {"CONTINUATION without HEADERS", frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, ""),
         HTTP2Session::PROTOCOL_ERROR},
        {"other frame inside a header block",
         frame(NGHTTP2_HEADERS, 0, 1, headerBlock(getFields())) + frame(NGHTTP2_PING, 0, 0, "12345678"),
         HTTP2Session::PROTOCOL_ERROR},
        {"DATA past the connection window", fillWindows(17), HTTP2Session::FLOW_CONTROL_ERROR},
        {"CONTINUATION flood", continuationFlood(), HTTP2Session::ENHANCE_YOUR_CALM},
        {"header block over the limit", oversizedHeaderBlock(), HTTP2Session::ENHANCE_YOUR_CALM},
        {"decoded header list over the limit", headerListOverLimit(), HTTP2Session::ENHANCE_YOUR_CALM},
        {"rapid reset", rapidReset(201), HTTP2Session::ENHANCE_YOUR_CALM},
        {"SETTINGS flood", repeated(frame(NGHTTP2_SETTINGS, 0, 0, ""), 101), HTTP2Session::ENHANCE_YOUR_CALM},
        {"PING flood", repeated(frame(NGHTTP2_PING, 0, 0, "12345678"), 101), HTTP2Session::ENHANCE_YOUR_CALM},
        {"empty DATA frames",
         headersFrame(1, postFields(), false) +
             repeated(frame(NGHTTP2_DATA, 0, 1, ""), 101),
         HTTP2Session::ENHANCE_YOUR_CALM},
        {"more streams than allowed", openStreams(101), HTTP2Session::PROTOCOL_ERROR},
    };
    for (const ConnectionErrorCase& row : cases) {
        SCOPED_TRACE(row.what);
        // A GOAWAY finishes the session, so a row cannot reuse the one before it.
        start({});
        // Takes out what the new session writes on its own, so that the frames parsed below are
        // its reaction to the row.
        drain(*server);
        handler.requests.clear();
        ServerFrames frames = sendRaw(handshake() + row.bytes);
        ASSERT_TRUE(frames.goAway.has_value());
        EXPECT_EQ(*frames.goAway, row.goAway);
        EXPECT_EQ(server->sentGoAway(), row.goAway);
        // Holds because sendRaw has already drained the output; the GOAWAY must have left before
        // the session counts as finished.
        EXPECT_TRUE(server->isFinished());
        EXPECT_FALSE(server->wantsRead());
    }
}

TEST_F(HTTP2SessionTest, AcksPiledUpByAClientThatDoesNotReadEndTheConnection) {
    HTTP2Session::Limits limits;
    // Raised far above the 500 PINGs sent, so the PING counter stays quiet and the pile of unsent
    // acknowledgements is what ends the connection.
    limits.maxPings = 100000;
    start(limits);
    std::string bytes = handshake() + repeated(frame(NGHTTP2_PING, 0, 0, "12345678"), 500);
    // One receive call without draining in between: the 500 answers gather in the session, as they
    // would behind a client that has stopped reading.
    server->receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The decision shows before any output is taken; the session is finished only after the drain
    // below.
    EXPECT_EQ(server->sentGoAway(), HTTP2Session::ENHANCE_YOUR_CALM);
    drain(*server);
    EXPECT_TRUE(server->isFinished());
}

// Requests that break a rule of HTTP semantics or of their stream: only
// their stream is reset, the connection goes on.
TEST_F(HTTP2SessionTest, MalformedRequestsResetOnlyTheirStream) {
    // Extra fields go behind the valid ones and replace nothing, so a second :path is a true
    // duplicate.
    auto with = [](HTTP2HeaderList extra) {
        HTTP2HeaderList fields = getFields();
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    };
    struct Row {
        const char* what;
        std::string bytes;
        // A default, so that only the flow control row has to name another code.
        uint32_t code = HTTP2Session::PROTOCOL_ERROR;
    };
    std::vector<Row> rows = {
        {"upper-case name", headersFrame(1, with({{"X-Upper", "1"}}), true)},
        {"connection field", headersFrame(1, with({{"connection", "keep-alive"}}), true)},
        {"transfer-encoding", headersFrame(1, with({{"transfer-encoding", "chunked"}}), true)},
        {"te other than trailers", headersFrame(1, with({{"te", "gzip"}}), true)},
        {"no :path", headersFrame(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, true)},
        {"unknown pseudo field", headersFrame(1, with({{":foo", "1"}}), true)},
        {"pseudo field after a regular one",
         headersFrame(1, {{":method", "GET"}, {"accept", "*/*"}, {":scheme", "https"}, {":path", "/"}}, true)},
        {"duplicate :path", headersFrame(1, with({{":path", "/again"}}), true)},
        {"content-length with no body", headersFrame(1, with({{"content-length", "5"}}), true)},
        {"body longer than content-length",
         headersFrame(1, with({{"content-length", "3"}}), false) +
             frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "12345")},
        {"body shorter than content-length",
         headersFrame(1, with({{"content-length", "9"}}), false) +
             frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "12")},
        {"content-length not a number", headersFrame(1, with({{"content-length", "1x"}}), false)},
        {"value with a line break", headersFrame(1, with({{"x-a", "b\r\nc"}}), true)},
        {"DATA past the stream window",
         headersFrame(1, postFields(), false) + repeated(frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'w')), 5),
         HTTP2Session::FLOW_CONTROL_ERROR},
    };
    // Unread bodies give no window back. In the last row five frames of 16384 bytes, 81920 in
    // total, therefore pass the 64 KiB stream window while staying well below that of the
    // connection.
    handler.readBodies = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start({});
        drain(*server);
        // The handler is shared by the rows, and records left from an earlier one would satisfy or
        // upset the checks below.
        handler.requests.clear();
        handler.closed.clear();
        ServerFrames frames = sendRaw(handshake() + row.bytes);
        EXPECT_EQ(frames.resets[1], row.code);
        EXPECT_FALSE(frames.goAway.has_value());
        // The handler may have seen the head (a body fault comes later), but
        // then it also learns that the stream is gone.
        if (!handler.requests.empty()) {
            EXPECT_EQ(handler.closed.count(1), 1u);
        }
        // The connection still serves a valid request.
        answerEveryRequest("ok");
        // Stream 3 is the next number a client may open. Its answer also shows that the header
        // compression state survived the refused request, since a decoder out of step would break
        // the whole connection.
        ServerFrames after = sendRaw(headersFrame(3, getFields(), true));
        EXPECT_EQ(after.headers, std::vector<int32_t>{3});
        // Removed again so that the next row's faulty request is not answered before its fault is
        // found.
        handler.onRequestHook = nullptr;
    }
}

TEST_F(HTTP2SessionTest, TrailersAllowedTeAndHostFallbackAreAccepted) {
    // The second HEADERS frame on stream 1 holds trailers. It ends the body and must not count as
    // a new request, and with no :authority the host field takes its place.
    std::string bytes = handshake() +
                        headersFrame(1,
                                     {{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", "/t"},
                                      {"host", "fallback.test"},
                                      {"te", "trailers"}},
                                     false) +
                        frame(NGHTTP2_DATA, 0, 1, "body") +
                        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                              headerBlock({{"x-checksum", "1"}}));
    ServerFrames frames = sendRaw(bytes);
    EXPECT_TRUE(frames.resets.empty());
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_EQ(handler.requests[0].authority, "fallback.test");
    EXPECT_EQ(handler.bodies[1], "body");
    EXPECT_TRUE(server->isBodyComplete(1));
}

TEST_F(HTTP2SessionTest, BadPrefaceEndsTheConnection) {
    // Plain HTTP/1 where the HTTP/2 preface is due: the session ends without passing anything to
    // the handler.
    std::string http1 = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    server->receive(reinterpret_cast<const uint8_t*>(http1.data()), http1.size());
    drain(*server);
    EXPECT_TRUE(server->isFinished());
    EXPECT_TRUE(handler.requests.empty());
}

TEST(HTTP2FloodCounterTest, CountsWithinOneWindowOnly) {
    using namespace std::chrono_literals;
    // Three events are allowed in 10 seconds. The fourth, 9 seconds after the first, is still in
    // the same window and trips the counter; at 20 seconds counting starts again from one. Times
    // are passed in, so the test needs no waiting.
    HTTP2FloodCounter counter(3, 10s);
    HTTP2FloodCounter::Clock::time_point start{};
    start += 1h;
    EXPECT_FALSE(counter.add(start));
    EXPECT_FALSE(counter.add(start + 1s));
    EXPECT_FALSE(counter.add(start + 2s));
    EXPECT_TRUE(counter.add(start + 9s));
    // A new window starts fresh.
    EXPECT_FALSE(counter.add(start + 20s));
    EXPECT_FALSE(counter.add(start + 21s));
}

}  // namespace

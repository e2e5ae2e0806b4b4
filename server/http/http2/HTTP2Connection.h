#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/http2/HTTP2Session.h"
#include "server/runtime/ConnectionSession.h"
#include "ybase/net/YSocketPoller.h"

class ClientConnection;
class UniversalServer;

// Makes a listener's connections HTTP/2 when the client asks for it: ALPN
// "h2" on TLS, the client preface on plain TCP, or a first request with
// "Upgrade: h2c" (without a body).
class HTTP2Gate : public SessionOpener {
public:
    explicit HTTP2Gate(const HTTP2Session::Limits& limits = HTTP2Session::Limits{}) : limits(limits) {}

    Verdict inspect(ClientConnection& connection) override;
    std::unique_ptr<ConnectionSession> open(ClientConnection& connection, UniversalServer& listener) override;

    // What an HTTP/1.1 head asks for when it wants h2c: the request (stream 1
    // to be) and the "HTTP2-Settings" value; nothing when it does not ask,
    // carries a body or cannot be read. headLength: the head's bytes up to
    // and with its empty line.
    struct Upgrade {
        HTTP2RequestHead head;
        std::string settings;
        size_t headLength = 0;
    };
    static std::optional<Upgrade> parseUpgrade(std::string_view bytes);

private:
    HTTP2Session::Limits limits;
};

// One HTTP/2 connection on its listener's event loop. Each stream's request
// is served by the existing HTTP/1.1 pipeline: this side writes it as an
// HTTP/1.1 head and reads the HTTP/1.1 answer back, which becomes the
// stream's HEADERS and DATA. The serving side is a ClientConnection like
// any other, answered on the loop by the inline worker when that can answer
// without waiting, else by the worker pool.
//
// A request that arrived whole (no body, or all of it) travels in memory: the
// job's socket reads it from its buffer and writes the answer into a
// StreamChannel, which wakes this connection's poller. A request whose body
// is still coming goes through a local socket pair instead, its body written
// in (chunked when it has no length) as it arrives.
//
// Every descriptor (the client's and the pairs') sits in a poller of its
// own, whose descriptor the listener watches, so the listener sees one
// descriptor per connection. Answers are taken only while less than
// ANSWER_BUFFER of them waits for the client's flow-control window: a worker
// writing more waits (on its pair or its channel), and a stream reset or the
// end of the connection lets go of the stream, which ends that wait.
class HTTP2Connection : public ConnectionSession, private HTTP2StreamHandler {
public:
    static constexpr size_t ANSWER_BUFFER = 64 * 1024;
    // Request body bytes written ahead into a pair.
    static constexpr size_t REQUEST_BUFFER = 64 * 1024;

    HTTP2Connection(ClientConnection& connection, UniversalServer& listener, const HTTP2Session::Limits& limits);
    ~HTTP2Connection() override;
    HTTP2Connection(const HTTP2Connection&) = delete;
    HTTP2Connection& operator=(const HTTP2Connection&) = delete;

    // Begins a connection that sent the preface (or chose h2 by ALPN).
    bool start();
    // Begins a connection whose first request asked for h2c: answers 101
    // and serves the request as stream 1. False (after a 400 answer) for a
    // bad "HTTP2-Settings" value.
    bool startUpgraded(const HTTP2Gate::Upgrade& upgrade);

    int getHandle() const override { return poller.getHandle(); }
    Next onReady() override;
    void onTimeout() override;

private:
    struct Stream;
    struct Answer;
    class AnswerBody;

    void onRequest(const HTTP2RequestHead& head) override;
    void onRequestBody(int32_t streamId) override;
    void onStreamClosed(int32_t streamId, uint32_t errorCode) override;

    // A stream's request in HTTP/1.1; false when it cannot be written so.
    static bool translateRequest(const HTTP2RequestHead& head, Stream& stream);
    Stream* findStream(int32_t streamId);
    void addStream(const HTTP2RequestHead& head);
    // Hands the request to the inline worker or the pool: in memory when it
    // arrived whole, else through a pair its body is written into.
    void startStream(Stream& stream);
    void startInMemory(Stream& stream);
    ClientConnection* makeJob(Stream& stream);
    void readFromChannel(Stream& stream);
    // Takes what the in-memory answers have ready; true when any had news.
    bool readChannels();
    void readClient();
    void startAnnounced();
    // Sends a piece of bytes to the client: the count taken, 0 when the
    // socket takes nothing now (clientWantsWrite) or failed (failed).
    size_t send(std::string_view bytes);
    void flushOutput();
    // Request body from the session into the pair's queue.
    void pumpRequestBody(Stream& stream);
    void writeToWorker(Stream& stream);
    void readFromWorker(Stream& stream);
    // Parses what came from the worker; false when the answer is broken.
    bool parseAnswer(Stream& stream);
    bool parseAnswerHead(Stream& stream);
    // Moves up to limit body bytes from what came from the worker into the
    // stream's answer; the count moved.
    size_t takeBody(Stream& stream, uint64_t limit);
    void submitAnswer(Stream& stream, int status, HTTP2HeaderList&& headers, bool bodyless);
    void finishFromWorker(Stream& stream);
    void failStream(Stream& stream);
    // Lets go of the stream's pair or channel.
    void closePipe(Stream& stream);
    void updateInterests();
    // Logs why the connection ended when this side ended it for a fault.
    void reportGoAway();
    void work(Stream& stream);

    ClientConnection& connection;
    UniversalServer& listener;
    YSocketPoller poller;
    HTTP2Session session;
    std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
    // Streams announced (or with body bytes) during the last receive.
    std::vector<int32_t> announced;
    std::vector<int32_t> bodyArrived;
    // Written before the session's own output (the 101 of an upgrade).
    std::string prefix;
    unsigned clientArmed = 0;
    bool clientWantsWrite = false;
    bool clientClosed = false;
    bool failed = false;
};

/*
 * Serves one HTTP/2 client connection by passing its requests to workers that speak HTTP/1.1.
 * HTTP2Gate decides from the first bytes, or from the protocol agreed in TLS, whether a connection
 * becomes such a session. The session's callbacks translate a request and note its id;
 * startAnnounced then gives it to a worker, through an in-memory channel if it arrived whole, else
 * through a socket pair. parseAnswer collects the worker's answer in a shared buffer, which the
 * session drains as flow control allows. onReady does one round of all this without waiting. A
 * call into the session can erase a stream through onStreamClosed, so ids are kept and looked up
 * again.
 */
#include "server/http/http2/HTTP2Connection.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>

#include "server/http/http2/HTTP2Negotiation.h"
#include "server/http/http2/HTTP2Text.h"
#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/SSLContext.h"
#include "server/runtime/StreamChannel.h"
#include "server/runtime/UniversalServer.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/net/YLocalSocket.h"
#include "ybase/net/YSocket.h"

namespace {

// Poller data of the client socket; a stream's is its id, tagged odd.
void* const CLIENT_TAG = reinterpret_cast<void*>(static_cast<uintptr_t>(2));
void* streamTag(int32_t id) { return reinterpret_cast<void*>((static_cast<uintptr_t>(id) << 1) | 1); }
bool isStreamTag(void* data) { return (reinterpret_cast<uintptr_t>(data) & 1) != 0; }
// Undoes streamTag: stream 5 is tagged 5 * 2 + 1 = 11, and 11 >> 1 is 5 again. CLIENT_TAG is the
// even value 2, so it cannot be mistaken for a stream.
int32_t streamOf(void* data) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(data) >> 1); }

// Client bytes taken in one round before the other connections get a turn.
constexpr size_t READ_PER_ROUND = 256 * 1024;
// Bytes handed to the socket per send (TLS: at most a few records).
constexpr size_t SEND_PIECE = 64 * 1024;
// The worker end of a pair holds a whole small answer, so that a worker
// rarely waits for this side to read.
constexpr unsigned long PAIR_BUFFER = 256 * 1024;
// The longest answer head read back from a worker.
constexpr size_t MAX_ANSWER_HEAD = 128 * 1024;

// Request fields that belong to one HTTP/1.1 hop, or that this side writes
// itself.
bool isDroppedRequestField(std::string_view name)
{
    // Lower case is required here, since the comparison is exact. translateRequest writes Host,
    // Content-Length and Transfer-Encoding from the parsed head instead; a copy sent by the client
    // would then stand in the request twice.
    static constexpr std::string_view DROPPED[] = {"host",    "connection", "keep-alive",     "proxy-connection",
                                                   "upgrade", "te",         "transfer-encoding", "expect",
                                                   "content-length", "http2-settings"};
    return std::find(std::begin(DROPPED), std::end(DROPPED), name) != std::end(DROPPED);
}

bool hasControlOrSpace(std::string_view text)
{
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
    }
    return false;
}

bool hasLineBreakOrNul(std::string_view text)
{
    // The length 3 is given explicitly because a string_view made from the bare literal would end
    // at the NUL and not search for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim(std::string_view text)
{
    // Strips spaces and tabs at both ends, so " a b\t" becomes "a b". Text of blanks alone gives
    // an empty view, which the early return handles because there is no last character to count
    // to.
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool parseDecimal(std::string_view text, uint64_t& value)
{
    if (text.empty()) return false;
    // from_chars takes neither a sign nor leading blanks for an unsigned value and reports
    // overflow as an error. The comparison with the end of the text refuses trailing characters:
    // "12a" stops after "12" and fails, although value is 12 by then.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    // Folds the searched text only, so the word itself must be passed in lower case.
    auto found = std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                             [](char a, char b) { return HTTP2Text::lower(a) == b; });
    return found != text.end();
}

// The head's lines (without their line ends), the request or status line first.
std::vector<std::string_view> splitLines(std::string_view head)
{
    // The views point into head and are valid only while its buffer stays unchanged. A line may
    // end in "\r\n" or a bare "\n"; a line end at the very end of head adds no empty last line.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// ---------------------------------------------------------------- the gate

std::optional<HTTP2Gate::Upgrade> HTTP2Gate::parseUpgrade(std::string_view bytes)
{
    // Reads an HTTP/1.1 head that asks for h2c. An empty result means that the request stays with
    // HTTP/1.1, whether it is incomplete, malformed, carries a body or simply does not ask for the
    // upgrade.
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> lines = splitLines(bytes.substr(0, end));
    if (lines.empty()) return std::nullopt;
    // Request line: method, target, version.
    std::string_view requestLine = lines[0];
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from 4 on, "/a". Equal positions mean a single space, hence no version. Further
    // spaces end up inside the target, where hasControlOrSpace refuses them.
    size_t firstSpace = requestLine.find(' ');
    size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
    if (requestLine.substr(lastSpace + 1) != "HTTP/1.1") return std::nullopt;
    Upgrade upgrade;
    // HTTP/2 gives the upgraded request the stream id 1. It is complete from the start, because
    // the loop below declines requests that announce a body.
    upgrade.head.streamId = 1;
    upgrade.head.method = requestLine.substr(0, firstSpace);
    upgrade.head.path = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    upgrade.head.scheme = "http";
    upgrade.head.endStream = true;
    if (upgrade.head.path.empty() || upgrade.head.path[0] != '/' || hasControlOrSpace(upgrade.head.path))
        return std::nullopt;
    // Repeated Upgrade or Connection fields are joined into one list, each value with a comma in
    // front: a single "h2c" becomes ",h2c".
    std::string upgradeField;
    std::string connectionField;
    size_t settingsFields = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        // A folded or broken line: left to the HTTP/1.1 parser to refuse.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return std::nullopt;
        // A blank between name and colon, as in "Host : a", stays in the name and makes the check
        // on the next line decline the upgrade.
        std::string name = HTTP2Text::toLower(line.substr(0, colon));
        if (hasControlOrSpace(name)) return std::nullopt;
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            uint64_t length = 0;
            if (!parseDecimal(value, length) || length != 0) return std::nullopt;
        } else if (name == "transfer-encoding") {
            return std::nullopt;
        } else if (name == "upgrade") {
            (upgradeField += ",") += value;
        } else if (name == "connection") {
            (connectionField += ",") += value;
        } else if (name == "http2-settings") {
            // Counted because a repeated field overwrites the settings value; the number of
            // occurrences goes into the h2c check after the loop.
            ++settingsFields;
            upgrade.settings = value;
        } else if (name == "host") {
            if (!upgrade.head.authority.empty()) return std::nullopt;
            upgrade.head.authority = value;
        } else {
            upgrade.head.headers.emplace_back(std::move(name), std::string(value));
        }
    }
    if (!HTTP2Negotiation::isH2cUpgrade(upgradeField, connectionField, settingsFields)) return std::nullopt;
    // Adds the 4 bytes of the blank line, so that startUpgraded removes exactly the head and
    // leaves whatever the client sent behind it in the receive buffer.
    upgrade.headLength = end + 4;
    return upgrade;
}

// Chooses the protocol without consuming input. Over TLS the agreed protocol decides alone; in
// clear text the HTTP/2 preface is tried first, then an h2c upgrade. UNDECIDED is returned when
// the buffered bytes do not settle the preface question yet.
SessionOpener::Verdict HTTP2Gate::inspect(ClientConnection& connection)
{
    UniversalSocket& socket = connection.socket;
    if (socket.isTls())
        return SSLContext::agreedProtocol(socket.getTlsHandle()) == "h2" ? Verdict::SESSION : Verdict::HTTP1;
    std::string_view bytes = socket.bufferedInput();
    switch (HTTP2Negotiation::detectPreface(bytes)) {
    case HTTP2Negotiation::Preface::HTTP2:
        return Verdict::SESSION;
    case HTTP2Negotiation::Preface::UNDECIDED:
        return Verdict::UNDECIDED;
    case HTTP2Negotiation::Preface::HTTP1:
        break;
    }
    // Only a complete head can ask for h2c; a cheap look first.
    if (!socket.hasCompleteHead()) return Verdict::HTTP1;
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return Verdict::HTTP1;
    if (!containsIgnoringCase(bytes.substr(0, end), "http2-settings")) return Verdict::HTTP1;
    // The parsed head is dropped here and parsed again in open; both work on the bytes still lying
    // in the receive buffer.
    return parseUpgrade(bytes) ? Verdict::SESSION : Verdict::HTTP1;
}

// Returns null if the session could not start. In clear text, input without the HTTP/2 preface is
// taken as an upgrade request and must parse as one again.
std::unique_ptr<ConnectionSession> HTTP2Gate::open(ClientConnection& connection, UniversalServer& listener)
{
    auto session = std::make_unique<HTTP2Connection>(connection, listener, limits);
    bool started;
    if (!connection.socket.isTls()
        && HTTP2Negotiation::detectPreface(connection.socket.bufferedInput()) != HTTP2Negotiation::Preface::HTTP2) {
        std::optional<Upgrade> upgrade = parseUpgrade(connection.socket.bufferedInput());
        started = upgrade && session->startUpgraded(*upgrade);
    } else {
        started = session->start();
    }
    if (!started) return nullptr;
    return session;
}

// ---------------------------------------------------------------- streams

// The answer of one stream as the worker delivered it, shared with the body
// source the session holds (which the session may drop first).
struct HTTP2Connection::Answer {
    std::string body;
    // Bytes of body before this position were already handed to the session.
    size_t offset = 0;
    // The worker's body is complete. Bytes may still be buffered, so the source reports LAST only
    // once they are gone.
    bool ended = false;
    bool failed = false;
    // The source said LATER: the stream waits for resumeStream.
    bool waiting = false;

    size_t buffered() const { return body.size() - offset; }
};

class HTTP2Connection::AnswerBody : public HTTP2BodySource {
public:
    explicit AnswerBody(std::shared_ptr<Answer> answer) : answer(std::move(answer)) {}

    // Hands out buffered bytes. With 100 bytes waiting, the answer ended and a size of 40, the
    // calls give DATA 40, DATA 40 and LAST 20. A failure comes before buffered bytes, which are
    // then not sent.
    Chunk read(uint8_t* buffer, size_t size) override
    {
        Answer& a = *answer;
        if (a.failed) return {State::FAILED, 0};
        size_t length = std::min(size, a.buffered());
        std::memcpy(buffer, a.body.data() + a.offset, length);
        a.offset += length;
        // Emptying the drained buffer lets takeBody swap the next piece in instead of copying it.
        if (a.offset == a.body.size()) {
            a.body.clear();
            a.offset = 0;
        }
        // Tested before the empty case: a body that ended with nothing left must give LAST with 0
        // bytes. LATER would leave the stream waiting for bytes that do not come.
        if (a.ended && a.buffered() == 0) return {State::LAST, length};
        if (length == 0) {
            // Tells the parsing side to call resumeStream when bytes or the end arrive; without
            // the flag the stream would stay asleep.
            a.waiting = true;
            return {State::LATER, 0};
        }
        return {State::DATA, length};
    }

private:
    std::shared_ptr<Answer> answer;
};

// One request and its answer on the way between session and worker. toWorker and fromWorker hold
// HTTP/1.1 bytes, and either pipe or channel carries them. Owned by the streams map until
// onStreamClosed erases it or the connection ends.
struct HTTP2Connection::Stream {
    // Where parseAnswer stands. HEAD leads to LENGTH, CHUNK_SIZE, UNTIL_CLOSE or straight to DONE.
    // Chunks cycle through CHUNK_SIZE, CHUNK_DATA and CHUNK_END until a size of 0 leads to TRAILER
    // and then DONE.
    enum class Phase { HEAD, LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, UNTIL_CLOSE, DONE };

    int32_t id = 0;
    bool headRequest = false;
    // The request as HTTP/1.1, and how much of it went into the pair.
    std::string toWorker;
    size_t toWorkerOffset = 0;
    bool chunkedRequest = false;
    // The whole request has been put into toWorker, though not necessarily written yet. Also set
    // when the worker stops reading, so that no more body is added.
    bool requestComplete = false;
    // The pair (this side's end) and the events the poller will report.
    YSocket pipe;
    bool pipeOpen = false;
    // The poller knows the pair's handle: later changes need rearm instead of add, and closePipe
    // must remove it.
    bool registered = false;
    // Events the poller is currently watching for. onReady sets it to 0 when an event arrives, so
    // that updateInterests arms the handle anew.
    unsigned armed = 0;
    bool started = false;
    // The answer as it comes from the worker.
    std::string fromWorker;
    // Where the body begins in fromWorker, right after the head was read.
    size_t bodyStart = 0;
    Phase phase = Phase::HEAD;
    // Body bytes still to come, of the Content-Length in phase LENGTH or of the current chunk in
    // CHUNK_DATA.
    uint64_t remaining = 0;
    // The answer's head went to the session. From then on a failure can only reset the stream,
    // since a 500 is no longer possible.
    bool submitted = false;
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    // Shared with the worker's connection: a job still queued is dropped.
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
    // A request that arrived whole is served in memory instead of a pair.
    std::shared_ptr<StreamChannel> channel;

    ~Stream()
    {
        // Both the flag and the channel are shared with the job, which may outlive this stream in
        // the queue or in a worker.
        over->store(true);
        if (channel != nullptr) channel->detach();
    }
    size_t pendingToWorker() const { return toWorker.size() - toWorkerOffset; }
};

HTTP2Connection::HTTP2Connection(ClientConnection& connection, UniversalServer& listener,
                                 const HTTP2Session::Limits& limits)
    : connection(connection), listener(listener), session(*this, limits)
{
}

// Defined here because destroying the streams map needs the complete Stream type, which exists
// only in this file.
HTTP2Connection::~HTTP2Connection() = default;

bool HTTP2Connection::start()
{
    if (!poller.isCreated()) return false;
    clientArmed = YSocketPoller::READABLE;
    if (!poller.add(connection.socket.getHandle(), clientArmed, CLIENT_TAG)) return false;
    return true;
}

// Turns an HTTP/1.1 connection into a session whose first stream is the upgrading request. A false
// result makes the gate drop the session.
bool HTTP2Connection::startUpgraded(const HTTP2Gate::Upgrade& upgrade)
{
    UniversalSocket& socket = connection.socket;
    // The head is answered here: its bytes leave the receive buffer.
    char scratch[4096];
    size_t left = upgrade.headLength;
    // Reads may return less than asked, hence the loop. A head of 5000 bytes takes at least two
    // rounds, 4096 and 904 bytes.
    while (left > 0) {
        int got = socket.read(scratch, std::min(left, sizeof(scratch)), false);
        if (got <= 0) return false;
        left -= static_cast<size_t>(got);
    }
    // Refused before the 101 answer is queued, so the client still expects HTTP/1.1 and can
    // understand the 400.
    if (!session.upgrade(upgrade.settings, upgrade.head)) {
        static constexpr std::string_view BAD_REQUEST =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        socket.sendAvailable(BAD_REQUEST.data(), BAD_REQUEST.size());
        return false;
    }
    // Kept apart from the session's output: flushOutput sends it completely before the first
    // HTTP/2 frame, as the client switches protocols after it.
    prefix = HTTP2Negotiation::SWITCHING_PROTOCOLS;
    if (!start()) return false;
    // The same two steps as in onRequest; readClient starts the stream in the next round.
    addStream(upgrade.head);
    announced.push_back(upgrade.head.streamId);
    return true;
}

HTTP2Connection::Stream* HTTP2Connection::findStream(int32_t streamId)
{
    // Null if the stream is already closed or was refused by addStream, so a noted id may be stale
    // without harm.
    auto found = streams.find(streamId);
    return found != streams.end() ? found->second.get() : nullptr;
}

// Runs inside the session's receive. The worker is not started here but from startAnnounced, after
// receive has returned.
void HTTP2Connection::onRequest(const HTTP2RequestHead& head)
{
    addStream(head);
    announced.push_back(head.streamId);
}

void HTTP2Connection::addStream(const HTTP2RequestHead& head)
{
    auto stream = std::make_unique<Stream>();
    stream->id = head.streamId;
    stream->headRequest = head.method == "HEAD";
    // A request that cannot be written as HTTP/1.1 never enters the map. Its id is still
    // announced, and startAnnounced finds no stream for it.
    if (!translateRequest(head, *stream)) {
        session.resetStream(head.streamId, HTTP2Session::PROTOCOL_ERROR);
        return;
    }
    streams[head.streamId] = std::move(stream);
}

void HTTP2Connection::onRequestBody(int32_t streamId)
{
    // Only noted, for the same reason as in onRequest; readClient moves the bytes once receive is
    // done.
    bodyArrived.push_back(streamId);
}

void HTTP2Connection::onStreamClosed(int32_t streamId, uint32_t)
{
    // The pair or channel closes with the stream: a worker still writing
    // the answer (or waiting for its room) stops.
    auto found = streams.find(streamId);
    if (found == streams.end()) return;
    closePipe(*found->second);
    // Destroys the Stream, so references held further up the call chain dangle from here on. This
    // is why work looks its stream up again.
    streams.erase(found);
}

// Writes the request head as HTTP/1.1 text. A GET for /a on host x without a body becomes "GET /a
// HTTP/1.1", "Host: x" and an empty line. On false the text is incomplete and the caller discards
// the stream.
bool HTTP2Connection::translateRequest(const HTTP2RequestHead& head, Stream& stream)
{
    // A request without a path, as CONNECT has, takes the authority as its target.
    std::string target = head.path.empty() ? head.authority : head.path;
    // HTTP/2 carries these values with their lengths, but in HTTP/1.1 text a space or line break
    // inside one would end it early and change the meaning of the line.
    if (head.method.empty() || hasControlOrSpace(head.method) || target.empty() || hasControlOrSpace(target)
        || hasControlOrSpace(head.authority)) {
        return false;
    }
    std::string& text = stream.toWorker;
    text.reserve(256 + head.headers.size() * 48);
    text.append(head.method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!head.authority.empty()) text.append("Host: ").append(head.authority).append("\r\n");
    for (const auto& [name, value] : head.headers) {
        if (isDroppedRequestField(name)) continue;
        if (name.empty() || hasControlOrSpace(name) || name.find(':') != std::string::npos || hasLineBreakOrNul(value))
            return false;
        text.append(name).append(": ").append(value).append("\r\n");
    }
    // A known length is passed on. A body without one is sent in chunks, so the worker can tell
    // where it ends. A request that ended without either has no body and needs no framing field.
    if (head.contentLength) {
        text.append("Content-Length: ").append(std::to_string(*head.contentLength)).append("\r\n");
    } else if (!head.endStream) {
        text.append("Transfer-Encoding: chunked\r\n");
        stream.chunkedRequest = true;
    }
    text.append("\r\n");
    stream.requestComplete = head.endStream;
    return true;
}

// Builds the connection object a worker serves as if it were a client of its own, with the real
// client's address and settings. The caller owns the result until it is pushed to the queue,
// handed to closeConnection or deleted.
ClientConnection* HTTP2Connection::makeJob(Stream& stream)
{
    auto* job = new ClientConnection(&listener, connection.listenerCFG);
    job->socket.setConnectionInfo(connection.socket.getConnectionInfo());
    job->peerAddress = connection.peerAddress;
    job->peerPort = connection.peerPort;
    job->http2Stream = true;
    job->streamOver = stream.over;
    job->overTls = connection.socket.isTls();
    job->state = ClientConnection::State::HEAD;
    stream.started = true;
    return job;
}

// A complete request needs no socket and goes through memory. One whose body is still arriving
// gets a socket pair, so that the worker can read while the client sends.
void HTTP2Connection::startStream(Stream& stream)
{
    if (stream.requestComplete) {
        startInMemory(stream);
        return;
    }
    ClientConnection* job = makeJob(stream);
    if (!YLocalSocket::makePair(stream.pipe, job->socket)) {
        delete job;
        failStream(stream);
        return;
    }
    stream.pipeOpen = true;
    job->socket.setSendBufSize(PAIR_BUFFER);
    job->socket.setRecvTimeout(connection.listenerCFG ? connection.listenerCFG->receiveTimeout : 30000);
    // Writes the head before the job is queued, so a worker that takes it finds bytes to read at
    // once.
    writeToWorker(stream);
    if (!stream.pipeOpen) {
        UniversalServer::closeConnection(job);
        return;
    }
    // From here on the job belongs to the queue and must not be touched; a worker may already be
    // serving it.
    listener.getConnectionQueue()->push(job);
    readFromWorker(stream);
}

void HTTP2Connection::startInMemory(Stream& stream)
{
    ClientConnection* job = makeJob(stream);
    stream.channel = std::make_shared<StreamChannel>(ANSWER_BUFFER, &poller);
    job->socket.openChannel(stream.channel, stream.toWorker);
    // openChannel was given the whole request, so nothing may remain pending for writeToWorker.
    stream.toWorker.clear();
    stream.toWorkerOffset = 0;
    UniversalWorker* inlineWorker = listener.getReadyInlineWorker();
    // This starting value sends the job to the queue when no inline worker is ready.
    UniversalWorker::InlineResult result = UniversalWorker::InlineResult::NOT_SERVED;
    if (inlineWorker != nullptr) {
        // Answered here when the answer cannot make the loop wait; the
        // channel then holds it whole.
        stream.channel->setUnbounded(true);
        result = inlineWorker->serveInline(job);
        stream.channel->setUnbounded(false);
    }
    // Three outcomes decide who owns the job: NOT_SERVED means it is queued here, QUEUED means it
    // has already been passed on and is left alone, and after any other result it is closed here.
    if (result == UniversalWorker::InlineResult::NOT_SERVED)
        listener.getConnectionQueue()->push(job);
    else if (result != UniversalWorker::InlineResult::QUEUED)
        UniversalServer::closeConnection(job);
    // An answer produced inline is already in the channel and can be submitted without another
    // round of polling.
    readFromChannel(stream);
}

void HTTP2Connection::readFromChannel(Stream& stream)
{
    // The conditions are tested again after each piece, because parsing may complete the answer or
    // fill the buffer. Stopping at ANSWER_BUFFER leaves the rest in the channel until the client
    // has taken some.
    while (stream.channel != nullptr && stream.phase != Stream::Phase::DONE
           && stream.answer->buffered() < ANSWER_BUFFER) {
        // All that waits: the channel holds at most a limit and one write.
        if (stream.channel->take(stream.fromWorker, SIZE_MAX) == 0) {
            // No bytes can mean "not yet" or "finished"; only the latter ends the answer.
            if (stream.channel->isFinished()) finishFromWorker(stream);
            return;
        }
        if (!parseAnswer(stream)) {
            failStream(stream);
            return;
        }
    }
    if (stream.phase == Stream::Phase::DONE) closePipe(stream);
}

// Moves news from the channels into the answers that have room. The result tells onReady whether
// flushing again is worthwhile.
bool HTTP2Connection::readChannels()
{
    bool progress = false;
    for (auto& [id, stream] : streams) {
        if (stream->channel == nullptr || !stream->channel->hasNews()) continue;
        if (stream->answer->buffered() >= ANSWER_BUFFER) continue;
        readFromChannel(*stream);
        progress = true;
    }
    return progress;
}

// ---------------------------------------------------------------- the loop

ConnectionSession::Next HTTP2Connection::onReady()
{
    // An exception ends this connection only: it sets failed, and the round returns CLOSE.
    try {
        YSocketPoller::Event events[64];
        std::vector<int32_t> ready;
        // The timeout of 0 makes this a look, not a wait. Events beyond 64 are left for a later
        // round.
        const int count = poller.wait(events, 64, 0);
        for (int i = 0; i < count; ++i) {
            if (events[i].data == CLIENT_TAG) {
                clientArmed = 0;
            } else if (isStreamTag(events[i].data)) {
                int32_t id = streamOf(events[i].data);
                if (Stream* stream = findStream(id)) {
                    stream->armed = 0;
                    // Ids are collected instead of pointers, since readClient below may close some
                    // of these streams.
                    ready.push_back(id);
                }
            }
        }
        readClient();
        for (int32_t id : ready) {
            if (Stream* stream = findStream(id)) work(*stream);
        }
        readChannels();
        flushOutput();
        // What went out made room for more of the answers in memory.
        if (readChannels()) flushOutput();
        // Pairs whose reading paused while the client's window was closed
        // are watched again once their answers went out (updateInterests).
        updateInterests();
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed || clientClosed) return Next::CLOSE;
    if (session.isFinished() && prefix.empty()) {
        reportGoAway();
        // What the client sent after the GOAWAY is read and dropped: a
        // close with unread bytes would reset the connection, and the
        // client might lose the GOAWAY that tells it why.
        for (size_t dropped = 0; dropped < READ_PER_ROUND;) {
            int received = connection.socket.receiveAvailable(READ_PER_ROUND);
            if (received <= 0) break;
            // The limit is checked before each receive, so a client that keeps sending cannot hold
            // the loop here for long.
            dropped += static_cast<size_t>(received);
            char scratch[16384];
            while (connection.socket.getBufferedCount() > 0
                   && connection.socket.read(scratch, sizeof(scratch), false) > 0) {
            }
        }
        return Next::CLOSE;
    }
    // Without streams the connection is idle, unless output is stuck because the client's socket
    // takes no more.
    if (streams.empty()) return clientWantsWrite ? Next::BUSY : Next::IDLE;
    if (clientWantsWrite) return Next::BUSY;
    // An answer held back by the client's window waits for the client.
    for (const auto& [id, stream] : streams) {
        if (stream->answer->buffered() > 0) return Next::BUSY;
    }
    return Next::WORKING;
}

void HTTP2Connection::reportGoAway()
{
    std::optional<uint32_t> code = session.sentGoAway();
    // An orderly end, or one without a GOAWAY, is not reported.
    if (!code || *code == HTTP2Session::NO_ERROR) return;
    const char* reason = *code == HTTP2Session::ENHANCE_YOUR_CALM ? " (a flood or a limit)" : "";
    std::string text = "HTTP/2 connection ended with GOAWAY error code " + std::to_string(*code) + reason;
    listener.onConnectionMessage(text.c_str(), connection.socket.getConnectionInfo());
}

void HTTP2Connection::onTimeout()
{
    try {
        // Queues the farewell and makes one attempt to send it; flushOutput gives up as soon as
        // the socket is full.
        session.shutdown();
        flushOutput();
    } catch (const std::exception&) {
        // Closed either way.
    }
}

void HTTP2Connection::readClient()
{
    UniversalSocket& socket = connection.socket;
    size_t taken = 0;
    uint8_t piece[16384];
    // The session can stop the reading through wantsRead, and the byte limit gives other
    // connections their turn. Streams are started and output is flushed after each piece, so
    // neither piles up over the round.
    while (session.wantsRead() && taken < READ_PER_ROUND) {
        // Bytes the listener read before the session began come first.
        if (socket.getBufferedCount() == 0) {
            int received = socket.receiveAvailable(sizeof(piece));
            // 0 means that the client closed its side, which ends the whole connection in onReady;
            // a negative result just ends the reading for this round.
            if (received == 0) {
                clientClosed = true;
                return;
            }
            if (received < 0) break;
        }
        while (socket.getBufferedCount() > 0) {
            unsigned long wanted = std::min<unsigned long>(sizeof(piece), socket.getBufferedCount());
            int got = socket.read(piece, wanted, false);
            if (got <= 0) break;
            taken += static_cast<size_t>(got);
            session.receive(piece, static_cast<size_t>(got));
        }
        // New streams and body bytes go to their pairs.
        startAnnounced();
        std::vector<int32_t> bodies;
        // Taken out first, so that ids added while streams are being worked on go to a new list
        // and not into the one being walked.
        bodies.swap(bodyArrived);
        for (int32_t id : bodies) {
            if (Stream* stream = findStream(id); stream != nullptr && stream->started) work(*stream);
        }
        flushOutput();
    }
    // What TLS decrypted already is invisible to the poller: another round.
    if (taken >= READ_PER_ROUND) poller.wake();
    // The upgraded request (stream 1) is started here too.
    startAnnounced();
}

void HTTP2Connection::startAnnounced()
{
    std::vector<int32_t> fresh;
    fresh.swap(announced);
    for (int32_t id : fresh) {
        if (Stream* stream = findStream(id)) startStream(*stream);
    }
}

// Returns the bytes taken, which may be fewer than given: of 100 KiB at most 64 KiB go out per
// call. A result of 0 covers both a full socket and an error; clientWantsWrite and failed tell
// them apart.
size_t HTTP2Connection::send(std::string_view bytes)
{
    int sent = connection.socket.sendAvailable(bytes.data(), std::min(bytes.size(), SEND_PIECE));
    if (sent < 0) failed = true;
    if (sent == 0) clientWantsWrite = true;
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

void HTTP2Connection::flushOutput()
{
    // Cleared before trying; send sets it again if the socket is still full, and updateInterests
    // then watches for room.
    clientWantsWrite = false;
    while (!prefix.empty()) {
        size_t sent = send(prefix);
        if (sent == 0) return;
        prefix.erase(0, sent);
    }
    for (;;) {
        std::string_view output = session.pendingOutput();
        if (output.empty()) return;
        size_t sent = send(output);
        if (sent == 0) return;
        // Removes just what the socket accepted, so an unsent rest is offered again by the next
        // pendingOutput.
        session.consumeOutput(sent);
    }
}

void HTTP2Connection::work(Stream& stream)
{
    // Copied because the call below may destroy the stream, after which its id could not be read.
    int32_t id = stream.id;
    pumpRequestBody(stream);
    // The stream may have ended meanwhile (a failed pair).
    Stream* still = findStream(id);
    if (still == nullptr) return;
    if (still->channel != nullptr)
        readFromChannel(*still);
    else
        readFromWorker(*still);
}

void HTTP2Connection::pumpRequestBody(Stream& stream)
{
    uint8_t piece[16384];
    if (!stream.pipeOpen) {
        // Answered before the whole body came: the rest is read and
        // dropped, so the client can finish sending it.
        if (stream.started) {
            while (session.readBody(stream.id, piece, sizeof(piece)) > 0) {
            }
        }
        return;
    }
    // Body beyond REQUEST_BUFFER stays in the session, so a slow worker does not make toWorker
    // grow without limit.
    while (!stream.requestComplete && stream.pendingToWorker() < REQUEST_BUFFER) {
        size_t got = session.readBody(stream.id, piece, sizeof(piece));
        if (got == 0) {
            // Reading 0 bytes can mean that more is on its way. The request is complete only if
            // the session has seen the end and holds nothing more; the closing chunk of size 0
            // must come after all data.
            if (session.isBodyComplete(stream.id) && session.bufferedBody(stream.id) == 0) {
                if (stream.chunkedRequest) stream.toWorker.append("0\r\n\r\n");
                stream.requestComplete = true;
            }
            break;
        }
        if (stream.chunkedRequest) {
            // The chunk's size line is hexadecimal: a full piece of 16384 bytes is announced as
            // "4000". The 24 characters are enough for the 16 digits of the largest 64-bit size.
            char size[24];
            auto [end, error] = std::to_chars(size, size + sizeof(size), got, 16);
            stream.toWorker.append(size, end).append("\r\n");
        }
        stream.toWorker.append(reinterpret_cast<const char*>(piece), got);
        if (stream.chunkedRequest) stream.toWorker.append("\r\n");
    }
    writeToWorker(stream);
}

// Writes what the pair accepts now. If it is full, the offset marks the rest, and updateInterests
// asks for WRITABLE to continue.
void HTTP2Connection::writeToWorker(Stream& stream)
{
    while (stream.pipeOpen && stream.pendingToWorker() > 0) {
        int sent;
        try {
            sent = stream.pipe.writeAvailable(stream.toWorker.data() + stream.toWorkerOffset, stream.pendingToWorker());
        } catch (const YException&) {
            // The worker is done with the request (answered without reading
            // all of its body): the rest is dropped.
            stream.toWorker.clear();
            stream.toWorkerOffset = 0;
            stream.requestComplete = true;
            return;
        }
        if (sent <= 0) return;
        stream.toWorkerOffset += static_cast<size_t>(sent);
    }
    stream.toWorker.clear();
    stream.toWorkerOffset = 0;
}

void HTTP2Connection::readFromWorker(Stream& stream)
{
    char piece[16384];
    // A full answer buffer stops the reading. The pair's buffers then fill up and hold the worker
    // back until the client has taken some of the answer.
    while (stream.pipeOpen && stream.phase != Stream::Phase::DONE && stream.answer->buffered() < ANSWER_BUFFER) {
        int got;
        try {
            got = stream.pipe.readAvailable(piece, sizeof(piece));
        } catch (const YException&) {
            // A failed read counts as the worker's end being closed; finishFromWorker then decides
            // by phase whether the answer was complete.
            got = 0;
        }
        if (got < 0) break;
        if (got == 0) {
            finishFromWorker(stream);
            return;
        }
        stream.fromWorker.append(piece, static_cast<size_t>(got));
        if (!parseAnswer(stream)) {
            failStream(stream);
            return;
        }
    }
    // The framing has shown the end of the answer, so the pair is closed without waiting for the
    // worker to do so.
    if (stream.phase == Stream::Phase::DONE && stream.pipeOpen) closePipe(stream);
}

void HTTP2Connection::finishFromWorker(Stream& stream)
{
    // The worker closed its end.
    closePipe(stream);
    // Closing is a valid end only for a body without length or chunks. In any other unfinished
    // phase the answer was cut short and the stream fails.
    if (stream.phase == Stream::Phase::UNTIL_CLOSE) {
        stream.phase = Stream::Phase::DONE;
        stream.answer->ended = true;
        if (stream.answer->waiting) {
            stream.answer->waiting = false;
            session.resumeStream(stream.id);
        }
        return;
    }
    if (stream.phase != Stream::Phase::DONE) failStream(stream);
}

// Ends a stream whose answer cannot be delivered. Before the head was submitted the client gets an
// empty 500; afterwards a reset is the way to show that the body is incomplete.
void HTTP2Connection::failStream(Stream& stream)
{
    closePipe(stream);
    stream.phase = Stream::Phase::DONE;
    if (!stream.submitted) {
        stream.submitted = true;
        session.submitResponse(stream.id, 500, HTTP2HeaderList{}, nullptr);
        return;
    }
    stream.answer->failed = true;
    session.resetStream(stream.id, HTTP2Session::INTERNAL_ERROR);
}

// Can be called repeatedly: what is already closed is skipped. Bytes already parsed into the
// answer are kept and can still be sent.
void HTTP2Connection::closePipe(Stream& stream)
{
    if (stream.channel != nullptr) {
        stream.channel->detach();
        stream.channel.reset();
    }
    if (!stream.pipeOpen) return;
    stream.pipeOpen = false;
    // Must come before close, as the poller is told by handle and a closed handle may be given to
    // another socket.
    if (stream.registered) poller.remove(stream.pipe.getHandle());
    stream.registered = false;
    stream.armed = 0;
    stream.pipe.close();
}

// Consumes fromWorker as far as it goes, one phase per turn, and stops when a phase needs more
// bytes. True means "fine so far", even if the answer is incomplete; false means that it is
// malformed and the caller must fail the stream.
bool HTTP2Connection::parseAnswer(Stream& stream)
{
    Answer& answer = *stream.answer;
    size_t before = answer.buffered();
    bool progress = true;
    while (progress && stream.phase != Stream::Phase::DONE) {
        progress = false;
        std::string& in = stream.fromWorker;
        switch (stream.phase) {
        case Stream::Phase::HEAD: {
            if (!parseAnswerHead(stream)) return false;
            progress = stream.phase != Stream::Phase::HEAD;
            break;
        }
        case Stream::Phase::LENGTH:
        case Stream::Phase::CHUNK_DATA: {
            // Takes no more than the length or chunk still allows, so bytes behind a chunk stay in
            // fromWorker for the next phase.
            size_t take = takeBody(stream, stream.remaining);
            if (take == 0) break;
            stream.remaining -= take;
            progress = true;
            if (stream.remaining == 0) {
                if (stream.phase == Stream::Phase::LENGTH) {
                    stream.phase = Stream::Phase::DONE;
                    answer.ended = true;
                } else {
                    stream.phase = Stream::Phase::CHUNK_END;
                }
            }
            break;
        }
        case Stream::Phase::UNTIL_CLOSE:
            takeBody(stream, UINT64_MAX);
            break;
        case Stream::Phase::CHUNK_SIZE: {
            size_t end = in.find("\r\n");
            // An unfinished size line is waited for, but one of 1024 bytes or more without an end
            // counts as malformed.
            if (end == std::string::npos) return in.size() < 1024;
            std::string_view line(in.data(), end);
            // Cuts off a chunk extension: "1a;x=1" leaves "1a", which is read as 26 bytes.
            line = line.substr(0, line.find(';'));
            uint64_t size = 0;
            auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (error != std::errc() || stop != line.data() + line.size() || line.empty()) return false;
            // The line is a view into this buffer, so it may be erased only after the size has
            // been parsed.
            in.erase(0, end + 2);
            stream.remaining = size;
            stream.phase = size == 0 ? Stream::Phase::TRAILER : Stream::Phase::CHUNK_DATA;
            progress = true;
            break;
        }
        case Stream::Phase::CHUNK_END:
            if (in.size() < 2) break;
            // The data of a chunk must be followed by its own line end; anything else means that
            // the sizes no longer match the bytes.
            if (in.compare(0, 2, "\r\n") != 0) return false;
            in.erase(0, 2);
            stream.phase = Stream::Phase::CHUNK_SIZE;
            progress = true;
            break;
        case Stream::Phase::TRAILER: {
            // Trailer fields are dropped; the empty line ends the body.
            size_t end = in.find("\r\n");
            if (end == std::string::npos) return in.size() < 8192;
            in.erase(0, end + 2);
            // A line end at position 0 is the empty line. After the last chunk, "X: 1" with its
            // line end is dropped in one turn and the empty line finishes the body in the next.
            if (end == 0) {
                stream.phase = Stream::Phase::DONE;
                answer.ended = true;
            }
            progress = true;
            break;
        }
        case Stream::Phase::DONE:
            break;
        }
    }
    if ((answer.buffered() != before || answer.ended) && answer.waiting) {
        // Cleared before the call, because the session may read again from there and set the flag
        // anew.
        answer.waiting = false;
        session.resumeStream(stream.id);
    }
    return true;
}

// Moves up to limit body bytes into the answer and returns how many. If the head took 200 bytes of
// a 300-byte piece and 100 are expected, available and take are both 100, and the buffer is
// swapped with offset 200.
size_t HTTP2Connection::takeBody(Stream& stream, uint64_t limit)
{
    std::string& in = stream.fromWorker;
    Answer& answer = *stream.answer;
    const size_t available = in.size() - stream.bodyStart;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, available));
    // bodyStart is kept here: if the head came without any body bytes, the next piece is appended
    // behind it and the body still begins at that position.
    if (take == 0) return 0;
    if (take == available && answer.body.empty()) {
        // The usual case: the whole piece is body, and nothing waits
        // before it; it becomes the answer's buffer without a copy.
        answer.body.swap(in);
        // The head's bytes remain at the front of the swapped buffer; the offset skips them.
        answer.offset = stream.bodyStart;
        in.clear();
    } else {
        answer.body.append(in, stream.bodyStart, take);
        in.erase(0, stream.bodyStart + take);
    }
    stream.bodyStart = 0;
    return take;
}

bool HTTP2Connection::parseAnswerHead(Stream& stream)
{
    std::string& in = stream.fromWorker;
    size_t end = in.find("\r\n\r\n");
    // True with the phase unchanged asks for more bytes, until the head reaches its size limit.
    if (end == std::string::npos) return in.size() < MAX_ANSWER_HEAD;
    std::vector<std::string_view> lines = splitLines(std::string_view(in).substr(0, end));
    // "HTTP/1.1 200 OK"
    if (lines.empty() || lines[0].size() < 12 || lines[0].substr(0, 9) != "HTTP/1.1 ") return false;
    uint64_t status = 0;
    if (!parseDecimal(lines[0].substr(9, 3), status) || status < 100 || status > 999) return false;
    if (status < 200) {
        // An interim answer (100 Continue): the final one follows.
        in.erase(0, end + 4);
        return true;
    }
    HTTP2HeaderList headers;
    bool chunked = false;
    std::optional<uint64_t> length;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return false;
        std::string name = HTTP2Text::toLower(trim(lines[i].substr(0, colon)));
        std::string_view value = trim(lines[i].substr(colon + 1));
        // Chunking belongs to the hop from the worker and is undone in parseAnswer; HTTP/2 does
        // not allow this field, so it is not passed on.
        if (name == "transfer-encoding") {
            chunked = true;
            continue;
        }
        if (name == "content-length") {
            uint64_t parsed = 0;
            if (!parseDecimal(value, parsed)) return false;
            // Used here to find the end of the body and also forwarded to the client with the
            // other fields.
            length = parsed;
        }
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "upgrade") continue;
        // Copied, since the views point into fromWorker, from which the head may be erased below.
        headers.emplace_back(std::move(name), std::string(value));
    }
    // These answers have no body even if a Content-Length is given, as for HEAD. Waiting for that
    // many bytes would leave the stream hanging.
    bool bodyless = stream.headRequest || status == 204 || status == 304;
    if (bodyless) {
        stream.phase = Stream::Phase::DONE;
    } else if (chunked) {
        stream.phase = Stream::Phase::CHUNK_SIZE;
    } else if (length) {
        stream.remaining = *length;
        stream.phase = *length == 0 ? Stream::Phase::DONE : Stream::Phase::LENGTH;
    } else {
        stream.phase = Stream::Phase::UNTIL_CLOSE;
    }
    // A plain body is taken from behind the head where it lies (takeBody).
    if (stream.phase == Stream::Phase::LENGTH || stream.phase == Stream::Phase::UNTIL_CLOSE)
        stream.bodyStart = end + 4;
    else
        in.erase(0, end + 4);
    // Set before the answer is submitted, so the state is already final if the session acts on it
    // at once.
    if (stream.phase == Stream::Phase::DONE) stream.answer->ended = true;
    submitAnswer(stream, static_cast<int>(status), std::move(headers), bodyless || (length && *length == 0));
    return true;
}

void HTTP2Connection::submitAnswer(Stream& stream, int status, HTTP2HeaderList&& headers, bool bodyless)
{
    stream.submitted = true;
    std::unique_ptr<HTTP2BodySource> body;
    // Without a source the answer ends with its header fields. Otherwise the source shares the
    // buffer, which therefore stays valid if the stream is erased first.
    if (!bodyless) body = std::make_unique<AnswerBody>(stream.answer);
    session.submitResponse(stream.id, status, headers, std::move(body));
}

// Runs at the end of a round, when it is settled what each side waits for. Reported events have
// cleared their armed state, so handles that still matter are armed again here.
void HTTP2Connection::updateInterests()
{
    unsigned client = 0;
    if (session.wantsRead()) client |= YSocketPoller::READABLE;
    if (clientWantsWrite) client |= YSocketPoller::WRITABLE;
    // With nothing wanted the old arming stays as it is; an unchanged wish saves the call to the
    // poller.
    if (client != 0 && client != clientArmed) {
        if (!poller.rearm(connection.socket.getHandle(), client, CLIENT_TAG)) failed = true;
        clientArmed = client;
    }
    for (auto& [id, stream] : streams) {
        // Skips streams served through a channel as well as finished ones; readChannels looks
        // after the channels.
        if (!stream->pipeOpen) continue;
        unsigned wanted = 0;
        // Not watching a pair whose answer buffer is full keeps the loop from being woken for
        // bytes it would not read.
        if (stream->phase != Stream::Phase::DONE && stream->answer->buffered() < ANSWER_BUFFER)
            wanted |= YSocketPoller::READABLE;
        if (stream->pendingToWorker() > 0) wanted |= YSocketPoller::WRITABLE;
        // Request body the session holds while the pair had no room.
        if (!stream->requestComplete && stream->pendingToWorker() == 0 && session.bufferedBody(id) > 0)
            wanted |= YSocketPoller::WRITABLE;
        if (wanted == 0 || wanted == stream->armed) continue;
        const int handle = stream->pipe.getHandle();
        // The first arming adds the handle, later ones change it. If either fails, the stream is
        // failed, as no event would move it on.
        bool armed = stream->registered ? poller.rearm(handle, wanted, streamTag(id))
                                        : poller.add(handle, wanted, streamTag(id));
        stream->registered = stream->registered || armed;
        if (armed)
            stream->armed = wanted;
        else
            failStream(*stream);
    }
}

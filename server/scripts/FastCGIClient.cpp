#include "server/scripts/FastCGIClient.h"

#include <chrono>
#include <exception>
#include <memory>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/RequestBodyReader.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/UniversalSocket.h"
#include "server/scripts/CGIEnvironment.h"
#include "server/scripts/CGIHeaderParser.h"
#include "server/scripts/FCGIConnection.h"
#include "server/scripts/FCGIRecord.h"
#include "server/scripts/FCGIRecordReader.h"
#include "server/scripts/ProcessPool.h"
#include "server/scripts/ScriptErrorOutput.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

constexpr int PIPE_ATTEMPTS = 5;
constexpr unsigned long PIPE_RETRY_MS = 1000;
constexpr unsigned long BUSY_RETRY_MS = 20;

// The request has been answered (504) and ends without a further error page.
struct AnsweredQuietly {};

// The FastCGI server sent nothing within the time limit.
struct BackendTimeout {};

void answerTimeout(HTTPResponse& response, unsigned long timeLimit)
{
    response.discardScriptOutput();
    response.sendError(HTTPStatus::GATEWAY_TIMEOUT,
                       YFormattedString("Max. %u Seconds", static_cast<unsigned>(timeLimit / 1000)), false);
}

void connectPipe(FCGIConnection& connection, const YString& name, HTTPResponse& response)
{
    unsigned long errorCode = 0;
    for (int attempt = 0; attempt < PIPE_ATTEMPTS; ++attempt) {
        FCGIConnection::PipeResult result = connection.connectPipe(name, errorCode);
        if (result == FCGIConnection::PIPE_CONNECTED)
            return;
        if (result == FCGIConnection::PIPE_BUSY) {
            // Every instance is taken: wait for one to become free, at most the time limit.
            for (unsigned long waited = 0; waited < connection.getTimeLimit(); waited += BUSY_RETRY_MS) {
                YSystem::sleepMs(BUSY_RETRY_MS);
                result = connection.connectPipe(name, errorCode);
                if (result == FCGIConnection::PIPE_CONNECTED)
                    return;
                if (result != FCGIConnection::PIPE_BUSY)
                    break;
            }
            if (result == FCGIConnection::PIPE_BUSY) {
                answerTimeout(response, connection.getTimeLimit());
                throw AnsweredQuietly();
            }
        }
        YSystem::sleepMs(PIPE_RETRY_MS);
    }
    throw YException(YFormattedString("FCGI connection via NamedPipe failed: %s (ErrCode %u)",
                                      static_cast<const char*>(name), static_cast<unsigned>(errorCode)),
                     -1);
}

// Receive buffer of the answer: records are parsed out of it, so a short
// answer costs one receive instead of one per header, content and padding.
constexpr unsigned long RECEIVE_BUFFER_SIZE = 16384;

// One FastCGI exchange on a connected FastCGI server.
class FastCGIExchange : private FCGIRecordReader::OutputSink {
public:
    FastCGIExchange(FCGIConnection& connection, HTTPRequest& request)
        : connection(connection),
          request(request),
          response(*request.response),
          parser(*request.response),
          errorOutput(request.control, clientOrigin(*request.response), request.filePath)
    {
    }

    // The begin-request record, the parameters and as much of the body as has
    // already arrived go out in one write; without a body to wait for, the
    // empty stdin record that ends the request goes with them.
    void sendRequest(bool keepConnection)
    {
        CGIEnvironment environment(request, false);
        const YString& params = environment.getParameters();
        unsigned long bodyInHand = bufferedBodyLength();
        YString out(FCGIRecord::requestHeadSize(params) + 2 * FCGIRecord::HEADER_SIZE + bodyInHand);
        FCGIRecord::appendRequestHead(out, params, keepConnection);
        int64_t bodyLeft = request.contentLength > 0 ? request.contentLength : 0;
        if (bodyInHand > 0)
            bodyLeft -= appendBodyInHand(out, bodyInHand);
        if (bodyLeft == 0)
            FCGIRecord::appendRecord(out, FCGIRecord::STDIN, nullptr, 0);
        send(out.getBuf(), out.length());
        if (bodyLeft == 0)
            return;
        copyRequestBody(bodyLeft);
        sendRecord(FCGIRecord::STDIN, nullptr, 0);
    }

    void readAnswer()
    {
        if (!response.hasHeader("Content-Type"))
            response.setHeader("Content-Type", "text/html");
        FCGIRecordReader reader(*this);
        unsigned char buffer[RECEIVE_BUFFER_SIZE];
        while (!reader.isFinished()) {
            if (clientFailure && std::chrono::steady_clock::now() > drainDeadline)
                break;
            unsigned long got = receive(buffer, sizeof buffer);
            if (got == 0)
                break;
            reader.feed(buffer, got);
            if (!reader.isFinished() && !connection.hasDataWaiting())
                passOnWhatArrived();
        }
        answerComplete = reader.isFinished();
        errorOutput.finish();
    }

    // The server ended its answer (and did not just go away).
    bool isComplete() const { return answerComplete; }

    // The client's connection failed while the answer was passed on; the
    // rest of the answer was read and dropped. Rethrows that failure.
    void rethrowClientFailure() const
    {
        if (clientFailure)
            std::rethrow_exception(clientFailure);
    }

    void finishResponse()
    {
        parser.finish();
        if (response.isHeadersSent())
            return;
        // Nothing at all came back: no content. An answer that was only a
        // header block keeps the status it set (a redirect, say).
        if (!outputSeen)
            response.setStatus(HTTPStatus::NO_CONTENT);
        response.sendHeaders();
    }

private:
    static const ConnectionInfo* clientOrigin(HTTPResponse& response)
    {
        UniversalSocket* socket = response.getSocket();
        return socket ? &socket->getConnectionInfo() : nullptr;
    }

    // The script paused (it flushed, or it works before its next output):
    // what it wrote so far goes to the client now instead of waiting for a
    // full buffer or the end, so progress pages and event streams work. A
    // body of a known length or a compressed one is framed as usual; only
    // the moment of writing changes.
    void passOnWhatArrived()
    {
        if (!parser.isComplete() || clientFailure)
            return;
        try {
            response.flushToClient();
        } catch (const YSocketException&) {
            noteClientFailure();
        }
    }

    // A client that went away does not end the script's process: its answer
    // is read to the end and dropped, so that the process serves the next
    // request instead of being killed and started anew (which costs a cold
    // start and the opcode cache). The time limit bounds that from now on,
    // also for a script that never stops writing.
    void noteClientFailure()
    {
        clientFailure = std::current_exception();
        drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connection.getTimeLimit());
    }

    // Body bytes that have already arrived: reading them cannot block.
    unsigned long bufferedBodyLength() const
    {
        if (request.body == nullptr || request.contentLength <= 0)
            return 0;
        unsigned long buffered = request.body->available();
        return buffered < FCGIRecord::MAX_CONTENT ? buffered : FCGIRecord::MAX_CONTENT;
    }

    // Appends one stdin record with up to length body bytes read straight
    // into out; returns the bytes read.
    unsigned long appendBodyInHand(YString& out, unsigned long length)
    {
        unsigned long headAt = out.length();
        unsigned char* room = out.getBuf() + headAt + FCGIRecord::HEADER_SIZE;
        int got = 0;
        try {
            got = request.body->read(room, length);
        } catch (const YSocketException&) {
            got = 0;
        }
        if (got <= 0)
            return 0;
        FCGIRecord::encodeHeader(out.getBuf() + headAt, FCGIRecord::STDIN, static_cast<unsigned>(got));
        out.truncate(headAt + FCGIRecord::HEADER_SIZE + static_cast<unsigned long>(got));
        return static_cast<unsigned long>(got);
    }

    void copyRequestBody(int64_t left)
    {
        std::unique_ptr<unsigned char[]> piece(new unsigned char[FCGIRecord::MAX_CONTENT]);
        while (left > 0) {
            unsigned long want = left < static_cast<int64_t>(FCGIRecord::MAX_CONTENT)
                                     ? static_cast<unsigned long>(left)
                                     : FCGIRecord::MAX_CONTENT;
            int got = 0;
            try {
                got = request.body->read(piece.get(), want);
            } catch (const YSocketException&) {
                break;  // the client is gone: the server gets what has arrived
            }
            if (got <= 0)
                break;
            sendRecord(FCGIRecord::STDIN, piece.get(), static_cast<unsigned long>(got));
            left -= got;
        }
    }

    void sendRecord(FCGIRecord::Type type, const unsigned char* content, unsigned long length)
    {
        YString record(FCGIRecord::HEADER_SIZE + length);
        FCGIRecord::appendRecord(record, type, content, length);
        send(record.getBuf(), record.length());
    }

    // Failures of the FastCGI side are not failures of the client's
    // connection: they become plain YExceptions, answered with an error page.
    void send(const void* bytes, unsigned long length)
    {
        try {
            connection.write(bytes, length);
        } catch (const YSocketException& e) {
            throw YException(e.getMessage(), e.getId());
        }
    }

    // One receive of at most length bytes; 0 when the server closed or the
    // connection failed.
    unsigned long receive(void* buffer, unsigned long length)
    {
        try {
            int got = connection.read(buffer, length, false);
            return got > 0 ? static_cast<unsigned long>(got) : 0;
        } catch (const YSocketException& e) {
            if (e.getId() == -5)
                throw BackendTimeout();  // answered by runFastCGI
            return 0;
        }
    }

    void onErrorOutput(const char* data, unsigned long length) override { errorOutput.append(data, length); }

    void onOutput(const char* data, unsigned long length) override
    {
        outputSeen = true;
        if (!parser.isComplete()) {
            unsigned long used = parser.parse(data, length);
            data += used;
            length -= used;
            if (!parser.isComplete())
                return;
        }
        if (length == 0 || clientFailure)
            return;
        try {
            response.writeBody(data, length, false, false);
        } catch (const YSocketException&) {
            noteClientFailure();
        }
    }

    FCGIConnection& connection;
    HTTPRequest& request;
    HTTPResponse& response;
    CGIHeaderParser parser;
    ScriptErrorOutput errorOutput;
    bool outputSeen = false;
    bool answerComplete = false;
    std::exception_ptr clientFailure;
    std::chrono::steady_clock::time_point drainDeadline;
};

// Closes the connection and gives a pooled worker back on every way out. A
// worker whose request did not end cleanly (a timeout, a broken answer, a
// client that went away before its answer was drained) may still be running
// the script: it is ended while the connection still shows which one it is
// (its master forks a new one), instead of queueing the next request behind it.
// A connection that may be kept goes back to the pool open after a clean end.
class ExchangeGuard {
public:
    ExchangeGuard(FCGIConnection& connection, ProcessPool& pool) : connection(connection), pool(pool) {}
    ~ExchangeGuard()
    {
        if (lease && !completed)
            pool.discard(lease, connection.getHandle());
        if (lease && completed && keepConnection && pool.keep(lease, connection))
            connection.detachHandle();
        connection.close();
        if (lease)
            pool.release(lease);
    }
    ProcessPool::Lease lease;
    bool keepConnection = false;  // the request asked the worker to stay on the connection
    bool completed = false;

private:
    FCGIConnection& connection;
    ProcessPool& pool;
};

bool isClientGone(HTTPResponse& response)
{
    UniversalSocket* socket = response.getSocket();
    return socket != nullptr && socket->hasPeerLeft();
}

// Every worker stayed busy for the whole wait: 503, so that the client may
// come back, and a line in the error log for the operator.
void answerPoolBusy(HTTPRequest& request, unsigned long waitedMs, unsigned long workers)
{
    HTTPResponse& response = *request.response;
    if (request.control) {
        UniversalSocket* socket = response.getSocket();
        request.control->log(
            YFormattedString("PHP pool busy: all %lu workers stayed busy for %lu s, %s refused with 503", workers,
                             waitedMs / 1000, static_cast<const char*>(request.filePath)),
            LOG_ERROR, socket ? &socket->getConnectionInfo() : nullptr);
    }
    unsigned long retryAfter = waitedMs / 1000 > 0 ? waitedMs / 1000 : 1;
    response.setHeader("Retry-After", YFormattedString("%lu", retryAfter));
    response.sendError(HTTPStatus::SERVICE_UNAVAILABLE, "Every PHP process is busy. Please try again.", false);
}

// The FastCGI server failed (it ended, closed or broke the protocol) before
// its answer was complete. Before the head went out the client gets 502; a
// body already under way is cut off so that the client sees it is incomplete.
void answerBrokenBackend(HTTPRequest& request, const char* reason)
{
    HTTPResponse& response = *request.response;
    if (request.control) {
        request.control->log(YFormattedString("FastCGI answer for %s broke off: %s",
                                              static_cast<const char*>(request.filePath), reason),
                             LOG_NOTICE, &response.getSocket()->getConnectionInfo());
    }
    if (response.isHeadersSent()) {
        response.abortBody();
        return;
    }
    response.discardScriptOutput();
    response.sendError(HTTPStatus::BAD_GATEWAY, "The script ended without a complete answer.", false);
}

}  // namespace

FastCGITarget FastCGITarget::parse(const YString& text)
{
    FastCGITarget target;
    YString left, right;
    if (text.split("|", left, right, true)) {
        target.kind = POOLED;
        target.commandFormat = left;
        target.pipeFormat = right;
    } else if (text.split(":", left, right, true)) {
        target.kind = TCP;
        target.host = left;
        target.port = right;
    } else {
        target.pipe = text;
    }
    return target;
}

FastCGITarget FastCGITarget::pooled(const YString& commandFormat, const YString& pipeFormat)
{
    FastCGITarget target;
    target.kind = POOLED;
    target.commandFormat = commandFormat;
    target.pipeFormat = pipeFormat;
    target.keepsConnections = true;
    return target;
}

void runFastCGI(FCGIConnection& connection, const FastCGITarget& fixedTarget, HTTPRequest& request)
{
    runFastCGI(connection, fixedTarget, request, ProcessPool::getInstance());
}

void runFastCGI(FCGIConnection& connection, const FastCGITarget& fixedTarget, HTTPRequest& request, ProcessPool& pool)
{
    HTTPResponse& response = *request.response;
    try {
        ExchangeGuard guard(connection, pool);
        FastCGITarget target = fixedTarget;
        if (target.kind == FastCGITarget::POOLED) {
            ProcessPool::Refusal refusal = ProcessPool::Refusal::NONE;
            // A request that already waited its time parked takes only a
            // process that is free now.
            const unsigned long waitMs = request.processWaitOver ? 0 : connection.getTimeLimit();
            guard.lease = pool.acquire(target.commandFormat, target.pipeFormat, waitMs,
                                       [&response] { return isClientGone(response); }, refusal);
            if (refusal == ProcessPool::Refusal::QUEUE_FULL) {
                answerPoolBusy(request, connection.getTimeLimit(), pool.getSlotCount());
                return;
            }
            if (refusal == ProcessPool::Refusal::CLIENT_GONE)
                throw YSocketException("Connection was closed.", YSocketException::CLOSED);
            target.pipe = guard.lease.pipeName;
            guard.keepConnection = target.keepsConnections && guard.lease.mayKeepConnection;
        }
        if (target.kind == FastCGITarget::TCP)
            connection.connectTCP(target.host, target.port);
        else if (!guard.keepConnection || !connection.reuse(guard.lease.keptConnection))
            connectPipe(connection, target.pipe, response);

        FastCGIExchange exchange(connection, request);
        try {
            exchange.sendRequest(guard.keepConnection);
            exchange.readAnswer();
        } catch (const BackendTimeout&) {
            if (response.isHeadersSent())
                answerBrokenBackend(request, "time limit reached");
            else
                answerTimeout(response, connection.getTimeLimit());
            return;
        } catch (const YSocketException&) {
            throw;  // the client's connection failed
        } catch (const YException& e) {
            // Writing to the server failed, or its header block was refused.
            answerBrokenBackend(request, e.getMessage());
            return;
        }
        if (!exchange.isComplete()) {
            exchange.rethrowClientFailure();
            answerBrokenBackend(request, "the connection ended before the end of the request");
            return;
        }
        guard.completed = true;
        exchange.rethrowClientFailure();
        exchange.finishResponse();
    } catch (const AnsweredQuietly&) {
    }
}

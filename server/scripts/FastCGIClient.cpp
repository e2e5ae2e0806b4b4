#include "server/scripts/FastCGIClient.h"

#include <memory>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/scripts/CGIEnvironment.h"
#include "server/scripts/CGIHeaderParser.h"
#include "server/scripts/FCGIConnection.h"
#include "server/scripts/FCGIRecord.h"
#include "server/scripts/ProcessPool.h"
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

struct Target {
    enum Kind { POOLED, TCP, PIPE } kind = PIPE;
    YString commandFormat, pipeFormat;  // POOLED
    YString host, port;                 // TCP
    YString pipe;                       // PIPE (and POOLED once acquired)
};

Target parseTarget(const YString& text)
{
    Target target;
    YString left, right;
    if (text.split("|", left, right, true)) {
        target.kind = Target::POOLED;
        target.commandFormat = left;
        target.pipeFormat = right;
    } else if (text.split(":", left, right, true)) {
        target.kind = Target::TCP;
        target.host = left;
        target.port = right;
    } else {
        target.pipe = text;
    }
    return target;
}

void answerTimeout(HTTPResponse& response, unsigned long timeLimit)
{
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

// One FastCGI exchange on a connected FastCGI server.
class FastCGIExchange {
public:
    FastCGIExchange(FCGIConnection& connection, HTTPRequest& request)
        : connection(connection), request(request), response(*request.response), parser(*request.response)
    {
    }

    void sendRequest()
    {
        unsigned char begin[FCGIRecord::HEADER_SIZE + 8];
        FCGIRecord::encodeBeginRequest(begin);
        send(begin, sizeof begin);

        CGIEnvironment environment(request, false);
        const YString& params = environment.getParameters();
        for (unsigned long offset = 0; offset < params.length();) {
            unsigned long chunk = FCGIRecord::nextParamsChunk(params, offset);
            sendRecord(FCGIRecord::PARAMS, params.getBuf() + offset, chunk);
            offset += chunk;
        }
        sendRecord(FCGIRecord::PARAMS, nullptr, 0);

        copyRequestBody();
        sendRecord(FCGIRecord::STDIN, nullptr, 0);
    }

    void readAnswer()
    {
        if (!response.hasHeader("Content-Type"))
            response.setHeader("Content-Type", "text/html");
        std::unique_ptr<unsigned char[]> content(new unsigned char[FCGIRecord::MAX_CONTENT + 1]);
        for (;;) {
            unsigned char head[FCGIRecord::HEADER_SIZE];
            if (receive(head, sizeof head) < sizeof head)
                break;
            FCGIRecord::Header header = FCGIRecord::decodeHeader(head);
            if (header.contentLength == 0 || header.type == FCGIRecord::END_REQUEST)
                break;
            unsigned long got = receive(content.get(), header.contentLength);
            if (header.type == FCGIRecord::STDOUT && got > 0)
                onOutput(reinterpret_cast<const char*>(content.get()), got);
            if (got < header.contentLength)
                break;
            if (header.paddingLength > 0 && receive(content.get(), header.paddingLength) < header.paddingLength)
                break;
        }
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
    void copyRequestBody()
    {
        int64_t left = request.contentLength;
        std::unique_ptr<unsigned char[]> piece(new unsigned char[FCGIRecord::MAX_CONTENT]);
        while (left > 0) {
            unsigned long want = left < static_cast<int64_t>(FCGIRecord::MAX_CONTENT)
                                     ? static_cast<unsigned long>(left)
                                     : FCGIRecord::MAX_CONTENT;
            int got = 0;
            try {
                got = response.readFromClient(piece.get(), want);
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
        unsigned char head[FCGIRecord::HEADER_SIZE];
        FCGIRecord::encodeHeader(head, type, static_cast<unsigned>(length));
        record.append(head, FCGIRecord::HEADER_SIZE);
        if (length > 0)
            record.append(content, length);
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

    unsigned long receive(void* buffer, unsigned long length)
    {
        try {
            return connection.readFully(buffer, length);
        } catch (const YSocketException& e) {
            if (e.getId() == -5)
                throw;  // the time limit: answered by runFastCGI
            return 0;
        }
    }

    void onOutput(const char* data, unsigned long length)
    {
        outputSeen = true;
        if (!parser.isComplete()) {
            unsigned long used = parser.parse(data, length);
            data += used;
            length -= used;
            if (!parser.isComplete())
                return;
        }
        if (length > 0)
            response.writeBody(data, length, false, false);
    }

    FCGIConnection& connection;
    HTTPRequest& request;
    HTTPResponse& response;
    CGIHeaderParser parser;
    bool outputSeen = false;
};

// Closes the connection and gives a pooled process back on every way out.
class ExchangeGuard {
public:
    explicit ExchangeGuard(FCGIConnection& connection) : connection(connection) {}
    ~ExchangeGuard()
    {
        connection.close();
        if (process)
            ProcessPool::getInstance().release(process);
    }
    ProcessPool::ProcessRef process;

private:
    FCGIConnection& connection;
};

}  // namespace

void runFastCGI(FCGIConnection& connection, const char* targetText, HTTPRequest& request)
{
    HTTPResponse& response = *request.response;
    try {
        ExchangeGuard guard(connection);
        Target target = parseTarget(YString(targetText));
        if (target.kind == Target::POOLED)
            guard.process = ProcessPool::getInstance().acquire(target.commandFormat, target.pipeFormat, target.pipe);
        if (target.kind == Target::TCP)
            connection.connectTCP(target.host, target.port);
        else
            connectPipe(connection, target.pipe, response);

        FastCGIExchange exchange(connection, request);
        try {
            exchange.sendRequest();
            exchange.readAnswer();
        } catch (const YSocketException& e) {
            if (e.getId() != -5 || response.isHeadersSent())
                throw;
            answerTimeout(response, connection.getTimeLimit());
            return;
        }
        exchange.finishResponse();
    } catch (const AnsweredQuietly&) {
    }
}

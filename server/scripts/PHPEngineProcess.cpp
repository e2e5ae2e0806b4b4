#include "server/scripts/PHPEngineProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <utility>
#include <vector>

#include "server/scripts/FCGIRecord.h"
#include "server/scripts/PHPBuildIn.h"
#include "server/scripts/PHPEngineRequest.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YLocalServerSocket.h"
#include "ybase/net/YSocket.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YProcess.h"
#include "ybase/system/YSystem.h"

namespace {

// Connections waiting for a worker: the pool hands each worker one request at
// a time, so only requests just handed out (or of a discarded holder) queue.
constexpr int LISTEN_BACKLOG = 128;
constexpr unsigned long MAX_WORKERS = 1024;
// Output is gathered up to this size before a record goes out (a flush() or
// the end of the script sends it earlier).
constexpr size_t OUTPUT_BUFFER_SIZE = 16384;
constexpr size_t RECEIVE_BUFFER_SIZE = 16384;

// Length of a name or value in the parameter stream: one byte below 128,
// else four bytes big-endian with the top bit set. 0 past the end.
bool decodeLength(const unsigned char*& p, const unsigned char* end, unsigned long& length)
{
    if (p >= end)
        return false;
    if (*p < 0x80) {
        length = *p++;
        return true;
    }
    if (end - p < 4)
        return false;
    length = (static_cast<unsigned long>(p[0] & 0x7F) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
             (static_cast<unsigned long>(p[2]) << 8) | p[3];
    p += 4;
    return true;
}

// One FastCGI request on an accepted connection, as the engine sees it.
class FastCGIEngineRequest : public PHPEngineRequest {
public:
    explicit FastCGIEngineRequest(YSocket& connection) : connection(connection) {}

    // Reads the begin-request record and the parameter stream; false when
    // the connection ended before they were complete.
    bool readHead()
    {
        YString params;
        for (;;) {
            FCGIRecord::Header header;
            if (!readHeader(header))
                return false;
            std::vector<unsigned char> content(header.contentLength);
            if (!readExactly(content.data(), content.size()) || !skip(header.paddingLength))
                return false;
            if (header.type == FCGIRecord::BEGIN_REQUEST && content.size() > 2)
                keepConnection = (content[2] & FCGIRecord::KEEP_CONNECTION) != 0;
            if (header.type != FCGIRecord::PARAMS)
                continue;  // the begin-request record: the role is always responder
            if (header.contentLength == 0)
                break;
            params.append(content.data(), content.size());
        }
        parseParams(params);
        return true;
    }

    const YString& variable(const char* name) const override
    {
        for (const auto& entry : variables) {
            if (entry.first.equals(name))
                return entry.second;
        }
        return empty;
    }
    unsigned long variableCount() const override { return variables.size(); }
    const YString& variableName(unsigned long index) const override { return variables[index].first; }
    const YString& variableValue(unsigned long index) const override { return variables[index].second; }

    size_t readBody(char* buffer, size_t count) override
    {
        if (!nextBodyPiece())
            return 0;
        size_t take = count < recordLeft ? count : recordLeft;
        if (!readExactly(buffer, take)) {
            bodyEnded = true;
            return 0;
        }
        recordLeft -= take;
        if (recordLeft == 0 && !skip(paddingLeft))
            bodyEnded = true;
        return take;
    }

    void writeHead(const YString& head) override
    {
        headWritten = true;
        output.append(reinterpret_cast<const char*>(head.getBuf()), head.length());
    }

    bool writeOutput(const char* data, size_t length) override
    {
        if (broken)
            return false;
        output.append(data, length);
        return output.size() < OUTPUT_BUFFER_SIZE || sendOutput();
    }

    bool flushOutput() override { return sendOutput(); }

    // The server asked to keep the connection, the whole answer went out and
    // the body was read to its end record: the next request may follow.
    bool mayServeNext() const { return keepConnection && !broken && bodyComplete; }

    void logMessage(const char* message) override
    {
        std::string line(message);
        line.append("\n");
        sendStream(FCGIRecord::STDERR, line.data(), line.size());
    }

    // After the script: the rest of the body is read (the server sends it
    // all before it reads the answer), then the head if the script never
    // sent one, the output, the end of the output stream and the end of the
    // request.
    void finish()
    {
        char sink[4096];
        while (readBody(sink, sizeof sink) > 0) {
        }
        if (!headWritten)
            writeHead(YString("\r\n"));
        sendOutput();
        YString end;
        FCGIRecord::appendRecord(end, FCGIRecord::STDOUT, nullptr, 0);
        unsigned char body[8] = {};  // application status 0, request complete
        FCGIRecord::appendRecord(end, FCGIRecord::END_REQUEST, body, sizeof body);
        send(end);
    }

private:
    bool fill()
    {
        try {
            int got = connection.read(receiveBuffer, sizeof receiveBuffer, false);
            if (got <= 0)
                return false;
            receiveStart = 0;
            receiveEnd = static_cast<size_t>(got);
            return true;
        } catch (const YSocketException&) {
            return false;
        }
    }

    bool readExactly(void* target, size_t length)
    {
        auto* out = static_cast<unsigned char*>(target);
        while (length > 0) {
            if (receiveStart == receiveEnd && !fill())
                return false;
            size_t take = receiveEnd - receiveStart < length ? receiveEnd - receiveStart : length;
            memcpy(out, receiveBuffer + receiveStart, take);
            receiveStart += take;
            out += take;
            length -= take;
        }
        return true;
    }

    bool skip(size_t length)
    {
        unsigned char padding[256];
        while (length > 0) {
            size_t take = length < sizeof padding ? length : sizeof padding;
            if (!readExactly(padding, take))
                return false;
            length -= take;
        }
        return true;
    }

    bool readHeader(FCGIRecord::Header& header)
    {
        unsigned char bytes[FCGIRecord::HEADER_SIZE];
        if (!readExactly(bytes, sizeof bytes))
            return false;
        header = FCGIRecord::decodeHeader(bytes);
        return true;
    }

    // Positions on body bytes of a standard-input record; false at the end
    // of the body (its empty record, or a connection that ended).
    bool nextBodyPiece()
    {
        while (!bodyEnded && recordLeft == 0) {
            FCGIRecord::Header header;
            if (!readHeader(header)) {
                bodyEnded = true;
                break;
            }
            if (header.type != FCGIRecord::STDIN) {
                if (!skip(header.contentLength + header.paddingLength))
                    bodyEnded = true;
                continue;
            }
            if (header.contentLength == 0) {
                bodyComplete = skip(header.paddingLength);
                bodyEnded = true;
                break;
            }
            recordLeft = header.contentLength;
            paddingLeft = header.paddingLength;
        }
        return !bodyEnded;
    }

    void parseParams(const YString& params)
    {
        const unsigned char* p = params.getBuf();
        const unsigned char* end = p + params.length();
        while (p < end) {
            unsigned long nameLength = 0, valueLength = 0;
            if (!decodeLength(p, end, nameLength) || !decodeLength(p, end, valueLength) ||
                static_cast<unsigned long>(end - p) < nameLength + valueLength)
                break;  // a cut pair ends the list
            YString name(reinterpret_cast<const char*>(p), nameLength);
            YString value(reinterpret_cast<const char*>(p + nameLength), valueLength);
            p += nameLength + valueLength;
            variables.emplace_back(std::move(name), std::move(value));
        }
    }

    bool sendOutput()
    {
        if (output.empty())
            return !broken;
        bool sent = sendStream(FCGIRecord::STDOUT, output.data(), output.size());
        output.clear();
        return sent;
    }

    // Cuts the bytes into records of the stream and sends them in one write.
    bool sendStream(FCGIRecord::Type type, const char* data, size_t length)
    {
        YString records(length + (length / FCGIRecord::MAX_CONTENT + 1) * FCGIRecord::HEADER_SIZE);
        while (length > 0) {
            size_t piece = length < FCGIRecord::MAX_CONTENT ? length : FCGIRecord::MAX_CONTENT;
            FCGIRecord::appendRecord(records, type, reinterpret_cast<const unsigned char*>(data), piece);
            data += piece;
            length -= piece;
        }
        return send(records);
    }

    bool send(const YString& bytes)
    {
        if (broken)
            return false;
        try {
            connection.write(bytes.getBuf(), bytes.length());
        } catch (const YSocketException&) {
            broken = true;  // the server is gone: the script is aborted
        }
        return !broken;
    }

    YSocket& connection;
    std::vector<std::pair<YString, YString>> variables;
    const YString empty;
    unsigned char receiveBuffer[RECEIVE_BUFFER_SIZE];
    bool keepConnection = false;  // the begin-request record asked for it
    size_t receiveStart = 0;
    size_t receiveEnd = 0;
    size_t recordLeft = 0;
    size_t paddingLeft = 0;
    bool bodyEnded = false;
    bool bodyComplete = false;  // its empty end record was read
    std::string output;
    bool headWritten = false;
    bool broken = false;
};

void answerStartFailure(FastCGIEngineRequest& request)
{
    request.logMessage(ENGINE_START_FAILURE);
    request.writeHead(YString("Status: 500\r\nContent-Type: text/html\r\n\r\n"));
    request.writeOutput(ENGINE_START_FAILURE, strlen(ENGINE_START_FAILURE));
}

}  // namespace

bool servePHPEngineConnection(YSocket& connection, bool engineStarted)
{
    FastCGIEngineRequest request(connection);
    if (!request.readHead())
        return false;
    if (engineStarted)
        runPHPScript(request);
    else
        answerStartFailure(request);
    // finish reads the body to its end: the next request starts at a record.
    request.finish();
    return request.mayServeNext();
}

namespace {

// Accepts and serves connections until the socket fails.
[[noreturn]] void serveConnections(YLocalServerSocket& listener, bool engineStarted)
{
    for (;;) {
        YSocket connection;
        try {
            listener.accept(connection);
        } catch (const YException& e) {
            fprintf(stderr, "PHP engine: %s\n", static_cast<const char*>(e.getMessage()));
            YProcess::exitNow(1);
        }
        while (servePHPEngineConnection(connection, engineStarted)) {
        }
        connection.close();
    }
}

// The number of workers the pool asks for (PHP_FCGI_CHILDREN, as php-cgi
// reads it); the variable is not passed on to the scripts.
unsigned long workerCount()
{
    const char* text = getenv("PHP_FCGI_CHILDREN");
    unsigned long count = text ? strtoul(text, nullptr, 10) : 1;
    unsetenv("PHP_FCGI_CHILDREN");
    if (count < 1)
        count = 1;
    return count < MAX_WORKERS ? count : MAX_WORKERS;
}

// A worker: forked from the master with the engine and its opcode cache
// already started, so all workers share them. It ends with its master.
long forkWorker(YLocalServerSocket& listener, bool engineStarted)
{
    long worker = YProcess::forkCopy(SIGKILL);
    if (worker != 0)
        return worker;
    serveConnections(listener, engineStarted);
}

}  // namespace

int runPHPEngineProcess(const char* socketPath)
{
    YSocketUtils::startup();
    YLocalServerSocket listener;
    try {
        listener.listen(socketPath, LISTEN_BACKLOG);
    } catch (const YException& e) {
        fprintf(stderr, "PHP engine: %s\n", static_cast<const char*>(e.getMessage()));
        return 1;
    }
    const unsigned long workers = workerCount();
    bool engineStarted = true;
    try {
        startPHPEngine();
    } catch (const YException& e) {
        fprintf(stderr, "PHP engine: %s\n", static_cast<const char*>(e.getMessage()));
        engineStarted = false;
    }
    // The master serves no request itself: it keeps the number of workers,
    // forking a new one for each that ends (the server ends a worker whose
    // request timed out or broke off). It ends with the server, which kills
    // it and its workers as one process group.
    std::map<long, std::chrono::steady_clock::time_point> running;
    for (;;) {
        while (running.size() < workers) {
            long worker = forkWorker(listener, engineStarted);
            if (worker < 0) {
                fprintf(stderr, "PHP engine: cannot start a worker (%s)\n", strerror(errno));
                break;
            }
            running[worker] = std::chrono::steady_clock::now();
        }
        bool noChildren = false;
        long ended = YProcess::waitForAnyChild(noChildren);
        if (ended < 0) {
            if (noChildren)
                running.clear();
            else
                YSystem::sleepMs(1000);
            continue;
        }
        auto found = running.find(ended);
        if (found == running.end())
            continue;
        // A worker that ends at once again and again (a broken set-up) is
        // not replaced in a tight loop.
        if (std::chrono::steady_clock::now() - found->second < std::chrono::seconds(1))
            YSystem::sleepMs(100);
        running.erase(found);
    }
}

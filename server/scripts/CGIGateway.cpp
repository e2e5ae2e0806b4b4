#include "server/scripts/CGIGateway.h"

#include <chrono>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/RequestBodyReader.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/scripts/CGIEnvironment.h"
#include "server/scripts/CGIHeaderParser.h"
#include "server/scripts/FCGIConnection.h"
#include "server/scripts/FastCGIClient.h"
#include "server/scripts/PHPEngineProcess.h"
#include "server/scripts/Process.h"
#include "server/scripts/ProcessPool.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YPipe.h"
#include "ybase/io/YPollSet.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/text/YFormattedString.h"

namespace {

// How long a program whose output has ended may take to end itself.
constexpr unsigned long EXIT_WAIT_MS = 200;

using Clock = std::chrono::steady_clock;

constexpr unsigned long PIECE_SIZE = 4096;
constexpr unsigned long OUTPUT_PIECE_SIZE = 65536;

// Serves the three pipes of one CGI program together: the request body goes
// to its input while its output and error output are read, so a program that
// answers before it has read all its input cannot block the worker (nor the
// worker it). The output's header block goes through a CGIHeaderParser, the
// rest to the response body; the error output is kept for the case that the
// program writes no body.
class CGIPipes {
public:
    CGIPipes(Process& process, HTTPRequest& request, unsigned long timeLimitMs)
        : process(process),
          response(*request.response),
          body(*request.body),
          parser(*request.response),
          bodyLeft(request.contentLength),
          deadline(Clock::now() + std::chrono::milliseconds(timeLimitMs)),
          timeLimitMs(timeLimitMs)
    {
        YPipe::setNonBlocking(process.getStdInWrite());
        YPipe::setNonBlocking(process.getStdOutRead());
        YPipe::setNonBlocking(process.getStdErrRead());
    }

    void serve()
    {
        while (outputOpen || errorOpen) {
            if (!outputOpen) {
                stopInput();  // the program has answered: the rest of the body is of no use to it
                // A program that has ended may have left its error output to a
                // child of its own: take what is there and do not wait for more.
                if (!process.isRunning()) {
                    drainErrorOutput();
                    break;
                }
            }
            feedInput();
            long waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (waitMs <= 0) {
                onTimeout();
                return;
            }
            YPollSet pipes;
            int inputSlot = -1, outputSlot = -1, errorSlot = -1;
            if (process.getStdInWrite() >= 0 && pendingLength > 0)
                inputSlot = pipes.add(process.getStdInWrite(), YPollSet::WRITABLE);
            if (outputOpen)
                outputSlot = pipes.add(process.getStdOutRead(), YPollSet::READABLE);
            if (errorOpen)
                errorSlot = pipes.add(process.getStdErrRead(), YPollSet::READABLE);
            // Once the output has ended, look at the program's state often.
            long pollMs = outputOpen ? 1000 : 20;
            int ready = pipes.wait(waitMs > pollMs ? pollMs : waitMs);
            if (ready < 0)
                throw YException("Cannot wait for the CGI program.", -1);
            if (ready == 0)
                continue;
            if (pipes.isReady(inputSlot))
                writeInput();
            if (pipes.isReady(outputSlot))
                outputOpen = readPipe(process.getStdOutRead(), true);
            if (pipes.isReady(errorSlot))
                errorOpen = readPipe(process.getStdErrRead(), false);
        }
        finishResponse();
    }

private:
    // Takes the next piece of the request body from the client when the last
    // one has gone to the program; closes the program's input at the end.
    void feedInput()
    {
        if (process.getStdInWrite() < 0 || pendingLength > 0)
            return;
        if (bodyLeft <= 0) {
            stopInput();
            return;
        }
        unsigned long want = bodyLeft < static_cast<int64_t>(PIECE_SIZE) ? static_cast<unsigned long>(bodyLeft)
                                                                          : PIECE_SIZE;
        int got = 0;
        try {
            got = body.read(pending, want);
        } catch (const YSocketException&) {
            got = 0;  // the client is gone: the program gets what has arrived
        }
        if (got <= 0) {
            stopInput();
            return;
        }
        bodyLeft -= got;
        pendingStart = 0;
        pendingLength = static_cast<unsigned long>(got);
    }

    void writeInput()
    {
        long written = YPipe::writeSome(process.getStdInWrite(), pending + pendingStart, pendingLength);
        if (written == YPipe::WOULD_BLOCK)
            return;
        if (written < 0) {
            stopInput();  // the program closed its input: the rest of the body stays unread
            return;
        }
        pendingStart += static_cast<unsigned long>(written);
        pendingLength -= static_cast<unsigned long>(written);
    }

    void stopInput()
    {
        process.closeStdInWrite();
        pendingLength = 0;
        bodyLeft = 0;
    }

    // False once the pipe has reached its end.
    bool readPipe(int fd, bool isOutput)
    {
        long got = YPipe::readSome(fd, buffer, sizeof buffer);
        if (got == YPipe::WOULD_BLOCK)
            return true;
        if (got <= 0)
            return false;
        if (isOutput)
            onOutput(buffer, static_cast<unsigned long>(got));
        else if (!bodyWritten)
            errorText.append(reinterpret_cast<const unsigned char*>(buffer), static_cast<unsigned long>(got));
        return true;
    }

    // Reads what the error output holds now, without waiting for more.
    void drainErrorOutput()
    {
        for (;;) {
            long got = YPipe::readSome(process.getStdErrRead(), buffer, sizeof buffer);
            if (got <= 0)
                return;
            if (!bodyWritten)
                errorText.append(reinterpret_cast<const unsigned char*>(buffer), static_cast<unsigned long>(got));
        }
    }

    void onOutput(const char* data, unsigned long length)
    {
        if (!parser.isComplete()) {
            unsigned long used = parser.parse(data, length);
            data += used;
            length -= used;
            if (!parser.isComplete())
                return;
        }
        if (length > 0) {
            response.writeBody(data, length, false, false);
            bodyWritten = true;
            errorText.clear();
        }
    }

    void finishResponse()
    {
        if (killedBySignal()) {
            // The output ends because the program was killed, not because it was done.
            if (CorvaneControl* control = response.getControl()) {
                control->log(YFormattedString("CGI program was killed before its answer was complete: %s",
                                              static_cast<const char*>(process.getCommandLine())),
                             LOG_NOTICE, &response.getSocket()->getConnectionInfo());
            }
            if (response.isHeadersSent()) {
                response.abortBody();
                return;
            }
            response.discardScriptOutput();
            response.sendError(HTTPStatus::BAD_GATEWAY, "The script ended without a complete answer.", false);
            return;
        }
        parser.finish();
        if (!bodyWritten && errorText.length() > 0) {
            response.setStatus(HTTPStatus::INTERNAL_SERVER_ERROR);
            response.writeBody(errorText, errorText.length(), false, false);
        }
        if (!response.isHeadersSent())
            response.sendHeaders();
    }

    bool killedBySignal()
    {
        // The output closes a moment before a killed program has ended.
        try {
            process.waitFor(EXIT_WAIT_MS);
        } catch (const YException&) {
            return false;  // still running: it closed its output itself
        }
        return process.endedBySignal();
    }

    void onTimeout()
    {
        process.terminate();
        if (response.isHeadersSent()) {
            response.abortBody();  // the client must not take the cut-off body for a whole one
            throw YException(YFormattedString("Process Timeout: %s", static_cast<const char*>(process.getCommandLine())),
                             -1);
        }
        response.discardScriptOutput();
        response.sendError(HTTPStatus::GATEWAY_TIMEOUT,
                           YFormattedString("Max. %u Seconds", static_cast<unsigned>(timeLimitMs / 1000)), false);
    }

    Process& process;
    HTTPResponse& response;
    RequestBodyReader& body;
    CGIHeaderParser parser;
    int64_t bodyLeft;
    Clock::time_point deadline;
    unsigned long timeLimitMs;
    char pending[PIECE_SIZE];
    unsigned long pendingStart = 0;
    unsigned long pendingLength = 0;
    char buffer[OUTPUT_PIECE_SIZE];
    bool outputOpen = true;
    bool errorOpen = true;
    bool bodyWritten = false;
    YString errorText;
};

}  // namespace

bool convertToLatin1(const YString& utf8, YString& out)
{
    out.clear();
    bool converted = true;
    const unsigned char* p = utf8.getBuf();
    unsigned long length = utf8.length();
    unsigned long i = 0;
    while (i < length) {
        unsigned char lead = p[i];
        unsigned long extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (extra == 0 || i + extra >= length) {
            // ASCII, or a byte that starts no complete sequence: kept as it is.
            out.append(static_cast<int>(lead));
            ++i;
            continue;
        }
        unsigned long codePoint = lead & (0x3F >> extra);
        bool valid = true;
        for (unsigned long k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            codePoint = (codePoint << 6) | (p[i + k] & 0x3F);
        }
        if (!valid) {
            out.append(static_cast<int>(lead));
            ++i;
            continue;
        }
        if (codePoint < 256) {
            out.append(static_cast<int>(codePoint));
        } else {
            out.append('?');
            converted = false;
        }
        i += extra + 1;
    }
    return converted;
}

void runCGI(Process& process, const std::vector<YString>& words, const char* commandLine,
            HTTPRequest& request, unsigned long timeLimitMs)
{
    {
        CGIEnvironment environment(request, true);
        process.start(words, commandLine, environment.getEnvironmentBlock());
    }
    HTTPResponse& response = *request.response;
    if (!response.hasHeader("Content-Type"))
        response.setHeader("Content-Type", "text/html");
    CGIPipes pipes(process, request, timeLimitMs);
    pipes.serve();
}

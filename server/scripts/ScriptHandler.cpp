/*
 * Turns a handler line into an object that runs scripts in one of four ways, and runs them for
 * requests. fromLine picks the subclass by the start of the line; serve then does the shared work
 * (file name conversion, logging, timing) and calls the subclass's execute in between. The two PHP
 * handlers build a command line and socket format for a process pool, the FastCGI one uses a fixed
 * target, and all three go through runOnNewConnection; the CGI handler starts a process per
 * request. One time limit from the settings applies to every way.
 */
#include "server/scripts/ScriptHandler.h"

#include <chrono>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/scripts/CGIGateway.h"
#include "server/scripts/FCGIConnection.h"
#include "server/scripts/FastCGIClient.h"
#include "server/scripts/PHPEngineProcess.h"
#include "server/scripts/Process.h"
#include "server/scripts/ProcessPool.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/text/YFormattedString.h"

namespace {

using Clock = std::chrono::steady_clock;

// Scripts that this server runs itself must exist; a missing one is the
// dispatcher's 404, not a failed start. (A FastCGI server may have scripts of
// its own that this server cannot see.)
void requireScriptFile(const HTTPRequest& request)
{
    if (!YSystem::existsFile(request.filePath, false))
        throw YFileNotFoundException(
            YFormattedString("File not found: %s", static_cast<const char*>(request.filePath)));
}

// The text after a handler's prefix, trimmed of blanks, tabs and CR.
YString handlerArgument(const YString& handler, unsigned long prefixLength)
{
    // For "PHPFCGI php-cgi" and a prefix length of 7 the rest is " php-cgi", trimmed to "php-cgi";
    // a bare "PHPFCGI" gives an empty text.
    YString rest;
    handler.substring(prefixLength, rest);
    rest.trim('\t');
    return rest;
}

// Runs one request over a connection of its own. The time limit has to be set before runFastCGI,
// which does the whole exchange. The close is reached only when that returns; an exception leaves
// through the connection's destructor.
void runOnNewConnection(const FastCGITarget& target, HTTPRequest& request, unsigned long timeLimitMs,
                        ProcessPool& pool)
{
    FCGIConnection connection;
    connection.setTimeLimit(timeLimitMs);
    runFastCGI(connection, target, request, pool);
    connection.close();
}

// A pooled php-cgi: the command line gets the host's php.ini unless the
// handler line names one; "%i" in either format stands for the slot number.
class PHPFCGIHandler : public ScriptHandler {
public:
    PHPFCGIHandler(const ServerCFG& settings, const YString& program) : ScriptHandler(settings), program(program)
    {
        if (this->program.length() == 0) this->program = "php-cgi";
        // Looked up once here, since the program text does not change between requests.
        namesIni = this->program.indexOf("-c ") >= 0;
    }

    // The limit follows the pool: capacity grows with the number of masters that take requests, so
    // it is asked for anew each time and not stored.
    size_t processLimit() const override { return ProcessPool::getInstance().capacity(); }
    unsigned long processWaitMs() const override { return getTimeLimit(); }

private:
    YString describe(const char* script) const override { return YFormattedString("Execute: %s (PHPFCGI)", script); }
    void execute(HTTPRequest& request) override
    {
        // The server's own 404 (with the host's error documents), not php-cgi's
        // "No input file specified."
        requireScriptFile(request);
        ProcessPool& pool = ProcessPool::getInstance();
        // The same format goes into the command line and into the target, so the process listens
        // on the very socket the server connects to once the pool has filled in the number.
        const YString& pipe = pool.getPipeNameFormat();
        YString command(program);
        // The php.ini comes from the request, so hosts with different files get different command
        // lines and with them different masters. With the default program and a php.ini of
        // /etc/a.ini the command becomes: php-cgi -c "/etc/a.ini" -b, followed by the socket
        // format.
        if (!namesIni) {
            command.append(" -c \"");
            command.append(request.phpIni);
            command.append("\"");
        }
        command.append(" -b ");
        command.append(pipe);
        runOnNewConnection(FastCGITarget::pooled(command, pipe), request, getTimeLimit(), pool);
    }

    YString program;
    bool namesIni = false;
};

// The embedded engine: this program started as an engine on the slot's socket.
class PHPBuildInHandler : public ScriptHandler {
public:
    explicit PHPBuildInHandler(const ServerCFG& settings) : ScriptHandler(settings) {}

private:
    YString describe(const char* script) const override
    {
        return YFormattedString("Execute: %s (PHPBuildIn)", script);
    }
    void execute(HTTPRequest& request) override
    {
        requireScriptFile(request);
        ProcessPool& pool = ProcessPool::getEngineInstance();
        const YString& pipe = pool.getPipeNameFormat();
        // The program's own path is quoted so that blanks in it do not split it into several
        // words.
        YString command("\"");
        command.append(YSystem::getSystemInfo().getProgramFilename());
        command.append("\" ");
        command.append(PHP_ENGINE_OPTION);
        command.append(" ");
        command.append(pipe);
        runOnNewConnection(FastCGITarget::pooled(command, pipe), request, getTimeLimit(), pool);
    }
};

// A FastCGI server of its own ("host:port" or a local socket path).
class FastCGIHandler : public ScriptHandler {
public:
    // The target is parsed once, when the handler is made; requests only read it. The original
    // text is kept for the log line.
    FastCGIHandler(const ServerCFG& settings, const YString& targetText)
        : ScriptHandler(settings), targetText(targetText), target(FastCGITarget::parse(targetText))
    {
    }

private:
    YString describe(const char* script) const override
    {
        return YFormattedString("Execute: %s (FCGI %s)", script, static_cast<const char*>(targetText));
    }
    void execute(HTTPRequest& request) override
    {
        runOnNewConnection(target, request, getTimeLimit(), ProcessPool::getInstance());
    }

    YString targetText;
    FastCGITarget target;
};

// A CGI program: the script itself ("$...") or an interpreter given the
// script as its last word.
class CGIHandler : public ScriptHandler {
public:
    // The interpreter line is split into words here once; for a "$" line the list stays empty, as
    // execute then takes the script path alone.
    CGIHandler(const ServerCFG& settings, const YString& line)
        : ScriptHandler(settings), line(line), scriptIsProgram(line.startsWith('$'))
    {
        if (!scriptIsProgram) interpreterWords = Process::splitCommandLine(line);
    }

private:
    YString describe(const char* script) const override
    {
        return YFormattedString("Execute: %s (CGI %s)", script, static_cast<const char*>(line));
    }
    void execute(HTTPRequest& request) override
    {
        requireScriptFile(request);
        std::vector<YString> words;
        YString commandLine;
        if (scriptIsProgram) {
            words.push_back(request.filePath);
            commandLine = request.filePath;
        } else {
            // A copy, because the script path is added to it: adding to the member would make the
            // list grow with every request. The path is added after splitting, so it stays one
            // word even with blanks in it. For "perl -w" and /www/a b.pl the words are perl, -w
            // and /www/a b.pl, while the command line puts the path in quotes.
            words = interpreterWords;
            words.push_back(request.filePath);
            commandLine = line + " \"" + request.filePath + "\"";
        }
        Process process;
        runCGI(process, words, commandLine, request, getTimeLimit());
    }

    YString line;
    bool scriptIsProgram;
    std::vector<YString> interpreterWords;
};

}  // namespace

ScriptHandler::ScriptHandler(const ServerCFG& settings)
    : convertFileNames(settings.convertCgiFilenames), timeLimitMs(settings.fcgiGatewayTimeout)
{
}

// The PHPBuildIn line must match as a whole, and "FCGI " needs its blank; a line that misses these
// forms ends up as a CGI interpreter.
std::unique_ptr<ScriptHandler> ScriptHandler::fromLine(const YString& line, const ServerCFG& settings)
{
    if (line.startsWith("PHPFCGI")) return std::make_unique<PHPFCGIHandler>(settings, handlerArgument(line, 7));
    if (line.equals("PHPBuildIn")) return std::make_unique<PHPBuildInHandler>(settings);
    if (line.startsWith("FCGI ")) return std::make_unique<FastCGIHandler>(settings, handlerArgument(line, 5));
    return std::make_unique<CGIHandler>(settings, line);
}

void ScriptHandler::serve(HTTPRequest& request, HTTPResponse& response)
{
    // A steady clock, so that setting the system time does not distort the measured duration.
    Clock::time_point start = Clock::now();
    CorvaneControl* control = request.control;
    UniversalSocket* socket = response.getSocket();
    const ConnectionInfo* origin = socket ? &socket->getConnectionInfo() : nullptr;
    // Without a control nothing is logged, but the script still runs; without a socket the lines
    // carry no origin.
    auto log = [&](const YString& text) {
        if (control) control->log(text, LOG_NOTICE, origin);
    };

    // Has to come before describe and execute, since both read request.filePath, which is replaced
    // here. A name that cannot be converted ends the request before anything is started or logged.
    if (convertFileNames) {
        YString latin1;
        if (!convertToLatin1(request.filePath, latin1))
            throw HTTPHeaderException(
                "Unicode characters found in script filename. Change convert_cgi_filenames in cfg/speed.txt",
                HTTPStatus::BAD_REQUEST);
        request.filePath = latin1;
    }
    log(describe(request.filePath));
    // When this throws, the execution time is not logged and the exception goes on to the caller.
    execute(request);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    log(YFormattedString("Script execution time = %.6f sec", seconds));
}

#include "server/runtime/Webserver.h"

#include "server/runtime/CommandLineOptions.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YConsole.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/time/YDate.h"

namespace {

const char* const ERROR_LOG = "log/error.log";
const char* const STATUS_LOG = "log/status.log";

} // namespace

Webserver::~Webserver()
{
    m_corvane.stop(true, 0);
    // Its thread ends within milliseconds once its socket is closed; the
    // generous limit keeps a loaded machine from ending it by force.
    m_dns.stop(true, 1000);
}

void Webserver::start(const CommandLineOptions& options)
{
    m_finished = false;
    m_restartRequested = false;
    m_logLevel = options.logLevel;
    m_requestCount = 0;
    log("Corvane with PHP 5.4.45 V2.0 starting ...", LOG_STATUS, nullptr);
    m_settings.load(options);
    m_autoFinish = m_settings.autoFinish;
    if (options.withDNSServer) {
        m_dns.init(this);
        m_dns.start();
    }
    m_corvane.init(this, m_settings);
    m_corvane.start();
}

void Webserver::startServer()
{
    m_corvane.start();
}

void Webserver::stopServer()
{
    m_corvane.stop(true, 1000);
}

void Webserver::onRestartSignal()
{
    m_restartRequested = true;
    log("Restart signal received", LOG_STATUS, nullptr);
}

void Webserver::onServerRunning()
{
}

void Webserver::onServerStopped()
{
    log("Corvane with PHP 5.4.45 stopped", LOG_STATUS, nullptr);
    m_finished = true;
}

void Webserver::logException(const YException& e, const ConnectionInfo* origin)
{
    log(e.toString(), LOG_ERROR, origin);
}

void Webserver::onCommand(int /*command*/)
{
}

void Webserver::onRequestFinished()
{
    const int count = ++m_requestCount;
    const int limit = -m_autoFinish.load();
    // Exactly one request reaches the limit, so the stop happens once.
    if (limit > 0 && count == limit) {
        log(YFormattedString("Auto finish after %i request(s)", limit), LOG_STATUS, nullptr);
        // Only asked for: this is a worker thread, and the foreground run
        // (which started the application object) waits for its end.
        m_corvane.stop(false, 0);
    }
}

YString Webserver::formatOrigin(const ConnectionInfo* origin)
{
    if (origin == nullptr)
        return YString();
    const char* text = origin->text;
    if (origin->address != 0) {
        const uint32_t a = origin->address;
        return YFormattedString("(%d.%d.%d.%d / %s:%u #%u) ", static_cast<int>(a & 0xFF),
                                static_cast<int>((a >> 8) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
                                static_cast<int>((a >> 24) & 0xFF), text, origin->port, origin->number);
    }
    if (origin->number != 0)
        return YFormattedString("(%s:%u #%u) ", text, origin->port, origin->number);
    if (origin->text.length() > 0 && origin->port != 0)
        return YFormattedString("(%s:%u) ", text, origin->port);
    if (origin->text.length() > 0)
        return YFormattedString("(%s) ", text);
    return YString();
}

void Webserver::log(const char* text, int level, const ConnectionInfo* origin)
{
    const int logLevel = m_logLevel;
    if (level == LOG_HEADERS) {
        if (logLevel >= LOG_HEADERS) {
            YString block("\r\n");
            block += text;
            block += "\r\n";
            YConsole::write(block);
        }
        return;
    }
    // Refusals are notices that an operator finds in the error log.
    const bool refusal = level == LOG_REFUSAL;
    if (refusal)
        level = LOG_NOTICE;
    // Notices go to the console only: skip the formatting when it is quiet.
    const bool toFile = refusal || level == LOG_ERROR || level == LOG_STATUS_MIN || level == LOG_STATUS;
    if (!toFile && level > logLevel)
        return;

    YDate now;
    YString line(now.format(YDate::TIME_FORMAT_ASCII));
    line += ": ";
    line += formatOrigin(origin);
    line += text;
    line += "\r\n";

    bool written = true;
    if (level == LOG_ERROR || refusal)
        written = append(ERROR_LOG, m_errorLogLock, line);
    else if (toFile)
        written = append(STATUS_LOG, m_statusLogLock, line);
    if (level <= logLevel)
        YConsole::write(line);
    // A line its file could not take is not lost: the error stream shows it.
    if (!written)
        YConsole::write(line, true);
}

bool Webserver::append(const char* path, YCriticalSection& lock, const YString& line)
{
    YMutexLocker locker(lock);
    YFile file;
    file.create(path, true);
    try {
        file.appendWhole(line.getBuf(), line.length());
    } catch (const YFileException&) {
        // A full disk: the callers are workers and services in the middle
        // of their work (often handling another failure), which must not be
        // taken down by a line the log cannot take.
        return false;
    }
    file.close();
    return true;
}

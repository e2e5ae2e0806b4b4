#include "server/runtime/Webserver.h"

#include "server/runtime/CommandLineOptions.h"
#include "server/runtime/LogRotation.h"
#include "server/runtime/Product.h"
#include "server/runtime/SettingsCheck.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YConsole.h"
#include "ybase/system/YDescriptorReserve.h"
#include "ybase/system/YServiceNotify.h"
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
    if (!m_started) {
        // A run without its log folder ends at once (YFileException "Cannot
        // open file: log/status.log"); later, also at a restart, a line no
        // file takes only goes to the error stream.
        m_started = true;
        YMutexLocker locker(m_statusLogLock);
        YFile file;
        file.create(STATUS_LOG, true);
        file.close();
    }
    log(YFormattedString("%s starting ...", Product::FULL), LOG_STATUS, nullptr);
    loadSettings(options);
    m_autoFinish = m_settings.autoFinish;
    if (options.withDNSServer) {
        if (m_dns.isActive()) {
            // A restart: the DNS service takes up the new settings, records and forwarder.
            m_dns.restart(this);
        } else {
            m_dns.init(this);
            m_dns.start();
        }
    }
    m_corvane.init(this, m_settings);
    m_corvane.start();
}

bool Webserver::checkSettings(const CommandLineOptions& options, ServerCFG& settings,
                              std::vector<SettingsProblem>& problems)
{
    try {
        settings.load(options, &problems);
    } catch (const YException& e) {
        problems.push_back({true, e.describe()});
    }
    return !SettingsCheck::hasErrors(problems);
}

void Webserver::loadSettings(const CommandLineOptions& options)
{
    // Loaded into a copy: fields that only some files set keep their earlier
    // values, and a restart with broken settings keeps the working ones.
    ServerCFG settings(m_settings);
    std::vector<SettingsProblem> problems;
    const bool fine = checkSettings(options, settings, problems);
    for (const SettingsProblem& problem : problems) {
        if (problem.error)
            log(problem.text, LOG_ERROR, nullptr);
        else
            log(YString("Warning: ") + problem.text, LOG_STATUS, nullptr);
    }
    if (fine) {
        m_settings = settings;
        LogRotation::setPolicy(settings.logRotation);
        m_settingsLoaded = true;
        return;
    }
    if (!m_settingsLoaded)
        throw YException("The settings have errors; the server does not start", -1);
    log("The new settings have errors; the server goes on with the settings it had", LOG_ERROR, nullptr);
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
    YServiceNotify::notify("RELOADING=1");
    log("Restart signal received", LOG_STATUS, nullptr);
}

void Webserver::onServerRunning()
{
    // A service manager waiting for the start (or a reload) learns that the
    // listeners accept connections.
    YServiceNotify::notify("READY=1");
}

void Webserver::onServerStopped()
{
    log(YFormattedString("%s stopped", Product::SHORT), LOG_STATUS, nullptr);
    m_finished = true;
}

void Webserver::logException(const YException& e, const ConnectionInfo* origin)
{
    log(e.describe(), LOG_ERROR, origin);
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

bool Webserver::isLogged(int level) const
{
    return level == LOG_ERROR || level == LOG_STATUS_MIN || level == LOG_STATUS || level <= m_logLevel;
}

void Webserver::log(const char* text, int level, const ConnectionInfo* origin)
{
    const int logLevel = m_logLevel;
    if (level == LOG_HEADERS) {
        if (logLevel >= LOG_HEADERS) {
            YString block("\n");
            block += text;
            block += "\n";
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
    line += "\n";

    bool written = true;
    if (level == LOG_ERROR || refusal)
        written = append(ERROR_LOG, m_errorLogLock, line);
    else if (toFile)
        written = append(STATUS_LOG, m_statusLogLock, line);
    try {
        if (level <= logLevel)
            YConsole::write(line);
        // A line its file could not take is not lost: the error stream shows it.
        if (!written)
            YConsole::write(line, true);
    } catch (const YException&) {
        // A console that is gone takes nothing; the caller goes on.
    }
}

bool Webserver::append(const char* path, YCriticalSection& lock, const YString& line)
{
    YMutexLocker locker(lock);
    YFile file;
    try {
        try {
            LogRotation::openForAppend(file, path, line.length());
        } catch (const YFileException& e) {
            if (!YDescriptorReserve::isExhaustion(e.getSysErrCode()))
                throw;
            // Out of descriptors (many open connections): the reserve kept
            // for the server's own files opens the log.
            YDescriptorReserveUse reserve;
            LogRotation::openForAppend(file, path, line.length());
            file.appendWhole(line.getBuf(), line.length());
            file.close();
            return true;
        }
        file.appendWhole(line.getBuf(), line.length());
    } catch (const YException&) {
        // A full disk, a log folder that is gone or not writable: the
        // callers are workers and services in the middle of their work (often
        // handling another failure, or the control loop that must go on
        // honouring "stop"), which must not be taken down by a line the log
        // cannot take. The caller shows it on the error stream.
        return false;
    }
    file.close();
    return true;
}

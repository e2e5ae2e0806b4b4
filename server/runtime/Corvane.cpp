#include "server/runtime/Corvane.h"

#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

#include "server/http/AdminPanel.h"
#include "server/http/CorvaneWorker.h"
#include "server/http/UploadPolicy.h"
#include "server/http/http2/HTTP2Negotiation.h"
#include "server/runtime/AcmeService.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/LogRotation.h"
#include "server/runtime/Metrics.h"
#include "server/runtime/Product.h"
#include "server/runtime/SSLCertificateJobs.h"
#include "server/runtime/SSLHostContexts.h"
#include "server/runtime/SSLKeyPasswords.h"
#include "server/scripts/Process.h"
#include "server/scripts/ProcessPool.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YFile.h"
#include "ybase/net/YIPAddress.h"
#include "ybase/net/YIPAddressIPV6.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YDescriptorReserve.h"
#include "ybase/system/YProcessStatus.h"
#include "ybase/system/YShell.h"
#include "ybase/system/YUserIdentity.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/time/YDate.h"

namespace {

const char* const STOP_FILE = "stop";
const char* const RESTART_FILE = "restart";
const char* const STATUS_FILE = "log/current_status.log";
const char* const SERVER_SOFTWARE = Product::FULL;
const unsigned long WORKER_STOP_MS = 100;
const unsigned long LISTENER_STOP_MS = 1000;
const unsigned long FTP_STOP_MS = 1000;
const char* const FTP_SETTINGS_FILE = "cfg/ftp.txt";
const int AUTOSTART_RETRY_MS = 15000;
const int AUTOSTART_RETRY_SECONDS = 15;
const int AUTOSTART_LIMIT_SECONDS = 180;
const unsigned SNAPSHOT_TICKS = 9;      // the snapshot is rewritten when the counter passes this
const unsigned RESTART_CLEANUP_TICK = 3;  // a leftover restart file is removed at this pass

// Address text and host name of the address a listener binds, as the logs
// and the duplicate check name it. Raises YUnknownHostException for a host
// that cannot be resolved.
void resolveListenerAddress(const YString& bindHost, int port, ListenerCFG& cfg)
{
    if (YSocketUtils::isIPv6Literal(bindHost)) {
        YIPAddressIPV6 address(bindHost, port);
        in6_addr raw = address.getIpAddress();
        static const in6_addr any = IN6ADDR_ANY_INIT;
        if (std::memcmp(&raw, &any, sizeof raw) == 0) {
            // The any-address is shown as this machine's own address; a
            // machine without an IPv6 name keeps showing "::" (the bind
            // itself does not depend on it).
            try {
                YSocketUtils::resolveHost("", raw, YFormattedString("%i", port));
            } catch (const YException&) {
                raw = any;
            }
        }
        YSocketUtils::ipAddr2String(raw, cfg.addressText);
        try {
            YSocketUtils::resolveIpAddress(raw, cfg.hostName, port);
        } catch (const YException&) {
            cfg.hostName = cfg.addressText;
        }
    } else {
        YIPAddress address(bindHost, port);
        unsigned long raw = address.getIpAddress();
        if (raw == 0)
            raw = YSocketUtils::getLocalIpAddress();
        YSocketUtils::ipAddr2String(raw, cfg.addressText);
        try {
            YSocketUtils::resolveIpAddress(raw, cfg.hostName, port);
        } catch (const YException&) {
            cfg.hostName = cfg.addressText;
        }
    }
    if (cfg.hostName.length() == 0)
        cfg.hostName = cfg.addressText;
}

// The IPv6 address a host name resolves to, for a name (not an address
// literal, not "all"); false when it has none.
bool resolvesToIPv6(const YString& host, YString& text)
{
    if (host.length() == 0 || host.equals(YSocketUtils::ALL_ADDRESSES) || YSocketUtils::isIpAddress(host) || YSocketUtils::isIPv6Literal(host))
        return false;
    in6_addr address{};
    try {
        YSocketUtils::resolveHost(host, address, nullptr);
    } catch (const YException&) {
        return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return false;
    YSocketUtils::ipAddr2String(address, text);
    return text.length() > 0;
}

} // namespace

std::atomic<bool> Corvane::s_reloadRequested{false};
std::atomic<bool> Corvane::s_logsReopened{false};

Corvane::Corvane()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    AdminPanel::setReloadRequest(&Corvane::requestReload);
}

Corvane::~Corvane()
{
    stop(true, 0);
    for (auto& worker : m_workers)
        worker->stop(true, WORKER_STOP_MS);
}

void Corvane::init(CorvaneControl* control, const ServerCFG& settings)
{
    m_settings = settings;
    m_control = control;
}

void Corvane::start()
{
    if (isActive())
        return;
    // Cleared here rather than in run, so that a stop that comes right after
    // the start is not lost.
    m_stopRequested = false;
    getThread().start(this);
}

bool Corvane::stop(bool wait, unsigned long timeoutMs)
{
    if (!isActive())
        return false;
    m_stopRequested = true;
    m_wakeup.signal();
    m_autostart = false;
    if (wait && !joinThread(timeoutMs))
        getThread().kill();
    return true;
}

bool Corvane::joinThread(unsigned long timeoutMs)
{
    if (getThread().join(timeoutMs))
        return true;
    // The shutdown steps end by themselves: each stop has its own limit, and
    // the job runner's stop jobs (on this thread) end at their timeout. Ended
    // by force, the thread would take a stop job's child with it.
    while (m_shuttingDown) {
        if (getThread().join(100))
            return true;
    }
    return getThread().join(0);
}

void Corvane::shutdown()
{
    m_shutdownRequested = true;
    stop(false, 0);
}

void Corvane::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

void Corvane::run()
{
    m_stoppedByStopFile = false;
    m_restartSignalled = false;
    m_startTime = YDate().getTime();
    Metrics::markStart(m_startTime);
    m_origin.reset();
    m_failed = false;
    bool hadErrors = false;
    // A few descriptors stay free for the server's own files, also when
    // connections take every other one.
    YDescriptorReserve::hold();
    try {
        log(YFormattedString("Document path: %s", static_cast<const char*>(m_settings.docPath)), LOG_STATUS);
        YSystem::deleteFile(STOP_FILE);
        applyScriptRights();
        {
            YString workingDirectory;
            YSystem::getCurrentDirectory(workingDirectory);
            workingDirectory.replace('\\', '/');
            UploadPolicy::share(m_settings, workingDirectory);
        }

        YString usedKeys[2 * MAX_LISTENERS];
        unsigned usedCount = 0;
        setupListeners(false, usedKeys, usedCount);
        if (!m_settings.noHTTPS)
            setupListeners(true, usedKeys, usedCount);
        else
            m_httpsCount = 0;
        checkOpenFileLimit();
        createAndStartWorkers();
        ProcessPool::getInstance().setSlotCount(m_settings.fcgiProcesses);
        ProcessPool::getInstance().setPassedVariables(m_settings.fcgiPassEnv);
        // A worker runs one script at a time: with an engine process per
        // worker, no embedded request ever waits for a free one.
        ProcessPool::getEngineInstance().setSlotCount(m_settings.threads);
        // Pass phrases of encrypted keys are asked now, while the server
        // starts, and never once it serves.
        SSLKeyPasswords::setPromptAllowed(true);
        if (m_httpsCount > 0)
            m_https[0].preloadHostContexts();
        startServices();
        SSLKeyPasswords::setPromptAllowed(false);
        startAcme();
        startJobRunner();
        if (m_settings.startURL.length() > 0)
            YShell::open(m_settings.startURL);
        if (m_control != nullptr)
            m_control->onServerRunning();
        writeStatusSnapshot();
        waitForStop();
    } catch (const YException& e) {
        hadErrors = true;
        m_failed = true;
        log(e.describe(), LOG_ERROR);
    }
    shutdownServices();
    if (m_control != nullptr) {
        m_control->onServerStopped();
        if (hadErrors)
            m_control->log("Finished with errors. See log/error.log", LOG_STATUS_MIN, nullptr);
    }
}

void Corvane::applyScriptRights()
{
    if (!YUserIdentity::isPrivilegedProcess()) {
        Process::setChildIdentity(nullptr, false);
        return;
    }
    if (m_settings.allowScriptsAsRoot) {
        Process::setChildIdentity(nullptr, false);
        log("Warning: scripts run as root (allowScriptsAsRoot=true): any script or upload that runs as one can "
            "take over this machine",
            LOG_STATUS);
        return;
    }
    YUserIdentity user;
    if (!user.lookup(m_settings.scriptUser) || user.getUserId() == 0) {
        Process::setChildIdentity(nullptr, true);
        log(YFormattedString("No script will run: the script user \"%s\" does not exist or is root; create it "
                             "(scripts/setup.sh does) or set scriptUser in cfg/init.txt",
                             static_cast<const char*>(m_settings.scriptUser)),
            LOG_ERROR);
        return;
    }
    Process::setChildIdentity(&user, false);
    // What only the server reads stays out of the scripts' reach.
    for (const char* secret : {"cfg/ftpuser.txt", "cvadmin/cfg/login.txt", "cfg/ssl/key"})
        YUserIdentity::makePrivate(secret);
    log(YFormattedString("Scripts run as user %s (uid %u)", static_cast<const char*>(user.getName()),
                         user.getUserId()),
        LOG_STATUS);
}

void Corvane::setupListeners(bool https, YString usedKeys[], unsigned& usedCount)
{
    ListenerCFG cfg;
    cfg.receiveTimeout = m_settings.receiveTimeout;
    cfg.keepAliveTimeout = m_settings.keepAliveTimeout > 0 ? static_cast<uint32_t>(m_settings.keepAliveTimeout) : 0;
    cfg.https = https;
    const YString& hostText = https ? m_settings.httpsHost : m_settings.httpHost;

    YStringTokenizer entries(hostText, ",", true);
    if (entries.size() == 0)
        entries.add(hostText);
    unsigned& count = https ? m_httpsCount : m_httpCount;
    YHTTPServer* listeners = https ? m_https : m_http;
    count = entries.size() < MAX_LISTENERS ? static_cast<unsigned>(entries.size()) : MAX_LISTENERS;

    unsigned used = 0;
    // Sets up one listener for bindHost (the entry's own host, or an IPv6
    // address its name resolves to); an address and port already taken is skipped.
    auto addListener = [&](const YString& host, uint32_t port) {
        cfg.host = host;
        cfg.port = port;
        cfg.portText = YFormattedString("%u", port);
        cfg.addressText.clear();
        cfg.hostName.clear();
        const YString bindHost = YSocketUtils::bindHostOf(host);
        resolveListenerAddress(bindHost, static_cast<int>(port), cfg);

        const YString key = YFormattedString("%s:%s", static_cast<const char*>(cfg.addressText),
                                             static_cast<const char*>(cfg.portText));
        for (unsigned k = 0; k < usedCount; ++k) {
            if (usedKeys[k].equals(key))
                return;
        }
        usedKeys[usedCount++] = key;
        listeners[used].init(m_control, cfg);
        listeners[used++].setConnectionQueue(&m_connectionQueue);
    };
    for (unsigned index = 0; index < MAX_LISTENERS && entries.hasMoreElements(); ++index) {
        const HostEntry entry = parseHostEntry(YString(entries.nextValue()));
        uint32_t port;
        if (!https)
            port = entry.portText.length() > 0 ? static_cast<uint32_t>(std::atoi(entry.portText)) : m_settings.httpPort;
        else if (entry.portText.length() == 0 || m_settings.httpHost.equals(m_settings.httpsHost))
            port = m_settings.httpsPort;
        else
            port = static_cast<uint32_t>(std::atoi(entry.portText));
        if (used >= MAX_LISTENERS)
            break;
        addListener(entry.host, port);
        // A name that also resolves to an IPv6 address (localhost to ::1) is
        // served there too, as clients that resolve it try that first.
        YString v6Text;
        if (used < MAX_LISTENERS && resolvesToIPv6(entry.host, v6Text))
            addListener(v6Text, port);
    }
    count = used;
    entries.reset();
}

void Corvane::createAndStartWorkers()
{
    if (m_workers.empty()) {
        for (uint32_t i = 0; i < m_settings.threads; ++i)
            m_workers.push_back(std::make_unique<CorvaneWorker>());
    }
    // A later start with a larger setting uses only the workers the pool holds.
    const size_t count = m_settings.threads < m_workers.size() ? m_settings.threads : m_workers.size();
    for (size_t i = 0; i < count; ++i) {
        CorvaneWorker& worker = *m_workers[i];
        worker.configure(m_settings, m_control);
        worker.setNumber(static_cast<uint32_t>(i + 1));
        // Registered first: the listeners give the worker the shared queue
        // it takes its connections from.
        for (unsigned l = 0; l < m_httpCount; ++l)
            m_http[l].addWorker(&worker);
        if (!m_settings.noHTTPS) {
            for (unsigned l = 0; l < m_httpsCount; ++l)
                m_https[l].addWorker(&worker);
        }
        worker.setConnectionQueue(&m_connectionQueue);
        worker.start();
    }
    // Every listener's event loop answers what cannot wait itself, HTTPS
    // listeners' included.
    const unsigned httpsLoops = m_settings.noHTTPS ? 0 : m_httpsCount;
    while (m_inlineWorkers.size() < m_httpCount + httpsLoops)
        m_inlineWorkers.push_back(std::make_unique<CorvaneWorker>());
    for (unsigned l = 0; l < m_httpCount + httpsLoops; ++l) {
        m_inlineWorkers[l]->configure(m_settings, m_control);
        m_inlineWorkers[l]->setConnectionQueue(&m_connectionQueue);
        YHTTPServer& listener = l < m_httpCount ? m_http[l] : m_https[l - m_httpCount];
        listener.setInlineWorker(m_inlineWorkers[l].get());
        listener.setSessionOpener(m_settings.http2 ? &m_http2Gate : nullptr);
    }
    SSLContext::setProtocolChooser(m_settings.http2 ? &HTTP2Negotiation::selectALPN : nullptr, m_settings.http2);
}

void Corvane::checkOpenFileLimit()
{
    // Every worker may hold its connection, a file and a gateway's pipes or
    // sockets; every listener its socket and its poller; the rest is for
    // waiting connections, which the limit bounds.
    const unsigned listeners = m_httpCount + (m_settings.noHTTPS ? 0 : m_httpsCount);
    const uint64_t needed = 64 + 8ull * m_settings.threads + 3ull * listeners;
    const uint64_t limit = YSystem::raiseOpenFileLimit(WANTED_OPEN_FILES);
    if (limit < needed && !m_openFileLimitLogged) {
        m_openFileLimitLogged = true;
        log(YFormattedString("Open file limit %llu is below the %llu that %u threads and %u listeners need; "
                             "raise it (ulimit -n) or lower threads",
                             static_cast<unsigned long long>(limit), static_cast<unsigned long long>(needed),
                             m_settings.threads, listeners),
            LOG_STATUS);
    }
}

void Corvane::startListeners(YHTTPServer listeners[], unsigned count, const char* startText)
{
    for (unsigned i = 0; i < count; ++i) {
        YHTTPServer& listener = listeners[i];
        const ListenerCFG& cfg = listener.getListenerCFG();
        log(YFormattedString(startText, static_cast<const char*>(cfg.host), cfg.port), LOG_STATUS);
        m_origin.text = cfg.host;
        m_origin.port = cfg.port;
        listener.start();
        log(YFormattedString("Listening on [%s]:%u %s", static_cast<const char*>(cfg.addressText),
                             listener.getBoundPort(), static_cast<const char*>(cfg.hostName)),
            LOG_STATUS);
    }
}

void Corvane::startFTPService()
{
    const char* defaultHost = m_httpCount > 0 ? static_cast<const char*>(m_http[0].getListenerCFG().host) : "";
    m_ftpSettings = YFTPServerCFG();
    m_ftpSettings.load(FTP_SETTINGS_FILE, defaultHost, m_settings.docPath);
    if (!m_ftpSettings.enabled)
        return;
    m_ftp.init(m_control, m_ftpSettings);
    try {
        m_ftp.start();
    } catch (const YSocketException& e) {
        // A busy FTP port costs the FTP service only: the web server starts.
        log(YFormattedString("FTP-Server: %s; the FTP service stays off", static_cast<const char*>(e.describe())),
            LOG_ERROR);
    }
}

void Corvane::startServices()
{
    int elapsedSeconds = 0;
    for (;;) {
        try {
            startFTPService();
            startListeners(m_http, m_httpCount, "Start HTTP-Server: Host=%s, Port=%u ...");
            if (!m_settings.noHTTPS)
                startListeners(m_https, m_httpsCount, "Start HTTPS-Server: Host=%s, Port=%u ...");
            m_autostart = false;
            return;
        } catch (const YSocketException& e) {
            if (!m_autostart)
                throw;
            m_wakeup.wait(AUTOSTART_RETRY_MS);
            elapsedSeconds += AUTOSTART_RETRY_SECONDS;
            if (elapsedSeconds >= AUTOSTART_LIMIT_SECONDS || m_stopRequested) {
                m_autostart = false;
                throw;
            }
            log(e.describe(), LOG_ERROR);
            log("Webserver starting ...", LOG_STATUS);
        }
    }
}

void Corvane::startJobRunner()
{
    m_cronjob.setControl(m_control);
    m_cronjob.setProcessTimeout(m_settings.cronjobTimeout);
    m_cronjob.setHTTPTimeout(m_settings.cronjobHttpTimeout);
    m_cronjob.start(m_firstStart);
    m_firstStart = false;
}

void Corvane::startAcme()
{
    if (m_settings.acmeNames.length() == 0)
        return;
    if (m_httpsCount == 0) {
        log("acmeNames is set, but no HTTPS listener runs: no certificates are ordered", LOG_ERROR);
        return;
    }
    AcmeService::Config config;
    config.names.emplace_back(static_cast<const char*>(m_settings.acmeNames));
    config.client.directoryUrl = static_cast<const char*>(m_settings.acmeDirectory);
    config.client.email = static_cast<const char*>(m_settings.acmeEmail);
    config.client.caFile = static_cast<const char*>(m_settings.acmeCAFile);
    config.client.challenge = m_settings.acmeChallenge.equals("tls-alpn-01") ? AcmeClient::Challenge::TLS_ALPN_01
                                                                             : AcmeClient::Challenge::HTTP_01;
    config.client.accountKeyPath = AcmeService::ACCOUNT_KEY_PATH;
    YHTTPServer* listener = &m_https[0];
    AcmeService::start(m_control, config, [listener](const YString& pair, const std::vector<YString>& names) {
        return listener->installPair(pair, names);
    });
}

void Corvane::waitForStop()
{
    unsigned snapshotTicks = 0;
    unsigned passes = 0;
    while (!m_stopRequested) {
        m_wakeup.wait(1000);
        if (m_stopRequested)
            break;
        // Nothing that fails here (a log line, the snapshot, a file test)
        // may end the loop: it alone honours "stop" and "restart".
        try {
            controlPass(passes, snapshotTicks);
        } catch (const std::exception& e) {
            reportControlFailure(e.what());
        }
        ++passes;
    }
}

void Corvane::controlPass(unsigned passes, unsigned& snapshotTicks)
{
    // Descriptors lent out during an exhaustion are taken back once free.
    YDescriptorReserve::restore();
    ProcessPool::getInstance().maintain();
    ProcessPool::getEngineInstance().maintain();
    if (passes == RESTART_CLEANUP_TICK)
        YSystem::deleteFile(RESTART_FILE);
    if (YSystem::existsFile(STOP_FILE, false)) {
        m_stopRequested = true;
        m_stoppedByStopFile = true;
        log("Stop signal received", LOG_STATUS);
    } else if (s_reloadRequested.exchange(false) ||
               (passes > RESTART_CLEANUP_TICK && YSystem::existsFile(RESTART_FILE, false))) {
        m_restartSignalled = true;
        m_stopRequested = true;
        if (m_control != nullptr)
            m_control->onRestartSignal();
    }
    if (s_logsReopened.exchange(false))
        log("Log files reopened", LOG_STATUS);
    compressRotatedLogs();
    Metrics::sample(YSystem::getMonotonicMs());
    ++snapshotTicks;
    if (snapshotTicks > SNAPSHOT_TICKS) {
        snapshotTicks = 0;
        writeStatusSnapshot();
    }
}

void Corvane::compressRotatedLogs()
{
    const YString failures = LogRotation::compressPending();
    if (failures.length() > 0)
        log(failures, LOG_ERROR);
}

void Corvane::reportControlFailure(const char* text)
{
    try {
        log(YFormattedString("Control loop: %s", text), LOG_ERROR);
    } catch (const std::exception&) {
        // Logging never throws by itself; formatting may run out of memory.
    }
}

void Corvane::shutdownServices()
{
    m_shuttingDown = true;
    // Each step runs even when an earlier one failed.
    auto attempt = [this](auto step) {
        try {
            step();
        } catch (const YException& e) {
            if (m_control != nullptr)
                m_control->logException(e, nullptr);
        }
    };
    if (m_shutdownRequested) {
        for (auto& worker : m_workers)
            attempt([&] { worker->stop(true, WORKER_STOP_MS); });
    }
    for (unsigned i = 0; i < m_httpCount; ++i)
        attempt([&] { m_http[i].stop(true, LISTENER_STOP_MS); });
    for (unsigned i = 0; i < m_httpsCount; ++i)
        attempt([&] { m_https[i].stop(true, LISTENER_STOP_MS); });
    // Certificate jobs and the ACME service load into the contexts: they end
    // before the contexts go.
    attempt([] { AcmeService::stop(); });
    attempt([] { SSLCertificateJobs::shutdown(); });
    attempt([] { SSLHostContexts::freeAll(); });
    // Every end of the process counts as the server's end: only a restart
    // goes on, so "@shutdown" jobs also run on Ctrl+C, a termination signal
    // and the auto-finish, not only on the stop file.
    const bool serverEnds = m_shutdownRequested || m_stoppedByStopFile || !m_restartSignalled;
    // On a restart the PHP requests under way finish on the processes they
    // have (for at most the gateway timeout), while new ones go to new processes.
    const unsigned long drainMs = m_settings.fcgiGatewayTimeout;
    for (ProcessPool* pool : {&ProcessPool::getInstance(), &ProcessPool::getEngineInstance()}) {
        if (serverEnds)
            attempt([pool] { pool->killAll(); });
        else
            attempt([pool, drainMs] { pool->retireAll(drainMs); });
    }
    attempt([this] { m_ftp.stop(true, FTP_STOP_MS); });
    attempt([this, serverEnds] { m_cronjob.stop(serverEnds); });
    attempt([this] { writeStatusSnapshot(); });
    attempt([this] { compressRotatedLogs(); });
    m_shuttingDown = false;
}

unsigned Corvane::countBusyWorkers() const
{
    unsigned busy = 0;
    for (const auto& worker : m_workers)
        busy += worker->isBusy() ? 1 : 0;
    return busy;
}

namespace {

// The counters of a PHP process pool, one line each, under the prefix.
void writePoolStatus(YFile& file, const char* prefix, const ProcessPool::Status& status)
{
    const struct {
        const char* name;
        unsigned long value;
    } lines[] = {
        {"masters", status.masters},           {"workers", status.workers},
        {"workers_busy", status.busy},         {"workers_idle", status.idle},
        {"requests_waiting", status.waiting},  {"requests_served", status.served},
        {"workers_replaced", status.replaced}, {"queue_full", status.queueFull},
        {"masters_restarted", status.mastersRestarted},
    };
    for (const auto& line : lines)
        file.writeln(YFormattedString("%s_%s = %lu", prefix, line.name, line.value));
}

}  // namespace

void Corvane::writeStatusSnapshot()
{
    try {
        writeStatusSnapshotFile();
        m_snapshotFailed = false;
    } catch (const YException& e) {
        // Said once until a snapshot is written again.
        if (!m_snapshotFailed)
            log(YFormattedString("Cannot write %s: %s", STATUS_FILE, static_cast<const char*>(e.getMessage())),
                LOG_ERROR);
        m_snapshotFailed = true;
    }
}

void Corvane::writeStatusSnapshotFile()
{
    YFile file;
    try {
        file.create(STATUS_FILE, false);
    } catch (const YException& e) {
        if (!YDescriptorReserve::isExhaustion(e.getSysErrCode()))
            throw;
        // Out of descriptors: the reserve kept for the server's own files.
        YDescriptorReserveUse reserve;
        file.create(STATUS_FILE, false);
        writeStatusLines(file);
        return;
    }
    writeStatusLines(file);
}

void Corvane::writeStatusLines(YFile& file)
{
    YDate now;
    file.writeln(YFormattedString("status_date = %s", static_cast<const char*>(now.format(YDate::TIME_FORMAT_ASCII))));
    file.writeln(YFormattedString("server_software = %s", SERVER_SOFTWARE));
    for (unsigned i = 0; i < m_httpCount; ++i)
        file.writeln(YFormattedString("http_host(%i) = %s:%u", static_cast<int>(i + 1),
                                      static_cast<const char*>(m_http[i].getListenerCFG().host),
                                      m_http[i].getListenerCFG().port));
    if (!m_settings.noHTTPS) {
        for (unsigned i = 0; i < m_httpsCount; ++i)
            file.writeln(YFormattedString("https_host(%i) = %s:%u", static_cast<int>(i + 1),
                                          static_cast<const char*>(m_https[i].getListenerCFG().host),
                                          m_https[i].getListenerCFG().port));
    }
    if (m_settings.enableDNSServer)
        file.writeln(YFormattedString("dns_server_ip = %s", static_cast<const char*>(m_settings.dnsServerIP)));
    file.writeln(YFormattedString("process_id = %u", static_cast<unsigned>(YProcessStatus::getProcessId())));
    uint64_t memory = 0;
    if (YProcessStatus::getWorkingSetSize(memory))
        file.writeln(YFormattedString("process_memory = %u", static_cast<unsigned>(memory)));
    YDate started(m_startTime);
    file.writeln(YFormattedString("running_since = %s", static_cast<const char*>(started.format(YDate::TIME_FORMAT_ASCII))));
    const uint64_t nowSeconds = now.getTime();
    file.writeln(YFormattedString("running_since_sec = %u",
                                  static_cast<unsigned>(nowSeconds >= m_startTime ? nowSeconds - m_startTime : 0)));
    file.writeln(YFormattedString("threads_total = %u", m_settings.threads));
    file.writeln(YFormattedString("threads_working = %u", countBusyWorkers()));
    const ProcessPool::Status fcgi = ProcessPool::getInstance().getStatus();
    file.writeln(YFormattedString("fcgi_processes = %u", static_cast<unsigned>(fcgi.workers)));
    writePoolStatus(file, "fcgi", fcgi);
    writePoolStatus(file, "php_engine", ProcessPool::getEngineInstance().getStatus());
    file.close();
}

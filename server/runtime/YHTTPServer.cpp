#include "server/runtime/YHTTPServer.h"

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLException.h"
#include "server/runtime/SSLHostContexts.h"
#include "server/runtime/SSLKeyPasswords.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const char* const DEFAULT_CERTIFICATE = "default";
const int ID_KEY_UNREADABLE = -3;

// Finding, creating and loading a pair happen under one lock, so that no
// thread loads a key and a certificate that different threads wrote.
YCriticalSection g_certificateFilesLock;

} // namespace

YHTTPServer::~YHTTPServer()
{
    // The listener thread calls the overrides below until it ends.
    stop(true, 1000);
}

void YHTTPServer::init(CorvaneControl* control, const ListenerCFG& cfg)
{
    UniversalServer::init(cfg);
    m_control = control;
    // Copied now: handshakes read it while a restart may reload the settings.
    m_vhostFile = control != nullptr ? control->getSettings().vhostFile : YString("cfg/vhost.txt");
}

void YHTTPServer::onStarted()
{
}

void YHTTPServer::onException(const YException& e)
{
    if (m_control != nullptr)
        m_control->logException(e, &m_origin);
}

void YHTTPServer::onMessage(const char* text)
{
    if (m_control != nullptr)
        m_control->log(text, LOG_NOTICE, &m_origin);
}

void YHTTPServer::onConnectionMessage(const char* text, const ConnectionInfo& origin)
{
    if (m_control != nullptr)
        m_control->log(text, LOG_NOTICE, &origin);
}

void YHTTPServer::onStopped()
{
    if (m_control != nullptr)
        m_control->log(YFormattedString("HTTP-Server stopped: Host=%s, Port=%u", static_cast<const char*>(m_cfg.host),
                                        m_cfg.port),
                       LOG_STATUS, nullptr);
}

bool YHTTPServer::lookUpPairName(const YString& requested, YString& found)
{
    try {
        YMutexLocker locker(g_certificateFilesLock);
        found = findCertificateName(requested);
        return true;
    } catch (const SSLException& e) {
        if (m_control != nullptr)
            m_control->logException(e, &m_origin);
        return false;
    }
}

bool YHTTPServer::provideCertificate(SSLContext& context, const char* hostName)
{
    const YString requested(hostName != nullptr ? hostName : "");
    if (!m_cfg.https)
        return false;
    YString found;
    if (!lookUpPairName(requested, found))
        return false;
    return loadPair(context, found);
}

bool YHTTPServer::loadPair(SSLContext& context, const YString& name)
{
    try {
        YMutexLocker locker(g_certificateFilesLock);
        context.loadCertificate(SSLCertificateStore::certificatePath(name), SSLCertificateStore::keyPath(name));
        return true;
    } catch (const SSLException& e) {
        if (e.getId() == ID_KEY_UNREADABLE) {
            YMutexLocker locker(SSLKeyPasswords::getLock());
            if (SSLKeyPasswords::forget(context.getKeyPath()) && m_control != nullptr)
                m_control->log(YFormattedString("Password for private SSL key is wrong: %s",
                                                static_cast<const char*>(context.getKeyPath())),
                               LOG_CONSOLE_ONLY, nullptr);
            if (!SSLKeyPasswords::isPromptAllowed() && m_control != nullptr)
                m_control->log(YFormattedString("Private SSL key %s cannot be read without a pass phrase, which is "
                                                "asked only at start: restart the server to load it",
                                                static_cast<const char*>(context.getKeyPath())),
                               LOG_ERROR, &m_origin);
        }
        if (m_control != nullptr)
            m_control->logException(e, &m_origin);
        return false;
    }
}

const char* YHTTPServer::vhostFile() const
{
    return m_vhostFile.length() > 0 ? static_cast<const char*>(m_vhostFile) : "cfg/vhost.txt";
}

YString YHTTPServer::findCertificateName(const YString& requested)
{
    const YString name = requested.length() > 0 ? requested : m_cfg.host;
    YString vhostKey;
    bool known = requested.length() == 0 || name.equals(m_cfg.host);
    if (!known && SSLCertificateStore::isValidHostName(name))
        known = SSLCertificateStore::findVirtualHost(vhostFile(), name, vhostKey);
    YString found;
    if (known && SSLCertificateStore::isValidHostName(name) && SSLCertificateStore::findPair(name, found))
        return found;
    if (SSLCertificateStore::isValidHostName(vhostKey) && SSLCertificateStore::findPair(vhostKey, found))
        return found;
    if (SSLCertificateStore::findPair(DEFAULT_CERTIFICATE, found))
        return found;
    createDefaultCertificate();
    return YString(DEFAULT_CERTIFICATE);
}

void YHTTPServer::createDefaultCertificate()
{
    SSLCertificateStore::createPair(DEFAULT_CERTIFICATE, m_cfg.host, SSLCertificateStore::HTTPS_TEXTS, m_control,
                                    &m_origin);
}

bool YHTTPServer::getKeyPassword(const char* keyPath, YString& password)
{
    return SSLKeyPasswords::get(keyPath, password);
}

SSLContext* YHTTPServer::getContextForHost(const char* hostName, SSLCertificateLoader* loader)
{
    if (!m_cfg.https)
        return nullptr;
    const YString requested(hostName != nullptr ? hostName : "");
    if (SSLContext* known = SSLHostContexts::findForHost(requested))
        return known;
    YString found;
    if (!lookUpPairName(requested, found))
        return nullptr;
    return SSLHostContexts::getContext(requested, found, loader,
                                       [this, &found](SSLContext& context) { return loadPair(context, found); });
}

void YHTTPServer::preloadHostContexts()
{
    if (!m_cfg.https || !YSystem::existsFile(vhostFile(), false))
        return;
    YFile file(vhostFile());
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        YString key;
        YString value;
        if (line.length() == 0 || line.startsWith('#') || !line.split("=", key, value, true))
            continue;
        const long semicolon = value.indexOf(";");
        if (semicolon >= 0)
            value.truncate(static_cast<unsigned long>(semicolon));
        YStringTokenizer entries(value, ",", true);
        while (entries.hasMoreElements()) {
            const YString entry(entries.nextValue());
            if (SSLCertificateStore::isValidHostName(entry)) {
                SSLContext* context = getContextForHost(entry, this);
                if (context != nullptr && !SSLHostContexts::isStored(context))
                    delete context;
            }
        }
        YString found;
        if (SSLCertificateStore::isValidHostName(key) && SSLCertificateStore::findPair(key, found)) {
            SSLContext* context = SSLHostContexts::getContext("", found, this, [this, &found](SSLContext& c) {
                return loadPair(c, found);
            });
            if (!SSLHostContexts::isStored(context))
                delete context;
        }
    }
}

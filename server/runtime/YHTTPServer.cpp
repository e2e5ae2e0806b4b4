#include "server/runtime/YHTTPServer.h"

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLException.h"
#include "server/runtime/SSLHostContexts.h"
#include "server/runtime/SSLKeyPasswords.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/text/YFormattedString.h"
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

bool YHTTPServer::provideCertificate(SSLContext& context, const char* hostName)
{
    const YString requested(hostName != nullptr ? hostName : "");
    if (!m_cfg.https)
        return false;
    try {
        YMutexLocker locker(g_certificateFilesLock);
        const YString found = findCertificateName(requested);
        context.loadCertificate(SSLCertificateStore::certificatePath(found), SSLCertificateStore::keyPath(found));
        return true;
    } catch (const SSLException& e) {
        if (e.getId() == ID_KEY_UNREADABLE) {
            YMutexLocker locker(SSLKeyPasswords::getLock());
            if (SSLKeyPasswords::forget(context.getKeyPath()) && m_control != nullptr)
                m_control->log(YFormattedString("Password for private SSL key is wrong: %s",
                                                static_cast<const char*>(context.getKeyPath())),
                               LOG_CONSOLE_ONLY, nullptr);
        }
        if (m_control != nullptr)
            m_control->logException(e, &m_origin);
        return false;
    }
}

YString YHTTPServer::findCertificateName(const YString& requested)
{
    YString name = requested.length() > 0 ? requested : m_cfg.host;
    YString found;
    if (SSLCertificateStore::findPair(name, found))
        return found;
    YString vhostKey;
    const char* vhostFile = m_control != nullptr ? static_cast<const char*>(m_control->getSettings().vhostFile)
                                                 : "cfg/vhost.txt";
    if (SSLCertificateStore::findVirtualHost(vhostFile, requested, vhostKey)
        && SSLCertificateStore::findPair(vhostKey, found))
        return found;
    if (SSLCertificateStore::findPair(DEFAULT_CERTIFICATE, found))
        return found;
    createDefaultCertificate();
    return YString(DEFAULT_CERTIFICATE);
}

void YHTTPServer::createDefaultCertificate()
{
    const YString keyPath = SSLCertificateStore::keyPath(DEFAULT_CERTIFICATE);
    const YString certificatePath = SSLCertificateStore::certificatePath(DEFAULT_CERTIFICATE);
    if (m_control != nullptr)
        m_control->log(YFormattedString("Create new self signed SSL certificate: %s",
                                        static_cast<const char*>(certificatePath)),
                       LOG_NOTICE, &m_origin);
    const SSLCertificateStore::Creation created =
        SSLCertificateStore::createSelfSigned(m_cfg.host, keyPath, certificatePath);
    if (!created.keyWritten && m_control != nullptr)
        m_control->log(YFormattedString("Cannot create new SSL key: %s", static_cast<const char*>(keyPath)), LOG_ERROR,
                       &m_origin);
    if (!created.certificateWritten && m_control != nullptr)
        m_control->log(YFormattedString("Cannot create new SSL certificate: %s",
                                        static_cast<const char*>(certificatePath)),
                       LOG_ERROR, &m_origin);
    if (!created.keyWritten || !created.certificateWritten)
        throw SSLException("SSL Certificate could not been created.", -1);
}

bool YHTTPServer::getKeyPassword(const char* keyPath, YString& password)
{
    return SSLKeyPasswords::get(keyPath, password);
}

SSLContext* YHTTPServer::getContextForHost(const char* hostName, SSLCertificateLoader* loader)
{
    return SSLHostContexts::getContextForHost(hostName, loader);
}

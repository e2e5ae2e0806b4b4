/*
 * Finds, loads and renews the certificates of an HTTPS listener. A host name goes through
 * findCertificateName, which picks the name of a certificate pair or has one made, and loadPair
 * then reads that pair into a TLS context kept in the table of SSLHostContexts. The flag
 * deferCreation runs through this path: when set, the pair of a virtual host is made by a
 * background job and the handshake waits for it; otherwise the calling thread makes it. Issued
 * pairs are renewed when a lookup meets them, and by a periodic sweep over the pairs in the table.
 * The lock on the certificate files covers a lookup or a load, while the table's lock is held by
 * code that must decide whether it owns a context it got back.
 */
#include "server/runtime/YHTTPServer.h"

#include <cstdlib>
#include <ctime>

#include "server/runtime/AcmeService.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/LocalCertificateAuthority.h"
#include "server/runtime/SSLCertificateJobs.h"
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
// The SSLException id on which loadPair drops the remembered pass phrase of the key.
const int ID_KEY_UNREADABLE = -3;
// A pair made for a line of the virtual-host file names at most this many hosts.
const size_t MAX_CERTIFICATE_NAMES = 100;
// How often the pairs in use are looked at for their renewal.
const uint64_t RENEWAL_SWEEP_MS = 6ULL * 3600 * 1000;

// The sweep's interval; tests shorten it with CORVANE_TEST_RENEWAL_SWEEP_MS.
uint64_t renewalSweepMs()
{
    const char* text = std::getenv("CORVANE_TEST_RENEWAL_SWEEP_MS");
    const long long value = text != nullptr ? std::atoll(text) : 0;
    // atoll gives 0 for text without a leading number, so an unset, non-numeric, zero or negative
    // value falls back to the six hours (21,600,000 ms).
    return value > 0 ? static_cast<uint64_t>(value) : RENEWAL_SWEEP_MS;
}

} // namespace

YHTTPServer::~YHTTPServer()
{
    // The sweep's callback holds this object's pointer, so it is taken out before anything here is
    // torn down.
    SSLCertificateJobs::removeSweep(this);
    // The listener thread calls the overrides below until it ends.
    stop(true, 1000);
}

void YHTTPServer::init(CorvaneControl* control, const ListenerCFG& cfg)
{
    UniversalServer::init(cfg);
    // May be null; the methods here test it before they log through it.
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
    // Host and port are in the text itself, so no origin is passed for a prefix.
    if (m_control != nullptr)
        m_control->log(YFormattedString("HTTP-Server stopped: Host=%s, Port=%u", static_cast<const char*>(m_cfg.host),
                                        m_cfg.port),
                       LOG_STATUS, nullptr);
}

// False has two meanings: an SSLException, which is logged here, or an empty name, which means
// that a job is still making the pair and is not logged. Without deferCreation a pair is made
// inside this lock, and the authority takes the same lock again to write the files, so the lock
// must allow nesting within one thread.
bool YHTTPServer::lookUpPairName(const YString& requested, YString& found, bool deferCreation)
{
    try {
        YMutexLocker locker(SSLCertificateStore::getFilesLock());
        found = findCertificateName(requested, deferCreation);
        return found.length() > 0;
    } catch (const SSLException& e) {
        if (m_control != nullptr)
            m_control->logException(e, &m_origin);
        return false;
    }
}

// Fills the caller's context on the calling thread, making a missing pair right away. A null or
// empty host name stands for the listener's own host; a listener without HTTPS always gets false.
bool YHTTPServer::provideCertificate(SSLContext& context, const char* hostName)
{
    const YString requested(hostName != nullptr ? hostName : "");
    if (!m_cfg.https)
        return false;
    YString found;
    if (!lookUpPairName(requested, found, false))
        return false;
    if (!loadPair(context, found))
        return false;
    // Only after the load above, which leaves a pass phrase remembered for the second load of the
    // same key.
    if (requested.length() == 0)
        rememberOwnContext();
    return true;
}

bool YHTTPServer::loadPair(SSLContext& context, const YString& name)
{
    try {
        YMutexLocker locker(SSLCertificateStore::getFilesLock());
        context.loadCertificate(SSLCertificateStore::certificatePath(name), SSLCertificateStore::keyPath(name));
        return true;
    } catch (const SSLException& e) {
        // The files' lock is already released here, as its locker ended with the try block; the
        // lock of the pass phrases is therefore not nested in it. Forgetting the phrase keeps a
        // wrong one from being used for the next load, and "wrong" is reported only when there was
        // one to forget.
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

// Expects the files' lock to be held, as lookUpPairName does. The order is: a pair of the name
// itself, the pair of its virtual-host line, a new pair for that line, the default pair, a new
// default pair. An empty result means that the line's pair is being made by a job; a failure to
// make it leads on to the default pair instead.
YString YHTTPServer::findCertificateName(const YString& requested, bool deferCreation)
{
    const YString name = requested.length() > 0 ? requested : m_cfg.host;
    YString vhostKey;
    std::vector<YString> entries;
    // Names with certificates from an ACME authority are known too.
    bool known = requested.length() == 0 || name.equals(m_cfg.host) || AcmeService::isManagedName(name);
    // A name known by other means is not searched in the file, so vhostKey and entries stay empty
    // for it.
    if (!known && SSLCertificateStore::isValidHostName(name))
        known = SSLCertificateStore::findVirtualHost(vhostFile(), name, vhostKey, &entries);
    // The name comes from the client, so it is copied into the log only when it has the form of a
    // host name.
    if (!known && m_control != nullptr)
        m_control->log(YFormattedString("SSL host name %s is not configured: the default certificate is served",
                                        SSLCertificateStore::isValidHostName(name) ? static_cast<const char*>(name)
                                                                                   : "(not a host name)"),
                       LOG_NOTICE, &m_origin);
    const bool validKey = SSLCertificateStore::isValidHostName(vhostKey);
    YString found;
    if ((known && SSLCertificateStore::isValidHostName(name) && SSLCertificateStore::findPair(name, found))
        || (validKey && SSLCertificateStore::findPair(vhostKey, found))) {
        // A line's pair is also replaced when it does not cover the requested name. The default
        // pair is passed an empty name, because it serves hosts it does not list and only its age
        // may count. A pair found under another name is not renewed here.
        if (found.equals(vhostKey))
            renewIfDue(found, certificateNames(entries), name, deferCreation);
        else if (found.equals(DEFAULT_CERTIFICATE))
            renewIfDue(found, defaultNames(), YString(), deferCreation);
        return found;
    }
    // A virtual host without a pair of its own gets one from the local
    // authority, for every name of its line: one pair per line of the file,
    // however many names clients send.
    if (validKey) {
        const std::vector<YString> names = certificateNames(entries);
        if (!deferCreation && makePair(m_control, m_origin, vhostKey, names))
            return vhostKey;
        if (deferCreation) {
            // The job may end between the submission and this look at its state, so NONE can mean
            // that the files are there by now. FAILED, or NONE without files, falls through to the
            // default pair, and the handshake still gets a certificate.
            switch (submitPair(vhostKey, names)) {
            case SSLCertificateJobs::State::PENDING:
                return YString();  // the handshake waits for it
            case SSLCertificateJobs::State::NONE:
                if (SSLCertificateStore::isPresent(vhostKey))
                    return vhostKey;  // made already
                break;
            case SSLCertificateJobs::State::FAILED:
                break;
            }
        }
    }
    if (SSLCertificateStore::findPair(DEFAULT_CERTIFICATE, found)) {
        renewIfDue(found, defaultNames(), YString(), deferCreation);
        return found;
    }
    // Made on the calling thread whatever deferCreation says, since no other pair was found to
    // serve meanwhile.
    createDefaultCertificate();
    return YString(DEFAULT_CERTIFICATE);
}

std::vector<YString> YHTTPServer::defaultNames() const
{
    std::vector<YString> names;
    const YString& host = m_cfg.host;
    // These values mean every address of the machine and are no name a client could ask for.
    const bool anyAddress = host.equals("all") || host.equals("0.0.0.0") || host.equals("::") || host.length() == 0;
    if (!anyAddress)
        names.push_back(host);
    for (const char* local : {"localhost", "127.0.0.1", "::1"}) {
        if (!host.equals(local))
            names.push_back(YString(local));
    }
    return names;
}

// Turns the entries of a line into certificate names: "a.example" stays as it is and ".b.example"
// becomes "*.b.example". Entries that are not valid are left out and do not count towards the
// limit.
std::vector<YString> YHTTPServer::certificateNames(const std::vector<YString>& entries)
{
    std::vector<YString> names;
    for (const YString& entry : entries) {
        if (names.size() >= MAX_CERTIFICATE_NAMES)
            break;
        YString domain;
        if (entry.startsWith('.'))
            entry.substring(1, domain);
        if (domain.length() > 0 && SSLCertificateStore::isValidHostName(domain))
            names.push_back(YString("*.") + domain);
        else if (domain.length() == 0 && SSLCertificateStore::isValidHostName(entry))
            names.push_back(entry);
    }
    return names;
}

// Queues the making of a pair and returns its state, so the caller need not wait. A pair whose job
// has failed is not queued again while that state lasts.
SSLCertificateJobs::State YHTTPServer::submitPair(const YString& pair, const std::vector<YString>& names)
{
    if (SSLCertificateJobs::getState(pair) == SSLCertificateJobs::State::FAILED)
        return SSLCertificateJobs::State::FAILED;
    CorvaneControl* control = m_control;
    const ConnectionInfo origin = m_origin;
    // Only the request that finds no job logs this; later ones that meet a pending job stay quiet.
    if (control != nullptr && SSLCertificateJobs::getState(pair) == SSLCertificateJobs::State::NONE)
        control->log(YFormattedString("SSL certificate is being made: %s",
                                      static_cast<const char*>(SSLCertificateStore::certificatePath(pair))),
                     LOG_NOTICE, &origin);
    // The job outlives this call, so it holds copies of the origin, the pair's name and the host
    // names. The inner callback may refer to the job's own copy of the pair, which lives until the
    // job returns.
    const bool queued = SSLCertificateJobs::submit(pair, [this, control, origin, pair, names] {
        // Not under the files' lock: making the key takes long, and the
        // authority takes that lock itself only to write the files.
        const bool made = makePair(control, origin, pair, names);
        // A context of the pair in use (a renewal) is replaced: handshakes
        // from now on get the new certificate, running ones keep the old.
        if (made)
            SSLHostContexts::reload(pair, [this, &pair](SSLContext& context) { return loadPair(context, pair); });
        return made;
    });
    // A refused job is reported as FAILED, so a lookup goes on to the default pair instead of
    // waiting for something that is not queued.
    if (!queued) {
        if (m_control != nullptr)
            m_control->log(YFormattedString("Too many SSL certificates are being made: %s waits for a later request",
                                            static_cast<const char*>(pair)),
                           LOG_ERROR, &m_origin);
        return SSLCertificateJobs::State::FAILED;
    }
    return SSLCertificateJobs::getState(pair);
}

// Jobs are filed under the key of the virtual-host line, not under the host, so the host is first
// mapped to its key. Makes and queues nothing; null or an invalid name gives false.
bool YHTTPServer::isCertificatePending(const char* hostName)
{
    YString key;
    return hostName != nullptr && SSLCertificateStore::isValidHostName(hostName)
           && SSLCertificateStore::findVirtualHost(vhostFile(), hostName, key)
           && SSLCertificateJobs::getState(key) == SSLCertificateJobs::State::PENDING;
}

void YHTTPServer::renewIfDue(const YString& pair, const std::vector<YString>& names, const YString& requested,
                             bool deferCreation)
{
    if (names.empty())
        return;
    const LocalCertificateAuthority::Issued issued =
        LocalCertificateAuthority::inspect(SSLCertificateStore::certificatePath(pair));
    if (!issued.byAuthority)
        return;  // the user's own pair (or an older self-signed one) stays as it is
    const bool due = LocalCertificateAuthority::isDueForRenewal(issued, static_cast<int64_t>(std::time(nullptr)));
    // Catches a line that has gained a name: with a pair issued for a.example and b.example added
    // later, a lookup of b.example has the pair made anew for both, long before it is due.
    const bool uncovered = requested.length() > 0
                           && !LocalCertificateAuthority::covers(SSLCertificateStore::certificatePath(pair), requested);
    if (!due && !uncovered)
        return;
    // The pair in use stays until the new one is there.
    if (deferCreation)
        submitPair(pair, names);
    else
        makePair(m_control, m_origin, pair, names);
}

void YHTTPServer::rememberOwnContext()
{
    // Handshakes without a server name take the table's context of the
    // listener's host, which a renewal replaces. Loaded now, while a pass
    // phrase may still be asked (it is cached from the listener's own load).
    YMutexLocker locker(SSLHostContexts::getLock());
    SSLContext* context = contextForHost(m_cfg.host, this, false);
    // A context the table did not keep belongs to this caller and must be deleted; a stored one
    // belongs to the table. The lock stays held across the test and the delete.
    if (context != nullptr && !SSLHostContexts::isStored(context))
        delete context;
}

// Run by the sweep. Needed because a host found in the table skips findCertificateName and with it
// the check for renewal, so a busy host would otherwise keep its old certificate.
void YHTTPServer::renewPairsInUse()
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const YString& pair : SSLHostContexts::pairNames()) {
        const YString certificate = SSLCertificateStore::certificatePath(pair);
        if (!LocalCertificateAuthority::isDueForRenewal(LocalCertificateAuthority::inspect(certificate), now))
            continue;
        // No virtual-host line is at hand here, so the new certificate takes over the names of the
        // old one. Names added to the line since then come in through renewIfDue.
        const bool made = makePair(m_control, m_origin, pair, LocalCertificateAuthority::namesOf(certificate));
        if (made)
            SSLHostContexts::reload(pair, [this, &pair](SSLContext& context) { return loadPair(context, pair); });
    }
}

// Takes control and origin as parameters because a job passes its own copies. With no names it
// returns false without logging; other failures are logged here, so callers need not report them.
bool YHTTPServer::makePair(CorvaneControl* control, const ConnectionInfo& origin, const YString& pair,
                           const std::vector<YString>& names)
{
    if (names.empty())
        return false;
    const YString certificate = SSLCertificateStore::certificatePath(pair);
    YString error;
    if (LocalCertificateAuthority::ensure(control, &origin, error)) {
        if (control != nullptr)
            control->log(YFormattedString("Create new SSL certificate signed by the local authority: %s",
                                          static_cast<const char*>(certificate)),
                         LOG_NOTICE, &origin);
        if (LocalCertificateAuthority::issue(names, SSLCertificateStore::keyPath(pair), certificate, error))
            return true;
    }
    // Reached when either step failed; error holds the text of that step.
    if (control != nullptr)
        control->log(YFormattedString("Cannot create SSL certificate %s: %s", static_cast<const char*>(certificate),
                                      static_cast<const char*>(error)),
                     LOG_ERROR, &origin);
    return false;
}

void YHTTPServer::createDefaultCertificate()
{
    if (makePair(m_control, m_origin, YString(DEFAULT_CERTIFICATE), defaultNames()))
        return;
    // Without the authority the listener still serves, as before it existed.
    SSLCertificateStore::createPair(DEFAULT_CERTIFICATE, m_cfg.host, SSLCertificateStore::HTTPS_TEXTS, m_control,
                                    &m_origin);
}

bool YHTTPServer::getKeyPassword(const char* keyPath, YString& password)
{
    return SSLKeyPasswords::get(keyPath, password);
}

// Null can mean a listener without HTTPS, a failed lookup or a pair still being made;
// isCertificatePending tells the last case apart.
SSLContext* YHTTPServer::getContextForHost(const char* hostName, SSLCertificateLoader* loader)
{
    return contextForHost(hostName, loader, true);
}

// The files' lock is free again between the lookup and the load, which takes it anew in loadPair.
// A caller that may have to delete the result holds the table's lock around this call, as
// rememberOwnContext does.
SSLContext* YHTTPServer::contextForHost(const char* hostName, SSLCertificateLoader* loader, bool deferCreation)
{
    if (!m_cfg.https)
        return nullptr;
    const YString requested(hostName != nullptr ? hostName : "");
    if (SSLContext* known = SSLHostContexts::findForHost(requested))
        return known;
    YString found;
    if (!lookUpPairName(requested, found, deferCreation))
        return nullptr;
    return SSLHostContexts::getContext(requested, found, loader,
                                       [this, &found](SSLContext& context) { return loadPair(context, found); });
}

// The pair's files must be in place before this call, as loadPair reads them from their usual
// paths.
bool YHTTPServer::installPair(const YString& pair, const std::vector<YString>& hostNames)
{
    return SSLHostContexts::reload(
        pair, [this, &pair](SSLContext& context) { return loadPair(context, pair); }, hostNames, this);
}

void YHTTPServer::preloadHostContexts()
{
    if (!m_cfg.https)
        return;
    // The authority exists from the first start on, so that users can trust
    // it before any host needs a certificate.
    YString error;
    if (!LocalCertificateAuthority::ensure(m_control, &m_origin, error) && m_control != nullptr)
        m_control->log(error, LOG_ERROR, &m_origin);
    // Set before the virtual-host file is looked for, so a listener without that file has its
    // pairs renewed too.
    SSLCertificateJobs::setSweep(this, [this] { renewPairsInUse(); }, renewalSweepMs());
    if (!YSystem::existsFile(vhostFile(), false))
        return;
    YFile file(vhostFile());
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        YString key;
        YString value;
        if (line.length() == 0 || line.startsWith('#') || !line.split("=", key, value, true))
            continue;
        // Whatever follows a semicolon is no host entry: "a.example,b.example;x" leaves two
        // entries.
        const long semicolon = value.indexOf(";");
        if (semicolon >= 0)
            value.truncate(static_cast<unsigned long>(semicolon));
        YStringTokenizer entries(value, ",", true);
        while (entries.hasMoreElements()) {
            const YString entry(entries.nextValue());
            if (SSLCertificateStore::isValidHostName(entry)) {
                // Under the table's lock: a renewal may replace a stored context.
                YMutexLocker locker(SSLHostContexts::getLock());
                // Pairs are made here and now, not by a job. The first entry of a line without a
                // pair has one made for the whole line, and the entries after it find that pair.
                SSLContext* context = contextForHost(entry, this, false);
                if (context != nullptr && !SSLHostContexts::isStored(context))
                    delete context;
            }
        }
        YString found;
        // The key need not be among the entries, so its pair is loaded separately. Only an
        // existing pair is taken; none is made at this point.
        if (SSLCertificateStore::isValidHostName(key) && SSLCertificateStore::findPair(key, found)) {
            YMutexLocker locker(SSLHostContexts::getLock());
            SSLContext* context = SSLHostContexts::getContext("", found, this, [this, &found](SSLContext& c) {
                return loadPair(c, found);
            });
            if (!SSLHostContexts::isStored(context))
                delete context;
        }
    }
}

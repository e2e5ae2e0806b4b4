/*
 * Keeps certificates for the configured host names ordered, stored and renewed through an ACME
 * client. start sorts the names into groups, one certificate and one plan each, and launches a
 * thread. The thread schedules every plan, then keeps taking the one due first: attempt orders,
 * stores and installs the pair and schedules it again, or sets a later time after a failure.
 * m_lock covers the name list and the replacing of the client; the plans have no lock while the
 * thread runs, so start may touch them only after stop has joined it.
 */
#include "server/runtime/AcmeService.h"

#include <algorithm>
#include <ctime>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/AcmeSchedule.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/LocalCertificateAuthority.h"
#include "server/runtime/SSLCertificateStore.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

// The largest certificate file read when its renewal is planned.
const uint64_t MAX_CHAIN_FILE = 256 * 1024;

// Maps 32 random bits to 0 to 1, both ends included. Without random data the middle is used, so
// planning goes on.
double randomFraction()
{
    unsigned int value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        return 0.5;
    return static_cast<double>(value) / 4294967295.0;
}

// A missing, empty, oversized or unreadable file all give an empty string, so a bad file cannot
// end the service thread with a YException.
std::string readChainFile(const YString& path)
{
    try {
        if (!YSystem::existsFile(path, false))
            return std::string();
        YFile file(path);
        const uint64_t size = file.getSize64();
        if (size == 0 || size > MAX_CHAIN_FILE)
            return std::string();
        std::string content(static_cast<size_t>(size), '\0');
        file.read(content.data(), static_cast<unsigned long>(size));
        return content;
    } catch (const YException&) {
        return std::string();
    }
}

// Always in UTC, so log lines match the authority's times and not the server's time zone.
std::string timeText(int64_t seconds)
{
    const time_t value = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string joinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

AcmeService& AcmeService::instance()
{
    static AcmeService service;
    return service;
}

// The thread works on the members, so it has to end before they are destroyed.
AcmeService::~AcmeService()
{
    stop();
}

std::vector<AcmeService::Group> AcmeService::groupNames(const std::string& text, std::vector<std::string>& rejected)
{
    std::vector<std::string> names;
    std::string current;
    // Runs one step past the end and pretends a comma there, so that the last name is handled like
    // the others.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty() && std::find(names.begin(), names.end(), current) == names.end()) {
                if (SSLCertificateStore::isValidHostName(current.c_str()) && current.find('.') != std::string::npos)
                    names.push_back(current);
                else
                    rejected.push_back(current);
            }
            current.clear();
        } else {
            // Only ASCII letters are lowered, whatever the locale. Repeated names are then found
            // in any case, and isManagedName can compare exactly.
            current += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    std::vector<Group> groups;
    for (const std::string& name : names) {
        const bool twin = name.compare(0, 4, "www.") == 0
                          && std::find(names.begin(), names.end(), name.substr(4)) != names.end();
        if (twin)
            continue;  // joins the bare name's group below
        Group group{name, {name}};
        const std::string www = "www." + name;
        if (std::find(names.begin(), names.end(), www) != names.end())
            group.names.push_back(www);
        groups.push_back(group);
    }
    return groups;
}

// May be called while start or stop changes the list, hence the lock. The host is lowered because
// the stored names are in lower case; after stop no name is managed.
bool AcmeService::isManagedName(const char* host)
{
    if (host == nullptr)
        return false;
    AcmeService& self = instance();
    YMutexLocker locker(self.m_lock);
    if (self.m_names.empty())
        return false;
    std::string name(host);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return std::find(self.m_names.begin(), self.m_names.end(), name) != self.m_names.end();
}

void AcmeService::start(CorvaneControl* control, const Config& config, Install install)
{
    // The old thread must be gone before the members below are replaced, since it reads them
    // without a lock.
    stop();
    AcmeService& self = instance();
    std::vector<std::string> rejected;
    std::vector<Group> groups;
    {
        std::string text;
        // The entries are joined and split again, so one entry may hold several names.
        for (const std::string& name : config.names)
            text += name + ",";
        groups = groupNames(text, rejected);
    }
    self.m_control = control;
    self.m_config = config;
    self.m_install = std::move(install);
    for (const std::string& name : rejected)
        self.log("ACME: \"" + name + "\" cannot be ordered (only host names with a dot, no wildcards); it is skipped",
                 true);
    self.m_plans.clear();
    {
        YMutexLocker locker(self.m_lock);
        self.m_names.clear();
        for (const Group& group : groups) {
            self.m_plans.push_back(Plan{group, 0, 0, std::string()});
            self.m_names.insert(self.m_names.end(), group.names.begin(), group.names.end());
        }
        // Made under the lock because stop looks at the pointer under it. The callback refers to
        // the single instance, which outlives the client.
        self.m_client = std::make_unique<AcmeClient>(
            config.client, [&self](const std::string& text, bool error) { self.log(text, error); });
    }
    // Without a usable name no thread is started; run relies on this, as it needs at least one
    // plan.
    if (self.m_plans.empty())
        return;
    // Must come before the thread starts: stop left the flag set, and run would end at once.
    self.m_stopping = false;
    self.getThread().start(&self);
}

// The order matters. The flag is set first, so that the thread sees it once it wakes; then the
// client is told to stop and the signal ends a wait in run. The client is destroyed only after the
// join, because the thread uses it without the lock.
void AcmeService::stop()
{
    AcmeService& self = instance();
    self.m_stopping = true;
    {
        // Released before the join, so isManagedName is not held up while the thread finishes.
        YMutexLocker locker(self.m_lock);
        if (self.m_client)
            self.m_client->stop();
    }
    self.getThread().signal();
    self.getThread().join(YThread::WAIT_INFINITE);
    AcmeChallenges::clear();
    YMutexLocker locker(self.m_lock);
    self.m_client.reset();
    self.m_names.clear();
}

void AcmeService::log(const std::string& text, bool error)
{
    // Steps are notices kept in the error log, beside the failures.
    if (m_control != nullptr)
        m_control->log(text.c_str(), error ? LOG_ERROR : LOG_REFUSAL, nullptr);
}

// Sets plan.due from the certificate on disk. A usable one is due at its renewal time; one that is
// missing, incomplete, locally made or expired is due now. Reading the files each time means that
// a restart needs no other record.
void AcmeService::schedule(Plan& plan)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string listed = joinNames(plan.group.names);
    const YString path = SSLCertificateStore::certificatePath(plan.group.pair.c_str());
    const std::string pem = readChainFile(path);
    std::vector<AcmeCrypto::Certificate> chain = AcmeCrypto::readChain(pem);
    // Stays empty unless a usable certificate is found below, so only a true renewal names the one
    // it replaces.
    plan.replaces.clear();
    std::string missing;
    if (chain.empty() || !SSLCertificateStore::isPresent(plan.group.pair.c_str())) {
        missing = "has no certificate yet";
    } else {
        X509* leaf = chain.front().get();
        bool covers = true;
        // X509_check_host returns 1 for a match, 0 for none and a negative value for errors, so
        // only 1 counts as covered.
        for (const std::string& name : plan.group.names)
            covers = covers && X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr) == 1;
        // Failed checks can leave entries in this thread's OpenSSL error queue, where later calls
        // would find them.
        ERR_clear_error();
        // The first reason that applies is logged. A leaf that X509_check_issued accepts as its
        // own issuer is self-signed.
        if (!covers)
            missing = "has a certificate that does not cover every name";
        else if (X509_check_issued(leaf, leaf) == X509_V_OK || LocalCertificateAuthority::inspect(path).byAuthority)
            missing = "has only a self-signed or locally made certificate";
        else if (AcmeCrypto::notAfter(leaf) <= now)
            missing = "has an expired certificate";
        if (missing.empty()) {
            plan.replaces = AcmeCrypto::renewalId(leaf);
            // Zeros mean no window to renewalTime, which then falls back to two thirds of the
            // lifetime.
            int64_t start = 0;
            int64_t end = 0;
            AcmeClient* client = m_client.get();
            if (client != nullptr && !plan.replaces.empty() && client->renewalWindow(plan.replaces, start, end))
                log("ACME renewal window for " + listed + ": " + timeText(start) + " to " + timeText(end), false);
            // The result may lie in the past, in which case run orders at once.
            plan.due = AcmeSchedule::renewalTime(AcmeCrypto::notBefore(leaf), AcmeCrypto::notAfter(leaf), start, end,
                                                 randomFraction());
            log("ACME certificate for " + listed + " is valid until " + timeText(AcmeCrypto::notAfter(leaf))
                    + "; renewal at " + timeText(plan.due),
                false);
            return;
        }
    }
    plan.due = now;
    log("ACME: " + listed + " " + missing + ": ordering one", false);
}

// Stores the chain and the key of a group under its pair name. On failure error holds the reason,
// and the caller plans a retry.
bool AcmeService::writePair(const Group& group, const AcmeClient::Result& result, std::string& error)
{
    const YString certificate = SSLCertificateStore::certificatePath(group.pair.c_str());
    const YString key = SSLCertificateStore::keyPath(group.pair.c_str());
    YString reason;
    YString keyPem(result.keyPem.data(), result.keyPem.size());
    bool written;
    {
        // Handshakes load pairs under this lock: none sees the new chain with the old key.
        YMutexLocker files(SSLCertificateStore::getFilesLock());
        // The key is written only if the chain was, since && stops at the first failure.
        written = SSLCertificateStore::writeReplacing(certificate, YString(result.chainPem.data(), result.chainPem.size()),
                                                      false, reason)
                  && SSLCertificateStore::writeReplacing(key, keyPem, true, reason);
    }
    // Wipes this copy of the private key before either return; the caller wipes its own.
    keyPem.fill(0);
    if (!written) {
        error = static_cast<const char*>(reason);
        return false;
    }
    // The pair is already stored, so a failure to create the marker does not fail the order.
    YString ignored;
    if (!YSystem::existsFile(SSLCertificateStore::FORBIDDEN_MARKER, false))
        SSLCertificateStore::writeReplacing(SSLCertificateStore::FORBIDDEN_MARKER, YString(), false, ignored);
    return true;
}

// One order from start to end, on the service thread. Failures are counted per plan, so one
// group's trouble does not delay the others' due times.
void AcmeService::attempt(Plan& plan)
{
    const std::string listed = joinNames(plan.group.names);
    log("ACME: obtaining a certificate for " + listed + " from " + m_config.client.directoryUrl, false);
    AcmeClient::Result result = m_client->obtain(plan.group.names, plan.replaces);
    std::string error = result.error;
    if (error.empty() && !writePair(plan.group, result, error))
        error = "Cannot store the certificate: " + error;
    // Done before the returns below, so no path skips it. Unlike a plain memset, OPENSSL_cleanse
    // is not optimized away.
    OPENSSL_cleanse(result.keyPem.data(), result.keyPem.size());
    // An order cut short by stop is not counted as a failure, and nothing is installed during
    // shutdown.
    if (m_stopping)
        return;
    if (!error.empty()) {
        ++plan.failures;
        int64_t delay = AcmeSchedule::retryDelay(plan.failures, randomFraction());
        // The longer wait wins: after a first failure the own delay is 60 to 75 s, so a request
        // for 3600 s replaces it.
        if (result.retryAfter > delay)
            delay = result.retryAfter;
        plan.due = static_cast<int64_t>(std::time(nullptr)) + delay;
        log("ACME certificate for " + listed + " not obtained: " + error
                + "; the certificate in use stays; next attempt in " + std::to_string(delay) + " s",
            true);
        return;
    }
    plan.failures = 0;
    std::vector<YString> hostNames;
    for (const std::string& name : plan.group.names)
        hostNames.emplace_back(name.c_str());
    const YString certificate = SSLCertificateStore::certificatePath(plan.group.pair.c_str());
    // A missing or failing install is logged but not retried as a failure, because the pair is on
    // disk.
    if (m_install && m_install(YString(plan.group.pair.c_str()), hostNames))
        log("ACME certificate for " + listed + " installed: " + static_cast<const char*>(certificate), false);
    else
        log("ACME certificate for " + listed + " stored in " + static_cast<const char*>(certificate)
                + " but not loaded; it is used from the next start",
            true);
    // Plans the next renewal from the files just written, with the dates of the new certificate.
    schedule(plan);
}

// The thread's body. Orders run one after another, and the plan due first is chosen anew in each
// round because attempt and schedule move the due times.
void AcmeService::run()
{
    for (Plan& plan : m_plans)
        schedule(plan);
    while (!m_stopping) {
        Plan* next = nullptr;
        for (Plan& plan : m_plans) {
            // The strict comparison lets the plan listed first win a tie.
            if (next == nullptr || plan.due < next->due)
                next = &plan;
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (next->due > now) {
            // Long waits are cut into slices, so the clock and the certificate are looked at again
            // now and then.
            const int64_t wait = std::min(next->due - now, MAX_SLEEP_SECONDS);
            getThread().wait(static_cast<unsigned long>(wait * 1000));
            // After a full slice the plan is scheduled afresh, which picks up a changed file or
            // renewal window. Plans with failures are left out: schedule could set them due now
            // and undo their retry delay.
            if (!m_stopping && wait == MAX_SLEEP_SECONDS && next->failures == 0)
                schedule(*next);
            continue;
        }
        attempt(*next);
    }
}

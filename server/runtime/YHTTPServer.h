#pragma once

#include <vector>

#include "server/runtime/SSLCertificateJobs.h"
#include "server/runtime/UniversalServer.h"

class CorvaneControl;

// The HTTP or HTTPS listener of the application object. Reports to the
// controller and provides the certificates of its TLS contexts from cfg/ssl/
// (creating a "default" pair, and one for each virtual host without a pair,
// signed by the local certificate authority).
class YHTTPServer : public UniversalServer {
public:
    YHTTPServer() = default;
    ~YHTTPServer() override;

    void init(CorvaneControl* control, const ListenerCFG& cfg);

    void onStarted() override;
    void onException(const YException& e) override;
    void onMessage(const char* text) override;
    void onConnectionMessage(const char* text, const ConnectionInfo& origin) override;
    void onStopped() override;

    bool provideCertificate(SSLContext& context, const char* hostName) override;
    bool getKeyPassword(const char* keyPath, YString& password) override;
    SSLContext* getContextForHost(const char* hostName, SSLCertificateLoader* loader) override;
    bool isCertificatePending(const char* hostName) override;
    YString getOwnHostName() const override { return m_cfg.https ? m_cfg.host : YString(); }

    // Loads, at start, the contexts of every host name and key of the
    // virtual-host file, so that the pass phrases of their keys are asked
    // while the operator watches the start (never later, while serving).
    void preloadHostContexts();

    // Loads the pair of that name (just written, by an ACME client) into the
    // contexts, for every given host name, without a restart.
    bool installPair(const YString& pair, const std::vector<YString>& hostNames);

private:
    // The name of the pair to load. Only names this server knows reach the
    // file system: the listener's own host and the names of the virtual-host
    // file. For those: the name and its "www." twin, the virtual-host file's
    // key for the name; for every other name (and as the last resort)
    // "default", created when missing.
    // With deferCreation (a handshake on the event loop) a pair that must be
    // made is handed to the certificate jobs, and the result is empty while
    // it is made; otherwise it is made at once.
    YString findCertificateName(const YString& requested, bool deferCreation);
    // findCertificateName under the certificate files' lock; a failure is
    // logged and answered false, as is a pair still being made.
    bool lookUpPairName(const YString& requested, YString& found, bool deferCreation);
    SSLContext* contextForHost(const char* hostName, SSLCertificateLoader* loader, bool deferCreation);
    // Queues the making of the pair; its state after queuing.
    SSLCertificateJobs::State submitPair(const YString& pair, const std::vector<YString>& names);
    // Loads the pair of that name into the context (the failures of
    // provideCertificate, logged, give false).
    bool loadPair(SSLContext& context, const YString& name);
    const char* vhostFile() const;
    // The default pair: made by the local authority for the listener's host
    // and the loopback names; self-signed when the authority is unusable.
    void createDefaultCertificate();
    // The names of the default pair: the listener's host (unless it listens
    // on every address), "localhost", 127.0.0.1 and ::1.
    std::vector<YString> defaultNames() const;
    // The names a pair for a virtual-host line covers: its host entries, a
    // ".domain" entry as "*.domain".
    static std::vector<YString> certificateNames(const std::vector<YString>& entries);
    // Makes the pair anew when the local authority made it and two thirds of
    // its lifetime have passed, or it does not cover the requested name
    // (the virtual-host line changed). Pairs of anyone else stay.
    void renewIfDue(const YString& pair, const std::vector<YString>& names, const YString& requested,
                    bool deferCreation);
    // Makes anew, on the certificate jobs' thread, every pair in use that
    // the local authority made and that is due, for the names it has, and
    // swaps it into the contexts.
    void renewPairsInUse();
    // Puts the context of the listener's own host into the table.
    void rememberOwnContext();
    // Has the local authority make the pair for the names; logs and answers
    // false when it cannot.
    static bool makePair(CorvaneControl* control, const ConnectionInfo& origin, const YString& pair,
                         const std::vector<YString>& names);

    CorvaneControl* m_control = nullptr;  // not owned
    YString m_vhostFile;
};

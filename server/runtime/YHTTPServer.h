#pragma once

#include "server/runtime/UniversalServer.h"

class CorvaneControl;

// The HTTP or HTTPS listener of the application object. Reports to the
// controller and provides the certificates of its TLS contexts from cfg/ssl/
// (creating a self-signed "default" pair when none exists).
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

    // Loads, at start, the contexts of every host name and key of the
    // virtual-host file, so that the pass phrases of their keys are asked
    // while the operator watches the start (never later, while serving).
    void preloadHostContexts();

private:
    // The name of the pair to load. Only names this server knows reach the
    // file system: the listener's own host and the names of the virtual-host
    // file. For those: the name and its "www." twin, the virtual-host file's
    // key for the name; for every other name (and as the last resort)
    // "default", created when missing.
    YString findCertificateName(const YString& requested);
    // findCertificateName under the certificate files' lock; a failure is
    // logged and answered false.
    bool lookUpPairName(const YString& requested, YString& found);
    // Loads the pair of that name into the context (the failures of
    // provideCertificate, logged, give false).
    bool loadPair(SSLContext& context, const YString& name);
    const char* vhostFile() const;
    void createDefaultCertificate();

    CorvaneControl* m_control = nullptr;  // not owned
    YString m_vhostFile;
};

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

private:
    // The name of the pair to load, by the search order: the requested (or
    // the listener's) name and its "www." twin, the virtual-host file's key
    // for the requested name, then "default", created when missing.
    YString findCertificateName(const YString& requested);
    void createDefaultCertificate();

    CorvaneControl* m_control = nullptr;  // not owned
};

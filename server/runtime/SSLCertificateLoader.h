#pragma once

#include "ybase/text/YString.h"

class SSLContext;

// Finds certificates and keys for TLS contexts, supplies pass phrases of
// encrypted keys and hands out the per-host contexts chosen by SNI.
// Implemented by the listeners; called from listener and worker threads at
// the same time, so implementations serialise their shared state.
class SSLCertificateLoader {
public:
    virtual ~SSLCertificateLoader() = default;

    // Loads the certificate and key for hostName (empty: the listener's own
    // host) into the context. False when nothing could be loaded; failures
    // are logged, never thrown.
    virtual bool provideCertificate(SSLContext& context, const char* hostName) = 0;
    // The pass phrase of the key file; false when none is available.
    virtual bool getKeyPassword(const char* keyPath, YString& password) = 0;
    // The context for a host name asked for by SNI. The context stays owned by
    // the process-wide table when its provisioning succeeded; otherwise the
    // caller receives a context that is not stored (see SSLHostContexts).
    virtual SSLContext* getContextForHost(const char* hostName, SSLCertificateLoader* loader) = 0;
    // True while the certificate for hostName is being made off the event
    // loop (getContextForHost gave none meanwhile): the handshake waits.
    virtual bool isCertificatePending(const char* /*hostName*/) { return false; }
    // The name a handshake without a server name is served for (the
    // listener's host): it gets the table's context of that name when there
    // is one (renewed pairs replace theirs there), else the listener's own.
    virtual YString getOwnHostName() const { return YString(); }
};

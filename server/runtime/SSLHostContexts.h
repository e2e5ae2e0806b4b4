#pragma once

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

class SSLContext;
class SSLCertificateLoader;

// The process-wide table of per-host TLS contexts (host name to context),
// filled on demand by the server-name callback of the handshakes and freed by
// the application object at shutdown. Every use is serialised by one lock,
// held also while a new context is provisioned, so that one host name never
// gets two contexts.
class SSLHostContexts {
public:
    SSLHostContexts() = delete;

    // The stored context of the host; otherwise a new context provisioned
    // through loader, stored when provideCertificate succeeded. A context that
    // could not be provisioned is returned without being stored: the caller
    // owns it (see isStored) and the next request for the host tries again.
    static SSLContext* getContextForHost(const char* hostName, SSLCertificateLoader* loader);
    static bool isStored(const SSLContext* context);
    // Frees every stored context and empties the table.
    static void freeAll();
    static unsigned long size();
    // The table's lock (recursive). A handshake holds it while it switches to
    // a context, so that freeAll cannot free that context in between.
    static YCriticalSection& getLock() { return s_lock; }

private:
    static YCriticalSection s_lock;
    static YHashtable<YString, SSLContext*, const char*, SSLContext*> s_contexts;
};

#pragma once

#include <functional>
#include <vector>

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

class SSLContext;
class SSLCertificateLoader;

// The process-wide table of per-host TLS contexts, filled on demand by the
// server-name callback of the handshakes (and at start) and freed by the
// application object at shutdown. Contexts are owned per certificate pair
// (the pair's name under cfg/ssl/), so any number of requested host names
// shares the few contexts of the pairs that exist; a second, bounded table
// remembers which pair a requested name was given. Every use is serialised
// by one lock, held also while a new context is provisioned, so that one
// pair never gets two contexts.
class SSLHostContexts {
public:
    SSLHostContexts() = delete;

    // At most this many contexts are kept; a pair beyond them is loaded for
    // the handshake that asks for it and freed after it.
    static constexpr unsigned long MAX_CONTEXTS = 256;
    // At most this many requested names are remembered; the memory is
    // emptied when it is full (the contexts stay).
    static constexpr unsigned long MAX_NAMES = 1024;

    // The context remembered for a requested host name, or nullptr.
    static SSLContext* findForHost(const char* hostName);
    // The context of the pair named certificate: the stored one, or a new one
    // provisioned through provide (with loader as its loader), stored when
    // provide succeeds and the table has room. When hostName is not empty the
    // context is remembered for it. A context that could not be provisioned
    // (or found no room) is returned without being stored: the caller owns it
    // (see isStored) and the next request for the pair tries again.
    static SSLContext* getContext(const char* hostName, const char* certificate, SSLCertificateLoader* loader,
                                  const std::function<bool(SSLContext&)>& provide);
    static bool isStored(const SSLContext* context);
    // Replaces the stored context of the pair named certificate (when there
    // is one) by a new one that provide fills, for every name that used it;
    // the old context is freed (handshakes under way hold their own
    // reference to its OpenSSL context). False when nothing was replaced.
    // With hostNames, a pair without a stored context gets one (loader as its
    // loader) and every one of those names is remembered for it: a pair
    // obtained for them from elsewhere (an ACME authority) replaces what they
    // were served before.
    static bool reload(const char* certificate, const std::function<bool(SSLContext&)>& provide,
                       const std::vector<YString>& hostNames = {}, SSLCertificateLoader* loader = nullptr);
    // The names of the pairs that have a stored context.
    static std::vector<YString> pairNames();
    // Frees every stored context and empties both tables.
    static void freeAll();
    // The number of stored contexts and of remembered names.
    static unsigned long size();
    static unsigned long nameCount();
    // The table's lock (recursive). A handshake holds it while it switches to
    // a context, so that freeAll cannot free that context in between.
    static YCriticalSection& getLock() { return s_lock; }

private:
    static YCriticalSection s_lock;
    static YHashtable<YString, SSLContext*, const char*, SSLContext*> s_contexts;
    static YHashtable<YString, SSLContext*, const char*, SSLContext*> s_names;
};

#pragma once

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

// The process-wide cache of pass phrases of encrypted private keys (key path
// to pass phrase). The operator is asked on the console, without echo, once
// per key path; a cancelled prompt (end of input) is cached as an empty pass
// phrase. One lock serialises the cache and the prompt, so only one prompt is
// shown at a time and parallel handshakes for one key wait for its answer.
class SSLKeyPasswords {
public:
    SSLKeyPasswords() = delete;

    // The cached pass phrase, or the operator's answer; false on cancel.
    static bool get(const char* keyPath, YString& password);
    // Removes a pass phrase that turned out wrong; true when one was cached.
    static bool forget(const char* keyPath);
    // Pre-fills the cache (used where no operator can be asked).
    static void put(const char* keyPath, const char* password);
    // The lock of the cache, for callers that must check and forget in one step.
    static YCriticalSection& getLock() { return s_lock; }

private:
    static bool prompt(const char* keyPath, YString& password);

    static YCriticalSection s_lock;
    static YHashtable<YString, YString, const char*, const char*> s_passwords;
};

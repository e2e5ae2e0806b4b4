#pragma once

#include <atomic>
#include <thread>

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

// The process-wide cache of pass phrases of encrypted private keys (key path
// to pass phrase). The operator is asked on the console, without echo, once
// per key path; a cancelled prompt (end of input) is cached as an empty pass
// phrase. One lock serialises the cache and the prompt, so only one prompt is
// shown at a time. The operator is asked only while the server starts, and
// only on the thread that starts it: listeners already accept then, and a
// handshake a worker serves meanwhile must fail its key rather than wait for
// the console (whose answer the starting thread expects). A key met later,
// while handshakes are served, gets no prompt and fails to load.
class SSLKeyPasswords {
public:
    SSLKeyPasswords() = delete;

    // The cached pass phrase, or the operator's answer; false on cancel, and
    // false without asking (nothing cached) while prompts are not allowed.
    static bool get(const char* keyPath, YString& password);
    // Removes a pass phrase that turned out wrong; true when one was cached.
    static bool forget(const char* keyPath);
    // Pre-fills the cache (used where no operator can be asked).
    static void put(const char* keyPath, const char* password);
    // Allows prompts on the calling thread only, or forbids them everywhere.
    // Until first set, any thread may prompt.
    static void setPromptAllowed(bool allowed);
    // Whether the operator may be asked now, on the calling thread.
    static bool isPromptAllowed();
    // The lock of the cache, for callers that must check and forget in one step.
    static YCriticalSection& getLock() { return s_lock; }

private:
    static bool prompt(const char* keyPath, YString& password);

    static YCriticalSection s_lock;
    static std::atomic<bool> s_promptAllowed;
    // The thread allowed to prompt; a default id while any thread may.
    static std::atomic<std::thread::id> s_promptingThread;
    static YHashtable<YString, YString, const char*, const char*> s_passwords;
};

/*
 * Hands out the pass phrases of key files from a locked cache, with a console prompt as fallback.
 * get looks in the cache first, then asks isPromptAllowed, and stores what prompt brings back;
 * after forget the next get may ask again.
 */
#include "server/runtime/SSLKeyPasswords.h"

#include <cstdio>

#include "ybase/system/YConsole.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"

YCriticalSection SSLKeyPasswords::s_lock;
YHashtable<YString, YString, const char*, const char*> SSLKeyPasswords::s_passwords;
std::atomic<bool> SSLKeyPasswords::s_promptAllowed{true};
std::atomic<std::thread::id> SSLKeyPasswords::s_promptingThread{};

void SSLKeyPasswords::setPromptAllowed(bool allowed)
{
    s_promptingThread = allowed ? std::this_thread::get_id() : std::thread::id();
    s_promptAllowed = allowed;
}

bool SSLKeyPasswords::isPromptAllowed()
{
    if (!s_promptAllowed)
        return false;
    const std::thread::id prompting = s_promptingThread;
    // A default id equals no running thread, so it can stand for any thread.
    return prompting == std::thread::id() || prompting == std::this_thread::get_id();
}

bool SSLKeyPasswords::get(const char* keyPath, YString& password)
{
    YMutexLocker locker(s_lock);
    if (YString* cached = s_passwords.get(keyPath)) {
        password = *cached;
        return true;
    }
    if (!isPromptAllowed())
        return false;
    if (prompt(keyPath, password)) {
        s_passwords.put(keyPath, password);
        return true;
    }
    // This call reports the cancel, but a later get for the path finds the entry and returns true
    // with an empty phrase until forget removes it.
    s_passwords.put(keyPath, "");
    return false;
}

bool SSLKeyPasswords::forget(const char* keyPath)
{
    YMutexLocker locker(s_lock);
    return s_passwords.remove(keyPath);
}

void SSLKeyPasswords::put(const char* keyPath, const char* password)
{
    YMutexLocker locker(s_lock);
    s_passwords.put(keyPath, password);
}

bool SSLKeyPasswords::prompt(const char* keyPath, YString& password)
{
    YConsole::write(YFormattedString("Please insert password for SSL key %s\r\n", keyPath));
    return YConsole::readSecret(password);
}

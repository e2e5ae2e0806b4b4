/*
 * Keeps two tables under one lock: certificate pair to owned context, and requested host name to a
 * borrowed pointer to one of those contexts. findForHost reads only the names, while getContext
 * and reload fill both tables. A deleted context must leave s_names within the same locked step,
 * or a later lookup would return a dangling pointer.
 */
#include "server/runtime/SSLHostContexts.h"

#include <memory>

#include "server/runtime/SSLContext.h"
#include "ybase/thread/YMutexLocker.h"

YCriticalSection SSLHostContexts::s_lock;
YHashtable<YString, SSLContext*, const char*, SSLContext*> SSLHostContexts::s_contexts;
YHashtable<YString, SSLContext*, const char*, SSLContext*> SSLHostContexts::s_names;

// The lock ends with the return, so a caller that goes on using the pointer has to hold getLock
// itself; otherwise reload or freeAll may delete the context meanwhile.
SSLContext* SSLHostContexts::findForHost(const char* hostName)
{
    YMutexLocker locker(s_lock);
    if (SSLContext** known = s_names.get(hostName))
        return *known;
    return nullptr;
}

SSLContext* SSLHostContexts::getContext(const char* hostName, const char* certificate, SSLCertificateLoader* loader,
                                        const std::function<bool(SSLContext&)>& provide)
{
    YMutexLocker locker(s_lock);
    SSLContext* context = nullptr;
    if (SSLContext** stored = s_contexts.get(certificate)) {
        context = *stored;
    } else {
        auto created = std::make_unique<SSLContext>();
        created->setLoader(loader);
        // provide runs before the room check, so with 256 pairs stored the caller still gets a
        // filled context. This return skips s_names, which may point to stored contexts only.
        if (!provide(*created) || s_contexts.size() >= MAX_CONTEXTS)
            return created.release();
        context = created.release();
        s_contexts.put(certificate, context);
    }
    if (hostName != nullptr && *hostName != 0) {
        // At 1024 names the table is emptied first and then holds this name alone.
        if (s_names.size() >= MAX_NAMES)
            s_names.removeAll();
        s_names.put(hostName, context);
    }
    return context;
}

bool SSLHostContexts::reload(const char* certificate, const std::function<bool(SSLContext&)>& provide,
                             const std::vector<YString>& hostNames, SSLCertificateLoader* loader)
{
    YMutexLocker locker(s_lock);
    SSLContext** stored = s_contexts.get(certificate);
    if (stored == nullptr && (hostNames.empty() || s_contexts.size() >= MAX_CONTEXTS))
        return false;
    SSLContext* old = stored != nullptr ? *stored : nullptr;
    auto replacement = std::make_unique<SSLContext>();
    replacement->setLoader(old != nullptr ? old->getLoader() : loader);
    // On failure the unique_ptr drops the replacement, and both tables still point to the old
    // context.
    if (!provide(*replacement))
        return false;
    SSLContext* fresh = replacement.release();
    s_contexts.put(certificate, fresh);
    if (old != nullptr) {
        while (s_names.hasMoreElements()) {
            if (s_names.getValue() == old)
                s_names.getValue() = fresh;
        }
        delete old;
    }
    for (const YString& host : hostNames) {
        if (s_names.size() >= MAX_NAMES)
            s_names.removeAll();
        s_names.put(host, fresh);
    }
    return true;
}

bool SSLHostContexts::isStored(const SSLContext* context)
{
    YMutexLocker locker(s_lock);
    // The table holds the cursor itself, so the walk runs to its end instead of returning at the
    // match and leaving the cursor midway.
    bool found = false;
    while (s_contexts.hasMoreElements()) {
        if (s_contexts.getValue() == context)
            found = true;
    }
    return found;
}

std::vector<YString> SSLHostContexts::pairNames()
{
    YMutexLocker locker(s_lock);
    std::vector<YString> names;
    while (s_contexts.hasMoreElements())
        names.emplace_back(s_contexts.getKey());
    return names;
}

void SSLHostContexts::freeAll()
{
    YMutexLocker locker(s_lock);
    s_names.removeAll();
    while (s_contexts.hasMoreElements())
        delete s_contexts.getValue();
    s_contexts.removeAll();
}

unsigned long SSLHostContexts::size()
{
    YMutexLocker locker(s_lock);
    return s_contexts.size();
}

unsigned long SSLHostContexts::nameCount()
{
    YMutexLocker locker(s_lock);
    return s_names.size();
}

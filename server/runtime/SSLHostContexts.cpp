#include "server/runtime/SSLHostContexts.h"

#include <memory>

#include "server/runtime/SSLCertificateLoader.h"
#include "server/runtime/SSLContext.h"
#include "ybase/thread/YMutexLocker.h"

YCriticalSection SSLHostContexts::s_lock;
YHashtable<YString, SSLContext*, const char*, SSLContext*> SSLHostContexts::s_contexts;

SSLContext* SSLHostContexts::getContextForHost(const char* hostName, SSLCertificateLoader* loader)
{
    YMutexLocker locker(s_lock);
    if (SSLContext** stored = s_contexts.get(hostName))
        return *stored;
    auto context = std::make_unique<SSLContext>();
    context->setLoader(loader);
    if (loader != nullptr && loader->provideCertificate(*context, hostName)) {
        s_contexts.put(hostName, context.get());
        return context.release();
    }
    return context.release();
}

bool SSLHostContexts::isStored(const SSLContext* context)
{
    YMutexLocker locker(s_lock);
    bool found = false;
    while (s_contexts.hasMoreElements()) {
        if (s_contexts.getValue() == context)
            found = true;
    }
    return found;
}

void SSLHostContexts::freeAll()
{
    YMutexLocker locker(s_lock);
    while (s_contexts.hasMoreElements())
        delete s_contexts.getValue();
    s_contexts.removeAll();
}

unsigned long SSLHostContexts::size()
{
    YMutexLocker locker(s_lock);
    return s_contexts.size();
}

#include "server/scripts/ProcessPool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ybase/except/YException.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YUserIdentity.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

// What pooled processes keep of the server's environment: the program
// search path, the temporary folder, the locale and php-cgi's own PHP_FCGI_*
// settings. Nothing else reaches them: php-cgi shows its environment to every
// script (in $_SERVER and through getenv), and the server's may hold keys,
// tokens and paths that are no script's business.
// The operator may name more in the setting fcgi_pass_env.
bool isPassedToPool(const char* entry, const std::vector<YString>& passed)
{
    static const char* const names[] = {"PATH=", "TMPDIR=", "LANG=", "LANGUAGE="};
    for (const char* name : names) {
        if (strncmp(entry, name, strlen(name)) == 0)
            return true;
    }
    for (const YString& name : passed) {
        if (strncmp(entry, name, name.length()) == 0)
            return true;
    }
    return strncmp(entry, "LC_", 3) == 0 || strncmp(entry, "PHP_FCGI_", 9) == 0;
}

void appendEntry(YString& block, const char* entry)
{
    block.append(reinterpret_cast<const unsigned char*>(entry), strlen(entry) + 1);
}

// php-cgi ends itself after PHP_FCGI_MAX_REQUESTS requests (500 unless set).
// A process that ends between two requests looks alive to the next acquire
// and its pipe refuses the connection, so pooled processes are started with
// no such limit unless the server's own environment sets one.
YString pooledEnvironment(const std::vector<YString>& passed)
{
    YString block;
    bool limitSet = false;
    bool pathSet = false;
    for (char** entry = environ; *entry; ++entry) {
        if (!isPassedToPool(*entry, passed))
            continue;
        limitSet = limitSet || strncmp(*entry, "PHP_FCGI_MAX_REQUESTS=", 22) == 0;
        pathSet = pathSet || strncmp(*entry, "PATH=", 5) == 0;
        appendEntry(block, *entry);
    }
    if (!limitSet)
        appendEntry(block, "PHP_FCGI_MAX_REQUESTS=0");
    // Scripts that run programs (exec, mail) need a search path even when
    // the server was started without one.
    if (!pathSet)
        appendEntry(block, "PATH=/usr/local/bin:/usr/bin:/bin");
    block.append(reinterpret_cast<const unsigned char*>(""), 1);
    return block;
}

bool pathExists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

}  // namespace

ProcessPool::ProcessPool() = default;

ProcessPool::~ProcessPool()
{
    killAll();
    removePipeDirectory();
}

ProcessPool& ProcessPool::getInstance()
{
    static ProcessPool pool;
    return pool;
}

ProcessPool& ProcessPool::getEngineInstance()
{
    static ProcessPool pool;
    static bool configured = [] {
        pool.setKeepServerEnvironment(true);
        return true;
    }();
    (void)configured;
    return pool;
}

void ProcessPool::setKeepServerEnvironment(bool keep)
{
    YMutexLocker locker(lock);
    keepServerEnvironment = keep;
}

void ProcessPool::createJob()
{
}

YString ProcessPool::fillSlot(const char* format, unsigned long slot)
{
    char number[24];
    snprintf(number, sizeof number, "%lu", slot);
    YString out;
    for (const char* p = format; *p;) {
        if (p[0] == '%' && p[1] == 'i') {
            out.append(number);
            p += 2;
        } else {
            const char* next = strstr(p + 1, "%i");
            unsigned long run = next ? static_cast<unsigned long>(next - p) : strlen(p);
            out.append(reinterpret_cast<const unsigned char*>(p), run);
            p += run;
        }
    }
    return out;
}

ProcessPool::ProcessRef ProcessPool::acquire(const char* commandLineFormat, const char* pipeNameFormat,
                                             YString& pipeName)
{
    YMutexLocker locker(lock);
    for (unsigned long slot = 0; slot < slotCount; ++slot) {
        YString commandLine = fillSlot(commandLineFormat, slot);
        ProcessRef* entry = processes.get(commandLine);
        // A busy slot is passed over without the cost of its pipe name or a
        // look at its process.
        if (entry && (*entry)->isBusy())
            continue;
        pipeName = fillSlot(pipeNameFormat, slot);
        if (entry) {
            ProcessRef process = *entry;
            if (process->isRunning()) {
                process->setBusy(true);
                return process;
            }
            // Ended by itself or killed by hand: replace it in its slot.
            process->terminate();
            processes.remove(commandLine);
            ProcessRef replacement = startProcess(commandLine, pipeName);
            return replacement;
        }
        // Another command line (another host's php.ini) already runs on this pipe.
        if (startedPipes.get(pipeName))
            continue;
        ProcessRef process = startProcess(commandLine, pipeName);
        startedPipes.put(pipeName, "1");
        return process;
    }
    pipeName.truncate(0);
    return ProcessRef();
}

ProcessPool::ProcessRef ProcessPool::startProcess(const YString& commandLine, const YString& pipeName)
{
    // A socket file left by an ended process would make the new one fail to listen.
    if (pipeDirectory.length() > 0 && pipeName.startsWith(pipeDirectory))
        unlink(pipeName);
    ProcessRef process = std::make_shared<Process>();
    if (keepServerEnvironment) {
        process->start(commandLine, nullptr);
    } else {
        YString environment = pooledEnvironment(passedVariables);
        process->start(commandLine, environment);
    }
    // Give the new process time to open its pipe; stop waiting once it is there.
    for (unsigned long waited = 0; waited < START_PAUSE_MS; waited += 5) {
        if (pipeName.length() > 0 && pathExists(pipeName))
            break;
        YSystem::sleepMs(5);
    }
    process->setBusy(true);
    processes.put(commandLine, process);
    return process;
}

void ProcessPool::release(const ProcessRef& process)
{
    if (!process)
        return;
    YMutexLocker locker(lock);
    process->setBusy(false);
}

void ProcessPool::discard(const ProcessRef& process)
{
    if (!process)
        return;
    YMutexLocker locker(lock);
    process->terminate();
    process->setBusy(false);
}

void ProcessPool::killAll()
{
    YMutexLocker locker(lock);
    processes.reset();
    while (processes.hasMoreElements())
        processes.getValue()->terminate();
    processes.removeAll();
    startedPipes.removeAll();
}

unsigned long ProcessPool::count()
{
    YMutexLocker locker(lock);
    return processes.size();
}

void ProcessPool::setSlotCount(unsigned long slots)
{
    YMutexLocker locker(lock);
    slotCount = slots;
}

void ProcessPool::setPassedVariables(const char* names)
{
    YMutexLocker locker(lock);
    passedVariables.clear();
    YString name;
    for (const char* p = names ? names : "";; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t') {
            if (name.length() > 0 && name.indexOf("=") < 0)
                passedVariables.push_back(name + "=");
            name.truncate(0);
            if (*p == '\0')
                break;
            continue;
        }
        name.append(static_cast<int>(static_cast<unsigned char>(*p)));
    }
}

unsigned long ProcessPool::getSlotCount()
{
    YMutexLocker locker(lock);
    return slotCount;
}

const YString& ProcessPool::getPipeDirectory()
{
    YMutexLocker locker(lock);
    if (pipeDirectory.length() > 0)
        return pipeDirectory;
    const char* base = getenv("TMPDIR");
    // Socket paths are short (about 107 bytes): fall back to /tmp for a long TMPDIR.
    if (!base || *base != '/' || strlen(base) > 48)
        base = "/tmp";
    char path[128];
    snprintf(path, sizeof path, "%s/corvane-%u-XXXXXX", base, static_cast<unsigned>(getpid()));
    if (!mkdtemp(path))  // mkdtemp creates the directory with mode 0700
        throw YException(YFormattedString("Cannot create the pipe directory %s", path), -1);
    // The pooled processes run as the children's account (see Process) and
    // create their sockets here.
    YUserIdentity children;
    if (Process::getChildIdentity(children))
        children.giveOwnership(path);
    pipeDirectory = path;
    pipeNameFormat = pipeDirectory + YFormattedString("/CorvanePipe_%u_%%i", static_cast<unsigned>(getpid()));
    return pipeDirectory;
}

const YString& ProcessPool::getPipeNameFormat()
{
    getPipeDirectory();
    YMutexLocker locker(lock);
    return pipeNameFormat;
}

void ProcessPool::removePipeDirectory()
{
    if (pipeDirectory.length() == 0)
        return;
    // Only this server's own socket files live here; remove whatever is left.
    YString prefix = pipeDirectory + "/CorvanePipe_";
    for (unsigned long slot = 0; slot < 256; ++slot) {
        char name[32];
        snprintf(name, sizeof name, "%u_%lu", static_cast<unsigned>(getpid()), slot);
        unlink(prefix + name);
    }
    rmdir(pipeDirectory);
    pipeDirectory.clear();
    pipeNameFormat.clear();
}

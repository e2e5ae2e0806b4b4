#include "server/scripts/ProcessPool.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ybase/except/YException.h"
#include "ybase/system/YEnvironment.h"
#include "ybase/system/YProcessStatus.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YUserIdentity.h"
#include "ybase/text/YFormattedString.h"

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

constexpr const char* CHILDREN_VARIABLE = "PHP_FCGI_CHILDREN=";

// php-cgi's workers end themselves after PHP_FCGI_MAX_REQUESTS requests (500
// unless set); the master forks new ones, but that costs a fork for nothing,
// so pooled processes are started with no such limit unless the server's own
// environment sets one. The number of workers is the pool's, whatever the
// server's environment says. unlimited: whether the workers serve requests
// without such a limit.
YString pooledEnvironment(const std::vector<YString>& passed, bool keepAll, unsigned long workers, bool& unlimited)
{
    YString block;
    bool limitSet = false;
    unlimited = true;
    bool pathSet = false;
    for (char* const* entry = YEnvironment::entries(); *entry; ++entry) {
        if (!keepAll && !isPassedToPool(*entry, passed))
            continue;
        if (strncmp(*entry, CHILDREN_VARIABLE, strlen(CHILDREN_VARIABLE)) == 0)
            continue;
        if (strncmp(*entry, "PHP_FCGI_MAX_REQUESTS=", 22) == 0) {
            limitSet = true;
            unlimited = atol(*entry + 22) <= 0;
        }
        pathSet = pathSet || strncmp(*entry, "PATH=", 5) == 0;
        appendEntry(block, *entry);
    }
    appendEntry(block, YFormattedString("%s%lu", CHILDREN_VARIABLE, workers));
    if (!limitSet && !keepAll)
        appendEntry(block, "PHP_FCGI_MAX_REQUESTS=0");
    // Scripts that run programs (exec, mail) need a search path even when
    // the server was started without one.
    if (!pathSet && !keepAll)
        appendEntry(block, "PATH=/usr/local/bin:/usr/bin:/bin");
    block.append(reinterpret_cast<const unsigned char*>(""), 1);
    return block;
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
    std::lock_guard<std::mutex> locker(mutex);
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

ProcessPool::Lease ProcessPool::acquire(const char* commandLineFormat, const char* pipeNameFormat,
                                        unsigned long waitLimitMs, const std::function<bool()>& clientGone,
                                        Refusal& refusal)
{
    using Clock = std::chrono::steady_clock;
    const YString format(commandLineFormat);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitLimitMs);
    refusal = Refusal::NONE;
    std::unique_lock<std::mutex> locker(mutex);
    unsigned long ticket = 0;  // 0: not in the queue
    std::condition_variable turn;
    try {
        for (;;) {
            std::shared_ptr<Master> master = activeMaster(format, pipeNameFormat);
            if (master->busy < master->workers && isNextInLine(ticket, format)) {
                ++master->busy;
                if (ticket != 0) {
                    leaveQueue(ticket);
                    // The one behind may fit too.
                    if (master->busy < master->workers) wakeFirstWaiters(&format);
                }
                Lease lease;
                lease.master = master;
                lease.pipeName = master->pipeName;
                lease.mayKeepConnection = master->keepsConnections;
                if (!master->keptConnections.empty()) {
                    lease.keptConnection = std::move(master->keptConnections.back());
                    master->keptConnections.pop_back();
                }
                return lease;
            }
            if (ticket == 0) {
                ticket = ++nextTicket;
                waiters.push_back(Waiter{ticket, format, &turn});
            }
            Clock::time_point now = Clock::now();
            if (now >= deadline) {
                leaveQueue(ticket);
                ++counters.queueFull;
                wakeFirstWaiters(&format);
                refusal = Refusal::QUEUE_FULL;
                return Lease();
            }
            Clock::duration pause = std::chrono::milliseconds(CLIENT_CHECK_MS);
            turn.wait_for(locker, deadline - now < pause ? deadline - now : pause);
            if (clientGone) {
                locker.unlock();
                bool gone = clientGone();
                locker.lock();
                if (gone) {
                    leaveQueue(ticket);
                    wakeFirstWaiters(&format);
                    refusal = Refusal::CLIENT_GONE;
                    return Lease();
                }
            }
        }
    } catch (...) {
        if (ticket != 0) {
            leaveQueue(ticket);
            wakeFirstWaiters(&format);
        }
        throw;
    }
}

bool ProcessPool::isNextInLine(unsigned long ticket, const YString& format) const
{
    for (const Waiter& waiter : waiters) {
        if (waiter.format.equals(format))
            return waiter.ticket == ticket;
    }
    return true;
}

void ProcessPool::wakeFirstWaiters(const YString* format)
{
    std::vector<const YString*> woken;
    for (const Waiter& waiter : waiters) {
        if (format != nullptr && !waiter.format.equals(*format))
            continue;
        bool first = true;
        for (const YString* seen : woken)
            first = first && !seen->equals(waiter.format);
        if (!first)
            continue;
        waiter.turn->notify_one();
        if (format != nullptr)
            return;
        woken.push_back(&waiter.format);
    }
}

void ProcessPool::leaveQueue(unsigned long ticket)
{
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->ticket == ticket) {
            waiters.erase(it);
            return;
        }
    }
}

std::shared_ptr<ProcessPool::Master> ProcessPool::activeMaster(const YString& format, const char* pipeNameFormat)
{
    for (auto it = masters.begin(); it != masters.end(); ++it) {
        if (!(*it)->format.equals(format))
            continue;
        if ((*it)->process->isRunning())
            return *it;
        // Ended by itself or killed by hand: its workers go with it, and a
        // new master takes its place.
        endMaster(**it);
        masters.erase(it);
        ++counters.mastersRestarted;
        break;
    }
    return startMaster(format, pipeNameFormat);
}

std::shared_ptr<ProcessPool::Master> ProcessPool::startMaster(const YString& format, const char* pipeNameFormat)
{
    unsigned long number = ++nextMasterNumber;
    auto master = std::make_shared<Master>();
    master->format = format;
    master->pipeName = fillSlot(pipeNameFormat, number);
    master->workers = slotCount > 0 ? slotCount : 1;
    // A socket file left by an ended process would make the new one fail to listen.
    if (pipeDirectory.length() > 0 && master->pipeName.startsWith(pipeDirectory)) {
        YSystem::deleteFile(master->pipeName);
        createdPipes.push_back(master->pipeName);
    }
    master->process = std::make_shared<Process>();
    // php-cgi's master ends its workers on SIGTERM; on SIGKILL they would
    // stay behind when the server itself is killed.
    master->process->setParentDeathSignal(SIGTERM);
    bool unlimited = false;
    YString environment = pooledEnvironment(passedVariables, keepServerEnvironment, master->workers, unlimited);
    master->keepsConnections = unlimited;
    master->process->start(fillSlot(format, number), environment);
    // Give the new master time to start PHP and open its socket; stop waiting
    // once it is there (or the master ended). Requests that come before its
    // workers accept wait in the socket's queue.
    for (unsigned long waited = 0; waited < START_PAUSE_MS; waited += 5) {
        if (master->pipeName.length() == 0 || YSystem::existsFile(master->pipeName, false) || !master->process->isRunning())
            break;
        YSystem::sleepMs(5);
    }
    masters.push_back(master);
    return master;
}

void ProcessPool::endMaster(Master& master)
{
    if (master.ended)
        return;
    master.ended = true;
    master.keptConnections.clear();  // closes them
    master.process->terminateGroup();
    if (pipeDirectory.length() > 0 && master.pipeName.startsWith(pipeDirectory))
        YSystem::deleteFile(master.pipeName);
}

void ProcessPool::giveBack(Lease& lease)
{
    Master& master = *lease.master;
    if (master.busy > 0)
        --master.busy;
    if (master.retired && master.busy == 0) {
        endMaster(master);
        for (auto it = retiring.begin(); it != retiring.end(); ++it) {
            if (it->get() == &master) {
                retiring.erase(it);
                break;
            }
        }
    }
    lease.master.reset();
    wakeFirstWaiters();
}

void ProcessPool::release(Lease& lease)
{
    if (!lease)
        return;
    std::lock_guard<std::mutex> locker(mutex);
    ++counters.served;
    giveBack(lease);
}

bool ProcessPool::keep(Lease& lease, const YSocket& connection)
{
    if (!lease)
        return false;
    std::lock_guard<std::mutex> locker(mutex);
    Master& master = *lease.master;
    const bool kept = lease.mayKeepConnection && !master.retired && !master.ended && connection.getHandle() >= 0;
    if (kept) {
        auto shared = std::make_shared<YSocket>();
        shared->init(connection);
        master.keptConnections.push_back(std::move(shared));
    }
    ++counters.served;
    giveBack(lease);
    return kept;
}

void ProcessPool::discard(Lease& lease, int connectionHandle)
{
    if (!lease)
        return;
    std::lock_guard<std::mutex> locker(mutex);
    Master& master = *lease.master;
    if (!master.ended && master.process->isRunning()) {
        std::vector<long> workers = YProcessStatus::getChildProcessIds(master.process->getProcessHandle());
        long worker = connectionHandle >= 0 ? YProcessStatus::findPeerProcess(connectionHandle, workers) : -1;
        // No worker holds the connection: it was never accepted, and the
        // worker that takes it later finds it closed.
        if (worker > 0) {
            Process::killProcess(worker);
            ++counters.replaced;
        }
    }
    giveBack(lease);
}

void ProcessPool::killAll()
{
    std::lock_guard<std::mutex> locker(mutex);
    for (auto& master : masters)
        endMaster(*master);
    for (auto& master : retiring)
        endMaster(*master);
    masters.clear();
    retiring.clear();
    wakeFirstWaiters();
}

void ProcessPool::retireAll(unsigned long drainMs)
{
    std::lock_guard<std::mutex> locker(mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
    for (auto& master : masters) {
        if (master->busy == 0) {
            endMaster(*master);
            continue;
        }
        master->retired = true;
        master->drainDeadline = deadline;
        retiring.push_back(master);
    }
    masters.clear();
    wakeFirstWaiters();
}

void ProcessPool::maintain()
{
    std::lock_guard<std::mutex> locker(mutex);
    auto now = std::chrono::steady_clock::now();
    for (auto it = retiring.begin(); it != retiring.end();) {
        if (now >= (*it)->drainDeadline) {
            endMaster(**it);
            it = retiring.erase(it);
        } else {
            ++it;
        }
    }
}

ProcessPool::Status ProcessPool::getStatus()
{
    std::lock_guard<std::mutex> locker(mutex);
    Status status = counters;
    status.masters = status.workers = status.busy = 0;
    for (const auto* group : {&masters, &retiring}) {
        for (const auto& master : *group) {
            if (master->ended || !master->process->isRunning())
                continue;
            ++status.masters;
            status.workers += YProcessStatus::getChildProcessIds(master->process->getProcessHandle()).size();
            status.busy += master->busy;
        }
    }
    status.idle = status.workers > status.busy ? status.workers - status.busy : 0;
    status.waiting = waiters.size();
    return status;
}

unsigned long ProcessPool::count()
{
    return getStatus().workers;
}

unsigned long ProcessPool::capacity()
{
    std::lock_guard<std::mutex> locker(mutex);
    const unsigned long perMaster = slotCount > 0 ? slotCount : 1;
    return perMaster * (masters.empty() ? 1 : masters.size());
}

void ProcessPool::setSlotCount(unsigned long slots)
{
    std::lock_guard<std::mutex> locker(mutex);
    slotCount = slots;
}

void ProcessPool::setPassedVariables(const char* names)
{
    std::lock_guard<std::mutex> locker(mutex);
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
    std::lock_guard<std::mutex> locker(mutex);
    return slotCount;
}

const YString& ProcessPool::getPipeDirectory()
{
    std::lock_guard<std::mutex> locker(mutex);
    if (pipeDirectory.length() > 0)
        return pipeDirectory;
    const char* base = getenv("TMPDIR");
    // Socket paths are short (about 107 bytes): fall back to /tmp for a long TMPDIR.
    if (!base || *base != '/' || strlen(base) > 48)
        base = "/tmp";
    char path[128];
    snprintf(path, sizeof path, "%s/corvane-%u-XXXXXX", base, static_cast<unsigned>(YProcessStatus::getProcessId()));
    if (!mkdtemp(path))  // mkdtemp creates the directory with mode 0700
        throw YException(YFormattedString("Cannot create the pipe directory %s", path), -1);
    // The pooled processes run as the children's account (see Process) and
    // create their sockets here.
    YUserIdentity children;
    if (Process::getChildIdentity(children))
        children.giveOwnership(path);
    pipeDirectory = path;
    pipeNameFormat = pipeDirectory + YFormattedString("/CorvanePipe_%u_%%i", static_cast<unsigned>(YProcessStatus::getProcessId()));
    return pipeDirectory;
}

const YString& ProcessPool::getPipeNameFormat()
{
    getPipeDirectory();
    std::lock_guard<std::mutex> locker(mutex);
    return pipeNameFormat;
}

void ProcessPool::removePipeDirectory()
{
    if (pipeDirectory.length() == 0)
        return;
    // Only this server's own socket files live here; remove whatever is left.
    for (const YString& pipe : createdPipes)
        YSystem::deleteFile(pipe);
    createdPipes.clear();
    rmdir(pipeDirectory);
    pipeDirectory.clear();
    pipeNameFormat.clear();
}

/*
 * Keeps a small stock of open descriptors that can be closed to make room and opened again later.
 * One mutex guards the stock and its wanted size; the exhaustion flag is a separate atomic and
 * needs no lock.
 */
#include "ybase/system/YDescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

const unsigned MAX_RESERVE = 16;

std::mutex g_lock;
int g_descriptors[MAX_RESERVE];
unsigned g_held = 0;
unsigned g_wanted = 0;
std::atomic<bool> g_exhausted{false};

// The caller holds g_lock. Tops the stock up to count and closes none; a failed open leaves it
// partly filled, and a count of 20 stops at 16.
void openLocked(unsigned count)
{
    if (count > MAX_RESERVE)
        count = MAX_RESERVE;
    while (g_held < count) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        g_descriptors[g_held++] = fd;
    }
}

} // namespace

void YDescriptorReserve::hold(unsigned count)
{
    std::lock_guard<std::mutex> locked(g_lock);
    g_wanted = count;
    openLocked(count);
}

bool YDescriptorReserve::release()
{
    std::lock_guard<std::mutex> locked(g_lock);
    const bool any = g_held > 0;
    // g_wanted stays as it is, so restore knows how many to open.
    while (g_held > 0)
        ::close(g_descriptors[--g_held]);
    return any;
}

void YDescriptorReserve::restore()
{
    std::lock_guard<std::mutex> locked(g_lock);
    openLocked(g_wanted);
}

unsigned YDescriptorReserve::heldCount()
{
    std::lock_guard<std::mutex> locked(g_lock);
    return g_held;
}

bool YDescriptorReserve::isExhaustion(unsigned long sysErrCode)
{
    return sysErrCode == EMFILE || sysErrCode == ENFILE;
}

bool YDescriptorReserve::noteExhausted()
{
    // exchange returns the old value, so of several threads failing together just one gets true.
    return !g_exhausted.exchange(true);
}

bool YDescriptorReserve::noteRecovered()
{
    return g_exhausted.exchange(false);
}

YDescriptorReserveUse::YDescriptorReserveUse() : m_released(YDescriptorReserve::release())
{
}

YDescriptorReserveUse::~YDescriptorReserveUse()
{
    if (m_released)
        YDescriptorReserve::restore();
}

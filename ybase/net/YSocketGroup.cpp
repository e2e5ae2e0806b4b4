/*
 * Holds socket descriptors in a fixed array, packed at the front in insertion order, and waits on
 * them with poll. A successful wait shrinks the array to the ready descriptors, so isEvent then
 * answers from the result. Nothing here locks, so threads must not share a group without their own
 * locking.
 */
#include "ybase/net/YSocketGroup.h"

#include <cerrno>
#include <poll.h>
#include <time.h>

namespace {

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void YSocketGroup::add(int handle)
{
    if (m_count >= MAX_HANDLES || isEvent(handle))
        return;
    m_handles[m_count++] = handle;
}

void YSocketGroup::remove(int handle)
{
    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        if (m_handles[i] != handle)
            m_handles[kept++] = m_handles[i];
    }
    m_count = kept;
}

bool YSocketGroup::isEvent(int handle) const
{
    for (int i = 0; i < m_count; ++i) {
        if (m_handles[i] == handle)
            return true;
    }
    return false;
}

int YSocketGroup::wait(int ms)
{
    pollfd entries[MAX_HANDLES];
    for (int i = 0; i < m_count; ++i)
        entries[i] = pollfd{m_handles[i], POLLIN, 0};

    // After EINTR, poll runs again only for the time left until this point: wait(500) interrupted
    // after 200 ms goes on with 300.
    const long long deadline = ms < 0 ? 0 : monotonicMs() + ms;
    int ready;
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            const long long left = deadline - monotonicMs();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        ready = poll(entries, static_cast<nfds_t>(m_count), timeout);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0)
        return -1;

    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        if (entries[i].revents & POLLNVAL)
            return -1;  // a handle that is not open: the group stays as it was
        // kept never exceeds i, so only entries already checked are overwritten, and m_handles
        // stays whole until no POLLNVAL can turn up.
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR))
            entries[kept++].fd = m_handles[i];
    }
    for (int i = 0; i < kept; ++i)
        m_handles[i] = entries[i].fd;
    m_count = kept;
    return kept;
}

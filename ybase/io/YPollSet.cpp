/*
 * Collects descriptors in a fixed array and passes them to poll, keeping the answers for isReady.
 * A slot number is the index in that array, so it holds until clear, after which add hands out the
 * same numbers again.
 */
#include "ybase/io/YPollSet.h"

#include <poll.h>

#include <cerrno>

int YPollSet::add(int handle, unsigned events)
{
    if (m_count >= MAX_ENTRIES)
        return -1;
    short wanted = 0;
    if ((events & READABLE) != 0)
        wanted |= POLLIN;
    if ((events & WRITABLE) != 0)
        wanted |= POLLOUT;
    m_entries[m_count] = Entry{handle, wanted, 0};
    return m_count++;
}

int YPollSet::wait(long ms)
{
    pollfd fds[MAX_ENTRIES];
    for (int i = 0; i < m_count; ++i) {
        fds[i] = pollfd{m_entries[i].handle, m_entries[i].events, 0};
        // Cleared before polling, so that after a failed or interrupted wait isReady doesn't
        // report results of an earlier one.
        m_entries[i].revents = 0;
    }
    // poll takes an int: negative times become -1 (no limit), and 3000000000 is cut to 2147483647
    // instead of wrapping.
    int timeout = ms < 0 ? -1 : ms > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<int>(ms);
    int ready = poll(fds, static_cast<nfds_t>(m_count), timeout);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < m_count; ++i)
        m_entries[i].revents = fds[i].revents;
    return ready;
}

bool YPollSet::isReady(int slot) const
{
    // Any bit counts, including POLLERR and POLLHUP, which poll reports without being asked.
    return slot >= 0 && slot < m_count && m_entries[slot].revents != 0;
}

bool YPollSet::hasInput(int handle)
{
    pollfd entry{handle, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A hang-up without POLLIN gives false.
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

/*
 * Wraps an epoll instance and an eventfd that interrupts its wait. A descriptor goes in through
 * add with a data pointer, comes back from wait with that pointer, and in one-shot mode is then
 * silent until rearm. The eventfd is registered with a null pointer, by which wait tells wakes
 * from sockets.
 */
#include "ybase/net/YSocketPoller.h"

#include <cerrno>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int MAX_BATCH = 256;

uint32_t systemEvents(unsigned events)
{
    uint32_t bits = (events & YSocketPoller::EVERY_ARRIVAL) ? EPOLLET | EPOLLRDHUP : EPOLLONESHOT | EPOLLRDHUP;
    if (events & YSocketPoller::READABLE)
        bits |= EPOLLIN;
    if (events & YSocketPoller::WRITABLE)
        bits |= EPOLLOUT;
    return bits;
}

unsigned ourEvents(uint32_t bits)
{
    unsigned events = 0;
    // A peer that stops sending shows as READABLE, so the reader meets the end of the stream in
    // its normal read.
    if (bits & (EPOLLIN | EPOLLRDHUP))
        events |= YSocketPoller::READABLE;
    if (bits & EPOLLOUT)
        events |= YSocketPoller::WRITABLE;
    if (bits & (EPOLLHUP | EPOLLERR))
        events |= YSocketPoller::CLOSED;
    return events;
}

} // namespace

YSocketPoller::YSocketPoller()
{
    m_poller = epoll_create1(EPOLL_CLOEXEC);
    m_waker = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_poller >= 0 && m_waker >= 0) {
        // The wake-up stays armed: it is the one descriptor without one-shot.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        epoll_ctl(m_poller, EPOLL_CTL_ADD, m_waker, &event);
    }
}

YSocketPoller::~YSocketPoller()
{
    if (m_waker >= 0)
        ::close(m_waker);
    if (m_poller >= 0)
        ::close(m_poller);
}

// data must not be null, because wait takes a null pointer for the waker and does not pass the
// event on.
bool YSocketPoller::add(int handle, unsigned events, void* data)
{
    if (m_poller < 0 || handle < 0)
        return false;
    epoll_event event{};
    event.events = systemEvents(events);
    event.data.ptr = data;
    return epoll_ctl(m_poller, EPOLL_CTL_ADD, handle, &event) == 0;
}

// EPOLL_CTL_MOD checks readiness anew, so bytes that arrived while the descriptor was silent are
// still reported. It fails for a handle that was not added.
bool YSocketPoller::rearm(int handle, unsigned events, void* data)
{
    if (m_poller < 0 || handle < 0)
        return false;
    epoll_event event{};
    event.events = systemEvents(events);
    event.data.ptr = data;
    return epoll_ctl(m_poller, EPOLL_CTL_MOD, handle, &event) == 0;
}

void YSocketPoller::remove(int handle)
{
    if (m_poller >= 0 && handle >= 0)
        epoll_ctl(m_poller, EPOLL_CTL_DEL, handle, nullptr);
}

int YSocketPoller::wait(Event* events, int maxEvents, int timeoutMs)
{
    if (m_poller < 0 || maxEvents <= 0)
        return 0;
    epoll_event ready[MAX_BATCH];
    const int wanted = maxEvents < MAX_BATCH ? maxEvents : MAX_BATCH;
    const int count = epoll_wait(m_poller, ready, wanted, timeoutMs < 0 ? -1 : timeoutMs);
    // A signal that interrupts epoll_wait also gives 0, so 0 does not prove that the time is up.
    if (count <= 0)
        return 0;
    int filled = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.ptr == nullptr) {
            // One read takes the whole count of wakes.
            uint64_t value = 0;
            (void)!::read(m_waker, &value, sizeof value);
            continue;
        }
        events[filled].data = ready[i].data.ptr;
        events[filled].events = ourEvents(ready[i].events);
        ++filled;
    }
    return filled;
}

void YSocketPoller::wake()
{
    if (m_waker < 0)
        return;
    // The eventfd adds up the writes, so several wakes before a wait merge into one. EAGAIN on a
    // full counter may end the loop, as the eventfd is readable then anyway.
    const uint64_t one = 1;
    while (::write(m_waker, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

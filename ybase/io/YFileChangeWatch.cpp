/*
 * Reports changes in watched directories through one inotify descriptor. open must succeed before
 * watchDirectory can add directories; collect then drains the waiting events without blocking and
 * passes each to the receiver.
 */
#include "ybase/io/YFileChangeWatch.h"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr uint32_t NAME_EVENTS = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM
                                 | IN_MOVED_TO;
// These concern the watched directory itself and carry no entry name.
constexpr uint32_t SELF_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

YFileChangeWatch::YFileChangeWatch() = default;

YFileChangeWatch::~YFileChangeWatch()
{
    close();
}

bool YFileChangeWatch::open()
{
    if (m_handle >= 0)
        return true;
    // IN_NONBLOCK lets collect end when the queue is empty instead of waiting.
    m_handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return m_handle >= 0;
}

void YFileChangeWatch::close()
{
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
}

int YFileChangeWatch::watchDirectory(const char* path)
{
    if (m_handle < 0)
        return -1;
    return ::inotify_add_watch(m_handle, path, NAME_EVENTS | SELF_EVENTS | IN_ONLYDIR);
}

void YFileChangeWatch::unwatch(int watch)
{
    // The kernel answers with IN_IGNORED, so a later collect still reports WATCH_ENDED for this
    // watch.
    if (m_handle >= 0 && watch >= 0)
        ::inotify_rm_watch(m_handle, watch);
}

int YFileChangeWatch::collect(Receiver& receiver)
{
    if (m_handle < 0)
        return 0;
    int count = 0;
    for (;;) {
        const ssize_t got = ::read(m_handle, m_buffer, sizeof(m_buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return count;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, m_buffer + at, sizeof(event));
            const char* name = event.len > 0 ? m_buffer + at + sizeof(inotify_event) : "";
            // Records vary in length: a 16-byte header with a 16-byte padded name moves on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            Change change{NAME_CHANGED, event.wd, ""};
            // Tested first because an overflow belongs to no watch; its event.wd is -1.
            if ((event.mask & IN_Q_OVERFLOW) != 0)
                change.kind = OVERFLOW;
            else if ((event.mask & IN_IGNORED) != 0)
                change.kind = WATCH_ENDED;
            else if ((event.mask & SELF_EVENTS) != 0)
                change.kind = DIRECTORY_GONE;
            else
                change.name = name;
            ++count;
            receiver.onChange(change);
        }
        // A read that fills less than half the buffer is taken to have emptied the queue, which
        // saves another call. Later events wait for the next collect.
        if (static_cast<size_t>(got) < sizeof(m_buffer) / 2)
            return count;
    }
}

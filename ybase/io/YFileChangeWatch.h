#pragma once

#include "ybase/YBaseApi.h"

// Change notifications for the names in watched directories. The system
// queues a notification within the call that changes a file (a write, a
// rename, a removal, a change of permissions), before that call returns: a
// reader who collects the queue after a change has finished always sees it.
class YBASE_API YFileChangeWatch
{
public:
    enum Kind { NAME_CHANGED, DIRECTORY_GONE, WATCH_ENDED, OVERFLOW };

    struct Change
    {
        Kind kind;
        int watch;
        // The name within the watched directory (NAME_CHANGED only), else "".
        const char* name;
    };

    // Called for every change collected.
    class Receiver
    {
    public:
        virtual ~Receiver() = default;
        virtual void onChange(const Change& change) = 0;
    };

    YFileChangeWatch();
    ~YFileChangeWatch();
    YFileChangeWatch(const YFileChangeWatch&) = delete;
    YFileChangeWatch& operator=(const YFileChangeWatch&) = delete;

    // False when the system gives no notifications (or none are left).
    bool open();
    void close();
    bool isOpen() const { return m_handle >= 0; }
    // The descriptor of the queue (-1 when closed): readable while changes
    // are queued, so a poller can report them.
    int getHandle() const { return m_handle; }

    // Watches the names within a directory (new, changed, moved, removed,
    // permissions) and the directory's own move or removal: the watch's id,
    // or -1. The same directory by another path gives the same id.
    int watchDirectory(const char* path);
    void unwatch(int watch);

    // Hands every queued change to receiver without waiting; the number of
    // changes (0 when none were queued).
    int collect(Receiver& receiver);

private:
    int m_handle = -1;
    alignas(8) char m_buffer[8192];
};

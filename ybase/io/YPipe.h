#pragma once

#include "ybase/YBaseApi.h"

// A one-way pipe: what is written to the write end comes out of the read
// end. Both ends are opened close-on-exec, so no child program inherits them
// unless it is given one as a standard handle. Each end is owned and closed
// by this object (at the latest when it ends); -1 means "not open". Movable,
// not copyable.
//
// readSome and writeSome work on any descriptor of a pipe or socket, so a
// caller that holds only a handle uses them too.
class YBASE_API YPipe
{
public:
    // Results of readSome and writeSome besides a count.
    static constexpr long WOULD_BLOCK = -1;  // a non-blocking end has nothing to give or take now
    static constexpr long FAILED = -2;       // the end failed (errno tells why)

    YPipe() = default;
    ~YPipe();
    YPipe(YPipe&& other) noexcept;
    YPipe& operator=(YPipe&& other) noexcept;
    YPipe(const YPipe&) = delete;
    YPipe& operator=(const YPipe&) = delete;

    // Opens a new pipe (closing the ends held before); false when the system
    // gives none (errno tells why).
    bool open();
    int getReadHandle() const { return m_read; }
    int getWriteHandle() const { return m_write; }
    void closeRead();
    void closeWrite();

    // From now on reads and writes on the descriptor never wait: they give
    // WOULD_BLOCK instead. Does nothing for -1.
    static void setNonBlocking(int handle);
    // At most n bytes; 0 at the end of the data, WOULD_BLOCK or FAILED.
    // Interrupted calls are repeated.
    static long readSome(int handle, void* buffer, unsigned long n);
    // At most n bytes; the count written (at least 1 unless n is 0),
    // WOULD_BLOCK or FAILED (a reader that has gone included). Interrupted
    // calls are repeated.
    static long writeSome(int handle, const void* bytes, unsigned long n);

private:
    int m_read = -1;
    int m_write = -1;
};

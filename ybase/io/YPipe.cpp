/*
 * Owns the two descriptors of a pipe and moves bytes through any descriptor without letting
 * signals show. Each end is either an open handle or -1, and closing goes through closeHandle,
 * which keeps that rule, so the ends can be closed in either order and more than once.
 */
#include "ybase/io/YPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

void closeHandle(int& handle)
{
    if (handle >= 0) {
        close(handle);
        // Forgetting the number matters: the system may reuse it, and a second close would then
        // hit someone else's descriptor.
        handle = -1;
    }
}

}  // namespace

YPipe::~YPipe()
{
    closeRead();
    closeWrite();
}

// The source is left with -1 in both ends, so its destructor closes nothing.
YPipe::YPipe(YPipe&& other) noexcept
    : m_read(std::exchange(other.m_read, -1)), m_write(std::exchange(other.m_write, -1))
{
}

YPipe& YPipe::operator=(YPipe&& other) noexcept
{
    // Without this test, self-assignment would close the very ends it is meant to keep.
    if (this != &other) {
        closeRead();
        closeWrite();
        m_read = std::exchange(other.m_read, -1);
        m_write = std::exchange(other.m_write, -1);
    }
    return *this;
}

bool YPipe::open()
{
    closeRead();
    closeWrite();
    int ends[2];
    // pipe2 sets close-on-exec in the same step, so no fork in another thread can slip in between.
    // On failure both members stay -1.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    m_read = ends[0];
    m_write = ends[1];
    return true;
}

void YPipe::closeRead() { closeHandle(m_read); }

void YPipe::closeWrite() { closeHandle(m_write); }

void YPipe::setNonBlocking(int handle)
{
    // The flags are read first and O_NONBLOCK is added, because F_SETFL replaces the whole set.
    if (handle >= 0)
        fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
}

long YPipe::readSome(int handle, void* buffer, unsigned long n)
{
    for (;;) {
        ssize_t got = read(handle, buffer, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

long YPipe::writeSome(int handle, const void* bytes, unsigned long n)
{
    for (;;) {
        // The count may be less than n; the caller must go on from bytes plus that count.
        ssize_t written = write(handle, bytes, n);
        if (written >= 0)
            return static_cast<long>(written);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
    }
}

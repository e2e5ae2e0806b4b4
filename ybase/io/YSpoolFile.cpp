/*
 * Keeps a byte stream in an unnamed file, with separate positions for writing and reading. The
 * file itself has one pointer, so write and read each seek to their own offset first, m_size for
 * appending and m_readOffset for reading. The two can therefore be mixed freely, and rewind needs
 * no system call.
 */
#include "ybase/io/YSpoolFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ybase/io/YFileSystem.h"
#include "ybase/text/YString.h"

namespace
{
const unsigned int SPOOL_PERMISSIONS = 0600;

YString temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as not set.
    return YString(folder != nullptr && *folder != 0 ? folder : "/tmp");
}
} // namespace

YSpoolFile::YSpoolFile(const char* folder)
{
    const YString where = folder != nullptr ? YString(folder) : temporaryFolder();
    m_handle = YFileSystem::createUnnamed(where, SPOOL_PERMISSIONS);
    if (m_handle < 0)
        YFileSystem::raise(YFileSystem::Failure::Open, where, errno);
}

YSpoolFile::~YSpoolFile()
{
    if (m_handle >= 0)
        YFileSystem::closeFile(m_handle);
}

void YSpoolFile::write(const void* bytes, unsigned long n)
{
    if (YFileSystem::seek(m_handle, static_cast<int64_t>(m_size), SEEK_SET) < 0)
        YFileSystem::raise(YFileSystem::Failure::SetPointer, "", errno);
    if (!YFileSystem::writeAll(m_handle, bytes, n))
        YFileSystem::raise(YFileSystem::Failure::Write, "", errno);
    // Advanced only after the whole block was written: the bytes of a failed write are not
    // counted, and the next write starts over them.
    m_size += n;
}

void YSpoolFile::rewind()
{
    m_readOffset = 0;
}

unsigned long YSpoolFile::read(void* buffer, unsigned long n)
{
    const uint64_t left = m_size - m_readOffset;
    if (left == 0 || n == 0)
        return 0;
    // Never asks beyond the bytes written: with 100 written and 90 read, a request for 64 becomes
    // 10.
    const unsigned long want = left < n ? static_cast<unsigned long>(left) : n;
    if (YFileSystem::seek(m_handle, static_cast<int64_t>(m_readOffset), SEEK_SET) < 0)
        YFileSystem::raise(YFileSystem::Failure::SetPointer, "", errno);
    const int64_t got = YFileSystem::readSome(m_handle, buffer, want);
    // Bytes are still due here, so a count of 0 means the file is shorter than m_size. It is
    // raised as EIO, since errno isn't set in that case.
    if (got <= 0)
        YFileSystem::raise(YFileSystem::Failure::Read, "", got < 0 ? errno : EIO);
    // Moves by what really arrived; a read may be short, so callers repeat until they get 0.
    m_readOffset += static_cast<uint64_t>(got);
    return static_cast<unsigned long>(got);
}

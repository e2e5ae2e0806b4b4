/*
 * Keeps one descriptor together with a small read-ahead buffer, an optional stdio stream and the
 * state that describes them. Opening by path goes through openWith, which releases whatever was
 * held before it takes over the new descriptor. Only readln fills the buffer, through refill; read
 * empties it before turning to the descriptor, and positions are corrected by the bytes still in
 * it. On seekable files readln hands unread bytes back, so the buffer is empty between calls and
 * writes land where the caller expects. Failed system calls are raised through YFileSystem with
 * their errno.
 */
#include "ybase/io/YFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ybase/except/YEOFException.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileSystem.h"

namespace
{
constexpr unsigned int PERMISSIONS_DEFAULT = 0666;
// The umask applies only to new files and the creation mode is ignored for existing ones, so
// openWith also sets these permissions on the open descriptor.
constexpr unsigned int PERMISSIONS_PRIVATE = 0600;
} // namespace

YFile::YFile()
    : m_handle(-1), m_posMode(POS_BEGIN), m_endReached(false), m_mark(0), m_lastShortCount(0), m_seekable(true),
      m_unsized(false), m_bytesRead(0), m_closable(true), m_buffer{}, m_bufferCount(0), m_bufferOffset(0),
      m_stream(nullptr)
{
}

YFile::YFile(const char* path) : YFile()
{
    open(path, MODE_READ);
}

YFile::YFile(int handle, bool seekable, bool closable) : YFile()
{
    open(handle, seekable, closable);
}

YFile::YFile(YFile&& other) noexcept : YFile()
{
    moveFrom(other);
}

YFile& YFile::operator=(YFile&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other)
    {
        release();
        moveFrom(other);
    }
    return *this;
}

YFile::~YFile()
{
    release();
}

void YFile::release()
{
    close();
    if (m_stream != nullptr)
    {
        // The stream holds its own duplicate of the descriptor, so closing it
        // leaves a descriptor that is not ours open.
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    detach();
}

// The target must hold nothing, as its descriptor and stream are overwritten without being closed:
// the constructor starts from a closed file and the assignment releases first.
void YFile::moveFrom(YFile& other) noexcept
{
    m_handle = other.m_handle;
    m_name = std::move(other.m_name);
    m_posMode = other.m_posMode;
    m_endReached = other.m_endReached;
    m_mark = other.m_mark;
    m_lastShortCount = other.m_lastShortCount;
    m_seekable = other.m_seekable;
    m_unsized = other.m_unsized;
    m_bytesRead = other.m_bytesRead;
    m_closable = other.m_closable;
    std::memcpy(m_buffer, other.m_buffer, sizeof m_buffer);
    m_bufferCount = other.m_bufferCount;
    m_bufferOffset = other.m_bufferOffset;
    m_stream = other.m_stream;
    // detach leaves m_stream alone, so it is cleared here; otherwise both objects would close the
    // same stream.
    other.m_stream = nullptr;
    other.detach();
}

// Neither closes anything nor touches m_name and m_stream, so callers must deal with the stream
// themselves.
void YFile::detach()
{
    m_handle = -1;
    m_posMode = POS_BEGIN;
    m_endReached = false;
    m_mark = 0;
    m_lastShortCount = 0;
    m_seekable = true;
    m_unsized = false;
    m_bytesRead = 0;
    m_closable = true;
    m_bufferCount = 0;
    m_bufferOffset = 0;
}

void YFile::open(const char* path, unsigned long mode)
{
    openWith(path, mode, PERMISSIONS_DEFAULT, false);
}

void YFile::open(const char* path, unsigned long mode, YFileInfo& info)
{
    openWith(path, mode, PERMISSIONS_DEFAULT, false, &info);
}

void YFile::create(const char* path, bool append)
{
    open(path, append ? MODE_READ | MODE_WRITE | MODE_CREATE | MODE_APPEND : MODE_READ | MODE_WRITE | MODE_CREATE);
}

void YFile::createPrivate(const char* path)
{
    openWith(path, MODE_READ | MODE_WRITE | MODE_CREATE, PERMISSIONS_PRIVATE, true);
}

void YFile::openWith(const char* path, unsigned long mode, unsigned int permissions, bool forcePermissions,
                     YFileInfo* info)
{
    // Happens before the new file is tried, so a failed open leaves this object closed instead of
    // on its former file.
    release();
    const int fd = YFileSystem::openFile(path, mode, permissions);
    if (fd < 0)
        YFileSystem::raise(YFileSystem::Failure::Open, path, errno);

    YFileSystem::Status status;
    // The status comes from the descriptor, not the path, so the file examined is the one that was
    // opened.
    if (!YFileSystem::statusOf(fd, status) || (mode != 0 && status.directory) ||
        (forcePermissions && !YFileSystem::setPermissions(fd, permissions)))
    {
        // A refused directory is no failed call and has no errno of its own, hence EISDIR. The
        // code is saved before closeFile can change errno.
        const int err = status.directory ? EISDIR : errno;
        YFileSystem::closeFile(fd);
        YFileSystem::raise(YFileSystem::Failure::Open, path, err);
    }
    m_handle = fd;
    m_name = path;
    if (info != nullptr)
        fillInfo(status.directory, status.size, status.created, status.accessed, status.modified, *info);
    if ((mode & MODE_APPEND) != 0 && YFileSystem::seek(fd, 0, POS_END) < 0)
        YFileSystem::raise(YFileSystem::Failure::SetPointer, path, errno);
}

void YFile::open(int handle, bool seekable, bool closable)
{
    // Must come before the new values are stored: it closes the former descriptor according to the
    // former m_closable, and its detach resets the fields set below.
    release();
    m_handle = handle;
    m_name.clear();
    m_seekable = seekable;
    m_closable = closable;
    if (!seekable)
    {
        YFileSystem::Status status;
        // A descriptor passed as not seekable that still has a size, such as a regular file, stays
        // sized, so getSize64 and isEOF keep working on it.
        m_unsized = !YFileSystem::statusOf(handle, status) || !status.sized;
    }
}

void YFile::close()
{
    // Returns before detach, so a file that is not closable stays open and usable; only release
    // makes the object let go of it.
    if (!m_closable)
        return;
    if (m_stream != nullptr)
    {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_handle >= 0)
        YFileSystem::closeFile(m_handle);
    detach();
}

// Overwrites the whole buffer, so it may be called only when every buffered byte has been
// consumed. It returns false at the end of the data and raises on a read error.
bool YFile::refill()
{
    const int64_t got = YFileSystem::readSome(m_handle, m_buffer, READ_AHEAD_SIZE);
    if (got < 0)
        YFileSystem::raise(YFileSystem::Failure::Read, m_name, errno);
    m_bufferOffset = 0;
    m_bufferCount = static_cast<unsigned long>(got);
    m_bytesRead += static_cast<uint64_t>(got);
    m_endReached = got == 0;
    return got > 0;
}

bool YFile::readln(YString& line, bool stripCR)
{
    m_lastShortCount = 0;
    line.truncate(0);
    bool lineEnded = false;
    while (!lineEnded)
    {
        // The buffer may still hold bytes of an earlier line when the file is not seekable. A line
        // longer than the buffer is gathered over several rounds.
        if (m_bufferOffset >= m_bufferCount && !refill())
            break;
        const unsigned char* start = m_buffer + m_bufferOffset;
        const unsigned long available = bufferedBytes();
        const auto* lf = static_cast<const unsigned char*>(std::memchr(start, '\n', available));
        const unsigned long take = lf != nullptr ? static_cast<unsigned long>(lf - start) : available;
        line.append(start, take);
        m_bufferOffset += take;
        if (lf != nullptr)
        {
            ++m_bufferOffset;
            lineEnded = true;
        }
    }
    if (stripCR && line.length() > 0 && line.charAt(line.length() - 1) == '\r')
        line.truncate(line.length() - 1);
    if (!lineEnded)
        return line.length() > 0;

    // Give the bytes read beyond the line back to a seekable file, so that
    // its position stands right after the line for read, write and getPos.
    if (m_seekable && bufferedBytes() > 0)
    {
        // Example: a 300-byte file starts with a 10-byte line and its LF. The refill takes 128
        // bytes, 11 are used, and seeking back by 117 leaves both the position and m_bytesRead at
        // 11.
        const auto unread = static_cast<int64_t>(bufferedBytes());
        if (YFileSystem::seek(m_handle, -unread, POS_CURRENT) < 0)
            YFileSystem::raise(YFileSystem::Failure::SetPointer, m_name, errno);
        m_bytesRead -= static_cast<uint64_t>(unread);
        discardBuffer();
        m_endReached = false;
    }
    return true;
}

unsigned long YFile::read(void* buffer, unsigned long n)
{
    auto* out = static_cast<unsigned char*>(buffer);
    unsigned long delivered = 0;
    if (!m_endReached)
    {
        delivered = n < bufferedBytes() ? n : bufferedBytes();
        std::memcpy(out, m_buffer + m_bufferOffset, delivered);
        m_bufferOffset += delivered;
        // One readSome may return less than asked, as pipes often do, so only a result of 0 counts
        // as the end.
        while (delivered < n)
        {
            const int64_t got = YFileSystem::readSome(m_handle, out + delivered, n - delivered);
            if (got < 0)
                YFileSystem::raise(YFileSystem::Failure::Read, m_name, errno);
            if (got == 0)
                break;
            delivered += static_cast<unsigned long>(got);
            m_bytesRead += static_cast<uint64_t>(got);
        }
    }
    if (delivered < n)
    {
        // Asking for 10 bytes with 4 left puts those 4 into the caller's buffer, records 4 and
        // throws. A request for 0 bytes does not get here, even at the end.
        m_lastShortCount = delivered;
        m_endReached = true;
        throw YEOFException("End of file reached.", -1, 0);
    }
    return n;
}

int YFile::readByte()
{
    unsigned char byte = 0;
    read(&byte, 1);
    return byte;
}

bool YFile::isEOF()
{
    if (m_handle < 0)
        return true;
    // Has to precede the comparison, because getSize64 throws for an unsized file.
    if (m_unsized)
        return m_endReached;
    return getSize64() == getPos64();
}

unsigned long YFile::write(const void* bytes, unsigned long n)
{
    if (!YFileSystem::writeAll(m_handle, bytes, n))
        YFileSystem::raise(YFileSystem::Failure::Write, m_name, errno);
    return n;
}

unsigned long YFile::appendWhole(const void* bytes, unsigned long n)
{
    // Taken before the write, as it is the length to cut back to: if 20 bytes of a 50-byte line
    // reach a 1000-byte file, its size goes from 1020 back to 1000. An unsized file throws here,
    // before anything is written.
    const uint64_t end = getSize64();
    if (!YFileSystem::writeAll(m_handle, bytes, n))
    {
        const int err = errno;
        // Best effort: when even this fails, the error that counts is the
        // write's. The position goes back too, for a file not opened with
        // O_APPEND.
        if (YFileSystem::setSize(m_handle, end))
            YFileSystem::seek(m_handle, static_cast<int64_t>(end), 0);
        YFileSystem::raise(YFileSystem::Failure::Write, m_name, err);
    }
    return n;
}

unsigned long YFile::write(const char* text)
{
    return write(text, static_cast<unsigned long>(std::strlen(text)));
}

unsigned long YFile::writeln(const char* text)
{
    // One write call per line, so that lines of concurrent writers of the
    // same file do not interleave.
    YString line(text);
    line.append("\r\n");
    return write(line.getBuf(), line.length());
}

void YFile::flush()
{
    // The stream goes first, so that its pending bytes have reached the system when sync runs.
    if (m_stream != nullptr && std::fflush(m_stream) != 0)
        YFileSystem::raise(YFileSystem::Failure::Flush, m_name, errno);
    if (!YFileSystem::sync(m_handle))
        YFileSystem::raise(YFileSystem::Failure::Flush, m_name, errno);
}

void YFile::setTimeLastModified(uint64_t seconds)
{
    timespec times[2] = {};
    // UTIME_OMIT leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    if (futimens(m_handle, times) != 0)
        YFileSystem::raise(YFileSystem::Failure::Write, m_name, errno);
}

void YFile::discardBuffer()
{
    m_bufferCount = 0;
    m_bufferOffset = 0;
}

void YFile::seekTo(int64_t offset, int whence)
{
    if (m_unsized)
        return;
    // The descriptor stands behind the buffered bytes, ahead of the caller's position. With 20
    // bytes buffered, a skip of 5 becomes a seek by -15.
    if (whence == POS_CURRENT)
        offset -= static_cast<int64_t>(bufferedBytes());
    if (YFileSystem::seek(m_handle, offset, whence) < 0)
        YFileSystem::raise(YFileSystem::Failure::SetPointer, m_name, errno);
    discardBuffer();
    // A rewound file can be read again.
    m_endReached = false;
}

void YFile::setPos(int pos)
{
    seekTo(pos, m_posMode);
}

void YFile::setPos64(int64_t pos)
{
    seekTo(pos, m_posMode);
}

void YFile::skip(int distance)
{
    seekTo(distance, POS_CURRENT);
}

uint32_t YFile::getPos()
{
    return static_cast<uint32_t>(getPos64());
}

// A descriptor that cannot seek has no position to ask for, so the bytes read from it are counted:
// after 128 read with 117 still buffered, the position is 11.
uint64_t YFile::getPos64()
{
    if (!m_seekable)
        return m_bytesRead - bufferedBytes();
    const int64_t pos = YFileSystem::seek(m_handle, 0, POS_CURRENT);
    if (pos < 0)
        YFileSystem::raise(YFileSystem::Failure::GetPointer, m_name, errno);
    return static_cast<uint64_t>(pos) - bufferedBytes();
}

uint32_t YFile::getSize()
{
    // Drops the upper half: a file of 4294967301 bytes reports 5.
    return static_cast<uint32_t>(getSize64());
}

uint64_t YFile::getSize64()
{
    // No system call has failed at this point, so the error code is given explicitly.
    if (m_unsized)
        YFileSystem::raise(YFileSystem::Failure::Size, m_name, ESPIPE);
    YFileSystem::Status status;
    if (!YFileSystem::statusOf(m_handle, status))
        YFileSystem::raise(YFileSystem::Failure::Size, m_name, errno);
    return static_cast<uint64_t>(status.size);
}

void YFile::mark()
{
    m_mark = getPos64();
}

void YFile::reset()
{
    // Passes POS_BEGIN itself, so the mode chosen by setPosMode has no influence.
    seekTo(static_cast<int64_t>(m_mark), POS_BEGIN);
}

void YFile::getFileInfo(YFileInfo& info)
{
    YFileSystem::Status status;
    if (!YFileSystem::statusOf(m_handle, status))
        YFileSystem::raise(YFileSystem::Failure::Size, m_name, errno);
    fillInfo(status.directory, status.size, status.created, status.accessed, status.modified, info);
}

void YFile::fillInfo(bool directory, int64_t size, uint64_t created, uint64_t accessed, uint64_t modified,
                     YFileInfo& info) const
{
    info.m_filename = m_name;
    info.m_fileType = directory ? YFileInfo::TYPE_DIRECTORY : YFileInfo::TYPE_FILE;
    info.m_fileSize = size;
    info.m_timeCreation = created;
    info.m_timeLastAccess = accessed;
    info.m_timeLastModified = modified;
}

bool YFile::getRealFilename(YString& out) const
{
    out = m_name;
    return true;
}

FILE* YFile::getFileStream()
{
    // Later calls return the same stream. It belongs to this object, which closes it, so callers
    // must not.
    if (m_stream == nullptr && m_handle >= 0)
        m_stream = YFileSystem::openStream(m_handle);
    return m_stream;
}

/*
 * Wraps the Linux file calls so that callers deal in descriptors, Status values and plain success
 * results. Failures come back as false, -1 or null with the cause in errno, and a caller that
 * wants an exception passes that errno to raise before another call can change it. Lookups by path
 * and by an entry of an open directory go through statusOfPath, while an open descriptor is
 * queried through statusAt; both fill Status with fillStatus. The descriptors handed out are
 * close-on-exec, so a program started by the process does not inherit them.
 */
#include "ybase/io/YFileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/io/YFile.h"
#include "ybase/text/YFormattedString.h"

namespace
{
// A missing file counts as "not found" only when its folder exists; a path
// through a missing folder is an ordinary opening failure.
bool parentDirectoryExists(const char* path)
{
    const YString text(path);
    const long slash = text.lastIndexOf('/');
    YString parent;
    if (slash < 0)
        parent = ".";
    else if (slash == 0)
        parent = "/";
    else
        text.substring(0, static_cast<unsigned long>(slash), parent);
    YFileSystem::Status status;
    return YFileSystem::statusOf(parent, status) && status.directory;
}

int openFlags(unsigned long mode)
{
    int flags = O_CLOEXEC;
    if (mode & YFile::MODE_WRITE)
        flags |= (mode & YFile::MODE_READ) ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    // Append is tested first, so when both bits are given the file is created if missing but its
    // content is not cut.
    if (mode & YFile::MODE_APPEND)
        flags |= O_CREAT;
    else if (mode & YFile::MODE_CREATE)
        flags |= O_CREAT | O_TRUNC;
    return flags;
}

void fillStatus(const struct statx& sx, YFileSystem::Status& status)
{
    status.exists = true;
    status.directory = S_ISDIR(sx.stx_mode);
    status.sized = S_ISREG(sx.stx_mode) || S_ISBLK(sx.stx_mode);
    status.regular = S_ISREG(sx.stx_mode);
    status.size = static_cast<int64_t>(sx.stx_size);
    status.permissions = sx.stx_mode & 07777;
    status.ownerId = sx.stx_uid;
    status.groupId = sx.stx_gid;
    // The kernel marks in stx_mask which fields it filled in; without the birth time bit stx_btime
    // holds nothing usable, so the change time stands in.
    const bool hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    status.created = static_cast<uint64_t>(hasBirth ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
    status.accessed = static_cast<uint64_t>(sx.stx_atime.tv_sec);
    status.modified = static_cast<uint64_t>(sx.stx_mtime.tv_sec);
}

constexpr unsigned STATUS_MASK =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;

bool statusAt(int dirFd, const char* path, int flags, YFileSystem::Status& status)
{
    struct statx sx{};
    if (statx(dirFd, path, flags, STATUS_MASK, &sx) != 0)
    {
        status = YFileSystem::Status();
        return false;
    }
    fillStatus(sx, status);
    return true;
}

// A path's status, its link followed; a dangling link counts as the link
// itself. The link is looked at first, so a name that does not exist (the
// common case of a marker file looked for) costs one call, not two.
bool statusOfPath(int dirFd, const char* path, YFileSystem::Status& status)
{
    struct statx link{};
    if (statx(dirFd, path, AT_SYMLINK_NOFOLLOW, STATUS_MASK, &link) != 0)
    {
        status = YFileSystem::Status();
        return false;
    }
    if (S_ISLNK(link.stx_mode))
    {
        struct statx target{};
        if (statx(dirFd, path, 0, STATUS_MASK, &target) == 0)
        {
            fillStatus(target, status);
            return true;
        }
        // ENOENT means the target is missing, and the link's own status is used below. Other
        // errors, such as ELOOP for a circle of links, make the lookup fail.
        if (errno != ENOENT)
        {
            status = YFileSystem::Status();
            return false;
        }
    }
    fillStatus(link, status);
    return true;
}
} // namespace

void YFileSystem::raise(Failure failure, const char* path, int err, const char* secondPath)
{
    // The %s formats below need a real string, so a missing second path becomes an empty one.
    const char* target = secondPath != nullptr ? secondPath : "";
    switch (failure)
    {
    case Failure::Open:
        // err was handed in by value, so the status call inside parentDirectoryExists may change
        // errno without changing what is reported. For "logs/a.txt" the exception is
        // YFileNotFoundException if logs exists, else YFileException with -2.
        if (err == ENOENT && parentDirectoryExists(path))
            throw YFileNotFoundException(YFormattedString("File not found: %s", path), -1, err);
        throw YFileException(YFormattedString("Cannot open file: %s", path), -2, err);
    case Failure::Read:
        throw YFileException("Cannot read file.", -4, err);
    case Failure::Write:
        throw YFileException("Cannot write file.", -3, err);
    case Failure::SetPointer:
        throw YFileException("Cannot set file pointer.", -5, err);
    case Failure::GetPointer:
        throw YFileException("Cannot get file pointer.", -5, err);
    case Failure::Size:
        throw YFileException("Cannot get file size.", -5, err);
    case Failure::Flush:
        throw YFileException("Cannot flush file.", -5, err);
    case Failure::MakeDirectory:
        throw YFileException(YFormattedString("Cannot create directory: %s", path), -6, err);
    case Failure::RemoveDirectory:
        throw YFileException(YFormattedString("Cannot remove directory: %s", path), -6, err);
    case Failure::RemoveFile:
        throw YFileException(YFormattedString("Cannot delete file: %s", path), -6, err);
    case Failure::Rename:
        throw YFileException(YFormattedString("Cannot rename %s to %s", path, target), -6, err);
    case Failure::Copy:
        throw YFileException(YFormattedString("Cannot copy %s to %s", path, target), -6, err);
    }
    // Reached only for a value outside the enumeration; it keeps the promise of [[noreturn]], as
    // returning from such a function is undefined behaviour.
    throw YFileException("Cannot open file.", -2, err);
}

int YFileSystem::openFile(const char* path, unsigned long mode, unsigned int permissions)
{
    int fd;
    do
        fd = ::open(path, openFlags(mode), static_cast<mode_t>(permissions));
    while (fd < 0 && errno == EINTR);
    return fd;
}

void YFileSystem::closeFile(int fd)
{
    // On Linux the descriptor is released even when close reports EINTR, so
    // it must not be closed again.
    ::close(fd);
}

int64_t YFileSystem::readSome(int fd, void* buffer, uint64_t n)
{
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, n);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET)
            return 0;
        return -1;
    }
}

int64_t YFileSystem::readAt(int fd, void* buffer, uint64_t n, uint64_t offset)
{
    for (;;)
    {
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        return -1;
    }
}

bool YFileSystem::writeAll(int fd, const void* bytes, uint64_t n)
{
    const auto* next = static_cast<const char*>(bytes);
    while (n > 0)
    {
        // write may take only part: of 65536 bytes it may accept 40000, after which next moves on
        // and n drops to 25536. With n 0 nothing is written and the result is true.
        const ssize_t done = ::write(fd, next, n);
        if (done < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += done;
        n -= static_cast<uint64_t>(done);
    }
    return true;
}

int64_t YFileSystem::seek(int fd, int64_t offset, int whence)
{
    const int posixWhence = whence == 2 ? SEEK_END : whence == 1 ? SEEK_CUR : SEEK_SET;
    return ::lseek(fd, offset, posixWhence);
}

bool YFileSystem::sync(int fd)
{
    if (::fsync(fd) == 0)
        return true;
    // Pipes, sockets and terminals have nothing to write back.
    return errno == EINVAL || errno == EROFS;
}

bool YFileSystem::setSize(int fd, uint64_t size)
{
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool YFileSystem::setPermissions(int fd, unsigned int permissions)
{
    return ::fchmod(fd, static_cast<mode_t>(permissions)) == 0;
}

bool YFileSystem::setOwner(int fd, uint32_t ownerId, uint32_t groupId)
{
    return ::fchown(fd, static_cast<uid_t>(ownerId), static_cast<gid_t>(groupId)) == 0;
}

bool YFileSystem::statusOf(int fd, Status& status)
{
    // With AT_EMPTY_PATH and an empty path, statx reports on the descriptor itself, so a file
    // renamed or unlinked since it was opened is still found.
    return statusAt(fd, "", AT_EMPTY_PATH, status);
}

bool YFileSystem::statusOf(const char* path, Status& status)
{
    if (path == nullptr || *path == '\0')
    {
        status = Status();
        // errno is set by hand because no system call is made; ENOENT is what the system itself
        // gives for an empty path.
        errno = ENOENT;
        return false;
    }
    return statusOfPath(AT_FDCWD, path, status);
}

FILE* YFileSystem::openStream(int fd)
{
    // fdopen requires a mode that agrees with the descriptor's access, so the mode is derived from
    // its flags; O_RDWR with O_APPEND gives "a+b". Unlike fopen, fdopen does not truncate for
    // "wb".
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return nullptr;
    const char* mode = "rb";
    if ((flags & O_ACCMODE) == O_RDWR)
        mode = (flags & O_APPEND) ? "a+b" : "r+b";
    else if ((flags & O_ACCMODE) == O_WRONLY)
        mode = (flags & O_APPEND) ? "ab" : "wb";
    // The stream owns the duplicate, so fclose leaves fd open; the two still share one file
    // position, and buffered reads move it for both.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    FILE* stream = ::fdopen(copy, mode);
    if (stream == nullptr)
        ::close(copy);
    return stream;
}

int YFileSystem::createExclusive(const char* path, unsigned int permissions)
{
    int fd;
    // O_EXCL with O_CREAT makes the check and the creation one step and refuses a symbolic link at
    // path, even a dangling one.
    do
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    while (fd < 0 && errno == EINTR);
    return fd;
}

int YFileSystem::createUnnamed(const char* folder, unsigned int permissions)
{
    int fd;
    do
        fd = ::open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
    while (fd < 0 && errno == EINTR);
    // These three errors can be the answer of a kernel or file system without O_TMPFILE; others,
    // such as EACCES, go back to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without unnamed files: a fresh name, removed at once.
    std::vector<char> name(std::strlen(folder) + 32);
    // The added part is 14 characters and the terminator one more, so the 32 extra bytes are
    // enough: "/tmp" gives 18 characters in a buffer of 36.
    std::snprintf(name.data(), name.size(), "%s/.spool-XXXXXX", folder);
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // made with mode 0600
    if (fd < 0)
        return -1;
    ::fchmod(fd, static_cast<mode_t>(permissions));
    ::unlink(name.data());
    return fd;
}

bool YFileSystem::makeDirectory(const char* path, unsigned int permissions)
{
    return ::mkdir(path, static_cast<mode_t>(permissions)) == 0;
}

bool YFileSystem::removeDirectory(const char* path)
{
    return ::rmdir(path) == 0;
}

bool YFileSystem::removeFile(const char* path)
{
    return ::unlink(path) == 0;
}

bool YFileSystem::rename(const char* from, const char* to, bool replace)
{
    if (replace)
        return ::rename(from, to) == 0;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // EEXIST from an occupied target ends here; only EINVAL and ENOSYS, which an unsupported flag
    // produces, lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: look first (not atomic,
    // but never overwrites what was there at the look).
    if (existsNoFollow(to))
    {
        errno = EEXIST;
        return false;
    }
    return ::rename(from, to) == 0;
}

bool YFileSystem::realPath(const char* path, YString& out)
{
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr)
        return false;
    out = resolved;
    ::free(resolved);
    return true;
}

bool YFileSystem::existsNoFollow(const char* path)
{
    struct stat info{};
    return ::lstat(path, &info) == 0;
}

bool YFileSystem::isDirectoryNoFollow(const char* path)
{
    struct stat info{};
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool YFileSystem::isSymbolicLink(const char* path)
{
    struct stat info{};
    return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool YFileSystem::getCurrentDirectory(YString& out)
{
    std::vector<char> buffer(PATH_MAX);
    // getcwd reports ERANGE when the buffer is too small, so its size doubles and the call
    // repeats, from 4096 to 8192 bytes for example; any other error gives false.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr)
    {
        if (errno != ERANGE)
            return false;
        buffer.resize(buffer.size() * 2);
    }
    out = buffer.data();
    return true;
}

bool YFileSystem::setCurrentDirectory(const char* path)
{
    return path != nullptr && ::chdir(path) == 0;
}

// A failed opendir leaves m_dir null; next and statusOf then return false and the destructor does
// nothing, so callers tell a failure from an empty directory with isOpen.
YFileSystem::DirectoryReader::DirectoryReader(const char* path) : m_dir(::opendir(path)) {}

YFileSystem::DirectoryReader::~DirectoryReader()
{
    if (m_dir != nullptr)
        ::closedir(static_cast<DIR*>(m_dir));
}

bool YFileSystem::DirectoryReader::next(YString& name)
{
    if (m_dir == nullptr)
        return false;
    const dirent* entry = ::readdir(static_cast<DIR*>(m_dir));
    if (entry == nullptr)
        return false;
    name = entry->d_name;
    return true;
}

bool YFileSystem::DirectoryReader::statusOf(const char* name, Status& status)
{
    if (m_dir == nullptr)
        return false;
    // The name is resolved against the open directory, so no full path is built, and the lookup
    // stays with this directory even if it is renamed meanwhile.
    return statusOfPath(::dirfd(static_cast<DIR*>(m_dir)), name, status);
}

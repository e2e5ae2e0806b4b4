/*
 * Wraps the extended attribute calls for named values and the status calls for free space and file
 * versions. Nothing is kept between calls, and failures come back as results rather than
 * exceptions. The attribute methods pass names through qualified and use the link-preserving
 * system calls, while version and space follow links.
 */
#include "ybase/io/YFileAttributes.h"

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

namespace
{
// Unprivileged processes may only use names of this namespace.
YString qualified(const char* name)
{
    // "color" becomes "user.color".
    YString full("user.");
    full.append(name);
    return full;
}
} // namespace

bool YFileAttributes::read(const char* path, const char* name, YString& out)
{
    YString full = qualified(name);
    // The size is asked first and the value fetched second. If a 10-byte value becomes 12 bytes in
    // between, the fetch fails with ERANGE and the next round asks for 12. After three such rounds
    // the read gives up; out is changed only on success.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        ssize_t size = ::lgetxattr(path, static_cast<const char*>(full), nullptr, 0);
        if (size < 0)
            return false;
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size) + 1]);
        ssize_t got = ::lgetxattr(path, static_cast<const char*>(full), buffer.get(), static_cast<size_t>(size));
        if (got < 0)
        {
            // The value grew between the two calls: ask again.
            if (errno == ERANGE)
                continue;
            return false;
        }
        out.clear();
        out.append(reinterpret_cast<const unsigned char*>(buffer.get()), static_cast<unsigned long>(got));
        return true;
    }
    return false;
}

bool YFileAttributes::write(const char* path, const char* name, const char* value, unsigned long length,
                            int& errorCode)
{
    YString full = qualified(name);
    if (::lsetxattr(path, static_cast<const char*>(full), value, length, 0) == 0)
        return true;
    // Written only on failure, so callers must look at the result first.
    errorCode = errno;
    return false;
}

void YFileAttributes::remove(const char* path, const char* name)
{
    YString full = qualified(name);
    ::lremovexattr(path, static_cast<const char*>(full));
}

bool YFileAttributes::space(const char* path, uint64_t& available, uint64_t& used)
{
    struct statvfs info;
    if (::statvfs(path, &info) != 0)
        return false;
    // f_bavail leaves out blocks reserved for privileged users, f_bfree includes them. With 1000
    // blocks of 4096 bytes, 400 free and 350 available, this gives 1433600 available and 2457600
    // used.
    available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    used = static_cast<uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    return true;
}

bool YFileAttributes::version(const char* path, uint64_t& stamp)
{
    // The time is joined into nanoseconds, so 2 s and 5 ns count as 2000000005.
    struct stat info;
    if (::stat(path, &info) != 0)
        return false;
    // A file replaced by a rename has a new inode even within the same tick.
    stamp = static_cast<uint64_t>(info.st_ino) * 0x9E3779B97F4A7C15ull ^
            (static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(info.st_mtim.tv_nsec));
    return true;
}

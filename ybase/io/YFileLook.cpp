/*
 * Gathers the type, size and time of a file, from its path or from an open descriptor. A path can
 * come to name another file between two calls, so readSmall and openRegular open first and query
 * the descriptor itself. A descriptor from openRegular serves readAt until closeDescriptor. The
 * link flag is set by the path form alone.
 */
#include "ybase/io/YFileLook.h"

#include "ybase/io/YFile.h"
#include "ybase/io/YFileSystem.h"

namespace {

void fill(const YFileSystem::Status& status, YFileLook& look)
{
    look.exists = true;
    look.directory = status.directory;
    look.regular = status.regular;
    // A negative size becomes 0, since the cast would turn -1 into a huge unsigned number.
    look.size = status.size > 0 ? static_cast<uint64_t>(status.size) : 0;
    look.modified = status.modified;
}

}  // namespace

YFileLook YFileLook::of(const char* path)
{
    YFileLook look;
    YFileSystem::Status status;
    if (!YFileSystem::statusOf(path, status))
        return look;
    fill(status, look);
    // The status above followed any link, so the name itself is looked at again; a dangling link
    // gives exists and link, but not regular.
    look.link = YFileSystem::isSymbolicLink(path);
    return look;
}

bool YFileLook::readSmall(const char* path, uint64_t maxSize, std::string& bytes, YFileLook& look)
{
    const int fd = YFileSystem::openFile(path, YFile::MODE_READ, 0);
    if (fd < 0)
        return false;
    YFileSystem::Status status;
    bool done = false;
    if (YFileSystem::statusOf(fd, status) && status.regular && status.size >= 0
        && static_cast<uint64_t>(status.size) <= maxSize) {
        fill(status, look);
        bytes.resize(look.size);
        uint64_t got = 0;
        // One read may return fewer bytes than asked for: 10 bytes may arrive as 6, then 4.
        while (got < look.size) {
            const int64_t read = YFileSystem::readSome(fd, bytes.data() + got, look.size - got);
            if (read <= 0)
                break;
            got += static_cast<uint64_t>(read);
        }
        // A file cut short while read is taken as it was at its end.
        bytes.resize(got);
        look.size = got;
        done = true;
    }
    YFileSystem::closeFile(fd);
    return done;
}

int YFileLook::openRegular(const char* path, YFileLook& look)
{
    const int fd = YFileSystem::openFile(path, YFile::MODE_READ, 0);
    if (fd < 0)
        return -1;
    YFileSystem::Status status;
    if (YFileSystem::statusOf(fd, status) && status.regular) {
        fill(status, look);
        return fd;
    }
    YFileSystem::closeFile(fd);
    return -1;
}

int64_t YFileLook::readAt(int fd, void* buffer, uint64_t n, uint64_t offset)
{
    return YFileSystem::readAt(fd, buffer, n, offset);
}

void YFileLook::closeDescriptor(int fd)
{
    YFileSystem::closeFile(fd);
}

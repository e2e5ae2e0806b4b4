/*
 * Builds file and tree operations on YFileSystem, turning its false or -1 results into exceptions
 * through raise. removeTree and copyTree recurse through forEachName and hand single entries to
 * removeFile or copyFile, so an exception from one entry ends the whole walk. The yes-or-no
 * questions about paths, such as isInside, answer false instead of raising when a lookup fails.
 */
#include "ybase/io/YFileOperations.h"

#include <cerrno>

#include "ybase/containers/YLinkedList.h"
#include "ybase/except/YFileException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileSystem.h"

namespace
{
const unsigned int DIRECTORY_PERMISSIONS = 0777;
const unsigned int FILE_PERMISSIONS = 0666;
const unsigned long COPY_PIECE = 65536;

// The folder and last part of a path ("a/b" gives "a" and "b", "b" gives "."
// and "b", "/b" gives "/" and "b").
void splitLast(const YString& path, YString& folder, YString& name)
{
    YString trimmed(path);
    // Trailing slashes go first, so "a/b//" splits into "a" and "b"; the length check keeps "/"
    // itself from becoming empty.
    while (trimmed.length() > 1 && trimmed.charAt(trimmed.length() - 1) == '/')
        trimmed.truncate(trimmed.length() - 1);
    const long slash = trimmed.lastIndexOf('/');
    if (slash < 0)
    {
        folder = ".";
        name = trimmed;
        return;
    }
    if (slash == 0)
        folder = "/";
    else
        trimmed.substring(0, static_cast<unsigned long>(slash), folder);
    trimmed.substring(static_cast<unsigned long>(slash) + 1, name);
}
} // namespace

void YFileOperations::createDirectory(const char* path)
{
    if (!YFileSystem::makeDirectory(path, DIRECTORY_PERMISSIONS))
        YFileSystem::raise(YFileSystem::Failure::MakeDirectory, path, errno);
}

void YFileOperations::removeDirectory(const char* path)
{
    if (!YFileSystem::removeDirectory(path))
        YFileSystem::raise(YFileSystem::Failure::RemoveDirectory, path, errno);
}

void YFileOperations::removeFile(const char* path)
{
    if (!YFileSystem::removeFile(path))
        YFileSystem::raise(YFileSystem::Failure::RemoveFile, path, errno);
}

void YFileOperations::rename(const char* from, const char* to, bool replace)
{
    if (!YFileSystem::rename(from, to, replace))
        YFileSystem::raise(YFileSystem::Failure::Rename, from, errno, to);
}

void YFileOperations::copyFile(const char* from, const char* to)
{
    YFile source;
    source.open(from, YFile::MODE_READ);
    // The source is open by now, so a source that cannot be opened leaves no new file at to. The
    // copy gets 0666 less the umask, not the permissions of the source.
    const int target = YFileSystem::createExclusive(to, FILE_PERMISSIONS);
    if (target < 0)
        YFileSystem::raise(YFileSystem::Failure::Copy, from, errno, to);
    YFile copy(target, true, true);
    unsigned char buffer[COPY_PIECE];
    for (;;)
    {
        const int64_t got = YFileSystem::readSome(source.getHandle(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || !YFileSystem::writeAll(target, buffer, static_cast<uint64_t>(got)))
        {
            // Closing and removing the partial copy may overwrite errno, so the cause is kept
            // first for the exception.
            const int err = errno;
            copy.close();
            YFileSystem::removeFile(to);
            YFileSystem::raise(YFileSystem::Failure::Copy, from, err, to);
        }
    }
}

bool YFileOperations::isRegularFile(const char* path)
{
    YFileSystem::Status status;
    return YFileSystem::statusOf(path, status) && status.regular;
}

namespace
{
// Calls visit for each entry of a directory but "." and "..", with the names
// read in full before the first visit changes the directory.
template <class Visit>
void forEachName(const char* directory, Visit visit)
{
    YLinkedList<YString, const char*> names;
    {
        // The inner block closes the directory before any visit runs, so a deep walk does not hold
        // one open descriptor per level.
        YFileSystem::DirectoryReader reader(directory);
        YString name;
        while (reader.next(name))
        {
            if (!name.equals(".") && !name.equals(".."))
                names.add(name);
        }
    }
    names.reset();
    while (names.hasMoreElements())
        visit(names.nextValue());
}

YString childPath(const char* folder, const char* name)
{
    YString path(folder);
    path.append("/");
    path.append(name);
    return path;
}
} // namespace

bool YFileOperations::isSymbolicLink(const char* path)
{
    return YFileSystem::isSymbolicLink(path);
}

void YFileOperations::removeTree(const char* path)
{
    // A link to a directory is refused here, so the tree it points to is not emptied.
    if (!YFileSystem::isDirectoryNoFollow(path))
        YFileSystem::raise(YFileSystem::Failure::RemoveDirectory, path, ENOTDIR);
    forEachName(path, [&](const char* name) {
        const YString child = childPath(path, name);
        if (YFileSystem::isDirectoryNoFollow(child))
            removeTree(child);
        else
            removeFile(child);
    });
    // Only an empty directory can be removed, so this follows the loop over its entries.
    removeDirectory(path);
}

void YFileOperations::copyTree(const char* from, const char* to)
{
    if (!YFileSystem::isDirectoryNoFollow(from))
        YFileSystem::raise(YFileSystem::Failure::Copy, from, ENOTDIR, to);
    // This must come before the entries, which are created inside it; it fails on an existing
    // name, so nothing is merged into an older directory.
    createDirectory(to);
    forEachName(from, [&](const char* name) {
        const YString source = childPath(from, name);
        const YString target = childPath(to, name);
        if (YFileSystem::isDirectoryNoFollow(source))
            copyTree(source, target);
        else
            copyFile(source, target);
    });
}

bool YFileOperations::resolvePath(const char* path, YString& out)
{
    if (path == nullptr || *path == '\0')
        return false;
    if (YFileSystem::realPath(path, out))
        return true;
    // errno is tested before existsNoFollow, whose own system call could change it. A name that
    // exists although realPath reported ENOENT is typically a dangling link.
    if (errno != ENOENT || YFileSystem::existsNoFollow(path))
        return false;
    YString folder;
    YString name;
    // For "/tmp/new.txt" with only /tmp present, the folder resolves to "/tmp" and the name is
    // added back, giving "/tmp/new.txt".
    splitLast(YString(path), folder, name);
    if (name.length() == 0 || name.equals(".") || name.equals("..") || !YFileSystem::realPath(folder, out))
        return false;
    if (!out.equals("/"))
        out.append("/");
    out.append(name);
    return true;
}

bool YFileOperations::isInside(const char* path, const char* root)
{
    YString resolvedPath;
    YString resolvedRoot;
    if (!resolvePath(root, resolvedRoot) || !resolvePath(path, resolvedPath))
        return false;
    if (resolvedPath.equals(resolvedRoot) || resolvedRoot.equals("/"))
        return true;
    // The added slash limits the match to whole path parts: with root "/data", "/data/x" is inside
    // but "/data2/x" is not. A root of "/" was answered above, as it would become "//".
    resolvedRoot.append("/");
    return resolvedPath.startsWith(resolvedRoot);
}

bool YFileOperations::isOutOfSpace(unsigned long systemError)
{
    return systemError == ENOSPC || systemError == EDQUOT;
}

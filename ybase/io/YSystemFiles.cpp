/*
 * Answers questions about paths and the current directory. The extract functions work on the text
 * alone and never touch the disk, while the others pass the work to YFileSystem.
 */
#include <cstring>

#include "ybase/io/YFileSystem.h"
#include "ybase/system/YSystem.h"

bool YSystem::existsFile(const char* path, bool directory)
{
    YFileSystem::Status status;
    if (!YFileSystem::statusOf(path, status))
        return false;
    // The kind must match: a folder is not found when a file is asked for, nor the reverse.
    return status.directory == directory;
}

void YSystem::extractFileExtension(const char* path, YString& out)
{
    const char* dot = std::strrchr(path, '.');
    out = dot != nullptr ? dot + 1 : "";
}

void YSystem::extractPath(const char* path, YString& out, bool fileName)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    // The later of the two separators wins: for "a/b\c.txt" the name is "c.txt" and the path
    // "a/b", without the separator.
    if (backslash != nullptr && (slash == nullptr || backslash > slash))
        slash = backslash;
    if (fileName)
    {
        // An empty path leaves out unchanged.
        if (*path != '\0')
            out = slash != nullptr ? slash + 1 : path;
        return;
    }
    if (slash == nullptr)
        out = "";
    else
        out.assign(path, static_cast<unsigned long>(slash - path));
}

void YSystem::getCurrentDirectory(YString& out)
{
    if (!YFileSystem::getCurrentDirectory(out))
        out = "";
}

bool YSystem::setCurrentDirectory(const char* path)
{
    return YFileSystem::setCurrentDirectory(path);
}

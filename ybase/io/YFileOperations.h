#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// Operations on names in the file system: directories, deletion, renaming,
// copying, and the resolution of a path to the object it really names.
// Stateless.
//
// Failures raise YFileException with the path(s) in the message, id -6, and
// the system error code of the failing call:
// "Cannot create directory: %s", "Cannot remove directory: %s",
// "Cannot delete file: %s", "Cannot rename %s to %s", "Cannot copy %s to %s".
// Opening failures of copyFile are those of YFile.
class YBASE_API YFileOperations
{
public:
    YFileOperations() = delete;

    // One new directory (the parent must exist) with the permissions 0777
    // less the umask; an existing name fails.
    static void createDirectory(const char* path);
    // Removes an empty directory.
    static void removeDirectory(const char* path);
    // Removes a file or a symbolic link (never a directory).
    static void removeFile(const char* path);
    // Moves a file or a directory. With replace an existing file at to is
    // replaced in one step; without it an existing to makes the move fail.
    static void rename(const char* from, const char* to, bool replace);
    // Copies the content of the file from into a new file to, which must not
    // exist yet (it is never overwritten). A copy that fails half-way leaves
    // no partial target behind.
    static void copyFile(const char* from, const char* to);

    // Path (its links followed) names a regular file: not a directory, and
    // not a pipe, socket or device, whose opening or reading may block.
    static bool isRegularFile(const char* path);

    // The path itself is a symbolic link (to anything, or dangling).
    static bool isSymbolicLink(const char* path);
    // Removes a directory with everything below it. A symbolic link inside
    // is removed itself, never followed. The first failure ends the walk
    // and is raised; path must be a directory ("Cannot remove directory").
    static void removeTree(const char* path);
    // Copies the directory from with everything below it into the new
    // directory to, which must not exist yet. Files are copied as copyFile
    // does (never overwriting); symbolic links are not followed into
    // directories. The first failure ends the walk and is raised; what was
    // copied until then stays. from must be a directory ("Cannot copy").
    static void copyTree(const char* from, const char* to);

    // The absolute path of what path names, with symbolic links, "." and
    // ".." resolved. A path whose last part does not exist resolves through
    // its folder (so a new name can be checked before it is created); a last
    // part that is a dangling symbolic link, or a missing folder, gives false.
    static bool resolvePath(const char* path, YString& out);
    // The resolved path lies in the resolved root (or is the root itself).
    // False when either cannot be resolved.
    static bool isInside(const char* path, const char* root);
    // Whether the system error code that the exception of a failed file
    // operation carries means the file system is full or the quota used up:
    // the caller then tells "no room" from a refusal.
    static bool isOutOfSpace(unsigned long systemError);
};

#pragma once

#include <cstdint>
#include <cstdio>

#include "ybase/text/YString.h"

// The operating-system side of the file area: every POSIX call of files and
// directories goes through here, and raise() is the one place where an errno
// becomes an exception of the YFile* family. Internal to the library: the
// exported classes (YFile, YDirectoryEntries, the YSystem file helpers) stand
// on it, so another platform's backend would replace only this class.
//
// Operations that can fail return false or -1 and leave errno as the system
// set it; interrupted calls are repeated.
class YFileSystem
{
public:
    YFileSystem() = delete;

    // What a failed call was doing; decides message and id of the exception.
    enum class Failure
    {
        Open,       // "File not found: %s" (YFileNotFoundException -1) or "Cannot open file: %s" (-2)
        Read,       // "Cannot read file." -4
        Write,      // "Cannot write file." -3
        SetPointer, // "Cannot set file pointer." -5
        GetPointer, // "Cannot get file pointer." -5
        Size,       // "Cannot get file size." -5
        Flush,      // "Cannot flush file." -5
        // The operations on names (YFileOperations), all id -6:
        MakeDirectory,   // "Cannot create directory: %s"
        RemoveDirectory, // "Cannot remove directory: %s"
        RemoveFile,      // "Cannot delete file: %s"
        Rename,          // "Cannot rename %s to %s"
        Copy,            // "Cannot copy %s to %s"
    };

    // Throws the exception for a failure with the system error code err. An
    // open that failed with ENOENT while the parent directory exists is
    // "File not found"; every other open failure is "Cannot open file".
    // secondPath is the target of Rename and Copy.
    [[noreturn]] static void raise(Failure failure, const char* path, int err, const char* secondPath = nullptr);

    struct Status
    {
        bool exists = false;
        bool directory = false;
        // A regular file or block device: something with a size.
        bool sized = false;
        bool regular = false;
        int64_t size = 0;
        // The permission bits (07777).
        unsigned int permissions = 0;
        uint32_t ownerId = 0;
        uint32_t groupId = 0;
        // Seconds since 1970; creation is the birth time where the file
        // system records one, else the change time.
        uint64_t created = 0;
        uint64_t accessed = 0;
        uint64_t modified = 0;
    };

    // A descriptor (close-on-exec) or -1; mode holds the YFile::MODE_* bits
    // (without read and write access the file is opened for reading). New
    // files get the permissions (before the process's umask).
    static int openFile(const char* path, unsigned long mode, unsigned int permissions);
    static void closeFile(int fd);
    // Bytes read, 0 at the end of the data (a broken pipe included), -1 on failure.
    static int64_t readSome(int fd, void* buffer, uint64_t n);
    // Like readSome, from the given offset, leaving the file position alone
    // (so several threads may read through one descriptor).
    static int64_t readAt(int fd, void* buffer, uint64_t n, uint64_t offset);
    // All n bytes, repeating short writes; false on failure.
    static bool writeAll(int fd, const void* bytes, uint64_t n);
    // whence: 0 start, 1 current, 2 end. The new position or -1.
    static int64_t seek(int fd, int64_t offset, int whence);
    static bool sync(int fd);
    // Cuts the file to size bytes (or extends it with zeros); false on failure.
    static bool setSize(int fd, uint64_t size);
    static bool setPermissions(int fd, unsigned int permissions);
    static bool setOwner(int fd, uint32_t ownerId, uint32_t groupId);
    static bool statusOf(int fd, Status& status);
    // Follows symbolic links; a dangling link reports the link itself.
    static bool statusOf(const char* path, Status& status);
    // A buffered stream over a duplicate of fd, in a mode that fits fd's access.
    static FILE* openStream(int fd);

    // New files with O_EXCL: -1 (errno EEXIST) when the name exists.
    static int createExclusive(const char* path, unsigned int permissions);
    // A new file in folder, for reading and writing, that has no name (or
    // whose name is gone before this returns): it vanishes when closed.
    static int createUnnamed(const char* folder, unsigned int permissions);
    static bool makeDirectory(const char* path, unsigned int permissions);
    static bool removeDirectory(const char* path);
    static bool removeFile(const char* path);
    // Moves from to to; with replace false an existing target makes it fail
    // (errno EEXIST), decided by the file system itself where it can.
    static bool rename(const char* from, const char* to, bool replace);
    // The absolute path with every symbolic link, "." and ".." resolved; the
    // path must exist.
    static bool realPath(const char* path, YString& out);
    // The path names something, a symbolic link included (not followed).
    static bool existsNoFollow(const char* path);
    // The path names a directory itself, not a symbolic link to one.
    static bool isDirectoryNoFollow(const char* path);
    static bool isSymbolicLink(const char* path);

    static bool getCurrentDirectory(YString& out);
    static bool setCurrentDirectory(const char* path);

    // Enumeration of one directory, "." and ".." included, in the order the
    // file system delivers the names.
    class DirectoryReader
    {
    public:
        explicit DirectoryReader(const char* path);
        ~DirectoryReader();
        DirectoryReader(const DirectoryReader&) = delete;
        DirectoryReader& operator=(const DirectoryReader&) = delete;

        bool isOpen() const { return m_dir != nullptr; }
        // The next name; false at the end.
        bool next(YString& name);
        // Status of an entry of this directory.
        bool statusOf(const char* name, Status& status);

    private:
        void* m_dir;
    };
};

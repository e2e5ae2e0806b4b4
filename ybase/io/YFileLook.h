#pragma once

#include <cstdint>
#include <string>

#include "ybase/YBaseApi.h"

// One look at a path: what a cache of files keeps about it.
struct YBASE_API YFileLook
{
    bool exists = false;
    bool directory = false;
    bool regular = false;
    // The last part of the path is a symbolic link (its target was looked at).
    bool link = false;
    uint64_t size = 0;
    // Seconds since 1970.
    uint64_t modified = 0;

    // Looks at path, following a symbolic link.
    static YFileLook of(const char* path);

    // The bytes of a regular file of at most maxSize bytes, read through one
    // descriptor whose look (size, time) is returned in look: the bytes and
    // the look are of one version of the file even when another is renamed
    // over it meanwhile. False when it cannot be opened, is no regular file or
    // is larger.
    static bool readSmall(const char* path, uint64_t maxSize, std::string& bytes, YFileLook& look);

    // Opens a regular file for reading and looks at it through that
    // descriptor (so size and time are those of the version it reads): the
    // descriptor, which the caller closes (YFileSystem::closeFile), or -1
    // when it cannot be opened (errno tells why) or is no regular file.
    static int openRegular(const char* path, YFileLook& look);
    // Reads at most n bytes at offset through a descriptor of openRegular,
    // leaving its position alone (so several threads may share it): the
    // count, 0 at the end of the file, -1 on failure.
    static int64_t readAt(int fd, void* buffer, uint64_t n, uint64_t offset);
    static void closeDescriptor(int fd);
};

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
};

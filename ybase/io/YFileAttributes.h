#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// Named values kept with a file or directory by the file system itself (they
// follow it through renames and vanish with it), and the room left on the
// file system that holds a path. Stateless.
//
// Attribute names are given without a namespace; they are kept in the
// namespace that unprivileged processes may use. Symbolic links are never
// followed: a link's own attributes are not touched.
class YBASE_API YFileAttributes
{
public:
    YFileAttributes() = delete;

    // The value of the attribute name of path into out; false when the file
    // has no such attribute, or the file system keeps none.
    static bool read(const char* path, const char* name, YString& out);
    // Sets (creates or replaces) the attribute. False when the file system
    // does not keep attributes or refuses the value (too large, no room):
    // the system error code is then in errorCode.
    static bool write(const char* path, const char* name, const char* value, unsigned long length,
                      int& errorCode);
    // Removes the attribute; an absent one is no failure.
    static void remove(const char* path, const char* name);

    // A number that changes whenever the file's content is replaced or
    // changed: its identity on the file system and its modification time to
    // the finest step the file system keeps (links followed); false when
    // the path cannot be examined.
    static bool version(const char* path, uint64_t& stamp);

    // Bytes still available to an unprivileged user on the file system of
    // path, and bytes in use there; false when it cannot be asked.
    static bool space(const char* path, uint64_t& available, uint64_t& used);
};

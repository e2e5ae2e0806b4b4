/*
 * Removes a file name with unlink, repeating interrupted calls; null gives false.
 */
#include <unistd.h>

#include <cerrno>

#include "ybase/system/YSystem.h"

bool YSystem::deleteFile(const char* path)
{
    if (path == nullptr)
        return false;
    int result;
    do {
        result = ::unlink(path);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

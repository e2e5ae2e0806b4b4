#include "ybase/system/YProcessStatus.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

unsigned long YProcessStatus::getProcessId()
{
    return static_cast<unsigned long>(getpid());
}

bool YProcessStatus::getWorkingSetSize(uint64_t& bytes)
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long long kibibytes = 0;
        if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%llu", &kibibytes) == 1) {
            bytes = kibibytes * 1024;
            found = true;
            break;
        }
    }
    std::fclose(status);
    return found;
}

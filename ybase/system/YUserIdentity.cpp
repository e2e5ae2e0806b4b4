/*
 * Looks up an account and its groups in the system's user database and applies its ids to files.
 * giveOwnership works only after a successful lookup.
 */
#include "ybase/system/YUserIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool YUserIdentity::lookup(const char* name)
{
    // Cleared first, so a failed lookup leaves the object invalid even if it held an account
    // before.
    m_valid = false;
    m_groups.clear();
    if (name == nullptr || *name == 0)
        return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int result;
    // ERANGE means the buffer is too small for the entry's texts, so it doubles and tries again.
    while ((result = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (result != 0 || found == nullptr)
        return false;
    m_name = name;
    m_uid = entry.pw_uid;
    m_gid = entry.pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // On failure count holds the number needed: an account with 40 groups fails at 32 and succeeds
    // at 40.
    while (getgrouplist(name, entry.pw_gid, groups.data(), &count) < 0)
        groups.resize(static_cast<size_t>(count > static_cast<int>(groups.size()) ? count : groups.size() * 2));
    for (int i = 0; i < count; ++i)
        m_groups.push_back(groups[static_cast<size_t>(i)]);
    m_valid = true;
    return true;
}

bool YUserIdentity::isPrivilegedProcess()
{
    return geteuid() == 0;
}

bool YUserIdentity::makePrivate(const char* path)
{
    struct stat info{};
    if (::lstat(path, &info) != 0 || S_ISLNK(info.st_mode))
        return false;
    // Keeps the owner's rights and the special bits: 0644 becomes 0600.
    return ::chmod(path, info.st_mode & 07700) == 0;
}

bool YUserIdentity::giveOwnership(const char* path) const
{
    return m_valid && ::lchown(path, m_uid, m_gid) == 0;
}

#pragma once

#include <vector>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// A system user account as a process takes it on: user id, primary group
// and supplementary groups, looked up by name.
class YBASE_API YUserIdentity
{
public:
    YUserIdentity() = default;

    // Looks the account up; false when the system has no user of that name.
    bool lookup(const char* name);

    bool isValid() const { return m_valid; }
    const YString& getName() const { return m_name; }
    unsigned getUserId() const { return m_uid; }
    unsigned getGroupId() const { return m_gid; }
    const std::vector<unsigned>& getGroups() const { return m_groups; }

    // True when this process runs with the rights of the super-user.
    static bool isPrivilegedProcess();
    // Takes from path every right of group and others (chmod go-rwx);
    // false when it does not exist or cannot be changed.
    static bool makePrivate(const char* path);
    // Gives path to this user (and its primary group); false on failure.
    bool giveOwnership(const char* path) const;

private:
    bool m_valid = false;
    YString m_name;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    std::vector<unsigned> m_groups;
};

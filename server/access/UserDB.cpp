/*
 * Fills the user table from the list that UserFile reads, replacing the old contents; a user
 * without a home gets the default directory, or is left out when that is empty too.
 */
#include "server/access/UserDB.h"

#include <vector>

#include "server/access/UserFile.h"

void UserDB::load(const char* path, const char* directory)
{
    users.removeAll();
    filePath = path;
    defaultDirectory = directory;
    std::vector<User> read;
    UserFile::read(path, read);
    for (User& user : read) {
        if (user.homeDirectory.length() == 0) user.homeDirectory = defaultDirectory;
        if (user.homeDirectory.length() == 0) continue;
        users.put(user.name, user);
    }
}

const User* UserDB::get(const char* name) const { return users.get(name); }

/*
 * Rebuilds the FTP user table from a user file; the table is emptied first, so a failing read
 * leaves no old users.
 */
#include "server/ftp/SUserCfg.h"

#include <vector>

#include "server/access/UserFile.h"

void readFTPUsers(const char* path, FTPUserTable& users)
{
    users.removeAll();
    std::vector<User> read;
    UserFile::read(path, read);
    for (const User& user : read) {
        SUserCfg entry;
        entry.passwordHash = user.passwordHash;
        entry.homeDirectory = user.homeDirectory;
        users.put(user.name, entry);
    }
}

#pragma once

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// One FTP user of cfg/ftpuser.txt: the SHA-512 crypt hash of the password and
// the home directory (empty: the service's document path).
struct SUserCfg {
    YString homeDirectory;
    YString passwordHash;
};

// User name to user, in the order of the file.
using FTPUserTable = YHashtable<YString, SUserCfg, const char*, const SUserCfg&>;

// Reads the users of a user file as UserFile does (an empty home directory
// stays empty). A missing file gives no users; other file failures raise the
// file exceptions.
void readFTPUsers(const char* path, FTPUserTable& users);

#pragma once

#include "server/access/User.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// The users of the user file (cfg/ftpuser.txt, read by UserFile), as the
// HTTP logins of virtual directories and WebDAV check them; an empty home
// directory is the default directory. Loaded with a worker's configuration,
// private to that worker.
class UserDB {
public:
    // Clears the table and reads the file; a missing file leaves it empty.
    void load(const char* filePath, const char* defaultDirectory);
    // The user of that name, or nullptr.
    const User* get(const char* name) const;
    unsigned long size() const { return users.size(); }
    // Every user in file order (the WebDAV listing of /webdav-users/); the
    // table's cursor moves, so one caller iterates at a time.
    YHashtable<YString, User, const char*, const User&>& getUsers() { return users; }
    const YString& getFilePath() const { return filePath; }

private:
    YHashtable<YString, User, const char*, const User&> users;
    YString filePath;
    YString defaultDirectory;
};

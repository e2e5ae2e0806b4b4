#pragma once

#include "server/access/User.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// The users of the FTP user file (cfg/ftpuser.txt), as the HTTP logins of
// virtual directories and WebDAV check them. One line per user, fields
// separated by ';' and trimmed: name; password hash; home directory (empty:
// the default directory). Lines with fewer than three fields, or an empty
// name, hash or directory, are skipped; further fields belong to the FTP
// server. Loaded with a worker's configuration, private to that worker.
class UserDB {
public:
    // Clears the table and reads the file; a missing file leaves it empty.
    void load(const char* filePath, const char* defaultDirectory);
    // The user of that name, or nullptr.
    const User* get(const char* name) const;
    unsigned long size() const { return users.size(); }
    const YString& getFilePath() const { return filePath; }

private:
    YHashtable<YString, User, const char*, const User&> users;
    YString filePath;
    YString defaultDirectory;
};

#pragma once

#include <vector>

#include "server/access/User.h"
#include "ybase/text/YString.h"

// The user file cfg/ftpuser.txt, shared by the FTP server, the logins of
// virtual directories, WebDAV and the administration panel: the one place
// that reads it and the one that changes it.
//
// One user per line: "name; password hash; home directory", further fields
// allowed (kept, not used). Lines are trimmed of spaces, tabs and CR, fields
// of blanks; empty lines and lines beginning with '#' are comments. A line
// with fewer than three fields, or with an empty name or hash, holds no user.
// An empty home directory stays empty (each reader has its own default);
// backslashes in it become '/'. A name given twice: the later line wins.
//
// Changes rewrite the file under a temporary name beside it and rename it
// over the old one (owner and mode kept, written to disk first), touching
// only the lines of the user changed: comments, other users and the file's
// line endings stay byte for byte. Changes in this process run one at a time.
class UserFile {
public:
    static constexpr const char* PATH = "cfg/ftpuser.txt";
    // A file larger than this is not rewritten (it is no user file).
    static constexpr unsigned long MAX_EDIT_BYTES = 4 * 1024 * 1024;

    enum class Result { Done, BadName, BadPassword, BadHome, Exists, NotFound, WriteFailed };

    UserFile() = delete;

    // The users of the file at path in file order (a name given twice comes
    // once, where its later line stands). A missing file gives none; read
    // failures raise the file exceptions.
    static void read(const char* path, std::vector<User>& users);
    // The user of one line; false for a comment or a line holding no user.
    static bool parseLine(const YString& line, User& user);

    // A new user with a new SHA-512 crypt hash of password; home is empty
    // (the default) or an existing absolute folder.
    static Result addUser(const char* path, const char* name, const char* password, const char* home);
    // A new password hash for every line of that user; the rest of each line
    // stays as it was.
    static Result setPassword(const char* path, const char* name, const char* password);
    // Removes every line of that user.
    static Result removeUser(const char* path, const char* name);

    // Letters, digits, '.', '_' and '-', not starting with '.', at most 64
    // bytes: a name that is safe as a path segment (/webdav-users/<name>/),
    // in a log line and in the file itself.
    static bool isValidName(const char* name);
    // A short English text for a result, for the panel's answers.
    static const char* describe(Result result);

private:
    static Result checkPassword(const char* password);
};

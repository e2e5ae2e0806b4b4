/*
 * Turns the lines of a user file into User records and edits such a file one user at a time.
 * Reading and editing both recognise a user through parseLine, so they agree on which lines count.
 * An edit checks its arguments and computes any hash first; then editLines takes the lock, reads
 * and splits the file, lets a lambda change the lines and writes them back only when it returns
 * Done.
 */
#include "server/access/UserFile.h"

#include <cstring>

#include "server/access/PasswordHash.h"
#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YTemporaryFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/thread/YMutexLocker.h"


namespace {

constexpr unsigned long MAX_NAME_BYTES = 64;
constexpr unsigned long MAX_PASSWORD_BYTES = 1024;
constexpr unsigned long MAX_HOME_BYTES = 1024;

// Edits of this process, one at a time.
YCriticalSection g_editLock;

// One line of the file as it stands, with its terminator ("" on a last line
// without one).
struct RawLine {
    std::string text;
    std::string ending;
};

// Only a CR directly before the LF belongs to the ending: "a;b;c\r\n" gives the text "a;b;c" and
// the ending "\r\n". Nothing is dropped, so joinLines restores the content byte for byte. Empty
// content gives no lines.
std::vector<RawLine> splitLines(const std::string& content)
{
    std::vector<RawLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t newline = content.find('\n', start);
        RawLine line;
        if (newline == std::string::npos) {
            line.text = content.substr(start);
            start = content.size();
        } else {
            size_t end = newline;
            if (end > start && content[end - 1] == '\r') --end;
            line.text = content.substr(start, end - start);
            line.ending = content.substr(end, newline + 1 - end);
            start = newline + 1;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string joinLines(const std::vector<RawLine>& lines)
{
    std::string content;
    for (const RawLine& line : lines) content += line.text + line.ending;
    return content;
}

// The line ending new lines get: that of the file's first line, else LF.
std::string endingOf(const std::vector<RawLine>& lines)
{
    for (const RawLine& line : lines) {
        if (!line.ending.empty()) return line.ending;
    }
    return "\n";
}

bool isUserLine(const RawLine& line, const char* name)
{
    // Going through parseLine means that a comment or an incomplete line does not match, even if
    // it begins with the name.
    User user;
    return UserFile::parseLine(YString(line.text.c_str()), user) && user.name.equals(name);
}

// Replaces the hash field (between the first and second ';') of a user line.
void replaceHash(RawLine& line, const YString& hash)
{
    // The line must have passed isUserLine, which ensures both separators exist. In
    // "bob;OLD;/home/bob" they stand at 3 and 7, so "bob;" and ";/home/bob" are kept around the
    // new hash.
    size_t first = line.text.find(';');
    size_t second = line.text.find(';', first + 1);
    line.text = line.text.substr(0, first + 1) + static_cast<const char*>(hash) + line.text.substr(second);
}

bool hasControlOrSeparator(const char* text)
{
    // Read as unsigned bytes: as signed chars, the bytes of UTF-8 letters would be negative and
    // count as control characters.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c < 0x20 || *c == 0x7f || *c == ';') return true;
    }
    return false;
}

bool isAcceptableHome(const char* home)
{
    // An empty home is accepted before the other tests, which would refuse it for lacking the
    // leading '/'.
    if (*home == 0) return true;
    return std::strlen(home) <= MAX_HOME_BYTES && home[0] == '/' && !hasControlOrSeparator(home) &&
           YSystem::existsFile(home, true);
}

bool readRaw(const char* path, std::string& content)
{
    content.clear();
    // A missing file counts as an empty one, which lets addUser create it.
    if (!YSystem::existsFile(path, false)) return true;
    YFile file(path);
    char buffer[8192];
    for (;;) {
        // The loop ends at the end of the file through the exception: the last, partly filled
        // buffer is then taken with getLastShortCount. The size is tested after each full buffer,
        // so an oversized file is given up soon after the limit is passed.
        try {
            content.append(buffer, file.read(buffer, sizeof(buffer)));
        } catch (const YEOFException&) {
            content.append(buffer, file.getLastShortCount());
            return content.size() <= UserFile::MAX_EDIT_BYTES;
        }
        if (content.size() > UserFile::MAX_EDIT_BYTES) return false;
    }
}

void writeRaw(const char* path, const std::string& content)
{
    // Asked before commit, which puts a file at this path in either case.
    bool existed = YSystem::existsFile(path, false);
    YTemporaryFile replacement(path);
    // A new file holds password hashes: readable by its owner only.
    if (!existed) replacement.setPermissions(0600);
    replacement.keepOwner();
    replacement.getFile().write(content.data(), content.size());
    replacement.commit(true);
}

// Runs change on the file's lines under the edit lock and writes them back
// when it returns Done; a file that cannot be read or written is WriteFailed.
template <class Change>
UserFile::Result editLines(const char* path, Change change)
{
    try {
        // The lock is held from reading to writing; otherwise two edits could start from the same
        // content and the later write would undo the earlier one.
        YMutexLocker locked(g_editLock);
        std::string content;
        if (!readRaw(path, content)) return UserFile::Result::WriteFailed;
        std::vector<RawLine> lines = splitLines(content);
        const UserFile::Result result = change(lines);
        // For any other result the file is not touched, so a change may leave lines half altered
        // when it reports a failure.
        if (result == UserFile::Result::Done) writeRaw(path, joinLines(lines));
        return result;
    } catch (const YException&) {
        return UserFile::Result::WriteFailed;
    }
}

}  // namespace

bool UserFile::parseLine(const YString& rawLine, User& user)
{
    YString line(rawLine);
    line.trim('\t');
    // The first trim cannot reach blanks that stand before a CR, so the line is trimmed again once
    // the CR is gone.
    if (line.length() > 0 && line[line.length() - 1] == '\r') {
        line.truncate(line.length() - 1);
        line.trim('\t');
    }
    // Tested after trimming, so an indented '#' starts a comment too.
    if (line.length() == 0 || line.startsWith('#')) return false;
    YStringTokenizer fields(line, ";", true);
    if (fields.size() < 3) return false;
    user.name = fields.nextValue();
    user.passwordHash = fields.nextValue();
    user.homeDirectory = fields.nextValue();
    user.homeDirectory.replace('\\', '/');
    // The fields are already set at this point: when this returns false, user may be partly filled
    // and must not be used.
    return user.name.length() > 0 && user.passwordHash.length() > 0;
}

void UserFile::read(const char* path, std::vector<User>& users)
{
    users.clear();
    if (!YSystem::existsFile(path, false)) return;
    YFile file(path);
    YString line;
    while (file.readln(line, true)) {
        User user;
        if (!parseLine(line, user)) continue;
        // The later line of a name wins, in its own place.
        for (auto it = users.begin(); it != users.end(); ++it) {
            if (it->name.equals(user.name)) {
                // The erase invalidates the iterator, so the loop must stop here. A second match
                // cannot exist, because every earlier line went through the same step. Lines for
                // a, b and a again come out as b, a.
                users.erase(it);
                break;
            }
        }
        users.push_back(user);
    }
}

bool UserFile::isValidName(const char* name)
{
    unsigned long length = std::strlen(name);
    if (length == 0 || length > MAX_NAME_BYTES || name[0] == '.') return false;
    // The ranges are spelled out, so the locale has no say. As '#' and ';' are refused, a name can
    // neither turn its line into a comment nor shift the fields after it.
    for (unsigned long i = 0; i < length; ++i) {
        char c = name[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

UserFile::Result UserFile::checkPassword(const char* password)
{
    // Bytes are counted, not characters: 600 letters of two bytes each are too long.
    unsigned long length = std::strlen(password);
    return length == 0 || length > MAX_PASSWORD_BYTES ? Result::BadPassword : Result::Done;
}

UserFile::Result UserFile::addUser(const char* path, const char* name, const char* password, const char* home)
{
    if (!isValidName(name)) return Result::BadName;
    if (checkPassword(password) != Result::Done) return Result::BadPassword;
    if (!isAcceptableHome(home)) return Result::BadHome;
    YString hash;
    // Hashed before editLines, so other edits do not wait on the lock meanwhile.
    if (!PasswordHash::hashPassword(password, hash)) return Result::WriteFailed;
    return editLines(path, [&](std::vector<RawLine>& lines) {
        // The search runs under the edit lock, so two additions of the same name in this process
        // cannot both succeed.
        for (const RawLine& line : lines) {
            if (isUserLine(line, name)) return Result::Exists;
        }
        std::string ending = endingOf(lines);
        // A last line without a terminator gets one first; otherwise the new user would be
        // appended to that line.
        if (!lines.empty() && lines.back().ending.empty()) lines.back().ending = ending;
        std::string text = std::string(name) + ";" + static_cast<const char*>(hash) + ";" + home;
        lines.push_back(RawLine{text, ending});
        return Result::Done;
    });
}

UserFile::Result UserFile::setPassword(const char* path, const char* name, const char* password)
{
    if (!isValidName(name)) return Result::BadName;
    if (checkPassword(password) != Result::Done) return Result::BadPassword;
    YString hash;
    if (!PasswordHash::hashPassword(password, hash)) return Result::WriteFailed;
    return editLines(path, [&](std::vector<RawLine>& lines) {
        bool found = false;
        for (RawLine& line : lines) {
            // Lines after the first match are changed too: read takes the last line of a name, so
            // stopping early could leave the old password in force.
            if (!isUserLine(line, name)) continue;
            replaceHash(line, hash);
            found = true;
        }
        return found ? Result::Done : Result::NotFound;
    });
}

UserFile::Result UserFile::removeUser(const char* path, const char* name)
{
    if (!isValidName(name)) return Result::BadName;
    return editLines(path, [&](std::vector<RawLine>& lines) {
        std::vector<RawLine> kept;
        for (RawLine& line : lines) {
            if (!isUserLine(line, name)) kept.push_back(std::move(line));
        }
        // On NotFound every line has been moved into kept and lines holds only emptied entries;
        // that does no harm, as editLines writes nothing then.
        if (kept.size() == lines.size()) return Result::NotFound;
        lines.swap(kept);
        return Result::Done;
    });
}

const char* UserFile::describe(Result result)
{
    // The limits are written out in these texts, so they must change together with MAX_NAME_BYTES
    // and MAX_PASSWORD_BYTES.
    switch (result) {
    case Result::Done: return "done";
    case Result::BadName: return "a name is 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'";
    case Result::BadPassword: return "a password is 1 to 1024 bytes";
    case Result::BadHome: return "the home folder must be empty or an existing absolute folder without ';'";
    case Result::Exists: return "a user of that name exists";
    case Result::NotFound: return "no user of that name";
    case Result::WriteFailed: return "the user file could not be written (see log/error.log)";
    }
    return "unknown";
}

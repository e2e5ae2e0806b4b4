#include "server/access/UserDB.h"

#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YStringTokenizer.h"

void UserDB::load(const char* path, const char* directory)
{
    users.removeAll();
    filePath = path;
    defaultDirectory = directory;
    if (!YSystem::existsFile(path, false)) return;
    YFile file(path);
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#')) continue;
        YStringTokenizer fields(line, ";", true);
        if (fields.size() < 3) continue;
        User user;
        user.name = fields.nextValue();
        user.passwordHash = fields.nextValue();
        user.homeDirectory = fields.nextValue();
        if (user.homeDirectory.length() == 0) user.homeDirectory = defaultDirectory;
        user.homeDirectory.replace('\\', '/');
        if (user.name.length() == 0 || user.passwordHash.length() == 0 || user.homeDirectory.length() == 0) continue;
        users.put(user.name, user);
    }
}

const User* UserDB::get(const char* name) const { return users.get(name); }

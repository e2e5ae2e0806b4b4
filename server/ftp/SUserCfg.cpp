#include "server/ftp/SUserCfg.h"

#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YStringTokenizer.h"

void readFTPUsers(const char* path, FTPUserTable& users)
{
    users.removeAll();
    if (!YSystem::existsFile(path, false))
        return;
    YFile file(path);
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#'))
            continue;
        YStringTokenizer fields(line, ";", true);
        if (fields.size() < 3)
            continue;
        const YString name(fields.nextValue());
        SUserCfg user;
        user.passwordHash = fields.nextValue();
        user.homeDirectory = fields.nextValue();
        user.homeDirectory.replace('\\', '/');
        users.put(name, user);
    }
}

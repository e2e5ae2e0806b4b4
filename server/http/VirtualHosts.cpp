/*
 * Builds the table of virtual hosts from the settings files and picks an entry for a host name.
 * Loading starts from one record with the built-in directories, stores it as the default, then
 * stores a copy for each host name in the host file, and at last completes the entries from their
 * configuration folders. The default has to be completed first, because the others copy from it
 * what their folder lacks. Selecting tries the full name, then the part from its first dot, then
 * the default.
 */
#include "server/http/VirtualHosts.h"

#include <cstring>

#include <vector>

#include "server/access/UserFile.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"

namespace {

// Calls handle(line) for every trimmed line of an existing settings file that
// is neither empty nor a comment. A missing file yields nothing.
template <class Handler>
void forEachSettingsLine(const char* path, Handler handle)
{
    if (!YSystem::existsFile(path, false)) return;
    YFile file(path);
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#')) continue;
        handle(line);
    }
}

void toSlashes(YString& path) { path.replace('\\', '/'); }

// "name;target": a leading '/' is added to the key, which is lower-cased;
// the target keeps its case (file names are case-sensitive here).
void readVDirFile(const char* path, YHashtable<YString, VDir, const char*, const VDir&>& vdirs)
{
    forEachSettingsLine(path, [&](const YString& line) {
        YString prefix, target;
        // A line that does not split at ';' is skipped. "Docs/;/srv/Docs" gives the key "/docs/"
        // and the target "/srv/Docs"; login and WebDAV stay off.
        if (!line.split(";", prefix, target, true)) return;
        YString key;
        if (!prefix.startsWith('/')) key = "/";
        key += prefix;
        key.toLowerCase();
        VDir dir;
        dir.target = target;
        toSlashes(dir.target);
        vdirs.put(key, dir);
    });
}

// "ext1 ext2;handler": each extension gets the handler text.
void readHandlerFile(const char* path, YHashtable<YString, YString, const char*, const char*>& handlers)
{
    forEachSettingsLine(path, [&](const YString& line) {
        YString extensions, handler;
        // ".php .php5;run" stores "run" under both extensions; empty tokens are passed over.
        if (!line.split(";", extensions, handler, true)) return;
        YStringTokenizer tokens(extensions, " ", true);
        while (tokens.hasMoreElements()) {
            const char* extension = tokens.nextValue();
            if (*extension != 0) handlers.put(extension, handler);
        }
    });
}

void addBuiltInDirectories(VHostCFG& record, const char* workingDirectory, const ServerCFG& settings)
{
    // The panel answers only to the cvadmin login (cvadmin/cfg/login.txt).
    VDir admin;
    admin.target = YString(workingDirectory) + "/cvadmin/";
    admin.user = "cvadmin";
    admin.requireLogin = true;
    record.vdirs.put("/cvadmin/", admin);

    YHashtable<YString, YString, const char*, const char*> homes;
    VirtualHosts::readUserHomes(UserFile::PATH, settings.docPath, homes);
    while (homes.hasMoreElements()) {
        VDir home;
        home.target = homes.getValue();
        // For "Anna" the login keeps its case while the key becomes "/webdav-users/anna/", as the
        // keys of this table are lower case.
        home.user = homes.getKey();
        home.requireLogin = true;
        home.allowWebDAV = true;
        YString key = YString("/webdav-users/") + homes.getKey() + "/";
        key.toLowerCase();
        record.vdirs.put(key, home);
    }

    VDir root;
    root.requireLogin = true;
    root.allowWebDAV = true;
    record.vdirs.put("/webdav-users/", root);
}

}  // namespace

void VirtualHosts::readUserHomes(const char* userFile, const char* defaultDirectory,
                                 YHashtable<YString, YString, const char*, const char*>& homes)
{
    std::vector<User> users;
    UserFile::read(userFile, users);
    for (User& user : users) {
        if (user.homeDirectory.length() == 0) user.homeDirectory = defaultDirectory;
        if (user.homeDirectory.length() == 0) continue;
        user.homeDirectory.replace('\\', '/');
        homes.put(user.name, user.homeDirectory);
    }
}

void VirtualHosts::loadVirtualHosts(const ServerCFG& settings, const char* workingDirectory)
{
    hosts.removeAll();

    VHostCFG record;
    record.configFolder = "cfg";
    record.phpIni = YFormattedString("%s/%s/php.ini", workingDirectory, "cfg");
    addBuiltInDirectories(record, workingDirectory, settings);
    // Stored before any host line, because the loop below takes the first element for the default.
    hosts.put("", record);

    readHostFile(settings.vhostFile, record);

    bool isDefault = true;
    while (hosts.hasMoreElements()) {
        completeEntry(hosts.getValue(), isDefault, workingDirectory);
        isDefault = false;
    }
}

// One line per host group: "[name=]host1,host2;documentRoot[;accessLog]".
// Every line starts from the same record, so all entries carry the built-in
// directories at this point.
void VirtualHosts::readHostFile(const char* path, VHostCFG& record)
{
    forEachSettingsLine(path, [&](const YString& fullLine) {
        YString line(fullLine);
        // The record is reused from line to line, so the name, log and root of the line before
        // must be cleared.
        record.name.clear();
        YString name, rest;
        if (line.split("=", name, rest, true)) {
            record.name = name;
            line = rest;
        }
        record.accessLog.clear();
        record.documentRoot.clear();
        // "shop=one,two;/srv/shop;shop.log" stores the hosts "one" and "two" with this root and
        // log, both with the folder "cfg/vhost/shop".
        YStringTokenizer tokens(line, ";", true);
        YString hostList;
        unsigned index = 0;
        while (tokens.hasMoreElements()) {
            const char* token = tokens.nextValue();
            if (index == 0) hostList = token;
            else if (index == 1) record.documentRoot = token;
            else record.accessLog = token;
            ++index;
        }
        toSlashes(record.documentRoot);

        YStringTokenizer hostNames(hostList, ",", true);
        while (hostNames.hasMoreElements()) {
            const char* host = hostNames.nextValue();
            // Without "name=" the first host names the group: "one,two;/srv" gives both hosts the
            // folder "cfg/vhost/one".
            if (record.name.length() == 0) record.name = host;
            record.configFolder = YFormattedString("cfg/vhost/%s", static_cast<const char*>(record.name));
            hosts.put(host, record);
        }
    });
}

void VirtualHosts::completeEntry(VHostCFG& entry, bool isDefault, const char* workingDirectory)
{
    const char* folder = entry.configFolder;
    VHostCFG* fallback = isDefault ? nullptr : getDefault();

    if (isDefault) entry.mime.load(YFormattedString("%s/%s", folder, "mime.txt"));
    else entry.mime = fallback->mime;

    YFormattedString iniPath("%s/php.ini", folder);
    // Without a file of its own the entry keeps the path set in loadVirtualHosts.
    if (YSystem::existsFile(iniPath, false)) {
        entry.phpIni = YFormattedString("%s/%s/php.ini", workingDirectory, folder);
    }

    YFormattedString vdirPath("%s/%s", folder, "vdir.txt");
    // An own vdir.txt adds to the built-in directories already in the entry, and the lines of the
    // default's file are then not taken over. Without one, the default's whole table is copied.
    if (YSystem::existsFile(vdirPath, false)) readVDirFile(vdirPath, entry.vdirs);
    else if (fallback != nullptr) entry.vdirs = fallback->vdirs;

    YFormattedString cgiPath("%s/%s", folder, "cgi.txt");
    // Handlers start out empty, so an own cgi.txt stands alone: if the default lists ".php" and
    // the host only ".pl", the host has no ".php" handler.
    if (YSystem::existsFile(cgiPath, false)) readHandlerFile(cgiPath, entry.handlers);
    else if (fallback != nullptr) entry.handlers = fallback->handlers;
}

VHostCFG* VirtualHosts::selectVirtualHost(const char* host)
{
    if (host != nullptr && *host != 0) {
        if (VHostCFG* exact = hosts.get(host)) return exact;
        if (const char* dot = std::strchr(host, '.')) {
            if (VHostCFG* domain = hosts.get(dot)) return domain;
        }
    }
    return getDefault();
}

#pragma once

#include "server/http/VHostCFG.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

struct ServerCFG;

// A worker's table of virtual hosts, built from the global settings, the
// virtual host file (cfg/vhost.txt or the command-line override) and the
// per-host files vdir.txt, cgi.txt, php.ini below each host's configuration
// folder. Every host also carries the built-in directories /cvadmin/ and
// /webdav-users/ (one per user of cfg/ftpuser.txt). Missing files are no
// error: each has its fallback. Private to one worker thread.
class VirtualHosts {
public:
    // Builds the table. workingDirectory is the program directory ('/'
    // separators), used for /cvadmin/ and the php.ini paths.
    void loadVirtualHosts(const ServerCFG& settings, const char* workingDirectory);

    // The entry for a lower-cased Host value (port included): an exact match,
    // else the entry of the text from its first '.' on (".site.test" for
    // "shop.site.test"), else the default entry. Never null after loading.
    VHostCFG* selectVirtualHost(const char* host);

    VHostCFG* getDefault() { return hosts.get(""); }
    unsigned long size() const { return hosts.size(); }
    YHashtable<YString, VHostCFG, const char*, const VHostCFG&>& getTable() { return hosts; }

    // Users of cfg/ftpuser.txt: name -> home directory (an empty home is the
    // document path). Read for the /webdav-users/ directories.
    static void readUserHomes(const char* userFile, const char* defaultDirectory,
                              YHashtable<YString, YString, const char*, const char*>& homes);

private:
    void readHostFile(const char* path, VHostCFG& record);
    void completeEntry(VHostCFG& entry, bool isDefault, const char* workingDirectory);

    YHashtable<YString, VHostCFG, const char*, const VHostCFG&> hosts;
};

#pragma once

#include <memory>
#include <vector>

#include "ybase/text/YString.h"

struct ServerCFG;
class VirtualHosts;

// Which uploads the file services (WebDAV and FTP) refuse: with the setting
// protectServedFolders (on by default), no ".htaccess", ".htpasswd" or name
// with a script extension of any host's handler table (".php" ...) may be
// written into a folder the web server serves: below the document root of
// any virtual host or a virtual directory that is not a user's WebDAV home.
// There such a file would be run by the server or change its rules for
// everyone. Names compare without regard to case.
class UploadPolicy {
public:
    // Builds the policy from the settings and a virtual-host table.
    void load(const ServerCFG& settings, VirtualHosts& hosts);
    // Builds its own virtual-host table first (the FTP service has none).
    void load(const ServerCFG& settings, const char* workingDirectory);

    // The policy of the running server for services without a settings copy
    // of their own (FTP): built by the application object at every start.
    static void share(const ServerCFG& settings, const char* workingDirectory);
    // The shared policy; an empty one (refusing nothing) before the first share.
    static std::shared_ptr<const UploadPolicy> shared();

    bool isEnabled() const { return enabled; }
    // True when a file may not be written at path (a file name in a folder).
    bool refusesFile(const char* path) const;
    // True when the folder tree at source holds a name that may not be
    // written below destination (the new path of the folder). Trees deeper
    // than 64 levels are refused.
    bool refusesTree(const char* source, const char* destination) const;
    // True for a name that is kept out of served folders.
    bool isProtectedName(const char* name) const;

private:
    // The folder lies in (or is) a served folder.
    bool isServed(const YString& folder) const;
    bool treeHoldsProtectedName(const YString& folder, unsigned depth) const;

    bool enabled = false;
    std::vector<YString> roots;       // real paths, without trailing '/'
    std::vector<YString> extensions;  // lower case, with their '.'
};

/*
 * Decides whether a path may receive a file or a folder tree, by asking whether a name is
 * protected and whether the parent folder lies in a served one. Loading collects the resolved
 * served folders and the lower-case extensions from the host table; the tests then only compare
 * against these lists. Sharing builds a new policy aside and swaps the pointer under a lock, so a
 * caller keeps the policy it fetched while a later one takes over.
 */
#include "server/http/UploadPolicy.h"

#include <cstring>
#include <mutex>

#include "server/http/VirtualHosts.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileOperations.h"

namespace {

// Folder trees deeper than this are refused rather than walked further.
const unsigned MAX_TREE_DEPTH = 64;

bool endsWith(const YString& text, const YString& suffix)
{
    return text.length() >= suffix.length()
           && std::memcmp(text.getBuf() + text.length() - suffix.length(), suffix.getBuf(), suffix.length()) == 0;
}

YString withoutTrailingSlashes(const YString& path)
{
    YString text(path);
    while (text.length() > 1 && text[text.length() - 1] == '/')
        text.truncate(text.length() - 1);
    return text;
}

// The real path of a folder, or the text itself when it does not exist.
YString realFolder(const YString& folder)
{
    // Resolving makes a folder reached through a symbolic link compare equal to the same folder
    // named directly.
    YString real;
    if (YFileOperations::resolvePath(folder, real))
        return real;
    return withoutTrailingSlashes(folder);
}

// "/srv/www/a.php" gives "/srv/www", "/a.php" gives "/" and a bare "a.php" gives ".".
YString parentOf(const YString& path)
{
    const YString text = withoutTrailingSlashes(path);
    const long slash = text.lastIndexOf('/');
    if (slash <= 0)
        return YString(slash == 0 ? "/" : ".");
    YString parent;
    text.substring(0, static_cast<unsigned long>(slash), parent);
    return parent;
}

YString lastNameOf(const YString& path)
{
    const YString text = withoutTrailingSlashes(path);
    const long slash = text.lastIndexOf('/');
    if (slash < 0)
        return text;
    YString name;
    text.substring(static_cast<unsigned long>(slash) + 1, name);
    return name;
}

std::mutex g_sharedLock;
std::shared_ptr<const UploadPolicy> g_shared;

} // namespace

void UploadPolicy::share(const ServerCFG& settings, const char* workingDirectory)
{
    // Loaded before the lock is taken, so that reading the settings files does not hold up
    // shared().
    auto policy = std::make_shared<UploadPolicy>();
    policy->load(settings, workingDirectory);
    std::lock_guard<std::mutex> locked(g_sharedLock);
    g_shared = std::move(policy);
}

std::shared_ptr<const UploadPolicy> UploadPolicy::shared()
{
    std::lock_guard<std::mutex> locked(g_sharedLock);
    if (!g_shared)
        return std::make_shared<const UploadPolicy>();
    return g_shared;
}

void UploadPolicy::load(const ServerCFG& settings, const char* workingDirectory)
{
    VirtualHosts hosts;
    hosts.loadVirtualHosts(settings, workingDirectory);
    load(settings, hosts);
}

void UploadPolicy::load(const ServerCFG& settings, VirtualHosts& hosts)
{
    enabled = settings.protectServedFolders;
    roots.clear();
    extensions.clear();
    auto addRoot = [this](const YString& folder) {
        // The built-in "/webdav-users/" directory has an empty target and is dropped here.
        if (folder.length() == 0)
            return;
        const YString real = realFolder(folder);
        for (const YString& known : roots) {
            if (known.equals(real))
                return;
        }
        roots.push_back(real);
    };
    auto addExtension = [this](const char* extension) {
        YString lower(extension);
        lower.toLowerCase();
        // An empty extension would make endsWith true for every name.
        if (lower.length() == 0)
            return;
        for (const YString& known : extensions) {
            if (known.equals(lower))
                return;
        }
        extensions.push_back(lower);
    };
    addRoot(settings.docPath);
    auto& table = hosts.getTable();
    table.reset();
    while (table.hasMoreElements()) {
        VHostCFG& host = table.getValue();
        addRoot(host.documentRoot.length() > 0 ? host.documentRoot : settings.docPath);
        host.vdirs.reset();
        while (host.vdirs.hasMoreElements()) {
            const VDir& vdir = host.vdirs.getValue();
            if (vdir.user.length() == 0)
                addRoot(vdir.target);
        }
        host.handlers.reset();
        while (host.handlers.hasMoreElements())
            addExtension(host.handlers.getKey());
    }
}

bool UploadPolicy::isProtectedName(const char* name) const
{
    YString lower(name);
    lower.toLowerCase();
    if (lower.equals(".htaccess") || lower.equals(".htpasswd"))
        return true;
    for (const YString& extension : extensions) {
        if (endsWith(lower, extension))
            return true;
    }
    return false;
}

bool UploadPolicy::isServed(const YString& folder) const
{
    const YString real = realFolder(folder);
    for (const YString& root : roots) {
        // The slash keeps "/srv/www2" from counting as below "/srv/www". A root of "/" is used as
        // it is, since "//" would begin no resolved path.
        if (real.equals(root) || real.startsWith(root.equals("/") ? root : root + "/"))
            return true;
    }
    return false;
}

bool UploadPolicy::refusesFile(const char* path) const
{
    if (!enabled)
        return false;
    const YString text(path);
    // The parent is resolved, not the path itself, because the file need not exist yet. The name
    // test comes first and spares the resolving for ordinary names.
    return isProtectedName(lastNameOf(text)) && isServed(parentOf(text));
}

bool UploadPolicy::refusesTree(const char* source, const char* destination) const
{
    if (!enabled)
        return false;
    const YString target(destination);
    // The new folder need not exist yet, so its parent is tested; outside served folders the
    // source is not walked at all.
    if (!isServed(parentOf(target)))
        return false;
    return treeHoldsProtectedName(withoutTrailingSlashes(YString(source)), 0);
}

bool UploadPolicy::treeHoldsProtectedName(const YString& folder, unsigned depth) const
{
    // The source folder has depth 0, so depth 64 is still searched and 65 is refused unread.
    if (depth > MAX_TREE_DEPTH)
        return true;
    YDirectoryEntries entries(folder, "*.*");
    YFileInfo info;
    while (entries.nextEntry(info)) {
        const YString& name = info.getFilename();
        if (name.equals(".") || name.equals(".."))
            continue;
        // Folder names are tested as well as file names.
        if (isProtectedName(name))
            return true;
        // Links are not followed, which keeps the walk inside the tree and out of link cycles.
        if (info.isDirectory() && !YFileOperations::isSymbolicLink(folder + "/" + name)
            && treeHoldsProtectedName(folder + "/" + name, depth + 1))
            return true;
    }
    return false;
}

/*
 * Builds a fixed set of folders and settings, then judges where a request was mapped. The
 * constructor fills the scratch folder, the handler table and the virtual directories;
 * checkResolved() compares a resolved request with those same root strings. Callers share one
 * const instance through requestFixture(), built on the first call.
 */
#include "fuzz/RequestFixture.h"

#include <filesystem>

#include "fuzz/FuzzSupport.h"

namespace fuzz {

RequestFixture::RequestFixture()
{
    const std::string& base = scratchFolder();
    documentRoot = base + "/www";
    roots[0] = base + "/extra";
    roots[1] = base + "/dav/";
    roots[2] = base + "/Mixed Case";
    std::filesystem::create_directories(documentRoot + "/sub");
    for (const std::string& root : roots) std::filesystem::create_directories(root);
    writeFile(documentRoot + "/index.html", "<p>index</p>\n");
    writeFile(documentRoot + "/sub/info.php", "<?php phpinfo();\n");

    host.documentRoot = documentRoot.c_str();
    host.handlers.put(".php", "PHPFCGI");
    host.handlers.put(".cgi", "CGI");
    const char* prefixes[3] = {"/extra/", "/dav/", "/mixed/"};
    for (int i = 0; i < 3; ++i) {
        VDir dir;
        dir.target = roots[i].c_str();
        dir.allowWebDAV = i == 1;
        host.vdirs.put(prefixes[i], dir);
    }
    settings.httpPort = 8080;
    settings.keepAlive = true;
    settings.keepAliveMaxRequests = 10;
    settings.receiveTimeout = 30000;
}

void RequestFixture::checkResolved(const HTTPRequest& request, bool backslashSeparates) const
{
    std::string root(request.documentRoot, request.documentRoot.length());
    bool known = root == documentRoot;
    for (const std::string& other : roots) known = known || root == other;
    if (!known) fail("request mapped to an unknown root", root);

    // Built with an explicit length so that a NUL inside a path survives until the last check.
    std::string local(request.localPath, request.localPath.length());
    std::string file(request.filePath, request.filePath.length());
    if (!staysBelowRoot(local, backslashSeparates)) fail("local path climbs above its root", local);
    std::string prefix = root;
    // roots[1] ends in '/', the other roots do not; dropping it lets both forms go through one
    // comparison.
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (file.compare(0, prefix.size(), prefix) != 0) fail("file path outside its root", file);
    // A common prefix is not enough: with root /s/extra the file /s/extra2/a passes the line
    // above, but has '2' where '/' must follow.
    if (file.size() > prefix.size() && file[prefix.size()] != '/') fail("file path leaves its root folder", file);
    if (file.find('\0') != std::string::npos) fail("file path holds a NUL byte", file);
}

const RequestFixture& requestFixture()
{
    static const RequestFixture fixture;
    return fixture;
}

}  // namespace fuzz

// The tables of cfg/ as a start loads them: the input's parts (separated by
// a line "----") become cfg/vhost.txt, cfg/vdir.txt, cfg/cgi.txt,
// cfg/mime.txt, cfg/ftpuser.txt and the vdir.txt and cgi.txt of the host
// folder cfg/vhost/site. Then hosts are selected and request targets
// resolved through the loaded tables: a file must stay below the folder it
// was mapped to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/MimeTypes.h"
#include "server/http/VirtualHosts.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/except/YException.h"

namespace {

const char* const FILES[] = {"cfg/vhost.txt", "cfg/vdir.txt", "cfg/cgi.txt", "cfg/mime.txt",
                             "cfg/ftpuser.txt", "cfg/vhost/site/vdir.txt", "cfg/vhost/site/cgi.txt"};
constexpr size_t FILE_COUNT = sizeof(FILES) / sizeof(FILES[0]);

void resolve(VHostCFG& host, const char* uri)
{
    HTTPResponse response(nullptr, nullptr);
    HTTPRequest request(&response, nullptr);
    request.vhost = &host;
    request.documentRoot = host.documentRoot;
    request.methodIndex = HTTPRequest::METHOD_GET;
    try {
        request.setURI(uri, HTTPRequest::URI_REQUEST);
    } catch (const HTTPHeaderException&) {
        return;
    }
    std::string local(request.localPath, request.localPath.length());
    if (!fuzz::staysBelowRoot(local)) fuzz::fail("local path climbs above its root", local);
    std::string root(request.documentRoot, request.documentRoot.length());
    std::string file(request.filePath, request.filePath.length());
    if (!root.empty() && root.back() == '/') root.pop_back();
    if (file.compare(0, root.size(), root) != 0) fuzz::fail("file path outside its root", file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterScratchFolder("cfg/vhost/site");
    fuzz::writePartsToFiles(data, size, FILES, FILE_COUNT);

    ServerCFG settings;
    settings.docPath = (fuzz::scratchFolder() + "/www").c_str();
    VirtualHosts hosts;
    try {
        hosts.loadVirtualHosts(settings, fuzz::scratchFolder().c_str());
    } catch (const YException&) {
        return 0;
    }
    static const char* const names[] = {"", "site", "www.site.test", "localhost:8080", ".site.test"};
    static const char* const uris[] = {"/", "/extra/../a.php/x", "/cvadmin/index.php", "/webdav-users/u/x",
                                       "/%2e%2e/x", "/a/b.cgi/c"};
    for (const char* name : names) {
        VHostCFG* host = hosts.selectVirtualHost(name);
        if (host == nullptr) fuzz::fail("no host selected", name);
        host->mime.lookupFileName("index.HTML");
        host->mime.lookup("php");
        for (const char* uri : uris) resolve(*host, uri);
    }

    MimeTypes mime;
    mime.loadText(fuzz::asText(data, size).c_str());
    mime.lookupFileName("a.b.c");
    return 0;
}

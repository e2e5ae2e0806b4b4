// A .htaccess file as a worker meets it: the input's first part (up to a
// line "----") is written to the document root's .htaccess, the second part
// (when there is one) is a request head. The file is loaded and the
// request evaluated (access, rewrite, redirect and header passes) with the
// answer going out on a socket. A rewritten request must stay below its
// root, and the answer's head must not be split by anything the file or the
// request held. The first part is also expanded as a rewrite substitution.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/RequestFixture.h"
#include "server/access/ModRewrite.h"
#include "server/access/RewriteEngine.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"

namespace {

const char* const DEFAULT_HEAD = "GET /sub/info.php/x?y=1 HTTP/1.1\nHost: www.example.test\nCookie: a=b\n";

void addHeadLines(HTTPRequest& request, const std::string& head)
{
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.find_first_of(std::string("\r\0", 2)) == std::string::npos) {
            request.lines.add(line.c_str());
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::RequestFixture& fixture = fuzz::requestFixture();
    std::vector<std::string> parts = fuzz::splitParts(data, size, 2);
    const std::string file = fixture.documentRoot + "/.htaccess";
    fuzz::writeFile(file, parts[0]);

    fuzz::WirePair wire;
    HTTPResponse response(&wire.server(), nullptr);
    HTTPRequest request(&response, nullptr);
    response.setRequest(&request);
    ModRewrite htaccess;
    htaccess.startRequest();
    response.setHeaderHook(&htaccess);
    try {
        addHeadLines(request, parts.size() > 1 ? parts[1] : std::string(DEFAULT_HEAD));
        if (request.lines.size() == 0) return 0;
        request.parseHead(fixture.settings, 0);
        request.vhost = const_cast<VHostCFG*>(&fixture.host);
        request.documentRoot = fixture.host.documentRoot;
        YString hostRoot = request.documentRoot;
        htaccess.setHostDocumentRoot(hostRoot);
        request.setURI(request.requestURI, HTTPRequest::URI_REQUEST);
        htaccess.reset();
        htaccess.loadFile("/", file.c_str());
        AccessDecision answer;
        int result = htaccess.evaluate(request, answer);
        answer.carryOut(response);
        if (result == ModRewrite::REWRITTEN || result == ModRewrite::REWRITTEN_END) {
            fixture.checkResolved(request, false);
        }
        if (result != ModRewrite::ANSWERED) {
            response.writeBody("ok", 2, false, true);
            response.finish();
        }
    } catch (const HTTPHeaderException&) {
    } catch (const YException&) {
    }
    fuzz::checkAnswerHead(wire.received());

    std::string text = fuzz::asText(data, parts[0].size());
    YString subject("post/2024/hello world");
    try {
        RewriteEngine::expand(text.c_str(), request, &htaccess, nullptr, subject, nullptr, subject,
                              size > 0 ? data[0] : 0);
    } catch (const YException&) {
    }
    return 0;
}

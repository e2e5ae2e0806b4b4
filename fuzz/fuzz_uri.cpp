// A URI as setURI gets it from a request line, a rewrite or an error
// document: the first byte picks the flags and the method, the rest is the
// URI. A resolved file must stay below the root it was mapped to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/RequestFixture.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const fuzz::RequestFixture& fixture = fuzz::requestFixture();
    int flags = data[0] & HTTPRequest::URI_ALL;
    int method = (data[0] >> 3) % (HTTPRequest::METHOD_COPY + 1);
    std::string uri = fuzz::asText(data + 1, size - 1);

    HTTPResponse response(nullptr, nullptr);
    HTTPRequest request(&response, nullptr);
    request.vhost = const_cast<VHostCFG*>(&fixture.host);
    request.documentRoot = fixture.host.documentRoot;
    request.methodIndex = method;
    try {
        request.setURI(uri.c_str(), flags);
        if ((flags & HTTPRequest::URI_CHECK_CONTAINMENT) != 0) fixture.checkResolved(request);
        if (request.pathInfo.length() > 0 && request.pathInfo[0] == '/') request.passScriptFolder();
        // A second URI on the same request, as a rewrite gives it.
        request.setURI(uri.c_str(), HTTPRequest::URI_REQUEST);
        fixture.checkResolved(request);
    } catch (const HTTPHeaderException&) {
    }

    YString decoded;
    try {
        HTTPRequest::percentDecode(reinterpret_cast<const char*>(data + 1), size - 1, decoded, (data[0] & 0x80) != 0);
    } catch (const HTTPHeaderException&) {
    }
    YString path(uri.c_str());
    try {
        HTTPRequest::removeDotSegments(path);
        std::string normalised(path, path.length());
        if (normalised.find("/../") != std::string::npos || normalised.find("/./") != std::string::npos) {
            fuzz::fail("dot segment left in a normalised path", normalised);
        }
    } catch (const HTTPHeaderException&) {
    }
    return 0;
}

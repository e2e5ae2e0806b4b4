// What the HTTP client of the job thread reads from outside: the URL of a
// job (parsed and turned into a request), a redirect's Location resolved
// against it, and a whole response split into status, headers and a
// (possibly chunked) body. The input's parts are separated by a line "----":
// URL, Location, response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/jobs/HTTPClient.h"
#include "server/jobs/URL.h"
#include "ybase/except/YException.h"

namespace {

std::string firstLine(const std::string& part)
{
    std::string text = fuzz::asText(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

void checkRequest(const YString& request, const std::string& url)
{
    std::string text(request, request.length());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) fuzz::fail("request without the end of its head", url);
    std::string head = text.substr(0, end + 2);
    for (size_t i = 0; i < head.size(); ++i) {
        bool lineEnd = head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
        if (lineEnd) {
            ++i;
        } else if (head[i] == '\r' || head[i] == '\n') {
            fuzz::fail("CR or LF of the URL inside the request head", url);
        }
    }
}

// The request the client would send for url; false when it refuses the URL.
bool request(const std::string& url)
{
    URL parsed;
    try {
        parseURL(url.c_str(), parsed);
    } catch (const YException&) {
        return false;
    }
    checkRequest(HTTPClient::buildRequest(parsed, ""), url);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts = fuzz::splitParts(data, size, 3);
    std::string url = firstLine(parts[0]);
    // A redirect follows a request that was made: its URL parsed.
    bool made = request(url);
    if (parts.size() > 1 && made) {
        std::string location = firstLine(parts[1]);
        YString resolved = resolveURL(url.c_str(), location.c_str());
        request(std::string(resolved, resolved.length()));
    }
    if (parts.size() > 2) {
        YString response;
        response.append(reinterpret_cast<const unsigned char*>(parts[2].data()), static_cast<unsigned long>(parts[2].size()));
        HTTPClient::Status status;
        HTTPClient::Headers headers;
        YString body;
        try {
            HTTPClient::parseResponse(response, status, headers, body);
            const YString* encoding = HTTPClient::findHeader(headers, "Transfer-Encoding");
            if (encoding != nullptr || (size > 0 && (data[0] & 1) != 0)) HTTPClient::decodeChunked(body);
        } catch (const YException&) {
        }
    }
    return 0;
}

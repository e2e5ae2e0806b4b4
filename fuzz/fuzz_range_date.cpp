// The Range and If-Modified-Since/If-Range values of a static file request:
// the input's first line is the Range value, the second the condition date.
// The file (0, 1 or 100 bytes, chosen by the first byte) goes out through
// the response onto a socket; a partial answer must name a range inside the
// file and carry exactly those bytes. The rest of the input (8 bytes) is a
// time the HTTP date formatter must render in its fixed form.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"

namespace {

const std::string& fixtureFile(unsigned choice)
{
    static std::string paths[3];
    if (paths[0].empty()) {
        const char* sizes[3] = {"", "x", nullptr};
        std::string hundred;
        for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
        for (int i = 0; i < 3; ++i) {
            paths[i] = fuzz::scratchFolder() + "/file" + std::to_string(i) + ".txt";
            fuzz::writeFile(paths[i], sizes[i] != nullptr ? std::string(sizes[i]) : hundred);
            // Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT
            struct timeval times[2] = {{1704067200, 0}, {1704067200, 0}};
            utimes(paths[i].c_str(), times);
        }
    }
    return paths[choice % 3];
}

std::string headerValue(const std::string& head, const char* name)
{
    std::string key = std::string("\r\n") + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

void checkPartialAnswer(const std::string& wire, unsigned long fileSize)
{
    fuzz::checkAnswerHead(wire);
    size_t headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    std::string head = wire.substr(0, headEnd + 2);
    std::string body = wire.substr(headEnd + 4);
    if (head.compare(0, 12, "HTTP/1.1 206") != 0) return;
    unsigned long long first = 0, last = 0, total = 0;
    std::string range = headerValue(head, "Content-Range");
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) {
        fuzz::fail("partial answer without a usable Content-Range", range);
    }
    if (total != fileSize || first > last || last >= total) fuzz::fail("Content-Range outside the file", range);
    if (body.size() != last - first + 1) fuzz::fail("partial body length differs from its range", range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    for (int i = 0; i < 2; ++i) {
        size_t end = text.find('\n', start);
        lines.push_back(fuzz::asText(reinterpret_cast<const uint8_t*>(text.data()) + start,
                                     (end == std::string::npos ? text.size() : end) - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    const std::string& path = fixtureFile(data[0]);
    unsigned long fileSize = (data[0] % 3) == 0 ? 0 : (data[0] % 3) == 1 ? 1 : 100;

    ByteRange range = ByteRange::parse(lines[0].c_str());
    if (range.kind == ByteRange::FROM_TO && range.last < range.first) fuzz::fail("range ends before it starts", lines[0]);
    {
        fuzz::WirePair wire;
        HTTPResponse response(&wire.server(), nullptr);
        try {
            response.sendFile(path.c_str(), "text/plain", (data[0] & 0x80) != 0, lines[1].c_str(), range);
            response.finish();
        } catch (const YException&) {
        }
        std::string answer = wire.received();
        if ((data[0] & 0x80) == 0) checkPartialAnswer(answer, fileSize);
        else fuzz::checkAnswerHead(answer);
    }

    if (start + 8 <= text.size()) {
        uint64_t seconds = 0;
        std::memcpy(&seconds, text.data() + start, 8);
        YString date;
        HTTPResponse::formatHTTPDate(seconds, date);
        if (date.length() > 40) fuzz::fail("HTTP date too long", std::string(date, date.length()));
    }
    return 0;
}

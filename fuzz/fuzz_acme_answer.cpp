// What the ACME client reads from an authority: a URL it is sent to, a
// whole HTTPS answer (status, headers, a possibly chunked body), the JSON of
// a body, the times of a renewal window or a Retry-After, and the request
// paths the HTTP-01 responder is asked for. The input's parts are separated
// by a line "----": URL, answer, JSON, time, path.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/AcmeHttps.h"
#include "server/runtime/AcmeJson.h"
#include "server/runtime/AcmeSchedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 5);
    std::string host;
    std::string path;
    int port = 0;
    if (AcmeHttps::splitUrl(parts[0], host, port, path)) {
        if (port < 1 || port > 65535 || host.empty() || path.empty() || path[0] != '/')
            fuzz::fail("a URL accepted with a bad part", parts[0]);
        if (path.find_first_of("\r\n") != std::string::npos || host.find_first_of("\r\n/@") != std::string::npos)
            fuzz::fail("CR, LF or a separator in an accepted URL", parts[0]);
    }
    if (parts.size() > 1) {
        AcmeHttps::Response response;
        if (AcmeHttps::parseResponse(parts[1], response) && response.body.size() > parts[1].size())
            fuzz::fail("a body longer than the answer", parts[1]);
    }
    if (parts.size() > 2) {
        const AcmeJson value = AcmeJson::parse(parts[2]);
        (void)value.textOf("status");
        // Any text survives its quoting.
        if (AcmeJson::parse(AcmeJson::quote(parts[2])).text() != parts[2])
            fuzz::fail("a quoted text read back differently", parts[2]);
    }
    if (parts.size() > 3) {
        (void)AcmeSchedule::parseTimestamp(parts[3]);
        const int64_t wait = AcmeSchedule::parseRetryAfter(parts[3], static_cast<int64_t>(std::time(nullptr)));
        if (wait < -1 || wait > AcmeSchedule::MAX_RETRY_AFTER_SECONDS)
            fuzz::fail("a Retry-After outside its bounds", parts[3]);
    }
    if (parts.size() > 4) {
        AcmeChallenges::addToken("fuzz-token_1", "fuzz-token_1.thumb");
        std::string answer;
        if (AcmeChallenges::httpAnswer(parts[4], answer) && parts[4] != "/.well-known/acme-challenge/fuzz-token_1")
            fuzz::fail("an answer for another path", parts[4]);
    }
    return 0;
}

#pragma once

#include <string>

#include "server/http/HTTPRequest.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/ServerCFG.h"

// The fixed host the request targets resolve against: a document root and
// three virtual directories (one with WebDAV) in the scratch folder, and the
// PHP handler, as a worker has them after loading its tables.
namespace fuzz {

struct RequestFixture {
    RequestFixture();

    // Aborts when a resolved request names a file outside the root it was
    // mapped to (or a root that is none of the fixture's). backslashSeparates:
    // the URI was checked for containment, which counts '\' as a separator.
    void checkResolved(const HTTPRequest& request, bool backslashSeparates = true) const;

    std::string documentRoot;
    std::string roots[3];
    VHostCFG host;
    ServerCFG settings;
};

const RequestFixture& requestFixture();

}  // namespace fuzz

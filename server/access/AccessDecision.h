#pragma once

#include <utility>
#include <vector>

#include "server/http/HTTPStatus.h"
#include "ybase/text/YString.h"

class HTTPResponse;

// What an access pass (.htaccess rules, rewriting, a login) decided about a
// request: go on, or answer it now with an error page or a redirect and the
// headers that belong to that answer. The passes only decide; the caller
// that drives them writes the answer with carryOut.
class AccessDecision {
public:
    static AccessDecision goOn() { return AccessDecision(); }
    static AccessDecision answer(const HTTPStatus& status, const char* message);
    // A redirect with a code outside 300-399 is an error page of that code.
    static AccessDecision redirect(const char* location, unsigned code);
    // 401 with a Basic challenge for the realm (also the page's message).
    static AccessDecision challenge(const char* realm);
    // 429 after too many failed logins, with Retry-After.
    static AccessDecision throttled(unsigned seconds);
    // The request ends with what its response holds already (nothing more
    // is written).
    static AccessDecision endRequest();

    bool answers() const { return kind != Kind::GO_ON; }
    // Sets the headers, then sends the error page or the redirect. Does
    // nothing for goOn.
    void carryOut(HTTPResponse& response) const;

private:
    enum class Kind { GO_ON, ERROR_PAGE, REDIRECT, END };

    Kind kind = Kind::GO_ON;
    HTTPStatus status;
    unsigned redirectCode = 0;
    YString text;  // the page's message, or the redirect's location
    std::vector<std::pair<YString, YString>> headers;
};

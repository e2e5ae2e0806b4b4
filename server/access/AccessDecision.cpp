/*
 * Builds the verdicts an access pass can return and, in carryOut, turns a finished verdict into a
 * response. The factories fill in a value and touch no response, so a pass can drop or replace a
 * decision freely. Challenge and throttled start from answer and add the one header their status
 * needs.
 */
#include "server/access/AccessDecision.h"

#include "server/http/HTTPResponse.h"
#include "ybase/text/YFormattedString.h"

AccessDecision AccessDecision::answer(const HTTPStatus& status, const char* message)
{
    AccessDecision decision;
    decision.kind = Kind::ERROR_PAGE;
    decision.status = status;
    decision.text = message;
    return decision;
}

AccessDecision AccessDecision::redirect(const char* location, unsigned code)
{
    AccessDecision decision;
    decision.kind = Kind::REDIRECT;
    decision.redirectCode = code;
    decision.text = location;
    return decision;
}

AccessDecision AccessDecision::challenge(const char* realm)
{
    AccessDecision decision = answer(HTTPStatus::UNAUTHORIZED, realm);
    decision.headers.emplace_back("WWW-Authenticate", YFormattedString("Basic realm=\"%s\"", realm));
    return decision;
}

AccessDecision AccessDecision::throttled(unsigned seconds)
{
    AccessDecision decision = answer(
        HTTPStatus::TOO_MANY_REQUESTS,
        YFormattedString("Too many failed logins from your address; try again in %u seconds.", seconds));
    decision.headers.emplace_back("Retry-After", YFormattedString("%u", seconds));
    return decision;
}

AccessDecision AccessDecision::endRequest()
{
    AccessDecision decision;
    decision.kind = Kind::END;
    return decision;
}

void AccessDecision::carryOut(HTTPResponse& response) const
{
    // END stops here too, although answers() is true for it: the caller must still treat the
    // request as over and write nothing more.
    if (kind == Kind::GO_ON || kind == Kind::END) return;
    for (const auto& header : headers) response.setHeader(header.first, header.second);
    if (kind == Kind::REDIRECT)
        response.redirect(text, redirectCode);
    else
        response.sendError(status, text, false);
}

/*
 * Checks Basic credentials for a request and returns the outcome as an AccessDecision. The
 * constructor parses the Authorization header into user name and password; check then asks the
 * shared LoginThrottle about the client address, verifies the password against the login file or
 * the user table, and reports the result back to the throttle. Paths that find no hash to compare
 * still run one verification against DUMMY_HASH, so the time taken does not show whether a user
 * exists.
 */
#include "server/access/BasicAuth.h"

#include <strings.h>

#include "server/access/LoginThrottle.h"
#include "server/access/PasswordHash.h"
#include "server/access/UserDB.h"
#include "server/http/AccessLog.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

// A SHA-512 crypt hash with the default rounds, of a password nobody knows.
const char DUMMY_HASH[] =
    "$6$dummysaltdummysa$vrCwqerVjFC7Vv8Nhy3XuNH7mzvWsYPZU4PXOCjzqr.hymjKMzwQini3MYIGMxLCGxpU1n5zTEyeoHZVnFYwd.";

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet; decoding stops at the first byte outside it (padding too).
YString decodeBase64(const char* text)
{
    YString out;
    unsigned bits = 0;
    int bitCount = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        int value = base64Value(*p);
        if (value < 0) break;
        // Each character adds six bits, and a byte is taken off the top once eight are waiting.
        // For "YTpi", Y (24) and T (19) give 1555 with 12 bits; shifting by 4 yields 97, 'a', and
        // four bits stay for the next byte. Older bits remain in the value, so the mask is needed.
        bits = (bits << 6) | static_cast<unsigned>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.append(static_cast<int>((bits >> bitCount) & 0xFF));
        }
    }
    return out;
}

}  // namespace

BasicAuth::BasicAuth(HTTPRequest& request, const UserDB* users, const char* loginFile)
    : request(request), users(users), loginFile(loginFile)
{
    header = request.getHeader("AUTHORIZATION");
    // A malformed header throws HTTPHeaderException from here, so constructing the object can
    // already fail the request.
    parseAuthorization(header, userName, password);
}

// Returns false with both outputs empty when the value is blank. Anything else must be a Basic
// scheme whose decoded credentials contain a colon, or it throws with status 400, or 501 for
// another scheme.
bool BasicAuth::parseAuthorization(const char* value, YString& user, YString& secret)
{
    user.clear();
    secret.clear();
    YString text(value);
    text.trim(0);
    if (text.length() == 0) return false;
    YString scheme, credentials;
    if (!text.split(" ", scheme, credentials, true)) {
        throw HTTPHeaderException("Invalid formatted Authorization header.", HTTPStatus::BAD_REQUEST);
    }
    if (strcasecmp(scheme, "Basic") != 0) {
        throw HTTPHeaderException("Only Basic Authorization is supported.", HTTPStatus::NOT_IMPLEMENTED);
    }
    YString decoded = decodeBase64(credentials);
    if (!decoded.split(":", user, secret, true)) {
        throw HTTPHeaderException("Invalid user/password format in Authorization header.", HTTPStatus::BAD_REQUEST);
    }
    return true;
}

AccessDecision BasicAuth::check(const char* realm, const char* expectedUser)
{
    if (hasCredentials()) {
        // Asked before any password work, so a throttled address costs no hashing and its attempt
        // is not recorded as another failure, even if the password was right.
        AccessDecision throttled = refuseThrottled(request, userName);
        if (throttled.answers()) return throttled;
        bool accepted = false;
        // This name is checked against the login file alone; neither expectedUser nor the user
        // table is consulted.
        if (userName.equals(CVADMIN)) {
            accepted = verifyLoginFile(loginFile, password);
        } else {
            // A null or empty expectedUser admits every user of the table.
            bool allowed = expectedUser == nullptr || *expectedUser == 0 || userName.equals(expectedUser);
            const User* user = allowed && users != nullptr ? users->get(userName) : nullptr;
            if (user != nullptr) {
                accepted = PasswordHash::verifyPassword(password, user->passwordHash);
            } else {
                // Reached for an unknown user, a user other than the expected one, or a missing
                // table. The result is ignored, and accepted stays false.
                verifyDummy(password);
            }
        }
        if (accepted) {
            recordSuccess(request, userName);
            return AccessDecision::goOn();
        }
        logFailure(request, userName);
        return AccessDecision::challenge(realm);
    }
    // Without credentials the client is challenged only while error documents are enabled;
    // otherwise the request ends with what the response already holds.
    if (request.response->isErrorDocumentsEnabled()) return AccessDecision::challenge(realm);
    return AccessDecision::endRequest();
}

bool BasicAuth::verifyLoginFile(const char* path, const YString& secret)
{
    if (!YSystem::existsFile(path, false)) {
        verifyDummy(secret);
        return false;
    }
    YFile file(path);
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#')) continue;
        // The first line that is neither empty nor a comment decides; later lines are never read.
        return PasswordHash::verifyPassword(secret, line);
    }
    verifyDummy(secret);
    return false;
}

void BasicAuth::verifyDummy(const YString& secret) { PasswordHash::verifyPassword(secret, DUMMY_HASH); }

namespace {

const ConnectionInfo* originOf(HTTPRequest& request)
{
    if (request.response != nullptr && request.response->getSocket() != nullptr) {
        return &request.response->getSocket()->getConnectionInfo();
    }
    return nullptr;
}

}  // namespace

void BasicAuth::logFailure(HTTPRequest& request, const char* user)
{
    // Recorded before the control check, so failures count towards the throttle even when there is
    // nowhere to log them.
    LoginThrottle::shared().recordFailure(request.remoteAddr, user);
    if (request.control == nullptr) return;
    request.control->log(LoginThrottle::failureText(user, request.remoteAddr), LOG_REFUSAL, originOf(request));
}

void BasicAuth::recordSuccess(HTTPRequest& request, const char* user)
{
    LoginThrottle::shared().recordSuccess(request.remoteAddr, user);
}

AccessDecision BasicAuth::refuseThrottled(HTTPRequest& request, const char* user)
{
    bool first = false;
    const unsigned seconds = LoginThrottle::shared().refusalSeconds(request.remoteAddr, &first);
    if (seconds == 0) return AccessDecision::goOn();
    // Only a refusal that the throttle flags as first is logged, which keeps repeated attempts
    // from filling the log.
    if (first && request.control != nullptr) {
        request.control->log(LoginThrottle::refusalText(user, request.remoteAddr, seconds), LOG_REFUSAL,
                             originOf(request));
    }
    return AccessDecision::throttled(seconds);
}

#pragma once

#include "server/access/AccessDecision.h"
#include "ybase/text/YString.h"

class HTTPRequest;
class HTTPResponse;
class UserDB;

// HTTP Basic authentication of one request against the user table (the
// logins of virtual directories and WebDAV). The account "cvadmin" is checked
// only against the hash in the panel's login file, never against the table.
//
// Every check costs one password verification, also for an unknown user (a
// fixed dummy hash is verified then), so the answer time does not tell which
// names exist. A refused login is logged at notice level in the error log
// with the client's address and counts for LoginThrottle; while the client's
// address is closed by it, credentials are answered 429 without a check.
class BasicAuth {
public:
    static constexpr const char* LOGIN_FILE = "cvadmin/cfg/login.txt";
    static constexpr const char* CVADMIN = "cvadmin";

    // Parses the request's Authorization header. Throws HTTPHeaderException
    // 400 "Invalid formatted Authorization header." (no blank), 501 "Only Basic
    // Authorization is supported." (another scheme), 400 "Invalid user/password
    // format in Authorization header." (no ':' in the decoded text).
    BasicAuth(HTTPRequest& request, const UserDB* users, const char* loginFile = LOGIN_FILE);

    // goOn when the credentials are accepted: the user cvadmin with the login
    // file's password, or expectedUser (or, when it is empty, any user) of the
    // table with that user's password. Otherwise the challenge (without
    // credentials only while no error document was used; else the request
    // ends with what its response holds), or 429 while the address is closed.
    AccessDecision check(const char* realm, const char* expectedUser);

    bool hasCredentials() const { return header.length() > 0; }
    const YString& getUserName() const { return userName; }
    const YString& getPassword() const { return password; }

    // The header parsing on its own (also for the .htaccess access pass):
    // false without credentials; throws as the constructor does.
    static bool parseAuthorization(const char* header, YString& user, YString& password);

    // The password of the user cvadmin, checked against the first hash line of
    // the login file; false when the file is missing.
    static bool verifyLoginFile(const char* loginFile, const YString& password);

    // Verifies the password against a fixed hash that nothing matches, so that
    // refusing an unknown user takes as long as refusing a wrong password.
    static void verifyDummy(const YString& password);

    // Logs "Login failed for user NAME from ADDRESS" at notice level (in the
    // error log) and counts the failure for the client's address.
    static void logFailure(HTTPRequest& request, const char* user);
    // An accepted login of user: takes back that user's failures.
    static void recordSuccess(HTTPRequest& request, const char* user);
    // While the client's address may not try a login: logs the refusal (the
    // first of each window) and decides 429 "Too Many Requests" with
    // Retry-After; otherwise goOn.
    static AccessDecision refuseThrottled(HTTPRequest& request, const char* user);

private:
    HTTPRequest& request;
    const UserDB* users;
    YString loginFile;
    YString header;
    YString userName;
    YString password;
};

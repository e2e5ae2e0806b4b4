/*
 * Applies the parsed .htaccess files of a request. loadFile fills the request's file list from a
 * cache that is checked against the file on disk, and evaluate then runs three passes over the
 * list: access with login, rewrite, redirect. An answer from one pass stops the later ones.
 * applyHeaderRules is a separate entry point that edits the response's headers. Most passes walk
 * the lists the same way: a file-block start turns the following records on or off until the block
 * ends. startRequest or reset must come before the loadFile calls of a new walk, because the list
 * only grows.
 */
#include "server/access/ModRewrite.h"
#include "server/http/StaticFileCache.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "server/access/BasicAuth.h"
#include "server/access/HTAccessParser.h"
#include "server/access/PasswordHash.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"

namespace {

// Counted in UTF-16 units, not bytes: 1024 characters of three bytes each still pass.
constexpr unsigned long MAX_PATH_UNITS = 1024;

// Valid UTF-8 of at most MAX_PATH_UNITS UTF-16 units.
bool isUsablePath(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    unsigned long units = 0;
    while (*p != 0) {
        unsigned char c = *p;
        // The lead byte gives the number of continuation bytes; -1 marks a byte that cannot start
        // a character. For the bytes C3 A9, extra is 1, one unit is counted and p moves on by 2.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // C0 and C1 could only start a two-byte form of an ASCII character, which UTF-8 forbids.
        if (extra < 0 || (extra == 1 && c < 0xC2)) return false;
        for (int i = 1; i <= extra; ++i) {
            // The terminating zero is not a continuation byte either, so a sequence cut off at the
            // end of the text stops here and nothing beyond the terminator is read.
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        // Characters with four bytes lie above U+FFFF and take a surrogate pair in UTF-16, hence
        // two units.
        units += extra == 3 ? 2 : 1;
        p += extra + 1;
    }
    return units <= MAX_PATH_UNITS;
}

// A location built from request parts never carries control characters:
// CR, LF and the like are percent-encoded.
YString withoutControls(const YString& text)
{
    YString out(text.length());
    const unsigned char* bytes = text.getBuf();
    for (unsigned long i = 0; i < text.length(); ++i) {
        unsigned char c = bytes[i];
        // A carriage return (0x0D) becomes "%0D". All other bytes, percent signs included, are
        // copied as they are, so existing escapes are not encoded twice.
        if (c < 0x20 || c == 0x7F) out.append(YFormattedString("%%%02X", c));
        else out.append(c);
    }
    return out;
}

// Carries the request's query over to the new location. With the query "a=b", "/new" becomes
// "/new?a=b" and "/new?x=1" becomes "/new?x=1&a=b".
void appendQuery(YString& location, const HTTPRequest& request)
{
    if (request.queryString.length() == 0) return;
    location.append(location.indexOf("?") >= 0 ? "&" : "?");
    location.append(request.queryString);
}

bool isStatusKeyword(const YString& token)
{
    return token.equals("permanent") || token.equals("temp") || token.equals("seeother") || token.equals("gone");
}

// Digits only, so a sign, a space or a leading slash disqualifies the token, and so does a value
// of zero. This is what tells "301" from a path such as "/301".
bool isPositiveNumber(const YString& token)
{
    if (token.length() == 0) return false;
    for (unsigned long i = 0; i < token.length(); ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
    }
    return std::strtol(token, nullptr, 10) > 0;
}

// Status and position of the URL-path token of a Redirect or RedirectMatch line.
void redirectStatus(const SRewrite& record, unsigned& status, int& pathIndex)
{
    // These defaults fit the short form "Redirect /old /new", which has three tokens counting the
    // directive's own name.
    status = 302;
    pathIndex = 1;
    const YString& first = record.tokens[1];
    // With more than three tokens the first argument is taken as a status even when it is unknown.
    // "Redirect foo /old /new" therefore ends with status 0, which redirectPass skips, instead of
    // treating "foo" as the path.
    if (!isStatusKeyword(first) && !isPositiveNumber(first) && record.tokenCount <= 3) return;
    pathIndex = 2;
    if (first.equals("permanent")) status = 301;
    else if (first.equals("temp")) status = 302;
    else if (first.equals("seeother")) status = 303;
    else if (first.equals("gone")) status = 410;
    else if (isPositiveNumber(first)) status = static_cast<unsigned>(std::strtoul(first, nullptr, 10));
    else status = 0;
}

// "$1".."$9" of the target replaced by the groups of the match on subject.
YString substituteGroups(const YString& target, const RegularExpression::Groups& groups, const YString& subject)
{
    YString out(target.length() + 32);
    const char* p = target;
    while (*p != 0) {
        // One digit is read, so "$12" means group 1 followed by a literal "2", and "$0" gives the
        // whole match. A group that took no part in the match inserts nothing. At the end of the
        // text p[1] is the terminator, so a final "$" is copied literally.
        if (p[0] == '$' && p[1] >= '0' && p[1] <= '9') {
            out.append(groups.get(subject, p[1] - '0'));
            p += 2;
            continue;
        }
        out.append(*p++);
    }
    return out;
}

// "Content-type" style: upper case at the start and after each '-'.
YString recased(const char* upperName)
{
    YString name(upperName);
    name.toLowerCase();
    unsigned char* bytes = name.getBuf();
    for (unsigned long i = 0; i < name.length(); ++i) {
        // Looking back at bytes[i - 1] works although the buffer is changed in place, because only
        // letters change, never a '-'. "CONTENT-TYPE" ends as "Content-Type".
        if ((i == 0 || bytes[i - 1] == '-') && bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] -= 'a' - 'A';
    }
    return name;
}

// A host list of Allow, Deny or Require ip: "all", full addresses or their
// leading parts ("192.168" or "192.168."); anything else matches nobody.
bool hostsMatch(const SRewrite& record, int firstToken, const YString& address)
{
    for (int t = firstToken; t < record.tokenCount; ++t) {
        YStringTokenizer hosts(record.tokens[t], " ", true);
        while (hosts.hasMoreElements()) {
            YString host(hosts.nextValue());
            // Empty parts between separators are skipped; the index length() - 1 below also needs
            // at least one character.
            if (host.length() == 0) continue;
            if (strcasecmp(host, "all") == 0 && firstToken == 2) return true;
            if (address.equals(host)) return true;
            if (host[host.length() - 1] != '.' && host.indexOf(":") < 0) host.append('.');
            if (host[host.length() - 1] == '.' && address.startsWith(host)) return true;
        }
    }
    return false;
}

bool isLocalAddress(const YString& address)
{
    // The last form is an IPv4 loopback address as an IPv6 socket reports it.
    return address.startsWith("127.") || address.equals("::1") || address.startsWith("::ffff:127.");
}

// What the access directives of one scope (a file's top level, or the
// matching file blocks of a file) decide.
struct ScopeAccess {
    // The flags only collect what was seen; decision() weighs them at the end, so the order of
    // Allow and Deny lines within a scope does not matter.
    bool requireGranted = false;
    bool requireDenied = false;
    bool hasHostRules = false;
    bool allowFirst = false;  // Order allow,deny
    bool allowMatch = false;
    bool denyMatch = false;

    void take(const SRewrite& record, const YString& address)
    {
        switch (record.kind) {
        case SRewrite::ORDER: {
            YString order(record.tokens[1]);
            order.toLowerCase();
            hasHostRules = true;
            // A later Order line in the same scope replaces this choice. Anything that does not
            // start with "allow" counts as deny,allow, which is also the default without an Order
            // line.
            allowFirst = order.startsWith("allow");
            return;
        }
        case SRewrite::ALLOW:
            hasHostRules = true;
            allowMatch = allowMatch || hostsMatch(record, 2, address);
            return;
        case SRewrite::DENY:
            hasHostRules = true;
            denyMatch = denyMatch || hostsMatch(record, 2, address);
            return;
        // "valid-user" and "user" leave the flags untouched here; authenticate deals with them
        // after the deny rules.
        case SRewrite::REQUIRE: {
            const YString& what = record.tokens[1];
            if (strcasecmp(what, "all") == 0 && record.tokenCount >= 3) {
                if (strcasecmp(record.tokens[2], "granted") == 0) requireGranted = true;
                else if (strcasecmp(record.tokens[2], "denied") == 0) requireDenied = true;
            } else if (strcasecmp(what, "ip") == 0) {
                if (hostsMatch(record, 2, address)) requireGranted = true;
                else requireDenied = true;
            } else if (strcasecmp(what, "local") == 0) {
                if (isLocalAddress(address)) requireGranted = true;
                else requireDenied = true;
            }
            return;
        }
        default:
            return;
        }
    }

    // Returns 0 for undecided, 1 for granted and 2 for denied. Undecided must stay distinct from
    // granted, since accessDecision then asks the next file up.
    int decision() const
    {
        int hosts = 0;  // 0 undecided, 1 granted, 2 denied
        if (hasHostRules) {
            if (allowFirst) hosts = (!denyMatch && allowMatch) ? 1 : 2;
            else hosts = (allowMatch || !denyMatch) ? 1 : 2;
        }
        // One satisfied Require is enough, so of several "Require ip" lines just one has to match.
        int require = requireGranted ? 1 : requireDenied ? 2 : 0;
        // Host rules and Require rules are combined strictly: a denial from either side outweighs
        // a grant from the other.
        if (hosts == 2 || require == 2) return 2;
        if (hosts == 1 || require == 1) return 1;
        return 0;
    }
};

}  // namespace

void ModRewrite::clearCache()
{
    // The list holds plain pointers into the cache, so it is emptied before the entries are
    // destroyed.
    reset();
    cache.clear();
}

void ModRewrite::startRequest()
{
    reset();
    authenticatedUser.clear();
    requestEnvironment.removeAll();
}

void ModRewrite::reset() { fileCount = 0; }

void ModRewrite::loadFile(const char* directoryUrlPath, const char* filePath)
{
    // Further files are ignored silently. Callers load the deepest directory first, so the ones
    // left out are those nearest the root.
    if (fileCount >= MAX_FILES) return;
    if (!isUsablePath(filePath)) throw YException("Invalid UTF8 characters");
    // Most folders have no .htaccess: one look, instead of a failed open and
    // its exception on every level of every request.
    std::shared_ptr<const CachedFile> seen;
    if (fileCache != nullptr) {
        seen = fileCache->lookup(filePath, false);
        // A missing file or a directory of that name is no error; the list simply stays as it is.
        if (!seen->exists || seen->directory) return;
        auto known = cache.find(filePath);
        // The same version object means the file has not changed since it was parsed, so it need
        // not be opened. The entry holds a shared pointer to that object, which keeps its address
        // from being reused for a newer version while it is compared here.
        if (known != cache.end() && known->second->version == seen) {
            files[fileCount++] = known->second.get();
            return;
        }
    } else if (!YSystem::existsFile(filePath, false)) {
        return;
    }
    YFile file;
    YFileInfo info;
    try {
        file.open(filePath, YFile::MODE_READ, info);
    } catch (const YException&) {
        // The file may vanish or be unreadable between the check and the open; it then counts as
        // absent.
        return;
    }
    uint64_t writeTime = info.getTimeLastModified();
    auto found = cache.find(filePath);
    if (found != cache.end()) {
        // A newer time or a different size makes the entry stale. The size also catches a second
        // edit that falls within the same time stamp.
        if (found->second->lastWriteTime >= writeTime && found->second->fileSize == info.getFileSize()) {
            // Remembering the new version lets the next request take the short way above without
            // opening the file.
            found->second->version = seen;
            files[fileCount++] = found->second.get();
            return;
        }
        cache.erase(found);
    }
    auto entry = std::make_unique<SRewriteChache>();
    entry->path = filePath;
    entry->base = directoryUrlPath;
    // The base always ends in exactly one added or existing slash: "/docs" is stored as "/docs/",
    // and an empty path as "/".
    if (entry->base.length() == 0 || entry->base[entry->base.length() - 1] != '/') entry->base.append('/');
    entry->lastWriteTime = writeTime;
    entry->fileSize = info.getFileSize();
    entry->version = seen;
    // Parsing comes before both insertions: when it throws, neither the list nor the cache holds a
    // half-filled entry, and the next request tries again.
    HTAccessParser::parse(file, filePath, *entry);
    files[fileCount++] = entry.get();
    // Moving the unique_ptr leaves the entry itself in place, so the pointer just put in the list
    // stays valid, also when the map grows later.
    cache.emplace(filePath, std::move(entry));
}

bool ModRewrite::blockMatches(SRewrite& blockStart, const HTTPRequest& request)
{
    // The result is also stored in the state record, for readers other than the caller. It is
    // worked out anew on each call because the cached records outlive the request and its file
    // name. A block without a pattern matches nothing.
    SRewrite* state = blockStart.stateRecord();
    bool matched = state->pattern && state->pattern->match(request.fileName);
    state->matchState = matched ? SRewrite::MATCHED : SRewrite::NOT_MATCHED;
    return matched;
}

int ModRewrite::evaluate(HTTPRequest& request, AccessDecision& answer)
{
    answer = AccessDecision::goOn();
    if (accessPass(request, answer) == ANSWERED) return ANSWERED;
    int result = NOTHING;
    for (unsigned f = 0; f < fileCount; ++f) {
        // Rewrite rules are not merged across directories: the deepest file that has some is run,
        // and those above it are not consulted.
        if (files[f]->rewriteList.empty()) continue;
        result = engine.run(*files[f], request, *this, hostDocumentRoot, answer);
        break;
    }
    if (result == ANSWERED) return result;
    YString path = request.scriptName;
    if (request.rewritten != 0 && request.response->isErrorDocumentsEnabled()) {
        // After a rewrite the redirect rules still look at the path the client asked for, which is
        // the first request.rewritten characters of originalUri, not at the rewritten scriptName.
        request.originalUri.substring(0, static_cast<unsigned long>(request.rewritten), path);
    }
    if (redirectPass(request, path, answer)) return ANSWERED;
    return result;
}

// ---------------------------------------------------------------- access

int ModRewrite::accessPass(HTTPRequest& request, AccessDecision& answer)
{
    // Denial is settled before the login, so a client refused by its address gets a 403 and is
    // never asked for a password.
    if (accessDecision(request) == DENIED) {
        answer = AccessDecision::answer(HTTPStatus::FORBIDDEN, request.scriptName);
        return ANSWERED;
    }
    return authenticate(request, answer);
}

// Registers the error documents and decides the deny rules. Rules inside
// file blocks win over a file's top-level rules, and a deeper directory's
// rules over those above it.
ModRewrite::Decision ModRewrite::accessDecision(HTTPRequest& request)
{
    // The loop below does not stop at the first decision, since the error documents of the
    // remaining files must still be registered.
    auto& documents = request.response->getErrorDocuments();
    int blockDecision = 0;
    int directoryDecision = 0;
    for (unsigned f = 0; f < fileCount; ++f) {
        // Fresh flags for each file keep rules of different directories from mixing; only the
        // finished decisions are compared.
        ScopeAccess top, blocks;
        bool active = true;
        bool inBlock = false;
        for (auto& pointer : files[f]->accessList) {
            SRewrite& record = *pointer;
            if (record.kind == SRewrite::FILES_BLOCK) {
                inBlock = true;
                active = blockMatches(record, request);
                continue;
            }
            if (record.kind == SRewrite::FILES_BLOCK_END) {
                inBlock = false;
                active = true;
                continue;
            }
            if (!active) continue;
            if (record.kind == SRewrite::ERROR_DOCUMENT) {
                int status = static_cast<int>(std::strtol(record.tokens[1], nullptr, 10));
                // The first entry for a status stays, so a deeper directory's page is kept over
                // one from above.
                if (documents.get(status) == nullptr) documents.put(status, record.tokens[2]);
                continue;
            }
            (inBlock ? blocks : top).take(record, request.remoteAddr);
        }
        if (blockDecision == 0) blockDecision = blocks.decision();
        if (directoryDecision == 0) directoryDecision = top.decision();
    }
    // A decision from a file block wins at whatever depth it was found: a block in the root's file
    // that grants access overrides a top-level denial in a deeper directory.
    int decision = blockDecision != 0 ? blockDecision : directoryDecision;
    return decision == 2 ? DENIED : decision == 1 ? GRANTED : UNDECIDED;
}

// Checks the login lines of all files in turn. A line that is satisfied lets the walk go on, so
// later lines must be satisfied too; NOTHING means that no line objected.
int ModRewrite::authenticate(HTTPRequest& request, AccessDecision& answer)
{
    HTTPResponse& response = *request.response;
    // Both carry over from line to line and from file to file. A Require line uses the values last
    // set before it in this walk.
    YString userFile, realm;
    bool parsed = false, hasCredentials = false;
    YString user, password;
    YString grantedFile;
    for (unsigned f = 0; f < fileCount; ++f) {
        bool active = true;
        for (auto& pointer : files[f]->accessList) {
            SRewrite& record = *pointer;
            switch (record.kind) {
            case SRewrite::FILES_BLOCK: active = blockMatches(record, request); continue;
            case SRewrite::FILES_BLOCK_END: active = true; continue;
            default: break;
            }
            if (!active) continue;
            if (record.kind == SRewrite::AUTH_USER_FILE) {
                userFile = record.tokens[1];
                continue;
            }
            if (record.kind == SRewrite::AUTH_NAME) {
                realm = record.tokens[1];
                continue;
            }
            if (record.kind != SRewrite::REQUIRE) continue;
            bool anyUser = strcasecmp(record.tokens[1], "valid-user") == 0;
            bool singleUser = strcasecmp(record.tokens[1], "user") == 0 && record.tokenCount >= 3;
            if (!anyUser && !singleUser) continue;
            // The header is decoded at the first line that needs a user, and at most once per
            // request.
            if (!parsed) {
                hasCredentials = BasicAuth::parseAuthorization(request.getHeader("AUTHORIZATION"), user, password);
                parsed = true;
            }
            if (!hasCredentials) {
                if (!response.isErrorDocumentsEnabled()) continue;
                answer = AccessDecision::challenge(realm);
                return ANSWERED;
            }
            YString required = singleUser ? record.tokens[2] : YString();
            // One verification per user file and request is enough.
            bool alreadyGranted = grantedFile.length() > 0 && grantedFile.equals(userFile) &&
                                  (anyUser || user.equals(required));
            if (!alreadyGranted) {
                // The throttle is asked before the password is looked at, so a refused attempt
                // does not reach the hash check.
                answer = BasicAuth::refuseThrottled(request, user);
                if (answer.answers()) return ANSWERED;
            }
            if (alreadyGranted || userFileGrants(userFile, required, anyUser, user, password)) {
                if (!alreadyGranted) BasicAuth::recordSuccess(request, user);
                grantedFile = userFile;
                authenticatedUser = user;
                request.remoteUser = user;
                continue;
            }
            // A wrong password, an unknown user and a user other than the required one all end
            // here with the same challenge.
            BasicAuth::logFailure(request, user);
            answer = AccessDecision::challenge(realm);
            return ANSWERED;
        }
    }
    return NOTHING;
}

// Looks for the user in a file of "name:hash" lines. Blank lines and lines starting with '#' are
// skipped; a malformed line met before success throws, even when it belongs to another user.
bool ModRewrite::userFileGrants(const YString& userFile, const YString& requiredUser, bool anyUser,
                                const YString& user, const YString& password)
{
    bool candidate = anyUser || user.equals(requiredUser);
    bool verified = false;
    // A user who is not the required one is ruled out without opening the file, and a missing user
    // file grants nobody.
    if (candidate && userFile.length() > 0 && YSystem::existsFile(userFile, false)) {
        YFile file(userFile);
        YString line;
        while (file.readln(line, true)) {
            line.trim('\t');
            if (line.length() == 0 || line.startsWith('#')) continue;
            YString name, hash;
            if (!line.split(":", name, hash, true) || name.length() == 0 || hash.length() == 0) {
                throw YException(
                    YFormattedString("Invalid user/password format in %s", static_cast<const char*>(userFile)));
            }
            if (!name.equals(user)) continue;
            // Set before the comparison: it records that a stored hash was tried, not that it
            // matched. A name listed twice has its later lines tried as well.
            verified = true;
            // The two checks accept different forms, 13 characters without a leading '$' for DES
            // and a leading "$6$" for SHA-512, so at most one of them hashes the password.
            if (PasswordHash::verifyDesPassword(password, hash) || PasswordHash::verifyPassword(password, hash)) {
                return true;
            }
        }
    }
    // When no hash was tried, the password goes through verifyDummy instead, whether the name was
    // unknown, not the required one, or the file was missing.
    if (!verified) BasicAuth::verifyDummy(password);
    return false;
}

// ---------------------------------------------------------------- redirects

bool ModRewrite::redirectPass(HTTPRequest& request, const YString& path, AccessDecision& answer)
{
    // The first rule that matches decides, going from the deepest file upward and from top to
    // bottom within a file.
    for (unsigned f = 0; f < fileCount; ++f) {
        bool active = true;
        for (auto& pointer : files[f]->redirectList) {
            SRewrite& record = *pointer;
            switch (record.kind) {
            case SRewrite::FILES_BLOCK: active = blockMatches(record, request); continue;
            case SRewrite::FILES_BLOCK_END: active = true; continue;
            case SRewrite::REDIRECT:
            case SRewrite::REDIRECT_MATCH: break;
            default: continue;
            }
            if (!active) continue;
            unsigned status = 302;
            int index = 1;
            redirectStatus(record, status, index);
            // An unknown status keyword makes the line do nothing.
            if (status == 0 || index >= record.tokenCount) continue;
            const YString& source = record.tokens[index];
            // The target may be missing, as in "Redirect gone /old"; it is then empty.
            YString target = index + 1 < record.tokenCount ? record.tokens[index + 1] : YString();
            YString location;
            if (record.kind == SRewrite::REDIRECT) {
                if (!path.startsWith(source)) continue;
                unsigned long length = source.length();
                // The source has to end at a path segment: "/docs" covers "/docs" and "/docs/a"
                // but not "/docsx". Comparing the lengths first keeps path[length] within the
                // text.
                bool boundary = (length > 0 && source[length - 1] == '/') || path.length() == length ||
                                path[length] == '/';
                if (!boundary) continue;
                YString rest;
                path.substring(length, rest);
                // What follows the source is kept: with the target "/new", "/docs/a" leads to
                // "/new/a".
                location = target + rest;
            } else {
                RegularExpression::Groups groups;
                if (!record.pattern->match(path, &groups)) continue;
                location = substituteGroups(target, groups, path);
            }
            appendQuery(location, request);
            // This comes last because the rest of the path, the matched groups and the query all
            // originate in the request and end up in a header line.
            location = withoutControls(location);
            // Outside 300 to 399 there is nowhere to send the client, so the requested path is
            // passed on in place of the location.
            answer = AccessDecision::redirect(status >= 300 && status <= 399 ? static_cast<const char*>(location)
                                                                             : static_cast<const char*>(path),
                                              status);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- headers

void ModRewrite::applyHeaderRules(HTTPResponse& response, HTTPRequest& request)
{
    // Read once before any rule runs. Rules that are not marked HEADER_ALWAYS are skipped for a
    // response that is not a success.
    bool success = response.isSuccess();
    for (unsigned f = 0; f < fileCount; ++f) {
        bool active = true;
        for (auto& pointer : files[f]->headerList) {
            SRewrite& record = *pointer;
            switch (record.kind) {
            case SRewrite::FILES_BLOCK: active = blockMatches(record, request); continue;
            case SRewrite::FILES_BLOCK_END: active = true; continue;
            case SRewrite::HEADER: break;
            default: continue;
            }
            if (!active || record.headerAction == SRewrite::HEADER_NONE) continue;
            if (record.headerCondition != SRewrite::HEADER_ALWAYS && !success) continue;
            const char* name = record.headerName;
            const char* value = record.headerValue;
            switch (record.headerAction) {
            case SRewrite::HEADER_SET: response.setHeader(name, value); break;
            case SRewrite::HEADER_SETIFEMPTY: response.setHeaderIfAbsent(name, value); break;
            case SRewrite::HEADER_ADD: response.addHeader(name, value); break;
            case SRewrite::HEADER_APPEND: response.appendHeader(name, value, false); break;
            case SRewrite::HEADER_MERGE: response.appendHeader(name, value, true); break;
            case SRewrite::HEADER_UNSET: response.unsetHeader(name); break;
            case SRewrite::HEADER_ECHO:
                // The header table keeps its own iteration position, so each echo rule starts it
                // again from the beginning.
                request.headers.reset();
                while (request.headers.hasMoreElements()) {
                    const char* header = request.headers.getKey();
                    // The pattern sees the name as the table stores it; the recased spelling is
                    // used just for the response. No groups are needed, hence the null.
                    if (record.pattern->match(header, std::strlen(header), nullptr)) {
                        response.setHeader(recased(header), request.headers.getValue());
                    }
                }
                break;
            default: break;
            }
        }
    }
}

/*
 * Carries out one WebDAV request on the file system. The constructor checks the login and works
 * out two refusals: denied for work on the name itself, deniedToFollow for access through a
 * symbolic link. The method picked by methodFor then tests a refusal, asks checkLocks before it
 * changes files, and sends its answer; some errors, such as a missing resource, leave as
 * exceptions instead. PROPFIND describes each entry as a Resource and writes it with addResource.
 * Locks and dead properties live in LockTable and PropertyStore, so code that moves or removes
 * files has to keep them in step.
 */
#include "server/webdav/WebDAVRequest.h"

#include "server/http/UploadPolicy.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <strings.h>

#include "server/access/BasicAuth.h"
#include "server/access/UserDB.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/RequestBodyReader.h"
#include "server/http/VDir.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/webdav/IfHeader.h"
#include "server/webdav/LockTable.h"
#include "server/webdav/MultiStatusBody.h"
#include "server/webdav/PropertyStore.h"
#include "server/webdav/XMLDocument.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/except/YEOFException.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileAttributes.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/io/YTemporaryFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/text/YUtf8.h"

namespace {

const char XML_TYPE[] = "application/xml; charset=\"utf-8\"";
// Compared with path, which the constructor lowers and strips of outer slashes, so this must stay
// lower-case and without slashes.
const char USERS_FOLDER[] = "webdav-users";

// The loop stops at one character, so "/" stays "/" while "/a//" becomes "/a". Lock paths and
// stored properties are looked up by this form; a slash left on would miss them.
YString withoutTrailingSlash(const char* path)
{
    YString text(path);
    while (text.length() > 1 && text[text.length() - 1] == '/') text.truncate(text.length() - 1);
    return text;
}

// An empty path becomes "/". With the slash in place a path can be used as a prefix that ends at a
// name boundary.
YString withTrailingSlash(const char* path)
{
    YString text(path);
    if (text.length() == 0 || text[text.length() - 1] != '/') text.append("/");
    return text;
}

// The real path stays inside root (symbolic links resolved). A path that
// does not exist yet is judged by its deepest existing folder, where it
// would be made. Without followLast only the folder of the last name is
// resolved: for operations on the name itself (a link is deleted or
// renamed, never followed).
bool staysInside(const char* path, const char* root, bool followLast)
{
    // The trailing slash has to go first: otherwise the cut at the last '/' would take off just
    // that slash and leave the last name in place.
    YString probe = withoutTrailingSlash(path);
    if (!followLast) {
        long slash = probe.lastIndexOf('/');
        if (slash > 0) probe.truncate(static_cast<unsigned long>(slash));
    }
    YString resolved;
    // Goes up until something exists. With /home/u there and /home/u/new/file not, probe shrinks
    // to /home/u/new and then to /home/u. What counts here is whether the path resolves; the
    // shortened probe itself is judged against root below.
    while (!YFileOperations::resolvePath(probe, resolved)) {
        long slash = probe.lastIndexOf('/');
        // Nothing but the top is left to go to, so there is no existing folder to judge by and the
        // path is refused.
        if (slash <= 0) return false;
        probe.truncate(static_cast<unsigned long>(slash));
    }
    return YFileOperations::isInside(probe, root);
}

// Paths reach the file system as valid UTF-8 of at most MAX_PATH_UNITS UTF-16
// units (what the file-system layer of every platform can take).
void checkPathText(const YString& path)
{
    // A negative length is treated as text that is not valid UTF-8. Both this and a path that is
    // too long leave as an exception, so code after the call can rely on the form of the path.
    long units = YUtf8::utf16Length(path.getBuf(), path.length());
    if (units < 0 || units > static_cast<long>(WebDAVRequest::MAX_PATH_UNITS)) {
        throw YException("Invalid UTF8 characters", -1);
    }
}

// The creation and modification times of a folder; false when it cannot be opened.
bool folderTimes(const char* path, uint64_t& created, uint64_t& modified)
{
    // The two times are set after the open has worked. On failure they keep what the caller put
    // there, which is why callers that ignore the result start them at 0.
    try {
        YFile folder;
        YFileInfo info;
        folder.open(path, 0, info);
        created = info.getTimeCreation();
        modified = info.getTimeLastModified();
        return true;
    } catch (const YException&) {
        return false;
    }
}

// The path of a Destination value: a leading "http://", "https://" or "//"
// and the host part after it are dropped; any other value is a path already.
YString destinationPath(const char* value)
{
    const char* rest = nullptr;
    if (strncasecmp(value, "http://", 7) == 0) rest = value + 7;
    else if (strncasecmp(value, "https://", 8) == 0) rest = value + 8;
    else if (std::strncmp(value, "//", 2) == 0) rest = value + 2;
    if (rest == nullptr) return YString(value);
    while (*rest != 0 && *rest != '/') ++rest;
    return YString(*rest != 0 ? rest : "/");
}

// The status of a code, with the WebDAV ones the status table leaves out.
HTTPStatus statusOf(unsigned code)
{
    switch (code) {
    case 207: return HTTPStatus::MULTI_STATUS;
    case 423: return HTTPStatus(423, "Locked");
    case 424: return HTTPStatus(424, "Failed Dependency");
    case 507: return HTTPStatus::INSUFFICIENT_STORAGE;
    default: return HTTPStatus::fromCode(code);
    }
}

// Splits an authority ("host", "host:port", "[v6]:port") into the lower-case
// host name and the port (defaultPort when none is given); false for a port
// that is no number.
bool splitAuthority(const YString& authority, unsigned defaultPort, YString& host, unsigned& port)
{
    // Host names do not depend on case, so both sides of a later comparison are lowered here.
    host = authority;
    host.toLowerCase();
    port = defaultPort;
    long colon = host.lastIndexOf(':');
    // In "[::1]" the last colon belongs to the address, which shows in the ']' behind it. In
    // "[::1]:8080" the ']' comes first, so the text is split and the host keeps its brackets.
    if (colon < 0 || host.indexOf("]") > colon) return true;
    YString digits;
    host.substring(static_cast<unsigned long>(colon) + 1, digits);
    host.truncate(static_cast<unsigned long>(colon));
    // A colon with nothing after it, as in "host:", keeps the default port.
    if (digits.length() == 0) return true;
    // Five digits hold value to 99999 at most, so the sum in the loop cannot overflow.
    if (digits.length() > 5) return false;
    unsigned value = 0;
    for (unsigned long i = 0; i < digits.length(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(digits[i] - '0');
    }
    port = value;
    return true;
}

// "localhost", a 127.x.y.z address or [::1]: names of this machine alone.
bool isLoopbackName(const YString& host)
{
    if (host.equals("localhost") || host.equals("localhost.") || host.equals("[::1]")) return true;
    // The prefix alone would also accept a name such as "127.x.org", so every character must be a
    // digit or a dot as well.
    if (!host.startsWith("127.")) return false;
    for (unsigned long i = 0; i < host.length(); ++i) {
        if ((host[i] < '0' || host[i] > '9') && host[i] != '.') return false;
    }
    return true;
}

}  // namespace

bool WebDAVRequest::namesThisServer(const char* destination, const char* hostHeader, bool secure,
                                    const unsigned* ownPorts, unsigned portCount)
{
    const char* rest = nullptr;
    // A value that starts with "//" takes over the scheme of the request, and with it the default
    // port set here.
    unsigned defaultPort = secure ? 443 : 80;
    if (strncasecmp(destination, "http://", 7) == 0) {
        rest = destination + 7;
        defaultPort = 80;
    } else if (strncasecmp(destination, "https://", 8) == 0) {
        rest = destination + 8;
        defaultPort = 443;
    } else if (std::strncmp(destination, "//", 2) == 0) {
        rest = destination + 2;
    }
    // A bare path names no host and so stays on this server.
    if (rest == nullptr) return true;
    YString authority;
    while (*rest != 0 && *rest != '/' && *rest != '?' && *rest != '#') authority.append(*rest++);
    YString host, wantedHost;
    unsigned port = 0, hostPort = 0;
    if (!splitAuthority(authority, defaultPort, host, port)) return false;
    if (!splitAuthority(YString(hostHeader), secure ? 443 : 80, wantedHost, hostPort)) return false;
    if (host.length() == 0) return false;
    // A client on this machine may name it by any of its loopback names.
    if (!host.equals(wantedHost) && !(isLoopbackName(host) && isLoopbackName(wantedHost))) return false;
    if (port == hostPort) return true;
    // The server may be addressed through another of its ports, for example an https destination
    // in a request that came over http. Entries of 0 are unused slots and do not match.
    for (unsigned i = 0; i < portCount; ++i) {
        if (ownPorts[i] != 0 && ownPorts[i] == port) return true;
    }
    return false;
}

WebDAVRequest::WebDAVRequest(HTTPRequest& request, UserDB& users, const char* loginFile, const char* hostRoot,
                             bool deleteRecursive)
    : request(request), response(*request.response), users(users), hostRoot(hostRoot),
      deleteRecursive(deleteRecursive)
{
    BasicAuth login(request, &users, loginFile);
    // This is the name as the client sent it, known before the check below and kept when that
    // check fails.
    user = login.getUserName();
    // Any user of the table may log in; which paths he may touch is `denied`.
    loginAnswer = login.check(REALM, "");
    // When the check has an answer of its own to send, the login is refused; getLoginAnswer hands
    // that answer to the caller.
    authorised = !loginAnswer.answers();

    // This form serves propfind to recognise the folders above the homes. Files are reached
    // through request.filePath, which is not changed here.
    path = request.scriptName;
    path.trim('/');
    path.toLowerCase();

    isRoot = request.localPath.length() == 0 || request.localPath == "/";
    // The two refusals are not worked out for a failed login, so a caller must test isAuthorised
    // before it runs a method.
    if (!authorised) return;
    // Throws for unusable text, and therefore stands before the calls that take the path to the
    // file system.
    checkPathText(request.filePath);
    // For a root the last name is resolved too: judged by its parent folder, which lies outside
    // the root, it would be refused.
    denied = !mayWrite(request.vdir) || !staysInside(request.filePath, request.documentRoot, isRoot);
    // What is read or copied through a symbolic link must lie inside too.
    deniedToFollow = denied || !staysInside(request.filePath, request.documentRoot, true);
}

bool WebDAVRequest::leavesDocumentRoot(const HTTPRequest& request)
{
    // Resolves the whole path with its last name, as fits a request that reads what a link points
    // to.
    return !staysInside(request.filePath, request.documentRoot, true);
}

bool WebDAVRequest::isAdministrator() const { return user.equals(BasicAuth::CVADMIN); }

// cvadmin anywhere, a user in his own home folder; nobody in the
// /webdav-users/ root itself (it has no folder behind it).
bool WebDAVRequest::mayWrite(const VDir* dir) const
{
    // Comes before the administrator test so that cvadmin is refused as well.
    if (dir != nullptr && dir->target.length() == 0) return false;
    if (isAdministrator()) return true;
    // A path in no virtual directory belongs to no user, so it is left to cvadmin alone.
    return dir != nullptr && dir->user.equals(user);
}

WebDAVRequest::Method WebDAVRequest::methodFor(int methodIndex)
{
    // The one place where a WebDAV method meets its member.
    static const struct {
        int methodIndex;
        Method method;
    } methods[] = {
        {HTTPRequest::METHOD_PROPFIND, &WebDAVRequest::propfind},
        {HTTPRequest::METHOD_PROPPATCH, &WebDAVRequest::proppatch},
        {HTTPRequest::METHOD_MKCOL, &WebDAVRequest::mkcol},
        {HTTPRequest::METHOD_PUT, &WebDAVRequest::put},
        {HTTPRequest::METHOD_DELETE, &WebDAVRequest::remove},
        {HTTPRequest::METHOD_MOVE, &WebDAVRequest::move},
        {HTTPRequest::METHOD_COPY, &WebDAVRequest::copy},
        {HTTPRequest::METHOD_LOCK, &WebDAVRequest::lock},
        {HTTPRequest::METHOD_UNLOCK, &WebDAVRequest::unlock},
    };
    // The table is searched from the front. A method that is not in it gives nullptr, which
    // WebDAVHandler takes as the sign to send the file itself.
    for (const auto& entry : methods) {
        if (entry.methodIndex == methodIndex) return entry.method;
    }
    return nullptr;
}

// Takes a body that the method has no use for off the connection and throws it away. A declared
// length above MAX_IGNORED_BODY is not read at all. A chunked body, whose size is unknown
// beforehand, is read until it ends or that bound is reached.
void WebDAVRequest::readBody()
{
    if (!request.chunkedBody && (request.contentLength <= 0 || request.contentLength > MAX_IGNORED_BODY)) return;
    int64_t want = request.chunkedBody ? MAX_IGNORED_BODY : request.contentLength;
    // The buffer is no larger than the body, so a body of 20 bytes allocates 20 bytes and not a
    // whole READ_PIECE.
    unsigned long piece = want < static_cast<int64_t>(READ_PIECE) ? static_cast<unsigned long>(want) : READ_PIECE;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece]);
    for (int64_t read = 0; read < want;) {
        int got = request.body->read(buffer.get(), piece);
        // Zero or a negative count ends the reading quietly: the bytes are not needed, so a short
        // body is no error here.
        if (got <= 0) return;
        read += got;
    }
}

void WebDAVRequest::answer(unsigned code)
{
    response.setStatus(statusOf(code));
    // Tells the client that no body follows, so it does not wait for one on a connection that
    // stays open.
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
}

void WebDAVRequest::answerWriteFailure(const YException& failure)
{
    // A full disk is no conflict with the resource's state: the client may
    // try again once there is room.
    if (!YFileOperations::isOutOfSpace(failure.getSysErrCode())) {
        answer(409);
        return;
    }
    response.setStatus(HTTPStatus::INSUFFICIENT_STORAGE);
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
}

// Asks the optional upload policy about a name that is about to be written. True means that the
// 403 has been sent and the caller must return without a further answer. For a folder the policy
// gets the source tree as well, since the names inside it arrive at the destination too. source is
// empty for a PUT, and that is how the end of the method recognises one.
bool WebDAVRequest::refusedUpload(const YString& path, const YString& source, bool folder)
{
    if (uploadPolicy == nullptr) return false;
    if (folder ? !uploadPolicy->refusesTree(source, path) : !uploadPolicy->refusesFile(path)) return false;
    if (request.control != nullptr) {
        const ConnectionInfo* origin = nullptr;
        // Without a socket the message is logged with no origin.
        if (response.getSocket() != nullptr) origin = &response.getSocket()->getConnectionInfo();
        request.control->log(YFormattedString("WebDAV upload refused (%s): %s holds a script or .ht file name in a "
                                              "folder the web server serves (protectServedFolders)",
                                              static_cast<const char*>(user), static_cast<const char*>(path)),
                             LOG_ERROR, origin);
    }
    // A refused PUT leaves its body unread: the connection ends after the answer.
    if (source.length() == 0) request.closeConnection = true;
    answer(403);
    return true;
}

void WebDAVRequest::logNotice(const char* text)
{
    if (request.control == nullptr) return;
    const ConnectionInfo* origin = nullptr;
    if (response.getSocket() != nullptr) origin = &response.getSocket()->getConnectionInfo();
    request.control->log(text, LOG_NOTICE, origin);
}

// Hrefs of members are made by appending a name to this, so the slash is needed even when the
// client asked for the folder without one.
YString WebDAVRequest::collectionPath() const { return withTrailingSlash(request.scriptName); }

// ---------------------------------------------------------------- PROPFIND

struct WebDAVRequest::Resource {
    // Not encoded: addResource escapes it when it writes the response.
    YString href;
    // The file or folder ("" for the folders above the homes, which have none).
    YString path;
    YString displayName;
    // Empty where no type applies; getcontenttype then counts as a property the resource does not
    // have.
    YString contentType;
    bool collection = false;
    uint64_t created = 0;
    uint64_t modified = 0;
    // -1 where no size was read, as for the folders above the homes and the homes in listUsers.
    // getcontentlength is then reported as absent instead of as a false 0.
    int64_t size = -1;
};

struct WebDAVRequest::PropertyQuery {
    // ALL gives names with values, NAMES the names alone, and NAMED just the listed properties,
    // with those not found in a group of their own. ALL is the default because a PROPFIND without
    // a body asks for it.
    enum Kind { ALL, NAMES, NAMED };
    Kind kind = ALL;
    std::vector<std::pair<YString, YString>> names;  // namespace, local name
};

namespace {

// The live properties, in the order a listing gives them. The quota
// properties are reported only when asked for by name (RFC 4331).
const char* const LIVE_PROPERTIES[] = {
    "creationdate", "displayname", "getcontentlength", "getcontenttype", "getlastmodified", "getetag",
    "resourcetype", "supportedlock", "lockdiscovery", "quota-available-bytes", "quota-used-bytes",
};
// Covers creationdate to lockdiscovery, the first nine entries above. A property added before the
// quota entries needs this number raised, otherwise lockdiscovery drops out of the answer to
// allprop.
constexpr unsigned ALLPROP_COUNT = 9;

// Names that a client cannot set or remove. Any other name, even one in DAV:, is handled as a dead
// property by proppatch.
bool isLiveProperty(const char* ns, const char* name)
{
    if (std::strcmp(ns, "DAV:") != 0) return false;
    for (const char* live : LIVE_PROPERTIES) {
        if (std::strcmp(live, name) == 0) return true;
    }
    return false;
}

// "2024-03-05T08:04:09Z" (RFC 3339, in UTC).
void appendIsoDate(uint64_t seconds, YString& out)
{
    int64_t days = static_cast<int64_t>(seconds / 86400);
    unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    // The year is counted from 1 March, which puts the leap day at its end. 719468 days lie
    // between 0000-03-01 and 1970-01-01, and 146097 days make 400 years. For 1709625849 seconds
    // the day is 19787, shifted 739255, which gives era 5 and day 8770 within it.
    int64_t era = days / 146097;
    unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Leap days already passed are taken off before the division by 365: 8770 - 6 + 0 - 0 is 8764,
    // which gives year 24 of era 5, so 2024.
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t year = static_cast<int64_t>(yearOfEra) + era * 400;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, each five months have 153 days (31, 30, 31, 30, 31), and the formula follows
    // that pattern. Day 4 of the year gives index 0 and, on the next lines, day 5 and month 3: the
    // 5th of March.
    unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close the year that began in the March before, so their calendar year
    // is one higher.
    if (month <= 2) ++year;
    char text[40];
    std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year), month, day,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    out.append(text);
}

void appendNumber(uint64_t value, YString& out)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    out.append(text);
}

// A property element of any namespace, empty or with stored content.
void appendPropertyElement(const YString& ns, const YString& name, const char* content, YString& out)
{
    // Elements of DAV: use the prefix d that the document's root binds. Another namespace is
    // declared on the element itself: namespace "urn:x", name "a" and content "1" give <p:a
    // xmlns:p="urn:x">1</p:a>. An element without a namespace gets no prefix.
    bool dav = ns.equals("DAV:");
    const char* prefix = dav ? "d:" : (ns.length() == 0 ? "" : "p:");
    out.append("<");
    out.append(prefix);
    out.append(name);
    if (!dav && ns.length() == 0) {
        out.append(" xmlns=\"\"");
    } else if (!dav) {
        out.append(" xmlns:p=\"");
        XMLDocument::appendEscaped(ns, ns.length(), out);
        out.append("\"");
    }
    if (content == nullptr || *content == 0) {
        out.append("/>");
        return;
    }
    out.append(">");
    // The content goes in unescaped, so it must be XML already. liveProperty escapes its values
    // for this, and stored values were serialised from parsed XML.
    out.append(content);
    out.append("</");
    out.append(prefix);
    out.append(name);
    out.append(">");
}

void appendPropstat(const YString& props, const char* status, YString& out)
{
    out.append("<d:propstat><d:prop>");
    out.append(props);
    out.append("</d:prop><d:status>HTTP/1.1 ");
    out.append(status);
    out.append("</d:status></d:propstat>");
}

YString lastName(const char* path)
{
    // "/a/b/" gives "b": without the cut of the last slash the name would come out empty. Text
    // with no slash in it is the name itself.
    YString text = withoutTrailingSlash(path);
    long slash = text.lastIndexOf('/');
    YString name;
    if (slash >= 0) text.substring(static_cast<unsigned long>(slash) + 1, name);
    else name = text;
    return name;
}

}  // namespace

YString WebDAVRequest::entityTag(const char* path)
{
    try {
        YFile file;
        YFileInfo info;
        file.open(withoutTrailingSlash(path), 0, info);
        // The tag is built from a stamp and the size, both in hexadecimal: stamp 255 and size 4096
        // give "ff-1000" with its quotes. The stamp starts as the modification time and is then
        // offered to YFileAttributes::version; the result of that call is not tested, so the time
        // stands if the stamp is left alone.
        uint64_t stamp = info.getTimeLastModified();
        YFileAttributes::version(withoutTrailingSlash(path), stamp);
        char text[64];
        std::snprintf(text, sizeof(text), "\"%" PRIx64 "-%" PRIx64 "\"", stamp,
                      static_cast<uint64_t>(info.getFileSize()));
        return YString(text);
    } catch (const YException&) {
        // A resource that cannot be opened has the empty tag. Callers take it as no tag:
        // WebDAVHandler then sets no ETag header and liveProperty reports getetag as absent.
        return YString();
    }
}

// Gives 0, 1 or -1, where -1 stands for infinity and for any other text as well. Without the
// header the caller's fallback counts: 1 level for PROPFIND, infinity for LOCK, MOVE and COPY.
int WebDAVRequest::requestDepth(int fallback) const
{
    const YString* header = request.headers.get("DEPTH");
    if (header == nullptr) return fallback;
    if (header->equals("0")) return 0;
    if (header->equals("1")) return 1;
    return -1;
}

// Appends one live property as an element. The value is built apart and added to out at the very
// end, so a false result leaves out as it was. addResource relies on this: it then lists the
// property as missing or skips it.
bool WebDAVRequest::liveProperty(const char* name, const Resource& resource, YString& out)
{
    YString value;
    if (std::strcmp(name, "creationdate") == 0) {
        appendIsoDate(resource.created, value);
    } else if (std::strcmp(name, "displayname") == 0) {
        MultiStatusBody::appendCData(resource.displayName, value);
    } else if (std::strcmp(name, "getcontentlength") == 0) {
        if (resource.size < 0) return false;
        appendNumber(static_cast<uint64_t>(resource.size), value);
    } else if (std::strcmp(name, "getcontenttype") == 0) {
        if (resource.collection || resource.contentType.length() == 0) return false;
        XMLDocument::appendEscaped(resource.contentType, resource.contentType.length(), value);
    } else if (std::strcmp(name, "getlastmodified") == 0) {
        MultiStatusBody::appendDate(resource.modified, value);
    } else if (std::strcmp(name, "getetag") == 0) {
        // The folders above the homes have no path, and so no tag, no locks and no lock support to
        // report.
        if (resource.path.length() == 0) return false;
        YString tag = entityTag(resource.path);
        if (tag.length() == 0) return false;
        XMLDocument::appendEscaped(tag, tag.length(), value);
    } else if (std::strcmp(name, "resourcetype") == 0) {
        // A file leaves value empty and gets <d:resourcetype/>, which is how a client tells it
        // from a collection.
        if (resource.collection) value = "<d:collection/>";
    } else if (std::strcmp(name, "supportedlock") == 0) {
        if (resource.path.length() == 0) return false;
        value = "<d:lockentry><d:lockscope><d:exclusive/></d:lockscope><d:locktype><d:write/></d:locktype>"
                "</d:lockentry><d:lockentry><d:lockscope><d:shared/></d:lockscope><d:locktype><d:write/>"
                "</d:locktype></d:lockentry>";
    } else if (std::strcmp(name, "lockdiscovery") == 0) {
        if (resource.path.length() == 0) return false;
        appendLockDiscovery(withoutTrailingSlash(resource.path), value);
    } else if (std::strcmp(name, "quota-available-bytes") == 0 || std::strcmp(name, "quota-used-bytes") == 0) {
        // The file system of the resource (above the homes: the login's own home).
        YString where = resource.path;
        if (where.length() == 0) {
            // A login without an entry in the user table has no home to measure, so the document
            // root of the host is used instead.
            const User* own = users.getUsers().get(user);
            where = own != nullptr ? static_cast<const char*>(own->homeDirectory) : static_cast<const char*>(hostRoot);
        }
        uint64_t available = 0, used = 0;
        if (!YFileAttributes::space(where, available, used)) return false;
        // Position 6 is the first letter in which the two names differ: 'a' in
        // quota-available-bytes, 'u' in quota-used-bytes.
        appendNumber(name[6] == 'a' ? available : used, value);
    } else {
        return false;
    }
    appendPropertyElement(YString("DAV:"), YString(name), value, out);
    return true;
}

void WebDAVRequest::addResource(MultiStatusBody& body, const PropertyQuery& query, const Resource& resource)
{
    YString text(1024);
    text.append("<d:response><d:href>");
    MultiStatusBody::appendHref(resource.href, text);
    text.append("</d:href>");
    // Two groups are collected side by side: elements to report with status 200 and names to
    // report with 404.
    YString found, missing;
    std::vector<PropertyStore::Property> dead;
    if (resource.path.length() > 0) dead = PropertyStore::load(withoutTrailingSlash(resource.path));
    if (query.kind == PropertyQuery::NAMED) {
        for (const auto& wanted : query.names) {
            bool known = false;
            // The live value goes first. A DAV: name that gives none is still looked up among the
            // dead properties, since clients may store such names.
            if (wanted.first.equals("DAV:")) known = liveProperty(wanted.second, resource, found);
            for (size_t i = 0; !known && i < dead.size(); ++i) {
                if (dead[i].ns.equals(wanted.first) && dead[i].name.equals(wanted.second)) {
                    appendPropertyElement(dead[i].ns, dead[i].name, dead[i].value, found);
                    known = true;
                }
            }
            if (!known) appendPropertyElement(wanted.first, wanted.second, nullptr, missing);
        }
    } else {
        unsigned count = query.kind == PropertyQuery::ALL ? ALLPROP_COUNT
                                                          : sizeof(LIVE_PROPERTIES) / sizeof(LIVE_PROPERTIES[0]);
        for (unsigned i = 0; i < count; ++i) {
            YString value;
            // The value is worked out for NAMES too, because that is how liveProperty tells
            // whether the resource has the property at all. A property it lacks is skipped here
            // without a 404, as nobody asked for it by name.
            if (!liveProperty(LIVE_PROPERTIES[i], resource, value)) continue;
            if (query.kind == PropertyQuery::ALL) found.append(value);
            else appendPropertyElement(YString("DAV:"), YString(LIVE_PROPERTIES[i]), nullptr, found);
        }
        for (const auto& property : dead) {
            appendPropertyElement(property.ns, property.name,
                                  query.kind == PropertyQuery::ALL ? static_cast<const char*>(property.value) : nullptr,
                                  found);
        }
    }
    // A response must hold at least one propstat, so an empty 200 group is written when nothing is
    // missing either, for example after a request with an empty prop element.
    if (found.length() > 0 || missing.length() == 0) appendPropstat(found, "200 OK", text);
    if (missing.length() > 0) appendPropstat(missing, "404 Not Found", text);
    text.append("</d:response>\r\n");
    body.appendRaw(text);
}

void WebDAVRequest::propfind()
{
    XMLDocument document;
    bool present = false;
    if (!readXml(document, present)) return;
    PropertyQuery wanted;
    // Without a body wanted keeps its default and all properties are given. In a body propname is
    // looked at before prop, and prop before allprop; one with none of the three is answered with
    // 400.
    if (present) {
        const XMLDocument::Node* root = document.getRoot();
        const XMLDocument::Node* prop = root->child("DAV:", "prop");
        if (!root->is("DAV:", "propfind")) {
            answer(400);
            return;
        }
        if (root->child("DAV:", "propname") != nullptr) {
            wanted.kind = PropertyQuery::NAMES;
        } else if (prop != nullptr) {
            wanted.kind = PropertyQuery::NAMED;
            for (const auto& node : prop->children) {
                // Text between the elements, such as line breaks, is no property name.
                if (node->isElement) wanted.names.emplace_back(node->ns, node->name);
            }
        } else if (root->child("DAV:", "allprop") == nullptr) {
            answer(400);
            return;
        }
    }
    // Without a Depth header one level is listed, as clients of this server
    // have always got; a whole tree at once is refused (RFC 4918, 9.1).
    depth = requestDepth(1);
    if (depth < 0) {
        static const char refusal[] =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>";
        char length[32];
        // sizeof also counts the final zero of the text, which is not sent.
        std::snprintf(length, sizeof(length), "%zu", sizeof(refusal) - 1);
        response.setStatus(HTTPStatus::FORBIDDEN);
        response.setHeader("Content-Type", XML_TYPE);
        response.setHeader("Content-Length", length);
        response.writeBody(refusal, sizeof(refusal) - 1, true, true);
        return;
    }
    // The member points at a local variable for as long as this method runs. The listing methods
    // below read it through addResource calls, so they must not be used before this line.
    query = &wanted;
    MultiStatusBody body;
    // Three cases: the users folder is made up and has nothing on disk, the server root is made up
    // for a plain login and real for cvadmin, and any other path is a real one that needs
    // deniedToFollow to be false.
    if (path.equals(USERS_FOLDER)) {
        addVirtualFolder(body, withTrailingSlash(request.scriptName), "WebDAV Users");
        if (depth > 0) listUsers(body);
    } else if (path.length() == 0) {
        if (isAdministrator()) {
            listFilePath(body);
        } else {
            addVirtualFolder(body, "/", "/");
        }
        if (depth > 0) listServerRoot(body);
    } else {
        if (deniedToFollow) {
            answer(403);
            return;
        }
        listFilePath(body);
    }
    // The whole answer is built in memory first. A missing file therefore throws before a byte is
    // sent, and the length is known for the header.
    body.finish();
    const YString& text = body.getText();
    char length[32];
    std::snprintf(length, sizeof(length), "%lu", text.length());
    response.setHeader("Content-Type", XML_TYPE);
    response.setHeader("Content-Length", length);
    response.setKeepAlive(false);
    response.setStatus(HTTPStatus::MULTI_STATUS);
    response.writeBody(text.getBuf(), text.length(), true, true);
}

// The newest home folder among those the login may see: the dates of the
// folders above the homes.
bool WebDAVRequest::homeTimes(uint64_t& created, uint64_t& modified)
{
    bool found = false;
    auto& table = users.getUsers();
    // The position of the walk is kept in the table itself, so it must be reset first and two
    // walks over one table cannot be nested.
    table.reset();
    while (table.hasMoreElements()) {
        const User& entry = table.getValue();
        if (!isAdministrator() && !entry.name.equals(user)) continue;
        uint64_t homeCreated = 0, homeModified = 0;
        // A home that cannot be opened is passed over, so it does not spoil the dates of the
        // others.
        if (!folderTimes(entry.homeDirectory, homeCreated, homeModified)) continue;
        // found is asked first because modified means nothing until one home was read. Both dates
        // come from the same home: the one changed last, not the one created first.
        if (!found || homeModified > modified) {
            created = homeCreated;
            modified = homeModified;
            found = true;
        }
    }
    return found;
}

void WebDAVRequest::addVirtualFolder(MultiStatusBody& body, const char* href, const char* name)
{
    Resource folder;
    folder.href = href;
    folder.displayName = name;
    folder.collection = true;
    // path and size keep their defaults, which makes liveProperty leave out the length, the tag
    // and the lock properties. When no home could be read, both times stay 0 and show as 1970.
    homeTimes(folder.created, folder.modified);
    addResource(body, *query, folder);
}

void WebDAVRequest::listUsers(MultiStatusBody& body)
{
    YString base = collectionPath();
    auto& table = users.getUsers();
    // The walk goes on while addResource writes each home, so nothing called from there may start
    // a walk of its own over this table.
    table.reset();
    while (table.hasMoreElements()) {
        const User& entry = table.getValue();
        // A plain login sees its own home alone, so the names of other users do not show in the
        // listing.
        if (!isAdministrator() && !entry.name.equals(user)) continue;
        Resource home;
        home.href = base + entry.name + "/";
        home.path = entry.homeDirectory;
        home.displayName = entry.name;
        home.collection = true;
        // The result is not needed: a home that cannot be opened is still listed, with both times
        // at 0.
        folderTimes(entry.homeDirectory, home.created, home.modified);
        addResource(body, *query, home);
    }
}

void WebDAVRequest::listServerRoot(MultiStatusBody& body)
{
    // With no users there is no home to show, and the folder is not listed at all.
    if (users.size() == 0) return;
    addVirtualFolder(body, collectionPath() + USERS_FOLDER + "/", "WebDAV Users");
}

void WebDAVRequest::addListingEntry(MultiStatusBody& body, const YFileInfo& entry)
{
    const YString& name = entry.getFilename();
    Resource resource;
    // "." stands for the folder itself: its href is the folder's own.
    resource.href = collectionPath();
    resource.path = withoutTrailingSlash(request.filePath);
    if (!name.equals(".")) {
        // For the request "/dir" the file "a.txt" gets the href "/dir/a.txt", a folder "b" gets
        // "/dir/b/". The path on disk grows in step but without the final slash, as locks and
        // properties are found by that form.
        resource.href.append(name);
        if (entry.isDirectory()) resource.href.append("/");
        resource.path.append("/");
        resource.path.append(name);
        resource.displayName = name;
    } else {
        resource.displayName = lastName(request.scriptName);
    }
    resource.collection = entry.isDirectory();
    // The type comes from the name of the entry, as the request itself names the folder.
    if (!resource.collection) resource.contentType = request.vhost->mime.lookupFileName(name);
    resource.created = entry.getTimeCreation();
    resource.modified = entry.getTimeLastModified();
    resource.size = entry.getFileSize();
    addResource(body, *query, resource);
}

void WebDAVRequest::listFilePath(MultiStatusBody& body)
{
    if (YSystem::existsFile(request.filePath, true)) {
        // The folder itself (".") leads: clients asking for one level take the
        // first response as the answer about the folder.
        YLinkedList<YFileInfo, const YFileInfo&> others;
        // Entries come in the order the file system gives, so "." may turn up late. The others are
        // kept aside until it has been written.
        YDirectoryEntries entries(request.filePath, "*.*");
        YFileInfo entry;
        while (entries.nextEntry(entry)) {
            // With depth 0 the folder alone is answered. ".." is dropped at any depth, since it
            // lies above what was asked for.
            const YString& name = entry.getFilename();
            if (name.equals(".")) addListingEntry(body, entry);
            else if (!name.equals("..") && depth > 0) others.add(entry);
        }
        others.reset();
        while (others.hasMoreElements()) addListingEntry(body, others.nextValue());
        return;
    }
    if (YSystem::existsFile(request.filePath, false)) {
        YFile file;
        YFileInfo info;
        file.open(request.filePath, 0, info);
        Resource resource;
        // A file is answered under the very path the client asked with, so that it can match the
        // response to its request.
        resource.href = request.scriptName;
        resource.path = request.filePath;
        resource.displayName = request.fileName;
        resource.contentType = request.mimeType;
        resource.created = info.getTimeCreation();
        resource.modified = info.getTimeLastModified();
        resource.size = info.getFileSize();
        addResource(body, *query, resource);
        return;
    }
    throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
}

// ---------------------------------------------------------------- PROPPATCH

void WebDAVRequest::proppatch()
{
    XMLDocument document;
    bool present = false;
    // The body is taken before the refusal is tested, so that a 403 does not leave it lying on the
    // connection.
    if (!readXml(document, present)) return;
    if (deniedToFollow) {
        answer(403);
        return;
    }
    const XMLDocument::Node* root = present ? document.getRoot() : nullptr;
    if (root == nullptr || !root->is("DAV:", "propertyupdate")) {
        answer(400);
        return;
    }
    YString target = withoutTrailingSlash(request.filePath);
    // The first call asks for a folder, the second for a file; the target may be either.
    if (!YSystem::existsFile(target, true) && !YSystem::existsFile(target, false)) {
        throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
    }
    // The lock on the resource itself, or one above that covers it, is enough here: the folder
    // gains and loses no member.
    if (!checkLocks(target, LOCK_SELF)) return;

    // Every change in document order, all or none (RFC 4918, 9.2).
    struct Outcome {
        // The verdict on one change taken by itself. What the client is told also depends on how
        // the others went.
        YString ns;
        YString name;
        unsigned code;
    };
    std::vector<Outcome> outcomes;
    // Two PROPPATCHes at once must not lose each other's changes: the stored
    // set is read, changed and written back as one step.
    // The section is left before the answer goes out.
    unsigned applied = 200;
    bool malformed = false;
    {
        // Being static, this is one section for all requests of the process, whatever their
        // target, and a PROPPATCH waits for any other that is storing.
        static YCriticalSection storeSection;
        YMutexLocker storeGuard(storeSection);
        // The changes are made to this copy in memory. Until save is called nothing on disk is
        // touched, and that is what makes all or none possible.
        std::vector<PropertyStore::Property> stored = PropertyStore::load(target);
        bool failed = false;
        for (const auto& change : root->children) {
            if (!change->isElement) continue;
            bool set = change->is("DAV:", "set");
            if (!set && !change->is("DAV:", "remove")) continue;
            const XMLDocument::Node* prop = change->child("DAV:", "prop");
            if (prop == nullptr) {
                // Leaves the loop over the changes. The copy may hold earlier changes by now, but
                // malformed keeps it from being saved.
                malformed = true;
                break;
            }
            for (const auto& node : prop->children) {
                if (!node->isElement) continue;
                unsigned code = 200;
                if (isLiveProperty(node->ns, node->name)) {
                    code = 403;  // a live property is the server's own
                } else if (!PropertyStore::isStorable(node->ns)) {
                    code = 409;
                } else {
                    // Looks for the same namespace and name; an index equal to the size means
                    // there is none. A set then appends or replaces, so a name is stored once even
                    // if the request sets it twice, and the later value wins.
                    size_t i = 0;
                    while (i < stored.size() &&
                           !(stored[i].ns.equals(node->ns) && stored[i].name.equals(node->name)))
                        ++i;
                    if (set) {
                        YString value;
                        XMLDocument::serializeChildren(*node, value);
                        if (i == stored.size()) stored.push_back({node->ns, node->name, value});
                        else stored[i].value = value;
                    } else if (i < stored.size()) {
                        // Removing a property that is not there changes nothing and still counts
                        // as a success, as RFC 4918 wants.
                        stored.erase(stored.begin() + static_cast<long>(i));
                    }
                }
                if (code != 200) failed = true;
                outcomes.push_back({node->ns, node->name, code});
            }
        }
        // From here applied is the fate of the changes that were fine by themselves: 200 when the
        // set was stored, 424 when another change failed, 507 when the file system refused it.
        if (malformed) {
            applied = 400;
        } else if (failed) {
            applied = 424;
        } else {
            int error = PropertyStore::save(target, stored);
            if (error != 0) {
                logNotice(YFormattedString("Cannot store WebDAV properties of %s (system error %d)",
                                           static_cast<const char*>(target), error));
                applied = 507;
            }
        }
    }
    if (malformed) {
        answer(400);
        return;
    }

    YString text(1024);
    text.append("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>");
    MultiStatusBody::appendHref(request.scriptName, text);
    text.append("</d:href>");
    static const unsigned CODES[] = {200, 403, 409, 424, 507};
    // One propstat is written for each code that occurs. A new outcome code has to be added to
    // CODES as well, otherwise its properties would vanish from the answer.
    for (unsigned code : CODES) {
        YString props;
        for (const Outcome& outcome : outcomes) {
            // Setting a dead property together with getetag gives the codes 200 and 403. applied
            // is then 424, so the first is reported with 424, getetag keeps its 403, and nothing
            // was stored.
            unsigned effective = outcome.code == 200 ? applied : outcome.code;
            if (effective == code) appendPropertyElement(outcome.ns, outcome.name, nullptr, props);
        }
        if (props.length() == 0) continue;
        HTTPStatus status = statusOf(code);
        char line[64];
        std::snprintf(line, sizeof(line), "%u %s", code, status.getText());
        appendPropstat(props, line, text);
    }
    text.append("</d:response></d:multistatus>");
    char length[32];
    std::snprintf(length, sizeof(length), "%lu", text.length());
    response.setHeader("Content-Type", XML_TYPE);
    response.setHeader("Content-Length", length);
    response.setStatus(HTTPStatus::MULTI_STATUS);
    response.writeBody(text.getBuf(), text.length(), true, true);
}

// ---------------------------------------------------------------- bodies, If header, locks

bool WebDAVRequest::readXml(XMLDocument& document, bool& present)
{
    // There are three outcomes: true with present set gives a parsed document, true without it
    // means there was no body, and false means that an error has been sent and the caller must
    // return at once.
    present = false;
    if (!request.chunkedBody && request.contentLength <= 0) return true;
    if (!request.chunkedBody && request.contentLength > MAX_XML_BODY) {
        // The body stays unread, so the connection cannot carry another request after this answer.
        request.closeConnection = true;
        response.sendError(HTTPStatus::REQUEST_ENTITY_TOO_LARGE, "The XML body is too large.", false);
        return false;
    }
    YString text;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_PIECE]);
    for (;;) {
        // A chunked body is read up to one byte beyond the limit. That byte lets the test after
        // the loop tell a body that is too large from one that just fits. With a declared length,
        // exactly the rest is asked for.
        int64_t left = request.chunkedBody ? MAX_XML_BODY + 1 - static_cast<int64_t>(text.length())
                                           : request.contentLength - static_cast<int64_t>(text.length());
        if (left <= 0) break;
        unsigned long piece = left < static_cast<int64_t>(READ_PIECE) ? static_cast<unsigned long>(left) : READ_PIECE;
        int got = request.body->read(buffer.get(), piece);
        // A body that ends early leaves the loop as well; the parser then judges what has arrived.
        if (got <= 0) break;
        text.append(buffer.get(), static_cast<unsigned long>(got));
    }
    if (static_cast<int64_t>(text.length()) > MAX_XML_BODY) {
        request.closeConnection = true;
        response.sendError(HTTPStatus::REQUEST_ENTITY_TOO_LARGE, "The XML body is too large.", false);
        return false;
    }
    // A chunked body may turn out to be empty, and that counts as no body.
    if (text.length() == 0) return true;
    if (!document.parse(text, text.length())) {
        logNotice(YFormattedString("Malformed WebDAV request body: %s", static_cast<const char*>(document.getError())));
        answer(400);
        return false;
    }
    present = true;
    return true;
}

// Turns a URL sent by the client into a path on disk, with the checks a request for that URL would
// meet. False covers both a path outside the root and one the login may not write. filePath is set
// just on success.
bool WebDAVRequest::mapURL(const char* url, YString& filePath, HTTPRequest* mapped)
{
    HTTPRequest target(request.response, request.control);
    // A caller that wants more than the path, as moveOrCopy does, passes its own request object;
    // otherwise the local one serves.
    HTTPRequest& into = mapped != nullptr ? *mapped : target;
    into.vhost = request.vhost;
    into.methodIndex = request.methodIndex;
    // The mapping starts at the root of the host, not at request.documentRoot, because this
    // request may itself have fallen into a virtual directory.
    into.documentRoot = hostRoot;
    into.setURI(destinationPath(url), HTTPRequest::URI_VIRTUAL_DIRECTORIES);
    try {
        into.checkContainment();
    } catch (const HTTPHeaderException&) {
        return false;
    }
    // The last name is not resolved, as the operation replaces the name and not what a link there
    // points to.
    if (!mayWrite(into.vdir) || !staysInside(into.filePath, into.documentRoot, false)) return false;
    checkPathText(into.filePath);
    filePath = withoutTrailingSlash(into.filePath);
    return true;
}

namespace {

// What an If header's conditions are evaluated against: the locks in the
// table and the entity tags of the files.
class ConditionResolver : public IfHeader::Resolver {
public:
    using Mapper = std::function<bool(const char*, YString&)>;
    // The mapper is mapURL of the running request, passed as a function so that this class needs
    // no access to the request.
    ConditionResolver(const YString& ownPath, Mapper mapper) : ownPath(ownPath), mapper(std::move(mapper)) {}

    bool hasLockToken(const YString& resource, const YString& token) override
    {
        YString where;
        // A resource that cannot be mapped counts as carrying no lock. A condition on it fails, or
        // holds when it is negated, instead of ending the request with an error.
        if (!pathOf(resource, where)) return false;
        // covering also gives infinite locks taken on a folder above, so their tokens hold for
        // this resource too.
        for (const LockTable::Lock& lock : LockTable::shared().covering(where)) {
            if (lock.token.equals(token)) return true;
        }
        return false;
    }

    YString entityTag(const YString& resource) override
    {
        YString where;
        // An unmapped resource gets the empty tag, just like a file that does not exist.
        if (!pathOf(resource, where)) return YString();
        return WebDAVRequest::entityTag(where);
    }

private:
    // An untagged list is about the request's own resource, whose path is known already; a tagged
    // one needs its URL mapped.
    bool pathOf(const YString& resource, YString& where)
    {
        if (resource.length() == 0) {
            where = ownPath;
            return true;
        }
        return mapper(resource, where);
    }

    YString ownPath;
    Mapper mapper;
};

}  // namespace

// True when each lock in the list is opened by a token that was submitted and belongs to a lock of
// this login; an empty list is satisfied. Suppose users u and v hold shared locks on one file: the
// token of u's lock opens both for u. An exclusive lock of v stays closed to u even if u names its
// token.
bool WebDAVRequest::tokensSatisfy(const std::vector<LockTable::Lock>& locks) const
{
    for (const LockTable::Lock& lock : locks) {
        bool submitted = false;
        for (const LockTable::Lock& other : locks) {
            // One token of a shared lock opens what the other shared locks
            // on the same resource hold too.
            bool counts = other.token.equals(lock.token) ||
                          (!lock.exclusive && !other.exclusive && other.path.equals(lock.path));
            // Knowing a token is not enough: the lock behind it must have been taken by the same
            // login.
            if (!counts || !other.user.equals(user)) continue;
            for (const YString& token : submittedTokens) {
                if (token.equals(other.token)) submitted = true;
            }
        }
        if (!submitted) return false;
    }
    return true;
}

// Tests the If header and then the locks that a change of target would touch. scope says which:
// those covering the target, those inside it, and those covering its parent folder. False means
// that the answer has been sent. With evaluate off the header is not looked at again, and the
// tokens kept by an earlier call in the same request are used.
bool WebDAVRequest::checkLocks(const YString& target, unsigned scope, bool evaluate)
{
    const YString* header = request.headers.get("IF");
    if (evaluate && header != nullptr) {
        IfHeader conditions;
        if (!conditions.parse(*header)) {
            answer(400);
            return false;
        }
        // Every token named in the header counts as submitted, also one from a list that does not
        // hold, as long as some other list does.
        submittedTokens = conditions.getTokens();
        ConditionResolver resolver(target, [this](const char* url, YString& out) { return mapURL(url, out); });
        if (!conditions.evaluate(resolver)) {
            answer(412);
            return false;
        }
    }
    LockTable& table = LockTable::shared();
    std::vector<LockTable::Lock> locks;
    if (scope & LOCK_SELF) locks = table.covering(target);
    if (scope & LOCK_MEMBERS) {
        // within gives a lock on the target itself as well, which covering may have added already.
        // Such a double entry meets the same test twice and does not change the verdict.
        for (LockTable::Lock& lock : table.within(target)) locks.push_back(lock);
    }
    // Adding or removing a name changes the folder, so a lock on the folder counts even when it
    // has depth 0 and does not cover the name itself. A name directly below "/" has its parent
    // left out.
    if (scope & LOCK_PARENT) {
        long slash = target.lastIndexOf('/');
        if (slash > 0) {
            YString parent;
            target.substring(0, static_cast<unsigned long>(slash), parent);
            for (LockTable::Lock& lock : table.covering(parent)) locks.push_back(lock);
        }
    }
    if (tokensSatisfy(locks)) return true;
    response.setStatus(HTTPStatus(423, "Locked"));
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
    return false;
}

namespace {

// One <activelock> element; seconds is the time the lock has left.
void appendActiveLock(const LockTable::Lock& lock, unsigned long seconds, YString& out)
{
    out.append("<d:activelock><d:locktype><d:write/></d:locktype><d:lockscope>");
    out.append(lock.exclusive ? "<d:exclusive/>" : "<d:shared/>");
    out.append("</d:lockscope><d:depth>");
    out.append(lock.infinite ? "infinity" : "0");
    out.append("</d:depth>");
    if (lock.owner.length() > 0) {
        out.append("<d:owner>");
        // Inserted as XML without escaping, because lock() got it by serialising the parsed owner
        // element.
        out.append(lock.owner);
        out.append("</d:owner>");
    }
    char timeout[48];
    // Thirty fixed characters plus at most six digits, as parseTimeout grants no more than 604800
    // seconds.
    std::snprintf(timeout, sizeof(timeout), "<d:timeout>Second-%lu</d:timeout>", seconds);
    out.append(timeout);
    out.append("<d:locktoken><d:href>");
    out.append(lock.token);
    out.append("</d:href></d:locktoken><d:lockroot><d:href>");
    MultiStatusBody::appendHref(lock.root, out);
    out.append("</d:href></d:lockroot></d:activelock>");
}

}  // namespace

void WebDAVRequest::appendLockDiscovery(const char* filePath, YString& out)
{
    // Lists infinite locks of folders above as well; their lockroot shows the client where such a
    // lock was taken.
    for (const LockTable::Lock& lock : LockTable::shared().covering(filePath))
        appendActiveLock(lock, lock.secondsLeft(), out);
}

void WebDAVRequest::answerLock(const LockTable::Lock& lock, unsigned code)
{
    YString text(1024);
    text.append("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:prop xmlns:d=\"DAV:\"><d:lockdiscovery>");
    // The lock itself only (not others covering the same resource), with the
    // whole timeout it was just given.
    const LockTable::Lock copy = lock;
    // secondsLeft cuts off fractions, so a lock of 3600 seconds would already read as 3599 here.
    appendActiveLock(copy, copy.timeout, text);
    text.append("</d:lockdiscovery></d:prop>");
    char length[32];
    std::snprintf(length, sizeof(length), "%lu", text.length());
    // The header carries the token in angle brackets, the form that unlock expects back.
    YString tokenHeader("<");
    tokenHeader.append(copy.token);
    tokenHeader.append(">");
    response.setHeader("Lock-Token", tokenHeader);
    response.setHeader("Content-Type", XML_TYPE);
    response.setHeader("Content-Length", length);
    response.setStatus(statusOf(code));
    response.writeBody(text.getBuf(), text.length(), true, true);
}

// ---------------------------------------------------------------- LOCK, UNLOCK

void WebDAVRequest::lock()
{
    XMLDocument document;
    bool present = false;
    // The body decides what is asked for: with a lockinfo document a new lock is taken, without
    // one an existing lock is renewed.
    if (!readXml(document, present)) return;
    if (denied || isRoot) {
        answer(403);
        return;
    }
    YString target = withoutTrailingSlash(request.filePath);
    unsigned long timeout = LockTable::parseTimeout(request.headers.get("TIMEOUT") != nullptr
                                                        ? static_cast<const char*>(*request.headers.get("TIMEOUT"))
                                                        : nullptr);
    if (!present) {
        // A refresh: the lock is named by the If header.
        const YString* header = request.headers.get("IF");
        IfHeader conditions;
        if (header == nullptr || !conditions.parse(*header)) {
            answer(400);
            return;
        }
        // The tokens are tried in the order of the header until one is renewed. If none fits, the
        // answer is 412.
        LockTable::Lock renewed;
        for (const YString& token : conditions.getTokens()) {
            if (LockTable::shared().refresh(token, target, timeout, renewed) && renewed.user.equals(user)) {
                answerLock(renewed, 200);
                return;
            }
        }
        answer(412);
        return;
    }
    const XMLDocument::Node* info = document.getRoot();
    const XMLDocument::Node* scope = info->child("DAV:", "lockscope");
    const XMLDocument::Node* type = info->child("DAV:", "locktype");
    if (!info->is("DAV:", "lockinfo") || scope == nullptr || type == nullptr ||
        type->child("DAV:", "write") == nullptr) {
        answer(400);
        return;
    }
    LockTable::Lock wanted;
    // Anything that does not ask for a shared lock gets an exclusive one, the stricter of the two.
    wanted.exclusive = scope->child("DAV:", "shared") == nullptr;
    // A LOCK without a Depth header means infinity. Depth 1 is not defined for locks and gets a
    // 400.
    int lockDepth = requestDepth(-1);
    if (lockDepth == 1) {
        answer(400);
        return;
    }
    wanted.infinite = lockDepth < 0;
    wanted.path = target;
    wanted.root = request.scriptName;
    wanted.user = user;
    wanted.timeout = timeout;
    if (const XMLDocument::Node* owner = info->child("DAV:", "owner")) {
        XMLDocument::serializeChildren(*owner, wanted.owner);
        // An owner text above 4096 bytes is dropped as a whole. Cut in the middle it could end
        // inside a tag and break each lockdiscovery answer that includes it.
        if (wanted.owner.length() > 4096) wanted.owner.truncate(0);
    }
    // For an existing name the scope below is 0, so checkLocks evaluates just the If header.
    // Conflicts are left to LockTable::lock, which lets shared locks stand beside each other where
    // a test for submitted tokens would refuse.
    bool exists = YSystem::existsFile(target, true) || YSystem::existsFile(target, false);
    // Locking a name that is not there yet adds a member to its folder.
    if (!checkLocks(target, exists ? 0 : LOCK_PARENT)) return;
    // The conflict test and the entry are one step inside the table. Asking first and locking
    // afterwards would let two requests both win. On success wanted also holds the new token and
    // expiry.
    LockTable::Result result = LockTable::shared().lock(wanted);
    if (result == LockTable::CONFLICT) {
        answer(423);
        return;
    }
    if (result == LockTable::TOO_MANY) {
        logNotice(YFormattedString("WebDAV lock refused, too many locks: %s (user %s)",
                                   static_cast<const char*>(target), static_cast<const char*>(user)));
        answer(503);
        return;
    }
    if (!exists) {
        // The name is reserved by an empty file (RFC 4918, 7.3).
        try {
            YFile file;
            file.open(target, YFile::MODE_WRITE | YFile::MODE_APPEND);
        } catch (const YException& e) {
            // The lock was entered before the file was made, so it has to be given back here.
            // Otherwise it would hold a name with no file behind it until its timeout.
            LockTable::shared().unlock(wanted.token, target);
            logNotice(YFormattedString("Cannot create WebDAV resource: %s", static_cast<const char*>(e.getMessage())));
            answerWriteFailure(e);
            return;
        }
    }
    answerLock(wanted, exists ? 200 : 201);
}

void WebDAVRequest::unlock()
{
    readBody();
    if (denied) {
        answer(403);
        return;
    }
    const YString* header = request.headers.get("LOCK-TOKEN");
    YString token = header != nullptr ? *header : YString();
    // After the trim the value must have the form <token>. The test for a length of two also keeps
    // the index of the last character valid for an empty value, as when the header is missing.
    token.trim(' ');
    if (token.length() < 2 || token[0] != '<' || token[token.length() - 1] != '>') {
        answer(400);
        return;
    }
    YString bare;
    // The second argument is the end position: "<urn:x>" with length 7 gives characters 1 to 5,
    // "urn:x".
    token.substring(1, token.length() - 1, bare);
    YString target = withoutTrailingSlash(request.filePath);
    // The lock may be named through any path in its scope, not just the one it was taken on.
    for (const LockTable::Lock& lock : LockTable::shared().covering(target)) {
        if (!lock.token.equals(bare)) continue;
        // cvadmin may release the lock of another user, so one that a client left behind need not
        // wait for its timeout.
        if (!lock.user.equals(user) && !isAdministrator()) {
            answer(403);
            return;
        }
        // The result is not tested. The list above is a copy and the lock may have ended since,
        // but then it is gone as well and 204 is still true.
        LockTable::shared().unlock(bare, target);
        answer(204);
        return;
    }
    // No lock of that token on the resource (RFC 4918, 9.11.1).
    answer(409);
}

// ---------------------------------------------------------------- MKCOL

void WebDAVRequest::mkcol()
{
    // Told from the headers alone. A chunked body counts as a body even if it proves empty.
    bool hasBody = request.chunkedBody || request.contentLength > 0;
    readBody();
    if (denied) {
        answer(403);
        return;
    }
    // No body type for MKCOL is understood (RFC 4918, 9.3).
    if (hasBody) {
        answer(415);
        return;
    }
    YString target = withoutTrailingSlash(request.filePath);
    // The link is asked about first: one whose target is missing is neither a file nor a folder,
    // yet its name is taken.
    if (YFileOperations::isSymbolicLink(target) || YSystem::existsFile(target, true) ||
        YSystem::existsFile(target, false)) {
        // The name is taken (RFC 4918, 9.3.1).
        response.setHeader("Allow", "OPTIONS,PROPFIND,PROPPATCH,PUT,DELETE,MOVE,COPY,LOCK,UNLOCK");
        answer(405);
        return;
    }
    // A new folder is a new member of its parent, hence the test of the parent's locks too.
    if (!checkLocks(target, LOCK_SELF | LOCK_PARENT)) return;
    try {
        YFileOperations::createDirectory(request.filePath);
    } catch (const YFileException& e) {
        logNotice(YFormattedString("Cannot create WebDAV directory: %s", static_cast<const char*>(request.filePath)));
        answerWriteFailure(e);
        return;
    }
    answer(201);
}

// ---------------------------------------------------------------- PUT

void WebDAVRequest::put()
{
    // The refusals come before the body here, without readBody, so a refused upload is not
    // received first.
    if (denied) {
        answer(403);
        return;
    }
    // Without a length or a chunked body the end of the upload cannot be told
    // from a connection that broke off.
    if (!request.chunkedBody && !request.hasContentLength()) {
        response.sendError(HTTPStatus::LENGTH_REQUIRED, "A PUT needs a Content-Length or a chunked body.", false);
        return;
    }
    if (refusedUpload(request.filePath, YString(), false)) return;
    try {
        // A folder already has this name. The exception is caught further down and answered like
        // any other failed write.
        if (YSystem::existsFile(request.filePath, true)) {
            throw YFileException(YFormattedString("Cannot open file: %s", static_cast<const char*>(request.filePath)),
                                 -2);
        }
        YString target = withoutTrailingSlash(request.filePath);
        // Replacing a file leaves the list of its folder as it is; a new name adds to it and so
        // needs the parent's locks as well.
        bool replacing = YSystem::existsFile(target, false);
        if (!checkLocks(target, replacing ? LOCK_SELF : LOCK_SELF | LOCK_PARENT)) return;
        // Written beside the target and renamed over it only when complete:
        // a broken upload leaves the old content (the destructor removes the
        // temporary file).
        YTemporaryFile upload(request.filePath);
        bool complete = false;
        try {
            complete = receiveBody(upload.getFile());
        } catch (const YSocketException& e) {
            // A client that only closed its sending side still reads the
            // answer below; any other failure ends the connection.
            if (e.getId() != YSocketException::CLOSED || e.getSysErrCode() != 0) {
                logIncompleteUpload();
                throw;
            }
        }
        // Leaving by the exception skips commit, so the target is not touched. The connection is
        // closed because the end of this body is unknown, and bytes that follow could not be told
        // from a new request.
        if (!complete) {
            logIncompleteUpload();
            request.closeConnection = true;
            throw HTTPHeaderException("Incomplete request body.", HTTPStatus::BAD_REQUEST);
        }
        // The one step that changes the target. It stands inside the try so that its failure gets
        // an answer too.
        upload.commit();
    } catch (const YFileException& e) {
        logNotice(YFormattedString("Cannot create WebDAV resource: %s", static_cast<const char*>(e.getMessage())));
        answerWriteFailure(e);
        return;
    } catch (const YFileNotFoundException& e) {
        logNotice(YFormattedString("Cannot create WebDAV resource: %s", static_cast<const char*>(e.getMessage())));
        // RFC 4918 asks for 409 when the folder that should hold the new file does not exist.
        answer(409);
        return;
    }
    answer(201);
}

void WebDAVRequest::logIncompleteUpload()
{
    logNotice(YFormattedString("WebDAV upload broken off, old content kept: %s",
                               static_cast<const char*>(request.filePath)));
}

// Writes the body to file piece by piece and tells whether all of it came. False means that the
// caller must not commit the file.
bool WebDAVRequest::receiveBody(YFile& file)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_PIECE]);
    if (request.chunkedBody) {
        for (;;) {
            int got = request.body->read(buffer.get(), READ_PIECE);
            // A read without bytes ends both a finished chunked body and a broken one; isComplete
            // tells the two apart.
            if (got <= 0) return request.body->isComplete();
            file.write(buffer.get(), static_cast<unsigned long>(got));
        }
    }
    // A declared length of 0 skips the loop and counts as complete, which makes an empty file.
    for (int64_t left = request.contentLength; left > 0;) {
        unsigned long piece = left < static_cast<int64_t>(READ_PIECE) ? static_cast<unsigned long>(left) : READ_PIECE;
        int got = request.body->read(buffer.get(), piece);
        if (got <= 0) return false;
        file.write(buffer.get(), static_cast<unsigned long>(got));
        left -= got;
    }
    return true;
}

// ---------------------------------------------------------------- DELETE

void WebDAVRequest::remove()
{
    readBody();
    if (denied || isRoot) {
        answer(403);
        return;
    }
    YString target = withoutTrailingSlash(request.filePath);
    // A link whose target is missing would fail both existence tests, so it is asked about first
    // and can still be deleted.
    if (!YFileOperations::isSymbolicLink(target) && !YSystem::existsFile(target, true) &&
        !YSystem::existsFile(target, false)) {
        throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
    }
    // Deleting touches the resource, everything locked inside it, and the folder that loses a
    // member.
    if (!checkLocks(target, LOCK_SELF | LOCK_MEMBERS | LOCK_PARENT)) return;
    try {
        if (YFileOperations::isSymbolicLink(target)) {
            // The link goes, never what it points to.
            YFileOperations::removeFile(target);
        } else if (YSystem::existsFile(target, true)) {
            try {
                // The plain removal is tried first. When it fails, the whole tree goes if
                // deleteRecursive is set; without the setting the failure is passed on and becomes
                // a 409.
                YFileOperations::removeDirectory(target);
            } catch (const YFileException&) {
                if (!deleteRecursive) throw;
                YFileOperations::removeTree(target);
            }
        } else {
            YFileOperations::removeFile(target);
        }
    } catch (const YFileException&) {
        logNotice(YFormattedString("Cannot remove WebDAV resource: %s", static_cast<const char*>(request.filePath)));
        answer(409);
        return;
    }
    // Stands after the removal, since a failed one returns earlier and must leave the locks in
    // force.
    LockTable::shared().removeWithin(target);
    answer(200);
}

// ---------------------------------------------------------------- MOVE, COPY

// Copies into the folder to, which exists already.
void WebDAVRequest::copyTree(const YString& from, const YString& to)
{
    // The properties of the folder itself come first, so that a copy with depth 0 has them as
    // well.
    PropertyStore::copy(from, to);
    // Depth 0 asks for the folder without its members. moveOrCopy sets this member before the
    // call, and the recursion does not change it.
    if (depth == 0) return;
    YDirectoryEntries entries(from, "*.*");
    YFileInfo entry;
    while (entries.nextEntry(entry)) {
        const YString& name = entry.getFilename();
        if (name.equals(".") || name.equals("..")) continue;
        YString source = from + "/" + name;
        YString destination = to + "/" + name;
        // A link is not copied: its content may lie outside the home.
        if (YFileOperations::isSymbolicLink(source)) continue;
        if (entry.isDirectory()) {
            // The folder has to exist before the recursion fills it. An error anywhere in the tree
            // leaves as an exception, and moveOrCopy then removes what was built.
            YFileOperations::createDirectory(destination);
            copyTree(source, destination);
        } else {
            YFileOperations::copyFile(source, destination);
            PropertyStore::copy(source, destination);
        }
    }
}

// Does MOVE and COPY in one sequence: map the destination, test the headers, the locks and the
// upload policy, and only then change files. All refusals before the try block leave both ends as
// they were. The two differ in that a move also needs the locks of the source and drops them
// afterwards, while a copy builds new content and then renames it into place.
void WebDAVRequest::moveOrCopy(bool copy)
{
    readBody();
    // A copy reads through a symbolic link; a move renames the link itself.
    if ((copy ? deniedToFollow : denied) || isRoot) {
        answer(403);
        return;
    }
    const YString* header = request.headers.get("DESTINATION");
    if (header == nullptr) throw HTTPHeaderException("Destination header required.", HTTPStatus::BAD_REQUEST);
    // A destination on another server cannot be reached from here; mapping
    // its path onto this host would change the wrong files.
    unsigned ownPorts[3] = {static_cast<unsigned>(std::atoi(request.serverPort)), 0, 0};
    // Without settings the last two slots stay 0, which namesThisServer passes over. The HTTPS
    // port is listed only when HTTPS is on.
    if (request.control != nullptr) {
        const ServerCFG& settings = request.control->getSettings();
        ownPorts[1] = settings.httpPort;
        ownPorts[2] = settings.noHTTPS ? 0 : settings.httpsPort;
    }
    if (!namesThisServer(*header, request.hostHeader, request.isSSL, ownPorts, 3)) {
        answer(502);
        return;
    }

    // The destination is mapped like a request path of the same host, with
    // the same checks: it must stay below its root and be the login's to write.
    HTTPRequest target(request.response, request.control);
    YString destination;
    if (!mapURL(*header, destination, &target)) {
        answer(403);
        return;
    }
    YString source = withoutTrailingSlash(request.filePath);
    // Asked before the folder test, so a link to a folder counts as a link and is moved as a
    // single name, not as a tree.
    bool isLink = YFileOperations::isSymbolicLink(source);
    bool isFolder = !isLink && YSystem::existsFile(source, true);
    if (!isLink && !isFolder && !YSystem::existsFile(source, false)) {
        throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
    }
    // Overwrite is T unless the client says F (RFC 4918, 10.6); COPY takes
    // Depth 0 or infinity, MOVE only infinity.
    const YString* overwriteHeader = request.headers.get("OVERWRITE");
    // A value other than T or F in either case does not pass as a no: together with a depth of 1,
    // or a MOVE of depth 0, it is answered with 400 below.
    bool overwrite = overwriteHeader == nullptr || overwriteHeader->equals("T") || overwriteHeader->equals("t");
    depth = requestDepth(-1);
    if ((overwriteHeader != nullptr && !overwrite && !overwriteHeader->equals("F") && !overwriteHeader->equals("f")) ||
        depth == 1 || (!copy && depth == 0)) {
        answer(400);
        return;
    }
    // Must be caught before the existing destination is cleared away, as that would be the source
    // itself.
    if (source.equals(destination)) {
        answer(403);
        return;
    }
    // A link at the destination counts as existing even when its target is missing, because the
    // name is in use.
    bool targetIsLink = YFileOperations::isSymbolicLink(destination);
    bool targetIsFolder = !targetIsLink && YSystem::existsFile(destination, true);
    bool targetExists = targetIsLink || targetIsFolder || YSystem::existsFile(destination, false);
    if (targetExists && !overwrite) {
        answer(412);
        return;
    }
    // A copy just reads its source, so locks there do not stand in its way. A move evaluates the
    // If header in this call against the source and passes evaluate as false to the next; a copy
    // skips this call and evaluates it against the destination.
    if (!copy && !checkLocks(source, LOCK_SELF | LOCK_MEMBERS | LOCK_PARENT)) return;
    if (!checkLocks(destination, LOCK_SELF | LOCK_MEMBERS | LOCK_PARENT, copy)) return;
    if (refusedUpload(destination, source, isFolder)) return;
    try {
        // Both sides end in a slash so that "/a/b" is not seen as the beginning of "/a/bc". The
        // test stands before the removals below, which could otherwise take away a destination for
        // a request that cannot succeed.
        if (isFolder && withTrailingSlash(destination).startsWith(withTrailingSlash(source))) {
            // A copy into itself would never end; a folder cannot move into itself.
            throw YFileException(YFormattedString("Cannot copy %s to %s", static_cast<const char*>(source),
                                                  static_cast<const char*>(destination)),
                                 -6);
        }
        if (!isFolder) {
            // A file replaces a file in one rename; a folder in the way goes first.
            if (targetIsFolder) YFileOperations::removeTree(destination);
            if (!copy) {
                YFileOperations::rename(source, destination, true);
            } else {
                // The copy is written to a temporary file and takes the place of the destination
                // at commit, so one that breaks off leaves the old file.
                YTemporaryFile replacement(destination);
                YFile input;
                input.open(source, YFile::MODE_READ);
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_PIECE]);
                for (bool end = false; !end;) {
                    unsigned long got;
                    try {
                        // The end of the file arrives as an exception, with the bytes of the last
                        // piece in getLastShortCount. A file of READ_PIECE + 10 bytes gives one
                        // full piece and then 10 bytes with the exception; without the count those
                        // 10 would be lost.
                        got = input.read(buffer.get(), READ_PIECE);
                    } catch (const YEOFException&) {
                        got = input.getLastShortCount();
                        end = true;
                    }
                    if (got > 0) replacement.getFile().write(buffer.get(), got);
                }
                // The properties are put on the temporary file, so they appear together with the
                // content at commit.
                PropertyStore::copy(source, replacement.getPath());
                replacement.commit();
            }
        } else {
            // The folder is renamed into place without replacing anything, so whatever holds the
            // name goes first. A link falls into the second branch, where the link alone is
            // removed.
            if (targetIsFolder) YFileOperations::removeTree(destination);
            else if (targetExists) YFileOperations::removeFile(destination);
            if (!copy) {
                YFileOperations::rename(source, destination, false);
            } else {
                // Built under a hidden name and renamed when complete: a copy
                // that fails half-way leaves nothing at the destination.
                long slash = destination.lastIndexOf('/');
                YString folder, name;
                destination.substring(0, static_cast<unsigned long>(slash), folder);
                destination.substring(static_cast<unsigned long>(slash) + 1, name);
                // "/home/u/docs" is built as "/home/u/.docs.copy.part". It lies in the same folder
                // as the destination, so the final step is a rename and not a second copy.
                YString building = folder + "/." + name + ".copy.part";
                // Stands outside the inner try on purpose: if this name exists already, the
                // failure must not lead to the removal of a folder that this request did not make.
                YFileOperations::createDirectory(building);
                try {
                    copyTree(source, building);
                    YFileOperations::rename(building, destination, false);
                } catch (const YException&) {
                    try {
                        // A failure of the clean-up is swallowed so that the rethrow below passes
                        // on the first error, from which the answer is chosen.
                        YFileOperations::removeTree(building);
                    } catch (const YException&) {
                    }
                    throw;
                }
            }
        }
    } catch (const YException& e) {
        logNotice(YFormattedString("Cannot move WebDAV resource: %s to %s", static_cast<const char*>(request.filePath),
                                   static_cast<const char*>(target.filePath)));
        answerWriteFailure(e);
        return;
    }
    // A moved resource leaves its locks behind (RFC 4918, 7.7 and 9.9.4).
    if (!copy) LockTable::shared().removeWithin(source);
    // 204 says that something was replaced, 201 that the name is new. targetExists was taken
    // before the changes, since by now the destination exists either way.
    answer(targetExists ? 204 : 201);
}

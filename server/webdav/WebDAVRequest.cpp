#include "server/webdav/WebDAVRequest.h"

#include "server/http/UploadPolicy.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

#include "server/access/BasicAuth.h"
#include "server/access/UserDB.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/VDir.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/webdav/MultiStatusBody.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/io/YTemporaryFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YUtf8.h"

namespace {

const char XML_TYPE[] = "application/xml; charset=\"utf-8\"";
const char USERS_FOLDER[] = "webdav-users";
// YSocketException id of a read that found the connection closed (with system
// error code 0 when the peer closed it in order).
constexpr int PEER_CLOSED_ID = -6;

YString withoutTrailingSlash(const char* path)
{
    YString text(path);
    while (text.length() > 1 && text[text.length() - 1] == '/') text.truncate(text.length() - 1);
    return text;
}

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
    YString probe = withoutTrailingSlash(path);
    if (!followLast) {
        long slash = probe.lastIndexOf('/');
        if (slash > 0) probe.truncate(static_cast<unsigned long>(slash));
    }
    YString resolved;
    while (!YFileOperations::resolvePath(probe, resolved)) {
        long slash = probe.lastIndexOf('/');
        if (slash <= 0) return false;
        probe.truncate(static_cast<unsigned long>(slash));
    }
    return YFileOperations::isInside(probe, root);
}

// Paths reach the file system as valid UTF-8 of at most MAX_PATH_UNITS UTF-16
// units (what the file-system layer of every platform can take).
void checkPathText(const YString& path)
{
    long units = YUtf8::utf16Length(path.getBuf(), path.length());
    if (units < 0 || units > static_cast<long>(WebDAVRequest::MAX_PATH_UNITS)) {
        throw YException("Invalid UTF8 characters", -1);
    }
}

// The creation and modification times of a folder; false when it cannot be opened.
bool folderTimes(const char* path, uint64_t& created, uint64_t& modified)
{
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

// Splits an authority ("host", "host:port", "[v6]:port") into the lower-case
// host name and the port (defaultPort when none is given); false for a port
// that is no number.
bool splitAuthority(const YString& authority, unsigned defaultPort, YString& host, unsigned& port)
{
    host = authority;
    host.toLowerCase();
    port = defaultPort;
    long colon = host.lastIndexOf(':');
    if (colon < 0 || host.indexOf("]") > colon) return true;
    YString digits;
    host.substring(static_cast<unsigned long>(colon) + 1, digits);
    host.truncate(static_cast<unsigned long>(colon));
    if (digits.length() == 0) return true;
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
    user = login.getUserName();
    // Any user of the table may log in; which paths he may touch is `denied`.
    authorised = login.check(REALM, "");

    path = request.scriptName;
    path.trim('/');
    path.toLowerCase();

    isRoot = request.localPath.length() == 0 || request.localPath == "/";
    if (!authorised) return;
    checkPathText(request.filePath);
    denied = !mayWrite(request.vdir) || !staysInside(request.filePath, request.documentRoot, isRoot);
    // What is read or copied through a symbolic link must lie inside too.
    deniedToFollow = denied || !staysInside(request.filePath, request.documentRoot, true);
}

bool WebDAVRequest::leavesDocumentRoot(const HTTPRequest& request)
{
    return !staysInside(request.filePath, request.documentRoot, true);
}

bool WebDAVRequest::isAdministrator() const { return user.equals(BasicAuth::CVADMIN); }

// cvadmin anywhere, a user in his own home folder; nobody in the
// /webdav-users/ root itself (it has no folder behind it).
bool WebDAVRequest::mayWrite(const VDir* dir) const
{
    if (dir != nullptr && dir->target.length() == 0) return false;
    if (isAdministrator()) return true;
    return dir != nullptr && dir->user.equals(user);
}

bool WebDAVRequest::execute()
{
    switch (request.methodIndex) {
    case HTTPRequest::METHOD_PROPFIND: propfind(); return true;
    case HTTPRequest::METHOD_PROPPATCH: proppatch(); return true;
    case HTTPRequest::METHOD_MKCOL: mkcol(); return true;
    case HTTPRequest::METHOD_PUT: put(); return true;
    case HTTPRequest::METHOD_DELETE: remove(); return true;
    case HTTPRequest::METHOD_MOVE: move(); return true;
    case HTTPRequest::METHOD_COPY: copy(); return true;
    default: return false;
    }
}

void WebDAVRequest::readBody()
{
    if (!request.chunkedBody && (request.contentLength <= 0 || request.contentLength > MAX_IGNORED_BODY)) return;
    int64_t want = request.chunkedBody ? MAX_IGNORED_BODY : request.contentLength;
    unsigned long piece = want < static_cast<int64_t>(READ_PIECE) ? static_cast<unsigned long>(want) : READ_PIECE;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece]);
    for (int64_t read = 0; read < want;) {
        int got = response.readFromClient(buffer.get(), piece);
        if (got <= 0) return;
        read += got;
    }
}

void WebDAVRequest::answer(unsigned code)
{
    response.setStatus(code);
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

bool WebDAVRequest::refusedUpload(const YString& path, const YString& source, bool folder)
{
    if (uploadPolicy == nullptr) return false;
    if (folder ? !uploadPolicy->refusesTree(source, path) : !uploadPolicy->refusesFile(path)) return false;
    if (request.control != nullptr) {
        const ConnectionInfo* origin = nullptr;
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

YString WebDAVRequest::collectionPath() const { return withTrailingSlash(request.scriptName); }

// ---------------------------------------------------------------- PROPFIND

void WebDAVRequest::propfind()
{
    readBody();
    MultiStatusBody body;
    if (path.equals(USERS_FOLDER)) {
        listUsers(body);
    } else if (path.length() == 0) {
        listServerRoot(body);
        if (isAdministrator()) listFilePath(body);
    } else {
        if (deniedToFollow) {
            answer(403);
            return;
        }
        listFilePath(body);
    }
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

void WebDAVRequest::listUsers(MultiStatusBody& body)
{
    YString base = collectionPath();
    auto& table = users.getUsers();
    table.reset();
    while (table.hasMoreElements()) {
        const User& entry = table.getValue();
        if (!isAdministrator() && !entry.name.equals(user)) continue;
        uint64_t created = 0, modified = 0;
        folderTimes(entry.homeDirectory, created, modified);
        body.addUserCollection(base + entry.name, entry.name, created, modified);
    }
}

void WebDAVRequest::listServerRoot(MultiStatusBody& body)
{
    if (users.size() == 0) return;
    uint64_t created = 0, modified = 0;
    bool found = false;
    auto& table = users.getUsers();
    table.reset();
    while (table.hasMoreElements()) {
        const User& entry = table.getValue();
        if (!isAdministrator() && !entry.name.equals(user)) continue;
        uint64_t homeCreated = 0, homeModified = 0;
        if (!folderTimes(entry.homeDirectory, homeCreated, homeModified)) continue;
        if (!found || homeModified > modified) {
            created = homeCreated;
            modified = homeModified;
            found = true;
        }
    }
    body.addUsersRoot(collectionPath() + USERS_FOLDER + "/", created, modified);
}

void WebDAVRequest::addListingEntry(MultiStatusBody& body, const YFileInfo& entry)
{
    const YString& name = entry.getFilename();
    // "." stands for the folder itself: its href is the folder's own.
    YString href = collectionPath();
    if (!name.equals(".")) {
        href.append(name);
        if (entry.isDirectory()) href.append("/");
    }
    const char* type = entry.isDirectory() ? "" : request.vhost->mime.lookupFileName(name);
    body.addListingEntry(href, entry, type);
}

void WebDAVRequest::listFilePath(MultiStatusBody& body)
{
    if (YSystem::existsFile(request.filePath, true)) {
        // The folder itself (".") leads: clients asking for one level take the
        // first response as the answer about the folder.
        YLinkedList<YFileInfo, const YFileInfo&> others;
        YDirectoryEntries entries(request.filePath, "*.*");
        YFileInfo entry;
        while (entries.nextEntry(entry)) {
            const YString& name = entry.getFilename();
            if (name.equals(".")) addListingEntry(body, entry);
            else if (!name.equals("..")) others.add(entry);
        }
        others.reset();
        while (others.hasMoreElements()) addListingEntry(body, others.nextValue());
        return;
    }
    if (YSystem::existsFile(request.filePath, false)) {
        YFile file;
        YFileInfo info;
        file.open(request.filePath, 0, info);
        body.addFile(request.scriptName, request.fileName, info, request.mimeType);
        return;
    }
    throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
}

// ---------------------------------------------------------------- PROPPATCH

void WebDAVRequest::proppatch()
{
    readBody();
    if (deniedToFollow) {
        answer(403);
        return;
    }
    YString text(1024);
    text.append("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>");
    MultiStatusBody::appendHref(request.scriptName, text);
    text.append("</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop /></d:propstat></d:response>"
                "</d:multistatus>");
    char length[32];
    std::snprintf(length, sizeof(length), "%lu", text.length());
    response.setHeader("Content-Type", XML_TYPE);
    response.setHeader("Content-Length", length);
    response.setStatus(HTTPStatus::MULTI_STATUS);
    response.writeBody(text.getBuf(), text.length(), true, true);
}

// ---------------------------------------------------------------- MKCOL

void WebDAVRequest::mkcol()
{
    readBody();
    if (denied) {
        answer(403);
        return;
    }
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
        if (YSystem::existsFile(request.filePath, true)) {
            throw YFileException(YFormattedString("Cannot open file: %s", static_cast<const char*>(request.filePath)),
                                 -2);
        }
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
            if (e.getId() != PEER_CLOSED_ID || e.getSysErrCode() != 0) {
                logIncompleteUpload();
                throw;
            }
        }
        if (!complete) {
            logIncompleteUpload();
            request.closeConnection = true;
            throw HTTPHeaderException("Incomplete request body.", HTTPStatus::BAD_REQUEST);
        }
        upload.commit();
    } catch (const YFileException& e) {
        logNotice(YFormattedString("Cannot create WebDAV resource: %s", static_cast<const char*>(e.getMessage())));
        answerWriteFailure(e);
        return;
    } catch (const YFileNotFoundException& e) {
        logNotice(YFormattedString("Cannot create WebDAV resource: %s", static_cast<const char*>(e.getMessage())));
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

bool WebDAVRequest::receiveBody(YFile& file)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_PIECE]);
    if (request.chunkedBody) {
        for (;;) {
            int got = response.readFromClient(buffer.get(), READ_PIECE);
            if (got <= 0) return response.isRequestBodyComplete();
            file.write(buffer.get(), static_cast<unsigned long>(got));
        }
    }
    for (int64_t left = request.contentLength; left > 0;) {
        unsigned long piece = left < static_cast<int64_t>(READ_PIECE) ? static_cast<unsigned long>(left) : READ_PIECE;
        int got = response.readFromClient(buffer.get(), piece);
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
    try {
        if (YFileOperations::isSymbolicLink(target)) {
            // The link goes, never what it points to.
            YFileOperations::removeFile(target);
        } else if (YSystem::existsFile(target, true)) {
            try {
                YFileOperations::removeDirectory(target);
            } catch (const YFileException&) {
                if (!deleteRecursive) throw;
                YFileOperations::removeTree(target);
            }
        } else if (YSystem::existsFile(target, false)) {
            YFileOperations::removeFile(target);
        }
    } catch (const YFileException&) {
        logNotice(YFormattedString("Cannot remove WebDAV resource: %s", static_cast<const char*>(request.filePath)));
        answer(409);
        return;
    }
    answer(200);
}

// ---------------------------------------------------------------- MOVE, COPY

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
    target.vhost = request.vhost;
    target.methodIndex = request.methodIndex;
    target.documentRoot = hostRoot;
    target.setURI(destinationPath(*header), HTTPRequest::URI_VIRTUAL_DIRECTORIES);
    try {
        target.checkContainment();
    } catch (const HTTPHeaderException&) {
        answer(403);
        return;
    }
    if (!mayWrite(target.vdir) || !staysInside(target.filePath, target.documentRoot, false)) {
        answer(403);
        return;
    }

    checkPathText(target.filePath);
    YString source = withoutTrailingSlash(request.filePath);
    YString destination = withoutTrailingSlash(target.filePath);
    bool isLink = YFileOperations::isSymbolicLink(source);
    bool isFolder = !isLink && YSystem::existsFile(source, true);
    if (!isLink && !isFolder && !YSystem::existsFile(source, false)) {
        throw YFileNotFoundException(YFormattedString("%s not found", static_cast<const char*>(request.filePath)));
    }
    if (refusedUpload(destination, source, isFolder)) return;
    try {
        if (!copy) {
            YFileOperations::rename(source, destination, false);
        } else if (!isFolder) {
            YFileOperations::copyFile(source, destination);
        } else if (withTrailingSlash(destination).startsWith(withTrailingSlash(source))) {
            // A copy into itself would never end.
            throw YFileException(YFormattedString("Cannot copy %s to %s", static_cast<const char*>(source),
                                                  static_cast<const char*>(destination)),
                                 -6);
        } else {
            YFileOperations::copyTree(source, destination);
        }
    } catch (const YException& e) {
        logNotice(YFormattedString("Cannot move WebDAV resource: %s to %s", static_cast<const char*>(request.filePath),
                                   static_cast<const char*>(target.filePath)));
        answerWriteFailure(e);
        return;
    }
    answer(201);
}

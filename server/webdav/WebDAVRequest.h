#pragma once

#include <vector>

#include "server/access/AccessDecision.h"
#include "server/webdav/LockTable.h"
#include "ybase/text/YString.h"

class UploadPolicy;

class HTTPRequest;
class HTTPResponse;
class MultiStatusBody;
class UserDB;
class XMLDocument;
class YException;
class YFile;
class YFileInfo;
struct VDir;

// One WebDAV request (PROPFIND, PROPPATCH, MKCOL, PUT, DELETE, MOVE, COPY,
// LOCK, UNLOCK) on
// the per-user home folders below /webdav-users/, or, for the administration
// login cvadmin, on every path of the host.
//
// Construction performs the Basic login against the user table (realm "Login
// for WebDAV required"; a refused login has been answered with 401) and
// decides whether the login may touch the target (denied): a user only his
// own home folder, cvadmin everything but the /webdav-users/ root itself.
// A target whose real path (symbolic links resolved) leaves its document root
// or home folder is denied too.
//
// Each method answers with its status and, where it has one, a body; a
// refused target is 403 and a file-system refusal 409, both with an empty
// body and (for 409) a notice naming the path. A missing source throws
// YFileNotFoundException (the worker answers 404). XML bodies (PROPFIND,
// PROPPATCH, LOCK) are read up to MAX_XML_BODY (413 beyond) and parsed
// strictly (400 when malformed); other bodies but PUT's are ignored.
//
// Write locks (class 2) live in the shared LockTable. Every method that
// changes a resource first evaluates the If header (412 when it fails) and
// then checks that the locks on what it changes were submitted (423 when
// not). Dead properties are kept by PropertyStore with the file itself.
class WebDAVRequest {
public:
    static constexpr const char* REALM = "Login for WebDAV required";
    // Largest piece read from the connection at once.
    static constexpr unsigned long READ_PIECE = 65535;
    // Ignored bodies beyond this are left unread (the connection then closes).
    static constexpr int64_t MAX_IGNORED_BODY = 1024 * 1024;
    // Largest XML body that is parsed; a larger one is refused with 413.
    static constexpr int64_t MAX_XML_BODY = 1024 * 1024;
    // Longest file-system path, in UTF-16 units; longer or invalid UTF-8
    // paths fail with YException "Invalid UTF8 characters" (-1).
    static constexpr unsigned long MAX_PATH_UNITS = 2048;

    // loginFile: the cvadmin password file; hostRoot: the document root of
    // the selected host (destinations of MOVE and COPY are mapped from it);
    // deleteRecursive: DELETE may remove a folder that is not empty.
    WebDAVRequest(HTTPRequest& request, UserDB& users, const char* loginFile, const char* hostRoot,
                  bool deleteRecursive);

    // The file of the request, symbolic links followed, lies outside its
    // document root (the home folder): what GET, HEAD and POST in a WebDAV
    // folder refuse, like the WebDAV methods themselves.
    static bool leavesDocumentRoot(const HTTPRequest& request);

    // The uploads refused into served folders (not owned; none: no check).
    void setUploadPolicy(const UploadPolicy* policy) { uploadPolicy = policy; }

    bool isAuthorised() const { return authorised; }
    // Why the login was refused (what the caller answers when not authorised).
    const AccessDecision& getLoginAnswer() const { return loginAnswer; }
    // The login name the client sent (for the access log).
    const YString& getUser() const { return user; }

    // A WebDAV method: the member that carries it out.
    using Method = void (WebDAVRequest::*)();
    // The member of a method (HTTPRequest::methodIndex); null when it is no
    // WebDAV method (GET, HEAD, POST and the rest).
    static Method methodFor(int methodIndex);

    void propfind();
    void proppatch();
    void mkcol();
    void put();
    void remove();
    void move() { moveOrCopy(false); }
    void copy() { moveOrCopy(true); }
    void lock();
    void unlock();

    // The entity tag of a file or folder: the same for PROPFIND's getetag
    // and the ETag header of GET.
    static YString entityTag(const char* path);

    // Whether a Destination value names this server: a bare path does; an
    // absolute URL ("http://", "https://" or "//" and a host) does when its
    // host name is the one of the request's Host header (any case; when both
    // are loopback names, such as localhost and 127.0.0.1, any two) and its
    // port (the scheme's default when none is given) is the Host's own or
    // one of ownPorts (the ports this server listens on). MOVE and COPY to
    // any other host are answered 502: they cannot be carried out here.
    static bool namesThisServer(const char* destination, const char* hostHeader, bool secure,
                                const unsigned* ownPorts, unsigned portCount);

private:
    // What a method changes, for the lock check: the resource itself (its
    // covering locks), everything below it, and its parent's member list.
    enum LockScope { LOCK_SELF = 1, LOCK_MEMBERS = 2, LOCK_PARENT = 4 };
    struct Resource;
    struct PropertyQuery;

    bool isAdministrator() const;
    // Reads an XML body into document; present is false for an empty body.
    // False when it was answered already (413 too large, 400 malformed).
    bool readXml(XMLDocument& document, bool& present);
    // Maps a URL (or path) of this host to its file path, with the same
    // checks as a Destination; false when it lies outside what the login may
    // touch.
    bool mapURL(const char* url, YString& filePath, HTTPRequest* mapped = nullptr);
    // Evaluates the If header (412) and checks the locks on path within
    // scope were submitted (423). False when the request was answered.
    bool checkLocks(const YString& path, unsigned scope, bool evaluate = true);
    bool tokensSatisfy(const std::vector<LockTable::Lock>& locks) const;
    // The depth of the request (0, 1 or -1 for infinity); fallback when absent.
    int requestDepth(int fallback) const;
    void answerLock(const LockTable::Lock& lock, unsigned code);
    void appendLockDiscovery(const char* path, YString& out);
    void addResource(MultiStatusBody& body, const PropertyQuery& query, const Resource& resource);
    bool liveProperty(const char* name, const Resource& resource, YString& out);
    void copyTree(const YString& from, const YString& to);
    bool mayWrite(const VDir* dir) const;
    // Reads the body (at most MAX_IGNORED_BODY bytes) and drops it.
    void readBody();
    void moveOrCopy(bool copy);
    // True (answered 403 and logged) when the upload policy refuses writing
    // the file or folder tree source at path.
    bool refusedUpload(const YString& path, const YString& source, bool folder);
    // Copies the PUT body into file; false when the client stopped short.
    bool receiveBody(YFile& file);
    void logIncompleteUpload();
    // The request path with a trailing '/' (the base of listed names).
    YString collectionPath() const;
    bool homeTimes(uint64_t& created, uint64_t& modified);
    void addVirtualFolder(MultiStatusBody& body, const char* href, const char* name);
    void listUsers(MultiStatusBody& body);
    void listServerRoot(MultiStatusBody& body);
    void listFilePath(MultiStatusBody& body);
    void addListingEntry(MultiStatusBody& body, const YFileInfo& entry);
    // Status with an empty body.
    void answer(unsigned code);
    // 507 when a file operation found no room, else 409.
    void answerWriteFailure(const YException& failure);
    void logNotice(const char* text);

    HTTPRequest& request;
    HTTPResponse& response;
    UserDB& users;
    YString hostRoot;
    bool deleteRecursive;
    AccessDecision loginAnswer;
    bool authorised = false;
    // The login may not touch the target's name (its folder lies outside).
    bool denied = true;
    // Nor what the target names when a symbolic link is followed.
    bool deniedToFollow = true;
    bool isRoot = false;
    YString path;
    YString user;
    // What a PROPFIND asks for, and the depth of PROPFIND and COPY.
    const PropertyQuery* query = nullptr;
    int depth = 1;
    // State tokens the If header submitted.
    std::vector<YString> submittedTokens;

    const UploadPolicy* uploadPolicy = nullptr;
};

#pragma once

#include <cstdint>

#include "ybase/containers/YHashtable.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"

class CorvaneControl;
class HTTPResponse;
class RequestBodyReader;
class UniversalSocket;
struct ServerCFG;
struct VDir;
class VHostCFG;

// The request being served: one per request, owned by the worker and never
// shared between threads. readHead reads the head, parseHead validates it and
// fills the fields, setURI turns a raw URI into the decoded path, query, script
// name, path info and file-system path. Malformed input is reported by throwing
// HTTPHeaderException with the status of the error page. The body is not read
// here: a handler reads it through `body`.
//
// The fields are public: every handler (static files, gateways, .htaccess,
// WebDAV) reads them by these names.
class HTTPRequest {
public:
    // Positions in the method table (methodIndex).
    enum Method {
        METHOD_GET = 0, METHOD_HEAD, METHOD_POST, METHOD_TRACE, METHOD_CONNECT, METHOD_OPTIONS,
        METHOD_PROPFIND, METHOD_PROPPATCH, METHOD_MKCOL, METHOD_PUT, METHOD_DELETE, METHOD_MOVE,
        METHOD_COPY, METHOD_LOCK, METHOD_UNLOCK,
    };
    // Flag bits of setURI.
    enum URIFlags {
        URI_VIRTUAL_DIRECTORIES = 1,  // map the path through the host's virtual directories
        URI_CHECK_CONTAINMENT = 2,    // refuse a path that climbs above its root
        URI_LAST_QUERY = 4,           // the query string starts after the last '?'
        URI_ALL = 7,
        // What a request URI from the request line gets: a '?' inside the
        // query is part of it (only the rewrite engine asks for the last one).
        URI_REQUEST = URI_VIRTUAL_DIRECTORIES | URI_CHECK_CONTAINMENT,
    };

    // Bounds of a request head (a longer line, a larger head or more header
    // lines are refused with 400 and the connection is closed).
    static constexpr unsigned long MAX_LINE_LENGTH = 16 * 1024;
    static constexpr unsigned long MAX_HEAD_SIZE = 64 * 1024;
    static constexpr unsigned long MAX_HEADER_LINES = 100;
    static constexpr unsigned long MAX_URI_LENGTH = 4096;

    HTTPRequest(HTTPResponse* response, CorvaneControl* control);

    // Back to the state of a new request for the next one on the same
    // object: every field as the constructor leaves it, while the texts,
    // the header table and the line list keep their memory.
    void recycle();

    // Reads the head's lines (up to the empty line or the end of the data) into
    // `lines`, and the same lines each followed by "\n" into rawHead (for the
    // header log). Lines end with LF or CR LF; empty lines before the request
    // line are skipped. No lines at all means the peer closed or sent nothing.
    // Throws HTTPHeaderException 400 (and sets closeConnection) when the head
    // exceeds its bounds or holds a CR that does not end its line; socket
    // failures (timeout, TLS) pass through.
    void readHead(UniversalSocket& socket, YString& rawHead);

    // Parses `lines`. requestsServed is the number of requests already answered
    // on this connection (for the keep-alive answer). A request target in
    // absolute form gives the path and the host. Keep-alive holds when the
    // setting allows it and the client asked for it: the Connection token
    // "keep-alive" (any case), or HTTP/1.1 without "close". Throws
    // HTTPHeaderException: 505 for HTTP/2 and later, 400 for a folded header
    // line or two different Host values, and the refusals of the table.
    void parseHead(const ServerCFG& settings, unsigned requestsServed);

    // The value of an upper-cased header name, or def.
    const char* getHeader(const char* upperName, const char* def = "");

    // See URIFlags; throws HTTPHeaderException 400 for a bad encoding or a path
    // outside its root. Uses `vhost` (handlers, virtual directories), which the
    // worker selects before the first call.
    void setURI(const char* newUri, int flags);

    // Throws HTTPHeaderException "Path points outside home directory." (400)
    // when localPath climbs above its root.
    void checkContainment();

    // Percent-decodes text into out. '%' with two hex digits becomes that byte;
    // any other byte after '%' throws "Wrong URI encoding" (400); a '%' at the
    // end, or followed by one byte and the end, ends the decoding. With
    // convertLatin1, a result without any two-byte UTF-8 sequence is taken as
    // Latin-1 and converted to UTF-8.
    static void percentDecode(const char* text, unsigned long length, YString& out, bool convertLatin1);

    // The position just after the first occurrence of a handler extension
    // (".php") in a decoded path, at or after from, that ends a path segment
    // (followed by '/' or the end of the path); -1 when there is none.
    static long findExtensionEnd(const YString& path, const char* extension, unsigned long from = 0);

    // The script path (filePath) names a folder ("/lib.php/"): joins the path
    // info back onto the paths and looks for the next handler extension
    // after that folder, which then splits them as setURI does.
    void passScriptFolder();

    // Resolves the "." and ".." segments of a decoded path ("/a/./b/../c" is
    // "/a/c"), so that no later step sees a path other than the one that is
    // served. Throws HTTPHeaderException "Path points outside home
    // directory." (400) for a path that climbs above its root.
    static void removeDotSegments(YString& path);

    YLinkedList<YString, const char*> lines;  // every line of the head, the request line first
    YString protocol;                  // third token of the request line, upper-cased
    float version = 1.1f;
    bool isSSL = false;
    bool isWebDAV = false;
    YString method;                    // upper-cased method token
    int methodIndex = -1;
    YHashtable<YString, YString, const char*, const char*> headers;  // NAME (upper-cased) -> trimmed value
    YString uri;                       // normalised request URI (path and query)
    YString originalUri;               // URI before the first replacing setURI
    int rewritten = 0;
    YString queryString;
    YString decodedQuery;              // filled on demand by the rewrite engine
    YString hostName;                  // Host value, lower-cased (port kept)
    YString hostHeader;
    int hostPort = 0;
    YString userAgent;
    int64_t contentLength = 0;         // a validated non-negative number; 0 without body
    YString mediaType;
    YString boundary;
    YString contentType;
    YString scriptName;                // decoded URL path without query
    YString localPath;                 // URL path below the document root or virtual directory
    YString filePath;                  // documentRoot + localPath
    YString pathInfo;
    YString fileName;                  // last component of scriptName
    YString scriptExtension;           // handler extension that split scriptName and pathInfo
    YString mimeType;
    VDir* vdir = nullptr;
    YString serverAddr, serverPort, serverName;
    YString remoteAddr, remotePort, remoteHost;
    // The user a .htaccess login accepted (REMOTE_USER); empty without one.
    YString remoteUser;
    // Variables the rewrite E flag set during this request, which its scripts
    // receive before those of the process-wide table. Owned by whoever
    // evaluates the .htaccess files (the worker's ModRewrite); null: none.
    const YHashtable<YString, YString, const char*, const char*>* rewriteEnvironment = nullptr;
    YString documentRoot;
    YString phpIni;
    HTTPResponse* response;
    // The request's body, set by whoever serves the request (null: none can
    // be read). The response tells it when the answer's head goes out.
    RequestBodyReader* body = nullptr;
    VHostCFG* vhost = nullptr;
    CorvaneControl* control;

    // Set when the request cannot be followed by another one on the same
    // connection (a head over its bounds, an unusable Content-Length, a
    // Transfer-Encoding): the worker closes the connection after the answer.
    bool closeConnection = false;
    // The body comes with "Transfer-Encoding: chunked" (decoded as `body`
    // is read); contentLength is 0 until the whole body was collected for a
    // script.
    bool chunkedBody = false;
    // A Content-Length header was sent (PUT needs a length or a chunked body).
    bool hasContentLength() const { return contentLengthSeen; }
    // The request URI as it stood in the request line (before setURI); the
    // path and query of a target in absolute form.
    YString requestURI;
    // An HTTP/1.1 client asked for "100 Continue" before it sends the body.
    bool expectContinue = false;
    // The request waited parked for a script slot until its pool's wait
    // limit ran out: its script may still take a process that is free now,
    // but waits for none.
    bool processWaitOver = false;

private:
    void parseRequestLine(const YString& line);
    void parseHeaderLine(const YString& line, const ServerCFG& settings, unsigned requestsServed);
    void applyHeader(const YString& name, YString& value, const ServerCFG& settings,
                     unsigned requestsServed);
    bool readHeadLine(UniversalSocket& socket, YString& line, bool& overflow, bool& bareCR);
    void splitAbsoluteTarget();
    void readConnectionTokens(const YString& value);
    void decideKeepAlive(const ServerCFG& settings, unsigned requestsServed);
    static int portOfHost(const YString& host, const ServerCFG& settings);
    void normaliseURI(const char* newUri, bool& hasPercent);
    void splitPathInfo();
    void mapVirtualDirectory();
    bool hostSeen = false;
    bool connectionKeepAlive = false;  // the Connection header holds "keep-alive"
    bool connectionClose = false;      // ... or "close"
    YString targetHost;                // host of a request target in absolute form
    bool contentLengthSeen = false;
    // Working texts kept with their memory from one request to the next.
    YString headLine;
    YString scratchName;
    YString scratchValue;
    // The Keep-Alive value of the last request, and the settings it shows.
    YString keepAliveText;
    unsigned keepAliveTimeout = 0;
    unsigned keepAliveMaximum = 0;
};

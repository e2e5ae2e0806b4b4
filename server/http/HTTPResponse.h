#pragma once

#include <cstdint>

#include <zlib.h>

#include "server/http/HTTPStatus.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

class CorvaneControl;
class HTTPRequest;

// The one byte range of a Range header that a static file honours.
struct ByteRange {
    enum Kind { NONE, FROM_TO, FROM, SUFFIX };
    Kind kind = NONE;
    uint64_t first = 0;   // FROM_TO and FROM: the first byte
    uint64_t last = 0;    // FROM_TO: the last byte
    uint64_t suffix = 0;  // SUFFIX: the number of bytes at the end of the file

    // Reads a Range value: "bytes=FIRST-LAST", "bytes=FIRST-" or
    // "bytes=-SUFFIX" (unit without regard to case, blanks around the parts
    // allowed). Anything else, several ranges included, leaves kind NONE: the
    // header is then ignored and the whole file goes out.
    static ByteRange parse(const char* value);
    bool isRequested() const { return kind != NONE; }
};
class ResponseHeaderHook;
class StaticFileCache;
class UniversalSocket;

// The answer of one request while it is produced. Producers set a status and
// headers and write body bytes; the response decides by itself whether the
// body goes out with a Content-Length, chunked, or deflate-compressed, writes
// the status line and header block exactly once, and keeps what the access log
// needs (status, body bytes sent) and whether the connection stays open.
//
// Headers are kept by upper-cased name; a value holds one or more complete
// lines ("Name: value"), several joined by "\n". CR and LF never reach a stored
// header from a name or value: they are replaced by blanks.
//
// The head is written together with the first body bytes (or at finish), so a
// head and a small body leave in one system call.
//
// Socket failures while writing propagate as YSocketException, except where an
// operation says otherwise. Belongs to one worker thread.
class HTTPResponse {
public:
    enum ConnectionMode { CONNECTION_UNSET = 0, CONNECTION_CLOSE = 1, CONNECTION_KEEP_ALIVE = 2 };

    // Bodies with a declared length of at least this many bytes are compressed
    // when the client and the settings allow deflate.
    static constexpr int64_t COMPRESSION_THRESHOLD = 32768;
    static constexpr unsigned long OUT_BUFFER_SIZE = 65535;

    HTTPResponse(UniversalSocket* socket, CorvaneControl* control);
    ~HTTPResponse();
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    // Back to 200 "OK", connection mode unset, nothing sent, empty buffer.
    void reset();

    // The request answered. When the head goes out, the request's body
    // learns it (RequestBodyReader::startAnswer); a body the client still
    // holds back for "100 Continue" then closes the connection.
    void setRequest(HTTPRequest* request) { this->request = request; }
    HTTPRequest* getRequest() const { return request; }
    // Applied to the headers just before the head goes out (null: none).
    void setHeaderHook(ResponseHeaderHook* hook) { headerHook = hook; }
    ResponseHeaderHook* getHeaderHook() const { return headerHook; }
    UniversalSocket* getSocket() const { return socket; }
    CorvaneControl* getControl() const { return control; }

    // --- status
    void setStatus(const HTTPStatus& status) { this->status = status; }
    void setStatus(unsigned code) { status = HTTPStatus::fromCode(code); }
    const HTTPStatus& getStatus() const { return status; }
    unsigned getStatusCode() const { return status.getCode(); }
    const char* getStatusText() const { return status.getText(); }
    bool isSuccess() const { return status.isSuccess(); }

    // --- headers (name as the caller writes it; looked up upper-cased)
    void setHeader(const char* name, const char* value);
    void setHeaderIfAbsent(const char* name, const char* value);
    void addHeader(const char* name, const char* value);
    // Appends ", value" to each line of an existing entry; with dropEqual,
    // tokens of the old value equal to the new value are dropped first.
    void appendHeader(const char* name, const char* value, bool dropEqual);
    void unsetHeader(const char* name);
    // A raw "Name: value" line from a script. Several lines of one name from
    // the script all go out (Set-Cookie lines also add to those set before);
    // the first line of a name replaces an entry the server set, and the
    // headers that frame or place the answer (Content-Type, Content-Length,
    // Location, Status, Connection, Keep-Alive, Transfer-Encoding) keep one
    // line, the last. With replace, the line replaces every line of its
    // name. A line without ':' is ignored.
    void addHeaderLine(const char* rawLine, bool replace = false);
    bool hasHeader(const char* name);
    // The stored line(s) of a header, or nullptr.
    const YString* getHeaderLines(const char* name);

    // --- compression negotiation
    // The setting content_encoding: only "deflate" allows compression.
    void allowCompression(const char* contentEncoding);
    // The setting serverHeader=minimal: "Server: Corvane" without versions.
    void setMinimalServerHeader(bool minimal) { minimalServerHeader = minimal; }
    // The request's Accept-Encoding value.
    void acceptEncoding(const char* value);

    // --- body and connection
    // Builds the head once (see the class comment for when it is written).
    void sendHeaders();
    // Writes body bytes. Buffered (direct false) bytes are collected up to
    // OUT_BUFFER_SIZE; direct bytes go out at once (chunked and/or deflated as
    // decided). last marks the final piece of a compressed body.
    void writeBody(const void* data, unsigned long length, bool last, bool direct);
    void flush();
    // Writes the head (once the headers are final), the buffered body bytes
    // and what is held back for the next write (a chunk's closing CR LF):
    // what a producer has written so far reaches the client now.
    void flushToClient();
    // Ends the response: writes what is pending, ends a deflate stream with
    // its final block and trailer, writes the last chunk. Never throws: a
    // failure clears keep-alive (the caller then closes the connection).
    void finish();
    // The body breaks off (a script failed in mid-output): what is buffered
    // still goes out, but finish writes neither the last chunk nor the end of
    // a deflate stream, and the connection closes, so the client sees that
    // the answer is incomplete.
    void abortBody();
    // Before the head went out: forgets the body bytes buffered so far and
    // the header lines a script set, so an error page can take their place.
    void discardScriptOutput();
    // Keep-alive on or off; turning it off before the head is written also
    // drops the Connection and Keep-Alive lines, so the head says "close".
    void setKeepAlive(bool on);
    bool keepAlive() const { return connectionMode == CONNECTION_KEEP_ALIVE; }
    int getConnectionMode() const { return connectionMode; }
    // HEAD: status and headers as for GET, but no body bytes ever go out.
    void setBodySuppressed(bool suppressed) { bodySuppressed = suppressed; }
    // sendFile takes small files from cache (null: read from disk each time).
    void setFileCache(StaticFileCache* cache) { fileCache = cache; }
    bool isBodySuppressed() const { return bodySuppressed; }

    // --- error pages and redirects
    // Writes an error page (or uses the .htaccess error document of the
    // status: a redirect, an internal restart by throwing ErrorPageException,
    // or a custom text). Does nothing once the head was sent. Socket failures
    // clear keep-alive and are rethrown unless ignoreSocketErrors.
    void sendError(const HTTPStatus& status, const char* message, bool ignoreSocketErrors);
    // As above; messageIsMarkup inserts a fixed server text that already is
    // HTML as it stands (any other message is HTML-escaped into the page).
    void sendError(const HTTPStatus& status, const char* message, bool ignoreSocketErrors,
                   bool messageIsMarkup);
    // 300..399: status, Location, head. Any other code: sendError with the url.
    // A url that starts with "//" (or "/\") keeps one '/' of that run, so a
    // path never becomes a reference to another host.
    void redirect(const char* url, unsigned code);

    bool isErrorDocumentsEnabled() const { return errorDocumentsEnabled; }
    void setErrorDocumentsEnabled(bool enabled) { errorDocumentsEnabled = enabled; }
    // Status code -> error document, filled by .htaccess ErrorDocument.
    YHashtable<int, YString, int, const char*>& getErrorDocuments() { return errorDocuments; }

    // --- static files
    // Sends the file at path with Date, Last-Modified, Content-Type,
    // Content-Length and Accept-Ranges; honours one byte range (416 "Range
    // Not Satisfiable" when it starts beyond the end) and the condition date
    // (If-Modified-Since, else If-Range). Throws YFileNotFoundException "File not found: %s" when the file
    // cannot be opened (a directory included) and YException "Invalid unicode
    // characters" (-1) for an unusable path; read failures end in a 500 page,
    // a client that went away clears keep-alive.
    void sendFile(const char* path, const char* mimeType, bool isHead, const char* condition,
                  const ByteRange& range);

    bool isHeadersSent() const { return headersSent; }
    // Marks the head as written without writing it (after a failed write).
    void setHeadersSent() { headersSent = true; }
    uint64_t getBytesSent() const { return bytesSent; }
    bool isChunked() const { return chunked; }
    bool isDeflating() const { return deflating; }
    int64_t getContentLength() const { return contentLength; }

    // Formats seconds since 1970 as an HTTP date ("Tue, 05 Mar 2024 08:04:09 GMT").
    static void formatHTTPDate(uint64_t seconds, YString& out);
    // A header name as clients read one: one or more token characters
    // (letters, digits and !#$%&'*+-.^_`|~), nothing else.
    static bool isHeaderName(const char* name);

private:
    static bool isSingleHeader(const YString& upperName);
    void storeHeader(const char* name, const char* value, int mode);
    void inspectHeader(const YString& upperName, const char* value);
    void startDeflate();
    void endDeflate();
    void deflateAndSend(const unsigned char* data, unsigned long length, int flushMode);
    void sendChunk(const unsigned char* data, unsigned long length);
    void transmit(const void* data, unsigned long length);
    void writePending();
    // Writes the pending bytes with the hint that a file's bytes follow at
    // once on the same connection (plain TCP only).
    void writePendingBeforeFile();
    void writeErrorPage(const YString& body, bool ignoreSocketErrors);
    void sendFileBody(class YFile& file, uint64_t offset, uint64_t remaining);
    void logText(const char* text, int level);

    ResponseHeaderHook* headerHook = nullptr;
    HTTPRequest* request = nullptr;
    UniversalSocket* socket;
    YHashtable<YString, YString, const char*, const char*> headers;
    // Names that came through addHeaderLine (a script's header lines).
    YHashtable<YString, YString, const char*, const char*> scriptHeaderNames;
    HTTPStatus status;
    bool headersSent = false;
    bool compressionOff = false;
    bool minimalServerHeader = false;
    CorvaneControl* control;
    unsigned deflateAccepted = 0;
    unsigned deflateAllowed = 0;
    int64_t contentLength = 0;
    YString outBuffer;
    int connectionMode = CONNECTION_UNSET;
    bool errorDocumentsEnabled = true;
    YHashtable<int, YString, int, const char*> errorDocuments;
    bool deflating = false;
    uint64_t bytesSent = 0;
    bool chunked = false;
    z_stream zstream{};
    bool zstreamOpen = false;
    bool zstreamHeaderDropped = false;
    bool zstreamFinished = false;
    YString deflateOut;
    uint64_t compressedTotal = 0;

    bool bodySuppressed = false;
    StaticFileCache* fileCache = nullptr;
    bool bodyAborted = false;   // see abortBody
    // Bytes ready for the wire but not yet written (the head, a chunk trailer).
    YString pending;
    // While finish() runs, body pieces that fit are only added to pending.
    bool holdingWrites = false;
};

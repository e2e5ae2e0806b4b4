#pragma once

#include <atomic>
#include <memory>

#include "server/access/ModRewrite.h"
#include "server/access/UserDB.h"
#include "server/http/HandlerTable.h"
#include "server/runtime/Metrics.h"
#include "server/http/UploadPolicy.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YSemaphore.h"

class ClientConnection;
class CorvaneControl;
class HTTPRequest;
class HTTPResponse;
class RequestBodyReader;
class VirtualHosts;

// The HTTP connection worker: one thread of the listeners' shared pool. It
// takes a connection whose request head has arrived from the connection
// queue (the listener's event loop did the TLS handshake and read the head),
// serves that request and any pipelined one behind it, and gives the
// connection back to its listener to wait for the next request (keep-alive). Each request is read,
// parsed, mapped onto the selected virtual host, answered (static file,
// listing, script, OPTIONS, error page) and logged to the access log.
//
// The worker owns its connection socket and its configuration tables (virtual
// hosts with their MIME tables and handlers), built when its thread starts and
// on every reload, never per request. handleConnection, start and stop are
// called from other threads; they only set flags, take the connection over
// and signal the semaphore.
class CorvaneWorker : public UniversalWorker {
public:
    // A keep-alive connection whose unread request body is larger than this is
    // closed instead of being read to its end.
    static constexpr int64_t MAX_DISCARDED_BODY = 1024 * 1024;
    // A chunked request body for a script is collected in memory up to this
    // size (larger ones are refused with 413).
    static constexpr int64_t MAX_COLLECTED_BODY = 64 * 1024 * 1024;
    // Re-evaluations of the .htaccess files after internal rewrites.
    static constexpr unsigned MAX_REWRITES = 10;

    CorvaneWorker();
    ~CorvaneWorker() override;
    CorvaneWorker(const CorvaneWorker&) = delete;
    CorvaneWorker& operator=(const CorvaneWorker&) = delete;

    // Takes a copy of the settings and the controller; call before start.
    void configure(const ServerCFG& settings, CorvaneControl* control);

    void run() override;
    // Starts the thread (highest priority) when it does not run; a running
    // worker reloads its configuration before its next request.
    void start() override;
    bool handleConnection(ClientConnection* connection) override;
    void stop(bool wait, unsigned long timeoutMs) override;
    bool isBusy() const override { return busy.load(); }
    InlineResult serveInline(ClientConnection* connection) override;
    // Makes this (never started) worker the inline server of a listener:
    // loads its configuration on the calling thread. False when that failed.
    bool prepareInline() override;
    // The file cache's change queue (when the cache is on).
    int changeNoticeHandle() override;
    void collectChanges() override;
    // The 1-based number of the worker, named in log lines of its connections.
    void setNumber(uint32_t value) { number = value; }

private:
    enum class Failure { NONE, HEADER, TIMEOUT, SOCKET, OTHER, NOT_FOUND };

    void loadConfiguration();
    // The handlers of the tables just loaded.
    void buildHandlerTable();
    // The next ready connection from the queue, or after waiting (nullptr
    // when woken for something else: stop, reload).
    ClientConnection* takeConnection();
    void leavePool();
    // Serves the requests whose heads are there, then gives the connection
    // back to its listener or closes it.
    void serveConnection(ClientConnection* next);
    void endConnection();
    // Lets go of the connection without closing it.
    ClientConnection* releaseConnection();
    enum class NextHead { ARRIVED, NOT_YET, CLOSED };
    // Waits a moment for the next request head on a kept-alive connection.
    NextHead awaitNextHead();
    // How one request ended: the connection may serve another one, must
    // close, or (on an event loop, nothing answered yet) goes to a worker.
    enum class RequestEnd { KEEP_ALIVE, CLOSE, HAND_OVER };
    RequestEnd serveRequest(unsigned requestsServed);
    // Reads and parses the head; false when the peer sent nothing.
    bool readRequest(HTTPRequest& request, HTTPResponse& response, unsigned requestsServed, bool& accessLog);
    void fillConnectionFields(HTTPRequest& request);
    // A request of an HTTP/2 stream: its protocol and logged request line.
    static void markHTTP2(HTTPRequest& request);
    void selectVirtualHost(HTTPRequest& request, bool& accessLog);
    // Steps from the login check to the handler's answer; false (on an
    // event loop) when nothing was answered and a worker must serve it.
    bool dispatch(HTTPRequest& request, HTTPResponse& response);
    // The request makes the thread wait before its handler is known.
    static bool mustWaitBeforeHandler(const HTTPRequest& request);
    // A parked request has its script slot (or its wait ran out): the
    // connection's parking marks go, and a client that left ends it here.
    void leaveParking(HTTPRequest& request, bool slotHeld);
    // The resolution loop: directory redirect, index file, forbidden and
    // ".ht" checks, .htaccess rules and rewrites (re-evaluated at most
    // MAX_REWRITES times); false when the request was answered on the way.
    bool resolvePath(HTTPRequest& request, HTTPResponse& response, bool& isDirectory, bool& indexFound);
    void redirectToDirectory(HTTPRequest& request, HTTPResponse& response);
    // Appends the first existing index file to the request; false when none.
    bool findIndexFile(HTTPRequest& request);
    // Walks the directories of localPath from the deepest up to the root,
    // loading their .htaccess files (urlPrefix: the URL path of the mapped
    // folder); true when a "forbidden" marker was seen.
    bool walkDirectories(const HTTPRequest& request, const YString& urlPrefix);
    // YSystem::existsFile through the file cache when it is on.
    bool fileExists(const char* path, bool directory);
    // Basic authentication of a login-protected virtual directory; false
    // when the client was answered (401).
    bool checkDirectoryLogin(HTTPRequest& request);
    // The panel's own answers (status, metrics, user changes): the cvadmin
    // login first, unless the metrics are open to loopback clients.
    void serveAdminPanel(HTTPRequest& request, HTTPResponse& response);
    // Answers GET or HEAD of a pending ACME HTTP-01 token with its key
    // authorization; false for every other request.
    static bool serveAcmeChallenge(HTTPRequest& request, HTTPResponse& response);
    // The handler of a resolved request (unlistedDirectory: a folder without
    // an index file); null when the request was refused here (403, 501).
    RequestHandler* selectHandler(HTTPRequest& request, HTTPResponse& response, bool unlistedDirectory);
    // The figure family a handler's requests are timed under.
    Metrics::Handler metricsFamilyOf(RequestHandler* handler);
    // Reads the rest of an unread request body so the next head starts
    // where it should; false when the connection has to close instead.
    bool discardUnreadBody(HTTPRequest& request, RequestBodyReader& body);
    // Reads what the peer still sends (briefly, and bounded) before a refused
    // connection closes, so that the answer is not lost to a connection reset.
    void lingerBeforeClose();
    void log(const char* text, int level);

    // What configure handed over; taken into `settings` and `control` by the
    // worker thread itself when it (re)loads, so a running request never sees
    // a change.
    ServerCFG configuredSettings;
    CorvaneControl* configuredControl = nullptr;
    YCriticalSection configureLock;
    ServerCFG settings;
    YSemaphore wakeup{0};
    // The connection being served (nullptr between connections) and its
    // socket; `noConnection` stands in so log lines always have an origin.
    ClientConnection* connection = nullptr;
    UniversalSocket noConnection;
    UniversalSocket* socket = &noConnection;
    std::atomic<ClientConnection*> pendingConnection{nullptr};
    // A parked connection this worker took when its script ended, served
    // after the current one (only this thread touches it).
    ClientConnection* takenOver = nullptr;
    // Inline: the request handed over runs a script of a pool of this many
    // processes (0: none or no such limit), waiting for one at most this long.
    size_t inlineScriptLimit = 0;
    unsigned long inlineScriptWaitMs = 0;
    uint32_t number = 0;
    bool headTimedOut = false;
    bool inlineMode = false;  // serving on an event loop: nothing may wait
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> busy{false};
    CorvaneControl* control = nullptr;
    std::atomic<bool> reloadRequested{false};
    YString workingDirectory;
    YString peerAddress;
    YString peerPort;
    std::unique_ptr<VirtualHosts> hosts;
    UserDB users;
    UploadPolicy uploadPolicy;
    ModRewrite htaccess;
    HandlerTable handlerTable;
    // The process's file cache, or null when the settings turn it off.
    class StaticFileCache* fileCache = nullptr;
    uint64_t lastAnswerBytes = 0;  // body bytes of the last answer
    Metrics::Handler requestHandler = Metrics::HANDLER_OTHER;  // what answered the current request
    // The user a login accepted for the current request (access log).
    YString loginUser;
    // The request and response of this worker, and texts of its steps: each
    // request takes them over with the memory the previous one left.
    std::unique_ptr<HTTPRequest> reusedRequest;
    std::unique_ptr<HTTPResponse> reusedResponse;
    YString requestHostRoot;
    YString requestRawHead;
    YString walkDirectory;
    YString walkPath;
};

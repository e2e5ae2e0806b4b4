#pragma once

#include <atomic>
#include <memory>

#include "server/access/ModRewrite.h"
#include "server/access/UserDB.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "server/runtime/UniversalWorker.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YSemaphore.h"

class CorvaneControl;
class HTTPRequest;
class HTTPResponse;
class VirtualHosts;

// The HTTP connection worker: one thread of the listeners' shared pool. The
// listener hands it an accepted connection; the worker completes the TLS
// handshake on an HTTPS connection, serves requests on it one after another
// while keep-alive holds, and returns to the pool. Each request is read,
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
    bool handleConnection(UniversalServer* listener, UniversalSocket& socket, SSLContext* tls) override;
    void stop(bool wait, unsigned long timeoutMs) override;
    bool isBusy() const override { return busy.load(); }

private:
    enum class Failure { NONE, HEADER, TIMEOUT, SOCKET, OTHER, NOT_FOUND };

    void loadConfiguration();
    void serveConnection();
    void markClientInOrigin();
    bool performHandshake();
    // One request; false when the connection must not serve another one.
    bool serveRequest(unsigned requestsServed);
    // Reads and parses the head; false when the peer sent nothing.
    bool readRequest(HTTPRequest& request, HTTPResponse& response, unsigned requestsServed, bool& accessLog);
    void fillConnectionFields(HTTPRequest& request);
    void selectVirtualHost(HTTPRequest& request, bool& accessLog);
    // Steps from the login check to the handler's answer.
    void dispatch(HTTPRequest& request, HTTPResponse& response);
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
    // Basic authentication of a login-protected virtual directory; false
    // when the client was answered (401).
    bool checkDirectoryLogin(HTTPRequest& request);
    // Basic authentication of a WebDAV request ("Login for WebDAV required",
    // the user named in the header); the accepted user goes into user. For
    // the WebDAV handler.
    bool checkWebDAVLogin(HTTPRequest& request, YString& user);
    void chooseHandler(HTTPRequest& request, HTTPResponse& response);
    void sendStaticFile(HTTPRequest& request, HTTPResponse& response);
    // Reads the rest of an unread request body so the next head starts
    // where it should; false when the connection has to close instead.
    bool discardUnreadBody(HTTPRequest& request, HTTPResponse& response);
    // Reads what the peer still sends (briefly, and bounded) before a refused
    // connection closes, so that the answer is not lost to a connection reset.
    void lingerBeforeClose();
    void log(const char* text, int level);

    // What configure handed over; taken into `settings` by the worker thread
    // itself when it (re)loads, so a running request never sees a change.
    ServerCFG configuredSettings;
    YCriticalSection configureLock;
    ServerCFG settings;
    YSemaphore wakeup{0};
    UniversalSocket socket;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> busy{false};
    CorvaneControl* control = nullptr;
    UniversalServer* server = nullptr;
    std::atomic<bool> reloadRequested{false};
    std::atomic<bool> connectionPending{false};
    bool tlsPending = false;
    YString workingDirectory;
    YString peerAddress;
    YString peerPort;
    std::unique_ptr<VirtualHosts> hosts;
    UserDB users;
    ModRewrite htaccess;
    // The user a login accepted for the current request (access log).
    YString loginUser;
};

#include "server/http/CorvaneWorker.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <strings.h>

#include <sys/socket.h>

#include "server/access/BasicAuth.h"
#include "server/http/AccessLog.h"
#include "server/http/AdminPanel.h"
#include "server/http/BuiltInHandlers.h"
#include "server/http/ConnectionBodySource.h"
#include "server/http/DirectoryIndex.h"
#include "server/http/ErrorPageException.h"
#include "server/http/HTMLText.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/RequestBodyReader.h"
#include "server/http/StaticFileCache.h"
#include "server/http/VirtualHosts.h"
#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ClientConnection.h"
#include "server/runtime/ConnectionQueue.h"
#include "server/runtime/UniversalServer.h"
#include "server/scripts/ScriptHandler.h"
#include "server/webdav/WebDAVHandler.h"
#include "server/webdav/WebDAVRequest.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YDescriptorReserve.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/thread/YThread.h"

namespace {

const char LOGIN_REALM[] = "Login for directory required";
const char USER_FILE[] = "cfg/ftpuser.txt";
constexpr unsigned long LINGER_TIMEOUT_MS = 200;
constexpr unsigned long LINGER_MAX_BYTES = 1024 * 1024;
constexpr unsigned long NEXT_HEAD_WAIT_MS = 2;
// An event loop skips the look at a connection's send queue while the answers
// written since it was last empty stay below these (with the largest answer
// it writes, far below the send buffer).
constexpr unsigned UNSENT_CHECK_ANSWERS = 8;
constexpr uint64_t UNSENT_CHECK_BYTES = 16 * 1024;
constexpr uint64_t MAX_HEAD_BYTES = 1024;

// Raised before a script runs when every script slot is taken; the request
// has not been answered and its connection waits for a slot (parked).
struct ScriptDeferred {
    size_t processLimit;
    unsigned long waitMs;  // how long it may stay parked (0: no limit)
};

// Holds one of the pool's script slots while a script runs. A connection
// whose parked wait ran out goes on without one, to be refused unless a
// process is free right now. A worker whose connection ends with this
// request (a stream's) takes the next parked connection itself into
// takenOver when it gives the slot back: it is free for it a moment later.
// A request that cannot be served again from its head (its body was read)
// is not parked: it keeps its worker and waits for a process there.
class ScriptSlot {
public:
    ScriptSlot(ConnectionQueue* queue, const RequestHandler& handler, const ClientConnection* connection,
               ClientConnection*& takenOver, bool parkable)
        : m_queue(queue), m_processLimit(handler.processLimit()),
          m_takenOver(connection != nullptr && connection->http2Stream && takenOver == nullptr ? &takenOver
                                                                                                : nullptr)
    {
        if (m_queue == nullptr) return;
        m_held = m_queue->enterScript(m_processLimit, !parkable);
        if (!m_held && !(connection != nullptr && connection->scriptWaitOver))
            throw ScriptDeferred{m_processLimit, handler.processWaitMs()};
    }
    ~ScriptSlot()
    {
        if (!m_held) return;
        ClientConnection* next = m_queue->leaveScript(m_processLimit, m_takenOver != nullptr);
        if (next != nullptr) *m_takenOver = next;
    }
    ScriptSlot(const ScriptSlot&) = delete;
    ScriptSlot& operator=(const ScriptSlot&) = delete;

    bool isHeld() const { return m_held; }

private:
    ConnectionQueue* m_queue;
    size_t m_processLimit;
    ClientConnection** m_takenOver;
    bool m_held = false;
};

bool endsWithSlash(const YString& text) { return text.length() > 0 && text[text.length() - 1] == '/'; }

// The URL directory of a path: everything before its last '/' ("" for the root).
YString directoryOf(const YString& path)
{
    long slash = path.lastIndexOf('/');
    YString directory;
    if (slash > 0) path.substring(0, static_cast<unsigned long>(slash), directory);
    return directory;
}

bool endsWith(const YString& text, const char* suffix)
{
    unsigned long length = std::strlen(suffix);
    return length > 0 && text.length() >= length &&
           std::strcmp(static_cast<const char*>(text) + text.length() - length, suffix) == 0;
}

}  // namespace

CorvaneWorker::CorvaneWorker() = default;

CorvaneWorker::~CorvaneWorker() { stop(true, 2000); }

void CorvaneWorker::configure(const ServerCFG& newSettings, CorvaneControl* newControl)
{
    YMutexLocker locked(configureLock);
    configuredSettings = newSettings;
    configuredControl = newControl;
}

void CorvaneWorker::start()
{
    if (!isActive()) {
        stopRequested = false;
        reloadRequested = false;
        getThread().setPriority(YThread::PRIORITY_HIGHEST);
        getThread().start(this);
        return;
    }
    if (!stopRequested) {
        reloadRequested = true;
        wakeup.signal();
    }
}

bool CorvaneWorker::handleConnection(ClientConnection* connection)
{
    if (stopRequested) return false;
    busy = true;
    pendingConnection = connection;
    wakeup.signal();
    return true;
}

void CorvaneWorker::stop(bool wait, unsigned long timeoutMs)
{
    if (isActive()) {
        stopRequested = true;
        wakeup.signal();
        if (wait && !getThread().join(timeoutMs)) {
            // A worker blocked on a quiet connection wakes when it is closed.
            socket->interrupt();
            if (!getThread().join(500)) getThread().kill();
        }
    }
    busy = false;
}

void CorvaneWorker::run()
{
    try {
        loadConfiguration();
    } catch (const YException& e) {
        if (control != nullptr) control->logException(e, nullptr);
        // The thread ends without ever asking the queue for a connection.
        busy = true;
        return;
    }
    while (!stopRequested) {
        ClientConnection* next = takeConnection();
        if (next == nullptr) continue;
        try {
            serveConnection(next);
        } catch (const YException& e) {
            // One broken connection must not take the worker out of the pool.
            if (control != nullptr) control->logException(e, &socket->getConnectionInfo());
            endConnection();
        }
    }
    leavePool();
    busy = false;
}

ClientConnection* CorvaneWorker::takeConnection()
{
    ConnectionQueue* queue = getConnectionQueue();
    if (takenOver != nullptr) return std::exchange(takenOver, nullptr);
    // Not busy before asking: the queue may hand a connection over (and mark
    // the worker busy) the moment it is registered as idle.
    busy = false;
    if (queue != nullptr) {
        ClientConnection* waiting = queue->next(this);
        if (waiting != nullptr) {
            busy = true;
            return waiting;
        }
    }
    wakeup.wait(0);
    if (reloadRequested.exchange(false)) {
        try {
            loadConfiguration();
        } catch (const YException& e) {
            if (control != nullptr) control->logException(e, nullptr);
        }
    }
    return pendingConnection.exchange(nullptr);
}

void CorvaneWorker::leavePool()
{
    ConnectionQueue* queue = getConnectionQueue();
    if (queue != nullptr) queue->withdraw(this);
    // Taken from the parked ones as the thread was ending: served by another.
    if (takenOver != nullptr) {
        if (queue != nullptr)
            queue->push(std::exchange(takenOver, nullptr));
        else
            UniversalServer::closeConnection(std::exchange(takenOver, nullptr));
    }
    // Handed over while the thread was ending.
    ClientConnection* late = pendingConnection.exchange(nullptr);
    if (late != nullptr) UniversalServer::closeConnection(late);
}

void CorvaneWorker::loadConfiguration()
{
    {
        YMutexLocker locked(configureLock);
        settings = configuredSettings;
        control = configuredControl;
    }
    settings.docPath.replace('\\', '/');
    YSystem::getCurrentDirectory(workingDirectory);
    workingDirectory.replace('\\', '/');
    auto table = std::make_unique<VirtualHosts>();
    table->loadVirtualHosts(settings, workingDirectory);
    uploadPolicy.load(settings, *table);
    hosts = std::move(table);
    users.load(USER_FILE, settings.docPath);
    htaccess.clearCache();
    StaticFileCache& cache = StaticFileCache::shared();
    fileCache = settings.fileCache && cache.isUsable() ? &cache : nullptr;
    static std::atomic<bool> unusableLogged{false};
    if (settings.fileCache && fileCache == nullptr && control != nullptr && !unusableLogged.exchange(true)) {
        control->log("File cache off: the system gives no change notifications (raise "
                     "fs.inotify.max_user_instances or max_user_watches)", LOG_STATUS, nullptr);
    }
    htaccess.setFileCache(fileCache);
    buildHandlerTable();
}

void CorvaneWorker::buildHandlerTable()
{
    handlerTable.setStaticFile(std::make_unique<StaticFileHandler>(fileCache));
    handlerTable.setDirectoryListing(std::make_unique<DirectoryListingHandler>());
    handlerTable.setOptions(std::make_unique<OptionsHandler>());
    WebDAVHandler::Setup webdav;
    webdav.users = &users;
    webdav.loginFile = workingDirectory + "/" + BasicAuth::LOGIN_FILE;
    webdav.docPath = settings.docPath;
    webdav.defaultHost = hosts->getDefault();
    webdav.deleteRecursive = settings.deleteRecursive;
    webdav.uploadPolicy = &uploadPolicy;
    handlerTable.setWebDAV(std::make_unique<WebDAVHandler>(webdav, loginUser));
    handlerTable.loadScriptHandlers(
        *hosts, [this](const YString& line) { return ScriptHandler::fromLine(line, settings); });
}

bool CorvaneWorker::fileExists(const char* path, bool directory)
{
    return fileCache != nullptr ? fileCache->exists(path, directory) : YSystem::existsFile(path, directory);
}

void CorvaneWorker::serveConnection(ClientConnection* next)
{
    connection = next;
    if (next->streamOver != nullptr && next->streamOver->load()) {
        // The client gave the stream up while it waited for a worker.
        endConnection();
        return;
    }
    // Its answers may still be queued when the event loop takes it back.
    next->uncheckedAnswers = UNSENT_CHECK_ANSWERS;
    socket = &next->socket;
    socket->setConnectionNumber(number);
    peerAddress = next->peerAddress;
    peerPort = next->peerPort;
    headTimedOut = next->headTimedOut;
    for (;;) {
        const UniversalSocket::ReadMark head = socket->markReadPosition();
        bool served;
        try {
            served = serveRequest(connection->requestsServed) == RequestEnd::KEEP_ALIVE;
        } catch (const ScriptDeferred& deferred) {
            // Nothing was answered or read beyond the head: the request is
            // served again from its head when a script slot is free.
            if (!socket->rewind(head)) break;
            ClientConnection* parked = connection;
            connection = nullptr;
            socket = &noConnection;
            // Parked again after a turn keeps its first deadline.
            if (!parked->scriptParked && deferred.waitMs > 0)
                parked->scriptWaitDeadline = YSystem::getMonotonicMs() + deferred.waitMs;
            parked->scriptParked = true;
            getConnectionQueue()->park(parked, deferred.processLimit);
            return;
        }
        // A stream of an HTTP/2 connection carries one request.
        if (!served || connection->http2Stream) break;
        ++connection->requestsServed;
        if (static_cast<int64_t>(connection->requestsServed) >= settings.keepAliveMaxRequests || stopRequested) break;
        if (reloadRequested.exchange(false)) loadConfiguration();
        // Pipelined: the next head is here already and is answered at once.
        if (socket->hasCompleteHead()) continue;
        const NextHead next = awaitNextHead();
        if (next == NextHead::ARRIVED) continue;
        if (next == NextHead::CLOSED) break;
        // The connection waits for its next request in its listener's loop.
        ClientConnection* resumed = connection;
        connection = nullptr;
        socket = &noConnection;
        resumed->listener->resumeConnection(resumed);
        return;
    }
    endConnection();
}

CorvaneWorker::NextHead CorvaneWorker::awaitNextHead()
{
    // A client that keeps its connection busy sends its next request right
    // after reading the answer: waiting a moment for it here saves handing
    // the connection to the event loop and back. Only while another worker
    // is idle, so nobody waits for this one; only for plain connections,
    // whose bytes can be read without waiting for a whole TLS record.
    ConnectionQueue* queue = getConnectionQueue();
    if (socket->isTls() || queue == nullptr || !queue->hasSpareWorker()) return NextHead::NOT_YET;
    if (!socket->waitReadable(NEXT_HEAD_WAIT_MS)) return NextHead::NOT_YET;
    const int received = socket->receiveAvailable(UniversalServer::MAX_BUFFERED_HEAD);
    if (received == 0 && socket->getBufferedCount() == 0) return NextHead::CLOSED;
    return socket->hasCompleteHead() ? NextHead::ARRIVED : NextHead::NOT_YET;
}

bool CorvaneWorker::prepareInline()
{
    inlineMode = true;
    try {
        loadConfiguration();
        return true;
    } catch (const YException& e) {
        if (control != nullptr) control->logException(e, nullptr);
        return false;
    }
}

int CorvaneWorker::changeNoticeHandle()
{
    return fileCache != nullptr ? fileCache->changeHandle() : -1;
}

void CorvaneWorker::collectChanges()
{
    if (fileCache != nullptr) fileCache->refresh();
}

UniversalWorker::InlineResult CorvaneWorker::serveInline(ClientConnection* next)
{
    if (!inlineMode || hosts == nullptr || next->headTimedOut) return InlineResult::NOT_SERVED;
    // With an auto-finish after a number of requests, the request that
    // reaches it stops the server and waits for the listeners to end: it
    // must not run on a listener's own thread.
    if (settings.autoFinish < 0) return InlineResult::NOT_SERVED;
    // Answers still unsent (a client that does not read) could make the
    // next write wait. A few small answers cannot fill the send buffer, so
    // the queue is looked at only after some (or after a worker's answers).
    if (next->requestsServed > 0
        && (next->uncheckedAnswers >= UNSENT_CHECK_ANSWERS || next->uncheckedBytes > UNSENT_CHECK_BYTES)) {
        if (next->socket.getUnsentCount() != 0) return InlineResult::NOT_SERVED;
        next->uncheckedAnswers = 0;
        next->uncheckedBytes = 0;
    }
    connection = next;
    socket = &next->socket;
    socket->setConnectionNumber(0);
    peerAddress = next->peerAddress;
    peerPort = next->peerPort;
    headTimedOut = false;
    inlineScriptLimit = 0;
    const UniversalSocket::ReadMark head = socket->markReadPosition();
    RequestEnd end;
    try {
        end = serveRequest(connection->requestsServed);
    } catch (const YException&) {
        releaseConnection();
        return InlineResult::CLOSED;
    }
    if (end == RequestEnd::HAND_OVER) {
        // Nothing was answered: a worker serves the request from its head.
        const bool rewound = socket->rewind(head);
        releaseConnection();
        if (!rewound) return InlineResult::CLOSED;
        if (inlineScriptLimit > 0 && next->http2Stream && getConnectionQueue() != nullptr) {
            // A script of a process pool: while every process is taken it
            // waits parked from here, without waking a worker to park it.
            next->scriptParked = true;
            if (inlineScriptWaitMs > 0) next->scriptWaitDeadline = YSystem::getMonotonicMs() + inlineScriptWaitMs;
            getConnectionQueue()->pushScript(next, inlineScriptLimit);
            return InlineResult::QUEUED;
        }
        return InlineResult::NOT_SERVED;
    }
    const bool served = end == RequestEnd::KEEP_ALIVE && !connection->http2Stream;
    ++connection->uncheckedAnswers;
    connection->uncheckedBytes += lastAnswerBytes + MAX_HEAD_BYTES;
    if (!served || static_cast<int64_t>(++connection->requestsServed) >= settings.keepAliveMaxRequests) {
        releaseConnection();
        return InlineResult::CLOSED;
    }
    releaseConnection();
    return InlineResult::WAITING;
}

ClientConnection* CorvaneWorker::releaseConnection()
{
    ClientConnection* released = connection;
    connection = nullptr;
    socket = &noConnection;
    return released;
}

void CorvaneWorker::endConnection()
{
    if (connection == nullptr) return;
    UniversalServer::closeConnection(connection);
    connection = nullptr;
    socket = &noConnection;
}

CorvaneWorker::RequestEnd CorvaneWorker::serveRequest(unsigned requestsServed)
{
    log("Begin working", LOG_NOTICE);
    const auto started = std::chrono::steady_clock::now();
    requestHandler = Metrics::HANDLER_OTHER;
    bool accessLog = settings.enableLog;
    // One request and one response object per worker, made anew for each
    // request with the memory of the last one.
    if (!reusedResponse) {
        reusedResponse = std::make_unique<HTTPResponse>(socket, control);
        reusedRequest = std::make_unique<HTTPRequest>(reusedResponse.get(), control);
    }
    HTTPResponse& response = *reusedResponse;
    response.recycle(socket, control);
    response.allowCompression(settings.contentEncoding);
    response.setMinimalServerHeader(settings.minimalServerHeader);
    // Whichever way this ends, a request body held on disk or in memory
    // goes with it, as it went with a response object of its own.
    struct BodyReleased {
        HTTPResponse& response;
        ~BodyReleased() { response.releaseRequestBody(); }
    } bodyReleased{response};
    HTTPRequest& request = *reusedRequest;
    request.recycle();
    request.response = &response;
    request.control = control;
    response.setRequest(&request);
    ConnectionBodySource bodySource(*socket, request);
    RequestBodyReader body(bodySource, request);
    request.body = &body;
    htaccess.startRequest();
    request.rewriteEnvironment = &htaccess.getRequestEnvironment();
    response.setHeaderHook(&htaccess);
    response.setFileCache(fileCache);
    loginUser.clear();

    bool logLine = true;
    bool restart = false;
    YString errorDocument;
    YString& hostRoot = requestHostRoot;
    hostRoot.truncate(0);
    for (;;) {
        try {
            try {
                if (restart) {
                    // The document is looked up from the host's root, whatever
                    // virtual directory the failed request was in.
                    request.documentRoot = hostRoot;
                    request.setURI(errorDocument, HTTPRequest::URI_REQUEST);
                } else {
                    if (!readRequest(request, response, requestsServed, accessLog)) return RequestEnd::CLOSE;
                    hostRoot = request.documentRoot;
                    htaccess.setHostDocumentRoot(hostRoot);
                    request.setURI(request.requestURI, HTTPRequest::URI_REQUEST);
                }
                if (!dispatch(request, response)) return RequestEnd::HAND_OVER;
            } catch (const HTTPHeaderException& e) {
                // A refused head may close the connection after lingering.
                if (inlineMode) return RequestEnd::HAND_OVER;
                log(e.describe(), LOG_NOTICE);
                if (request.closeConnection) response.setKeepAlive(false);
                response.sendError(e.getStatus(), e.getMessage(), true);
            } catch (const YFileNotFoundException&) {
                const char* what = request.isWebDAV ? "WebDAV resource not found: %s, MimeType=%s"
                                                    : "File not found: %s, MimeType=%s";
                log(YFormattedString(what, static_cast<const char*>(request.filePath),
                                     static_cast<const char*>(request.mimeType)),
                    LOG_NOTICE);
                response.sendError(HTTPStatus::NOT_FOUND, request.scriptName, true);
            } catch (const YSocketException& e) {
                response.setKeepAlive(false);
                if (e.getId() == YSocketException::READ_TIMEOUT) {
                    response.sendError(HTTPStatus::REQUEST_TIMEOUT,
                                       YFormattedString("Max. %u Seconds allowed.", settings.receiveTimeout / 1000),
                                       true);
                } else {
                    logLine = false;
                }
            } catch (const YException& e) {
                response.setKeepAlive(false);
                if (YDescriptorReserve::isExhaustion(e.getSysErrCode())) {
                    // Out of descriptors: said once per episode, not per request.
                    if (YDescriptorReserve::noteExhausted() && control != nullptr) {
                        control->log(YFormattedString("Out of file descriptors: requests are answered 503 until "
                                                      "descriptors are free again; raise the limit (ulimit -n). %s",
                                                      static_cast<const char*>(e.toString())),
                                     LOG_ERROR, &socket->getConnectionInfo());
                    }
                    response.sendError(HTTPStatus::SERVICE_UNAVAILABLE, "Out of resources, try again later.", true);
                } else {
                    if (control != nullptr) control->logException(e, &socket->getConnectionInfo());
                    response.sendError(HTTPStatus::INTERNAL_SERVER_ERROR, e.getMessage(), true);
                }
            }
            break;
        } catch (const ErrorPageException& e) {
            // Serve the error document in place of the page, with the status kept.
            errorDocument = e.getLocalPath();
            restart = true;
        } catch (const YSocketException&) {
            response.setKeepAlive(false);
            break;
        }
    }

    response.finish();
    lastAnswerBytes = response.getBytesSent();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    Metrics::recordRequest(requestHandler, response.getStatusCode(), lastAnswerBytes, static_cast<uint64_t>(elapsed.count()));
    bool keepAlive = response.keepAlive() && !request.closeConnection && discardUnreadBody(request, body);
    // An event loop never lingers (the head of such a request went to a worker).
    // A body left unread (a refusal before it was read) lingers too: closing
    // with its bytes still queued would reset the connection, and the client
    // could lose the answer.
    if (!keepAlive && (request.closeConnection || body.isRefused() || !body.isComplete()) && !inlineMode)
        lingerBeforeClose();
    if (control != nullptr) control->onRequestFinished();
    if (accessLog && logLine) {
        const char* user = loginUser.length() > 0 ? static_cast<const char*>(loginUser)
                                                  : static_cast<const char*>(htaccess.getAuthenticatedUser());
        AccessLog::writeAccessLog(request, response, user, request.vhost, settings);
    }
    return keepAlive ? RequestEnd::KEEP_ALIVE : RequestEnd::CLOSE;
}

bool CorvaneWorker::readRequest(HTTPRequest& request, HTTPResponse& response, unsigned requestsServed,
                                bool& accessLog)
{
    response.reset();
    request.vhost = hosts->getDefault();
    fillConnectionFields(request);
    if (headTimedOut) {
        // The event loop waited receive_timeout for the rest of this head.
        headTimedOut = false;
        throw YSocketException("Read timeout", YSocketException::READ_TIMEOUT);
    }
    YString& rawHead = requestRawHead;
    try {
        request.readHead(*socket, rawHead);
        if (rawHead.length() > 0) log(rawHead, LOG_HEADERS);
        if (request.lines.size() == 0) return false;
        request.parseHead(settings, requestsServed);
    } catch (const HTTPHeaderException&) {
        // After a malformed head nothing tells where the next request starts.
        request.closeConnection = true;
        if (request.methodIndex == HTTPRequest::METHOD_HEAD) response.setBodySuppressed(true);
        throw;
    }
    if (request.methodIndex == HTTPRequest::METHOD_HEAD) response.setBodySuppressed(true);
    if (connection != nullptr && connection->http2Stream) markHTTP2(request);
    selectVirtualHost(request, accessLog);
    return true;
}

void CorvaneWorker::markHTTP2(HTTPRequest& request)
{
    // The stream's request came as HTTP/1.1 over the pair; the client and
    // the access log know it as HTTP/2.
    static constexpr char HTTP11[] = " HTTP/1.1";
    static constexpr unsigned long SUFFIX = sizeof(HTTP11) - 1;
    request.protocol = "HTTP/2.0";
    if (request.lines.getFirst() == nullptr) return;
    YString& line = request.lines.getFirst()->getValue();
    if (line.length() >= SUFFIX && std::strcmp(static_cast<const char*>(line) + line.length() - SUFFIX, HTTP11) == 0) {
        line.truncate(line.length() - SUFFIX);
        line.append(" HTTP/2.0");
    }
}

void CorvaneWorker::fillConnectionFields(HTTPRequest& request)
{
    if (connection != nullptr && connection->listenerCFG) {
        const ListenerCFG& cfg = *connection->listenerCFG;
        request.serverAddr = cfg.addressText;
        request.serverPort = cfg.portText;
        request.serverName = cfg.hostName;
    }
    request.remoteAddr = peerAddress;
    request.remotePort = peerPort;
    request.documentRoot = settings.docPath;
    request.isSSL = socket->isTls() || (connection != nullptr && connection->overTls);
}

void CorvaneWorker::selectVirtualHost(HTTPRequest& request, bool& accessLog)
{
    VHostCFG* vhost = hosts->selectVirtualHost(request.hostName);
    request.vhost = vhost;
    // A host line without a document root keeps the global one (never the file-system root).
    if (vhost != hosts->getDefault() && vhost->documentRoot.length() > 0) request.documentRoot = vhost->documentRoot;
    request.phpIni = vhost->phpIni;
    if (vhost->accessLog.length() > 0) accessLog = true;
}

bool CorvaneWorker::dispatch(HTTPRequest& request, HTTPResponse& response)
{
    if (inlineMode && mustWaitBeforeHandler(request)) return false;
    // Changes to files made before this request was sent are seen now (an
    // event loop has collected them already for the connections it marks).
    if (fileCache != nullptr && !(inlineMode && connection != nullptr && connection->changesCollected))
        fileCache->refresh();
    if (serveAcmeChallenge(request, response)) return true;
    if (AdminPanel::handles(request.scriptName)) {
        if (inlineMode) return false;
        serveAdminPanel(request, response);
        return true;
    }
    // A WebDAV method logs in through its own handler, which also tells a
    // stranger's folder (403) from a wrong password (401).
    if (request.methodIndex < HTTPRequest::METHOD_PROPFIND && !checkDirectoryLogin(request)) return true;
    bool isDirectory = false;
    bool indexFound = false;
    if (!resolvePath(request, response, isDirectory, indexFound)) return true;
    RequestHandler* handler = selectHandler(request, response, isDirectory && !indexFound);
    if (handler == nullptr) return true;
    if (inlineMode && !handler->answersWithoutWaiting(request)) {
        if (handler->runsScript()) {
            inlineScriptLimit = handler->processLimit();
            inlineScriptWaitMs = handler->processWaitMs();
        }
        return false;
    }
    requestHandler = metricsFamilyOf(handler);
    if (handler->runsScript()) {
        // A script learns the body's length from CONTENT_LENGTH before it
        // reads: a chunked body is collected first (before a script slot
        // is taken, so a slow upload holds none).
        if (request.chunkedBody) request.body->collect(MAX_COLLECTED_BODY);
        ScriptSlot slot(getConnectionQueue(), *handler, connection, takenOver, !request.chunkedBody);
        if (connection != nullptr && connection->scriptParked) leaveParking(request, slot.isHeld());
        handler->serve(request, response);
        return true;
    }
    handler->serve(request, response);
    return true;
}

void CorvaneWorker::leaveParking(HTTPRequest& request, bool slotHeld)
{
    request.processWaitOver = connection->scriptWaitOver && !slotHeld;
    connection->scriptParked = false;
    connection->scriptWaitDeadline = 0;
    connection->scriptWaitOver = false;
    // A client that left while its request was parked gives up its place:
    // the script does not run for nobody.
    if (socket->hasPeerLeft()) throw YSocketException("Connection was closed.", YSocketException::CLOSED);
}

bool CorvaneWorker::mustWaitBeforeHandler(const HTTPRequest& request)
{
    // A body to read (with a length or chunked) or a password to verify (a
    // check takes milliseconds) makes the thread wait before any handler is
    // chosen; so does every method but GET, HEAD and OPTIONS.
    return request.contentLength > 0 || request.chunkedBody || request.headers.get("AUTHORIZATION") != nullptr
           || (request.methodIndex != HTTPRequest::METHOD_GET && request.methodIndex != HTTPRequest::METHOD_HEAD
               && request.methodIndex != HTTPRequest::METHOD_OPTIONS);
}

bool CorvaneWorker::resolvePath(HTTPRequest& request, HTTPResponse& response, bool& isDirectory, bool& indexFound)
{
    for (unsigned rewrites = 0;;) {
        isDirectory = fileExists(request.filePath, true);
        // A folder whose name ends with a handler extension is no script.
        while (isDirectory && request.scriptExtension.length() > 0) {
            request.passScriptFolder();
            isDirectory = fileExists(request.filePath, true);
        }
        indexFound = false;
        // The URL path of the folder localPath is relative to (a virtual
        // directory's prefix, or empty): the rewrite base of each folder is
        // its URL path, not its place below the mapped folder.
        YString urlPrefix;
        if (request.scriptName.length() >= request.localPath.length()) {
            request.scriptName.substring(0, request.scriptName.length() - request.localPath.length(), urlPrefix);
        }
        if (!request.isWebDAV && isDirectory) {
            if (!endsWithSlash(request.scriptName)) {
                redirectToDirectory(request, response);
                return false;
            }
            indexFound = findIndexFile(request);
        }
        if (request.isWebDAV) return true;
        if (settings.htaccessSupport) htaccess.reset();
        if (walkDirectories(request, urlPrefix) || request.fileName.startsWith(".ht")) {
            response.sendError(HTTPStatus::FORBIDDEN, request.scriptName, false);
            return false;
        }
        if (!settings.htaccessSupport || !htaccess.hasFiles()) return true;

        YString previousDirectory = directoryOf(request.localPath);
        const VDir* previousVDir = request.vdir;
        AccessDecision answer;
        int result = htaccess.evaluate(request, answer);
        if (result == ModRewrite::NOTHING) return true;
        if (result == ModRewrite::ANSWERED) {
            answer.carryOut(response);
            return false;
        }

        request.checkContainment();
        // A rewrite into a login-protected virtual directory needs that login too.
        if (request.vdir != previousVDir && !checkDirectoryLogin(request)) return false;
        isDirectory = fileExists(request.filePath, true);
        while (isDirectory && request.scriptExtension.length() > 0) {
            request.passScriptFolder();
            isDirectory = fileExists(request.filePath, true);
        }
        if (isDirectory && !request.isWebDAV && !endsWithSlash(request.scriptName)) {
            redirectToDirectory(request, response);
            return false;
        }
        YString directory = directoryOf(request.localPath);
        bool moved = strcasecmp(directory, previousDirectory) != 0 &&
                     fileExists(request.documentRoot + directory, true);
        if (result == ModRewrite::REWRITTEN && rewrites < MAX_REWRITES && moved) {
            ++rewrites;
            continue;
        }
        if (isDirectory && !request.isWebDAV) indexFound = findIndexFile(request);
        return true;
    }
}

void CorvaneWorker::redirectToDirectory(HTTPRequest& request, HTTPResponse& response)
{
    YString location;
    HTMLText::encodePath(request.scriptName, location);
    location.append("/");
    response.redirect(location, 301);
}

bool CorvaneWorker::findIndexFile(HTTPRequest& request)
{
    for (unsigned i = 0; i < settings.indexFileCount && i < ServerCFG::MAX_INDEX_FILES; ++i) {
        const YString& name = settings.indexFiles[i];
        if (name.length() == 0) continue;
        YString candidate = request.filePath;
        if (!endsWithSlash(candidate)) candidate.append("/");
        candidate.append(name);
        if (!fileExists(candidate, false)) continue;
        request.scriptName.append(name);
        request.fileName = name;
        request.filePath = candidate;
        request.scriptExtension.clear();
        // The index file's own name picks the handler: a folder above it
        // named "x.php" must not make index.html a script.
        auto& handlers = request.vhost->handlers;
        handlers.reset();
        while (handlers.hasMoreElements()) {
            if (endsWith(name, handlers.getKey())) {
                request.scriptExtension = handlers.getKey();
                handlers.reset();
                break;
            }
        }
        return true;
    }
    return false;
}

// Every directory from the one of localPath up to the root: a regular file
// named "forbidden" refuses the request; otherwise, with .htaccess support,
// the directory's .htaccess file is loaded (deepest first).
bool CorvaneWorker::walkDirectories(const HTTPRequest& request, const YString& urlPrefix)
{
    bool forbidden = false;
    // Texts of the worker, whose memory serves one request after another.
    YString& directory = walkDirectory;
    directory.truncate(0);
    const long slash = request.localPath.lastIndexOf('/');
    if (slash > 0) directory.assign(request.localPath, 0, static_cast<unsigned long>(slash));
    YString& path = walkPath;
    for (;;) {
        path = request.documentRoot;
        path.append(directory);
        const unsigned long folderLength = path.length();
        path.append("/forbidden");
        if (fileExists(path, false)) {
            forbidden = true;
        } else if (settings.htaccessSupport) {
            path.truncate(folderLength);
            path.append("/.htaccess");
            YString urlPath = urlPrefix + directory;
            htaccess.loadFile(urlPath.length() > 0 ? static_cast<const char*>(urlPath) : "/", path);
        }
        if (directory.length() == 0) return forbidden;
        long up = directory.lastIndexOf('/');
        directory.truncate(up > 0 ? static_cast<unsigned long>(up) : 0);
    }
}

bool CorvaneWorker::checkDirectoryLogin(HTTPRequest& request)
{
    if (request.vdir == nullptr || !request.vdir->requireLogin) return true;
    BasicAuth login(request, &users, workingDirectory + "/" + BasicAuth::LOGIN_FILE);
    AccessDecision answer = login.check(LOGIN_REALM, request.vdir->user);
    if (answer.answers()) {
        answer.carryOut(*request.response);
        return false;
    }
    loginUser = login.getUserName();
    return true;
}

bool CorvaneWorker::serveAcmeChallenge(HTTPRequest& request, HTTPResponse& response)
{
    if (request.methodIndex != HTTPRequest::METHOD_GET && request.methodIndex != HTTPRequest::METHOD_HEAD) return false;
    std::string keyAuthorization;
    if (!AcmeChallenges::httpAnswer(static_cast<const char*>(request.scriptName), keyAuthorization)) return false;
    response.setStatus(200);
    response.setHeader("Content-Type", "application/octet-stream");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Length", YFormattedString("%lu", static_cast<unsigned long>(keyAuthorization.size())));
    response.writeBody(keyAuthorization.data(), keyAuthorization.size(), false, true);
    return true;
}

void CorvaneWorker::serveAdminPanel(HTTPRequest& request, HTTPResponse& response)
{
    if (!AdminPanel::isOpenMetricsRequest(request, settings) && !checkDirectoryLogin(request)) return;
    requestHandler = Metrics::HANDLER_ADMIN;
    AdminPanel::serve(request, response, settings);
}

Metrics::Handler CorvaneWorker::metricsFamilyOf(RequestHandler* handler)
{
    if (handler->runsScript()) return Metrics::HANDLER_SCRIPT;
    if (handler == &handlerTable.getWebDAV()) return Metrics::HANDLER_WEBDAV;
    if (handler == &handlerTable.getStaticFile()) return Metrics::HANDLER_STATIC;
    return Metrics::HANDLER_OTHER;
}

RequestHandler* CorvaneWorker::selectHandler(HTTPRequest& request, HTTPResponse& response, bool unlistedDirectory)
{
    if (unlistedDirectory && !request.isWebDAV && settings.showDirectoryIndex) return &handlerTable.getDirectoryListing();
    if (request.mimeType.length() == 0) request.mimeType = request.vhost->mime.lookupFileName(request.fileName);
    switch (request.methodIndex) {
    case HTTPRequest::METHOD_GET:
    case HTTPRequest::METHOD_HEAD:
    case HTTPRequest::METHOD_POST: {
        if (request.vdir != nullptr && request.vdir->target.length() == 0) {
            response.sendError(HTTPStatus::FORBIDDEN, "Take format /webdav-users/&lt:user&gt/&lt:filename&gt", false,
                               true);
            return nullptr;
        }
        // A symbolic link in a home folder must not lead a reader out of it.
        if (request.isWebDAV && WebDAVRequest::leavesDocumentRoot(request)) {
            response.sendError(HTTPStatus::FORBIDDEN, request.scriptName, false);
            return nullptr;
        }
        RequestHandler* script = handlerTable.findScript(request);
        if (script != nullptr) return script;
        return request.isWebDAV ? &handlerTable.getWebDAV() : &handlerTable.getStaticFile();
    }
    case HTTPRequest::METHOD_OPTIONS:
        return &handlerTable.getOptions();
    case HTTPRequest::METHOD_PROPFIND:
    case HTTPRequest::METHOD_PROPPATCH:
    case HTTPRequest::METHOD_MKCOL:
    case HTTPRequest::METHOD_PUT:
    case HTTPRequest::METHOD_DELETE:
    case HTTPRequest::METHOD_MOVE:
    case HTTPRequest::METHOD_COPY:
    case HTTPRequest::METHOD_LOCK:
    case HTTPRequest::METHOD_UNLOCK:
        return &handlerTable.getWebDAV();
    default:
        // TRACE and CONNECT.
        response.sendError(HTTPStatus::NOT_IMPLEMENTED,
                           YFormattedString("HTTP-Method %s is not implemented.", static_cast<const char*>(request.method)),
                           false);
        return nullptr;
    }
}

bool CorvaneWorker::discardUnreadBody(HTTPRequest& request, RequestBodyReader& body)
{
    // The rest of a chunked body is not worth decoding only to drop it.
    if (request.chunkedBody) return body.isComplete();
    int64_t unread = request.contentLength - body.getBytesRead();
    if (unread <= 0) return true;
    if (unread > MAX_DISCARDED_BODY) return false;
    char buffer[8192];
    try {
        while (unread > 0) {
            unsigned long piece = unread < static_cast<int64_t>(sizeof(buffer)) ? static_cast<unsigned long>(unread)
                                                                                : sizeof(buffer);
            int got = body.read(buffer, piece);
            if (got <= 0) return false;
            unread -= got;
        }
    } catch (const YSocketException&) {
        return false;
    }
    return true;
}

void CorvaneWorker::lingerBeforeClose()
{
    if (socket->isTls() || socket->isInMemory()) return;
    char buffer[8192];
    unsigned long total = 0;
    socket->setRecvTimeout(LINGER_TIMEOUT_MS);
    try {
        while (total < LINGER_MAX_BYTES) {
            int got = socket->read(buffer, sizeof(buffer), false);
            if (got <= 0) break;
            total += static_cast<unsigned long>(got);
        }
    } catch (const YSocketException&) {
        // Quiet or gone: either way the connection closes now.
    }
}

void CorvaneWorker::log(const char* text, int level)
{
    if (control != nullptr) control->log(text, level, &socket->getConnectionInfo());
}

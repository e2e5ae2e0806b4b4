#pragma once

#include "ybase/text/YString.h"

class FCGIConnection;
class HTTPRequest;
class ProcessPool;

// Where a FastCGI request goes, parsed once from its text:
//   "cmdformat | pipeformat"  a pooled PHP FastCGI process (ProcessPool);
//   "host:port"               a server reached over TCP;
//   anything else             the path of a local socket.
struct FastCGITarget {
    enum Kind { POOLED, TCP, PIPE } kind = PIPE;
    YString commandFormat, pipeFormat;  // POOLED
    YString host, port;                 // TCP
    YString pipe;                       // PIPE (and POOLED once acquired)
    // POOLED: the program honours FastCGI's keep-connection flag, so its
    // connections may serve one request after another.
    bool keepsConnections = false;

    // A "cmd|pipe" text names a program of the user's: one connection per request.
    static FastCGITarget parse(const YString& text);
    // The server's own PHP programs (php-cgi, the engine), which keep connections.
    static FastCGITarget pooled(const YString& commandFormat, const YString& pipeFormat);
};

// Runs one request against a FastCGI server (responder role) and writes the
// answer to the request's response. A connection serves one request, except
// to a pooled program that keeps connections: there a request that ended
// cleanly leaves its connection open with its worker, for the next one.
//
// Parameters go out in as many records as they need, in one write together
// with the begin-request record and the body bytes already received (and the
// end of the input when no more body is to come); the rest of the request
// body is streamed from the client in pieces of up to 65535 bytes. The answer
// is read through a receive buffer and streamed to the client as records
// arrive. The header block is parsed across record boundaries. A server that
// ends its answer without any output gives 204.
//
// A pooled target waits for a free worker of its pool for at most the
// connection's time limit; when none became free the request is answered 503
// "Service Unavailable" with Retry-After and an error-log line, and a client
// that goes away while waiting ends the request as a failed client
// connection (YSocketException), without ever reaching a worker.
//
// A local socket that stays busy for the connection's time limit, and a
// server that sends nothing within the time limit before the head went out,
// are answered 504 here and end the request quietly. A server that goes away
// or fails before its answer is complete is answered 502 when the head has
// not gone out yet; otherwise the body is cut off (no last chunk, the
// connection closes), so that the client sees it is incomplete. A pooled
// worker whose request did not end cleanly is ended (its master forks a new one). When the
// client goes away during the answer, the rest of the answer is read and
// dropped (for at most the time limit from then on), so that the worker is
// kept; the client's failure propagates afterwards. Failures
// to connect throw YException ("FCGI connection via TCP/IP failed: %s:%s",
// "FCGI connection via NamedPipe failed: %s (ErrCode %u)") after the
// connection was closed and a pooled worker released.
// Pooled targets come from pool (the PHP FastCGI pool unless given).
void runFastCGI(FCGIConnection& connection, const FastCGITarget& target, HTTPRequest& request);
void runFastCGI(FCGIConnection& connection, const FastCGITarget& target, HTTPRequest& request, ProcessPool& pool);

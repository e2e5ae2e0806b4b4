#pragma once

class YSocket;

// The engine process: corvane_cmd started by the server's engine pool with
// PHP_ENGINE_OPTION and the path of a local socket. It is a master: it
// listens there, starts the engine (and its opcode cache) once, and forks
// PHP_FCGI_CHILDREN workers (1 when unset) that accept on the socket, so all
// of them share one opcode cache; a worker that ends is replaced by a new
// fork. Each worker serves one FastCGI request (responder role) at a time
// with the embedded engine (PHPBuildIn):
// - the parameters become the request's variables (what $_SERVER shows is
//   the engine's own selection of them);
// - the standard-input records are the request body, read as the script asks;
// - the script's head (status and header lines) goes out as a CGI head before
//   its first output, output in standard-output records, a flush() at once;
// - the engine's log messages go out as standard-error records;
// - a fatal error or exit() ends the request, and the worker serves the next.
// When the engine cannot start, the workers still answer every request with
// ENGINE_START_FAILURE (status 500, and on the error stream).
//
// The socket is opened before the engine starts, so that the first request
// waits in the queue rather than finding no socket. Workers end with their
// master; the master ends with the server, which kills the process group.
inline constexpr const char* PHP_ENGINE_OPTION = "--php-engine";

// The master's main; returns its exit code (only when the socket fails).
int runPHPEngineProcess(const char* socketPath);

// Serves the next request of an accepted connection; engineStarted false
// answers with the start-up failure. True when the server asked to keep the
// connection (FastCGI's keep-connection flag) and the request ended soundly:
// the connection then carries its next request. The caller closes it.
bool servePHPEngineConnection(YSocket& connection, bool engineStarted);

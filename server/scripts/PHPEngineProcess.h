#pragma once

class YSocket;

// The engine process: corvane_cmd started by the server's engine pool with
// PHP_ENGINE_OPTION and the path of a local socket. It listens there and
// serves one FastCGI request (responder role) at a time with the embedded
// engine (PHPBuildIn):
// - the parameters become the request's variables (what $_SERVER shows is
//   the engine's own selection of them);
// - the standard-input records are the request body, read as the script asks;
// - the script's head (status and header lines) goes out as a CGI head before
//   its first output, output in standard-output records, a flush() at once;
// - the engine's log messages go out as standard-error records;
// - a fatal error or exit() ends the request, and the process serves the next.
// When the engine cannot start, the process still listens and answers every
// request with ENGINE_START_FAILURE (status 500, and on the error stream).
//
// The socket is opened before the engine starts, so that the first request
// waits in the queue rather than finding no socket.
inline constexpr const char* PHP_ENGINE_OPTION = "--php-engine";

// The process's main; returns its exit code (only when the socket fails).
int runPHPEngineProcess(const char* socketPath);

// Serves the one request of an accepted connection; engineStarted false
// answers with the start-up failure. The caller closes the connection.
void servePHPEngineConnection(YSocket& connection, bool engineStarted);

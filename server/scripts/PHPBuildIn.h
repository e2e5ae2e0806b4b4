#pragma once

class HTTPRequest;

// The embedded PHP engine ("PHPBuildIn"): the server registers itself with
// the PHP embedding library as a server API module named "Corvane" and runs
// each request of that handler on the worker thread that serves it.
//
// The engine loads its php.ini from the folder "cfg" of the current
// directory (the program directory); the per-host php.ini applies only to
// PHP FastCGI. Scripts run with the program directory as their current
// directory (the engine must not change the directory of the whole server).
// The engine is not thread-safe: one process-wide lock lets one
// embedded request run at a time (PHP FastCGI gives parallelism).

// Starts the engine once per process (a second call does nothing). Throws
// YException "Cannot initialize PHP module. Please install the PHP embed
// library." when the engine's start-up fails.
void startPHPEngine();

// Shuts the engine down (when it was started).
void stopPHPEngine();

// Runs the request's script (request.filePath) and writes the answer to its
// response. A fatal error or exit() ends the script's request cleanly and
// the worker goes on. A client that goes away during the output is reported
// to the engine as an aborted connection. Socket failures of the response
// propagate after the engine's request was shut down.
void runPHPScript(HTTPRequest& request);

// True between startPHPEngine and stopPHPEngine.
bool isPHPEngineStarted();

#pragma once

class PHPEngineRequest;

// The embedded PHP engine ("PHPBuildIn"): registers itself with the PHP
// embedding library as a server API module named "Corvane". It runs in the
// engine processes (PHPEngineProcess), one request at a time each; the
// server hands them its PHPBuildIn requests through a process pool, so
// requests run in parallel and the server itself never loads PHP.
//
// The engine loads its php.ini from the folder "cfg" of the current
// directory (the program directory); the per-host php.ini applies only to
// PHP FastCGI. Scripts run with the program directory as their current
// directory, as they always have.

// Starts the engine once per process (a second call does nothing). Throws
// YException ENGINE_START_FAILURE when the engine's start-up fails.
void startPHPEngine();

// Shuts the engine down (when it was started).
void stopPHPEngine();

// Runs the script SCRIPT_FILENAME of the request and answers through it. A
// fatal error or exit() ends the script's request cleanly and the engine
// goes on. A server that goes away during the output is reported to the
// engine as an aborted connection. The head is written even for a script
// that printed nothing.
void runPHPScript(PHPEngineRequest& request);

// True between startPHPEngine and stopPHPEngine.
bool isPHPEngineStarted();

// The message of a failed start-up, for the log and the client.
inline constexpr const char* ENGINE_START_FAILURE =
    "Cannot initialize PHP module. Please install the PHP embed library.";

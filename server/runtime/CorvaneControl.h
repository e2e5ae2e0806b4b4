#pragma once

#include "server/runtime/ConnectionInfo.h"

class YException;
struct ServerCFG;

// Log levels of CorvaneControl::log.
enum LogLevel : int {
    LOG_CONSOLE_ONLY = -2,  // console at every log level, no file
    LOG_ERROR = -1,         // log/error.log and console
    LOG_STATUS_MIN = 0,     // log/status.log, console from log level 0
    LOG_STATUS = 1,         // log/status.log, console from log level 1 (the default)
    LOG_NOTICE = 2,         // console only, from log level 2
    LOG_HEADERS = 3,        // console only, between empty lines, from log level 3
    LOG_REFUSAL = 4,        // a notice kept in log/error.log (refused logins and clients), console from level 2
};

// The controller interface: every service reports its events, log texts and
// finished requests here, and takes the settings from here. Services never
// write the server logs themselves. Every operation may be called from any
// thread. An origin of nullptr means "no origin".
class CorvaneControl {
public:
    enum Command { COMMAND_START = 1, COMMAND_STOP = 2 };

    virtual ~CorvaneControl() = default;

    virtual void startServer() = 0;
    virtual void stopServer() = 0;
    virtual void onRestartSignal() = 0;
    virtual void onServerRunning() = 0;
    virtual void onServerStopped() = 0;
    // Logs the exception's describe() text (message and the system's reason)
    // at level -1; never throws it on.
    virtual void logException(const YException& e, const ConnectionInfo* origin) = 0;
    virtual void log(const char* text, int level, const ConnectionInfo* origin) = 0;
    // Whether a line of the level goes anywhere: a caller may skip building it.
    virtual bool isLogged(int /*level*/) const { return true; }
    virtual void onCommand(int command) = 0;
    // Called by a worker after each answered request (counts for the auto-finish).
    virtual void onRequestFinished() = 0;
    virtual const ServerCFG& getSettings() = 0;
};

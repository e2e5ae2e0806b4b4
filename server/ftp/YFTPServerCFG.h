#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// The settings of the FTP service, read from cfg/ftp.txt (key=value). A value
// type: the application object loads it at each start and the service and its
// workers take copies.
struct YFTPServerCFG {
    static constexpr uint32_t MAX_PARALLEL_REQUESTS = 256;
    static constexpr uint32_t DEFAULT_IDLE_TIMEOUT_SECONDS = 900;
    static constexpr uint32_t DEFAULT_LOGIN_TIMEOUT_SECONDS = 60;

    // Reads path; a missing file leaves every key at its missing value (the
    // service off). defaultHost and defaultDocPath stand in for an empty
    // ftpHost and docPath. File exceptions of an unreadable file pass on.
    void load(const char* path, const char* defaultHost, const char* defaultDocPath);

    bool enabled = false;            // enableFTPServer
    YString host;                    // ftpHost; "all": every local address
    uint32_t port = 0;               // ftpPort
    YString docPath;                 // the home of anonymous logins and of users without one
    bool allowAnonymous = false;     // allowAnonymous
    uint32_t parallelRequests = 0;   // workers; 0 refuses every connection
    uint32_t pasvPortFrom = 0;       // passive port of worker 0; 0: the system picks one
    uint32_t pasvIPVisible = 0;      // IPv4 (network order) announced by PASV; 0: not set
    uint32_t idleTimeoutSeconds = DEFAULT_IDLE_TIMEOUT_SECONDS;  // idleTimeout
    // loginTimeout: seconds from connecting to a successful login (not for
    // anonymous service), so that clients which never log in do not hold
    // the workers; 0 or missing: the default.
    uint32_t loginTimeoutSeconds = DEFAULT_LOGIN_TIMEOUT_SECONDS;
    // connectionsPerAddress: connections served at once for one client
    // address; 0 or missing: no limit (clients that open several
    // connections, as synchronising tools do, keep working as before).
    uint32_t connectionsPerAddress = 0;
    // requireTLSLogin: USER and PASS are refused until AUTH TLS protects the
    // control connection, so no password crosses the network readable. Off
    // when missing: an older cfg/ftp.txt keeps serving its clear-text clients
    // (the shipped sample turns it on).
    bool requireTLSLogin = false;

    // Filled by the service at start: the listening address and its name.
    YString listeningName;
    YString listeningAddress;
};

#pragma once

#include "ybase/text/YString.h"

// The option values of the command line. An empty text or a zero number means
// the option was not given, so the settings files decide.
struct CommandLineOptions {
    static constexpr int DEFAULT_LOG_LEVEL = 1;

    YString httpHost;
    unsigned httpPort = 0;
    YString httpsHost;
    unsigned httpsPort = 0;
    bool noHTTPS = false;         // the no-HTTPS value
    bool noHTTPSPresent = false;  // "--no-https" was given in some form
    YString docPath;
    int logLevel = DEFAULT_LOG_LEVEL;
    YString startURL;
    int autoFinish = 0;
    YString vhostFile{"cfg/vhost.txt"};
    bool withDNSServer = false;
    bool helpRequested = false;
    bool versionRequested = false;
    bool backgroundRequested = false;
    bool newPasswordRequested = false;
    bool checkConfigRequested = false;  // "--check-config": check the settings and end
    bool printCARequested = false;      // "--print-ca-certificate": print cfg/ssl/ca.crt and end
};

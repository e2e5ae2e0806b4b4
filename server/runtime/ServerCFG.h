#pragma once

#include <cstdint>
#include <vector>

#include "server/runtime/LogRotation.h"
#include "ybase/text/YString.h"

class YInitFile;
struct CommandLineOptions;
struct SettingsProblem;

// The global settings record of the server. A value type: the controller owns
// one and fills it at every start from the command line and the settings files
// cfg/init.txt, cfg/speed.txt, cfg/webdav.txt and cfg/dns.txt (relative to the
// current directory, which is the program directory); the application object
// and every worker take whole copies.
struct ServerCFG {
    static constexpr unsigned MAX_INDEX_FILES = 10;
    static constexpr uint32_t MAX_THREADS = 256;
    static constexpr uint32_t MAX_FCGI_PROCESSES = 256;
    static constexpr int MAX_LOG_KEEP = 1000;
    static constexpr const char* DEFAULT_ACME_DIRECTORY = "https://acme-v02.api.letsencrypt.org/directory";

    ServerCFG();

    // Fills the record from the options and the settings files. Fields that are
    // read only under a condition (indexFiles, deleteRecursive, the DNS keys)
    // keep their earlier value when the condition fails.
    // Throws YException "Invalid UTF8 characters in path or path too long" for
    // an unusable document path; file exceptions of an unreadable settings file
    // reach the caller.
    // With problems given, every settings file (cfg/ftp.txt too) is checked
    // line by line against the table of SettingsCheck, and a document path
    // that is not a folder is an error; what is found is appended there.
    void load(const CommandLineOptions& options, std::vector<SettingsProblem>* problems = nullptr);

    YString httpHost;                 // comma-separated listen addresses for HTTP
    uint32_t httpPort = 80;
    YString httpsHost;                // comma-separated listen addresses for HTTPS
    uint32_t httpsPort = 443;
    YString docPath;                  // root of the default host's documents
    YString indexFiles[MAX_INDEX_FILES];
    YString adminEmail;
    YString startURL;
    bool noHTTPS = false;
    int32_t autoFinish = 0;           // 0 endless, x > 0 seconds, x < 0 requests
    YString vhostFile;
    uint32_t threads = 15;
    uint32_t receiveTimeout = 30000;  // ms
    YString contentEncoding;          // empty: no compression
    uint32_t fcgiProcesses = 15;
    uint32_t fcgiGatewayTimeout = 30000;  // ms
    YString fcgiPassEnv;              // names of server variables pooled php-cgi processes keep
    uint32_t cronjobTimeout = 3600000;    // ms
    uint32_t cronjobHttpTimeout = 3600000;  // ms
    bool convertCgiFilenames = false; // script names for CGI as one byte per character
    bool htaccessSupport = false;
    bool fileCache = true;            // files, folders and their looks kept in memory, watched for changes
    uint32_t indexFileCount = 3;
    bool deleteRecursive = true;
    bool showDirectoryIndex = true;
    bool enableDNSServer = false;
    bool enableDNSCache = true;
    // Loopback unless set: a DNS service that forwards must not face a
    // network by default.
    YString dnsServerIP = "127.0.0.1";
    YString dnsForwardTo;
    YString dnsForwardNetworks;          // networks (besides loopback) whose clients may use the forwarder
    uint32_t dnsUdpPayload = 1232;       // EDNS UDP payload size announced and honoured
    uint32_t dnsRateLimit = 20;          // answers per second per client network (not loopback); 0: off
    uint32_t dnsRateSlip = 2;            // every Nth limited answer goes out truncated
    uint32_t dnsTcpConnections = 128;    // TCP connections served at once
    int32_t defaultTTL = 3600;        // s
    int32_t dnsServerThreads = 5;
    uint32_t dnsPort = 53;            // UDP and TCP port of the DNS service
    int32_t dnsCheckInterval = 13;    // s between looks at cfg/dnsrecord.txt
    uint32_t dnsMaxCacheTTL = 86400;  // s: longer TTLs of forwarded answers are lowered to it
    bool enableLog = false;           // access log
    uint32_t logFormat = 0;
    bool logWithHostname = false;
    bool keepAlive = true;
    int32_t keepAliveMaxRequests = 10;
    int32_t keepAliveTimeout = 5000;  // ms
    bool http2 = true;                // HTTP/2 by ALPN, prior knowledge and the h2c upgrade
    YString logFile;                  // access log path
    LogRotationPolicy logRotation;    // access, error and status log
    bool metricsFromLoopback = false; // /cvadmin/metrics without login from 127.0.0.0/8 and ::1
    bool minimalServerHeader = false; // serverHeader=minimal: "Server: Corvane" only
    // Started as root: the account every script (CGI, php-cgi, engine
    // processes) runs as; root only with allowScriptsAsRoot.
    YString scriptUser = "corvane";
    bool allowScriptsAsRoot = false;
    // WebDAV and FTP refuse uploads of .htaccess, .htpasswd and names with a
    // script extension into the folders the web server serves.
    bool protectServedFolders = true;
    // Certificates from an ACME authority: the names (comma-separated), the
    // authority's directory URL, the account's contact e-mail, a CA file
    // trusted for the directory's HTTPS (empty: the system's) and the
    // challenge type ("http-01" or "tls-alpn-01").
    YString acmeNames;
    YString acmeDirectory;
    YString acmeEmail;
    YString acmeCAFile;
    YString acmeChallenge;

private:
    void readInitKeys(YInitFile& ini, const CommandLineOptions& options);
    void applyHostDefaults();
    void resolveDocPath();
    void readAccessLogKeys(YInitFile& ini);
    void readSpeedKeys(YInitFile& ini);
    void readDnsKeys(YInitFile& ini);
};

/*
 * Fills the server's settings from the text files under cfg/, with command-line options taking
 * precedence over keys of cfg/init.txt. load opens one file after the other into a shared
 * YInitFile and copies the keys into the members before it opens the next. Many missing or
 * out-of-range values become a default or a limit, but a document path that is too long or not
 * valid UTF-8 throws. Findings go to the problems list, when one is given, without stopping the
 * load.
 */
#include "server/runtime/ServerCFG.h"

#include <cstdlib>
#include <cstring>

#include "server/runtime/CommandLineOptions.h"
#include "server/runtime/SettingsCheck.h"
#include "ybase/except/YException.h"
#include "ybase/io/YInitFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/text/YUtf8.h"

namespace {

const char* const INIT_FILE = "cfg/init.txt";
const char* const SPEED_FILE = "cfg/speed.txt";
const char* const WEBDAV_FILE = "cfg/webdav.txt";
const char* const DNS_FILE = "cfg/dns.txt";
const char* const FTP_FILE = "cfg/ftp.txt";
const unsigned long MAX_PATH_UTF16_UNITS = 4096;

// The key's number, fallback when it is missing or not a number, kept
// within low and high.
uint32_t numberOr(YInitFile& ini, const char* key, uint32_t fallback, uint32_t low, uint32_t high)
{
    const char* text = ini.getValue(key, "");
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol leaves end at text when it finds no digits. Trailing characters are ignored, so 20x
    // counts as 20.
    if (*text == 0 || end == text)
        return fallback;
    // The comparison is signed, so -5 becomes low instead of a huge unsigned value. For
    // dnsUdpPayload (fallback 1232, range 512 to 4096) 100 gives 512, 9000 gives 4096 and abc
    // gives 1232.
    if (value < static_cast<long>(low))
        return low;
    return value > static_cast<long>(high) ? high : static_cast<uint32_t>(value);
}

// "text read as number": leading blanks, optional sign, leading digits; no
// digits (or a missing key) gives 0.
int textAsNumber(YInitFile& ini, const char* key)
{
    return std::atoi(ini.getValue(key, ""));
}

// Limits of threads and fcgi_processes, compared unsigned so that a negative
// value counts as too large.
uint32_t clampCount(int value, uint32_t maximum)
{
    // -1 turns into 4294967295 and so yields maximum, while 0 is raised to 1.
    const auto count = static_cast<uint32_t>(value);
    if (count > maximum)
        return maximum;
    return count == 0 ? 1 : count;
}

bool addIfExists(YInitFile& ini, const char* path)
{
    if (!YSystem::existsFile(path, false))
        return false;
    ini.open(path, "=");
    return true;
}

} // namespace

ServerCFG::ServerCFG()
    : httpHost("localhost"), httpsHost("localhost"), adminEmail("admin@localhost"), vhostFile("cfg/vhost.txt")
{
    YSystem::getCurrentDirectory(docPath);
    docPath.replace('\\', '/');
    indexFiles[0] = "index.php";
    indexFiles[1] = "index.html";
    indexFiles[2] = "index.htm";
}

void ServerCFG::load(const CommandLineOptions& options, std::vector<SettingsProblem>* problems)
{
    if (problems != nullptr) {
        SettingsCheck::checkFile(INIT_FILE, SettingFile::Init, *problems);
        SettingsCheck::checkFile(SPEED_FILE, SettingFile::Speed, *problems);
        SettingsCheck::checkFile(WEBDAV_FILE, SettingFile::WebDAV, *problems);
        SettingsCheck::checkFile(DNS_FILE, SettingFile::DNS, *problems);
        SettingsCheck::checkFile(FTP_FILE, SettingFile::FTP, *problems);
    }
    YInitFile ini;
    addIfExists(ini, INIT_FILE);
    // The order matters: applyHostDefaults and resolveDocPath rework what readInitKeys stored, and
    // the folder check below needs the resolved path.
    readInitKeys(ini, options);
    applyHostDefaults();
    resolveDocPath();
    if (problems != nullptr && !YSystem::existsFile(docPath, true)) {
        YString where = options.docPath.length() > 0 ? YString("--docpath")
                                                     : SettingsCheck::whereIs(INIT_FILE, "docPath");
        problems->push_back({true, YFormattedString("%s: the document root %s is not a folder",
                                                    static_cast<const char*>(where),
                                                    static_cast<const char*>(docPath))});
    }
    readAccessLogKeys(ini);

    addIfExists(ini, SPEED_FILE);
    readSpeedKeys(ini);

    if (addIfExists(ini, WEBDAV_FILE))
        deleteRecursive = ini.getFlagValue("deleteRecursive", false);

    // Without the file the DNS members keep the values they had, and the fallbacks in readDnsKeys
    // are not applied.
    if (addIfExists(ini, DNS_FILE))
        readDnsKeys(ini);
    if (problems != nullptr && !noHTTPS)
        SettingsCheck::checkCertificates("cfg/ssl", *problems);
}

void ServerCFG::readInitKeys(YInitFile& ini, const CommandLineOptions& options)
{
    httpHost = options.httpHost.length() > 0 ? options.httpHost : YString(ini.getValue("httpHost", "localhost"));
    httpPort = options.httpPort != 0 ? options.httpPort : static_cast<uint32_t>(std::atoi(ini.getValue("httpPort", "80")));
    docPath = options.docPath.length() > 0 ? options.docPath : YString(ini.getValue("docPath", ""));
    startURL = options.startURL.length() > 0 ? options.startURL : YString(ini.getValue("startURL", ""));
    // A 0 in options counts as not given and lets the key decide, so an autoFinish of 0 on the
    // command line cannot override the file. The ports work the same way.
    autoFinish = options.autoFinish != 0 ? options.autoFinish : textAsNumber(ini, "autoFinish");
    httpsHost = options.httpsHost.length() > 0 ? options.httpsHost : YString(ini.getValue("httpsHost", ""));
    httpsPort = options.httpsPort != 0 ? options.httpsPort : static_cast<uint32_t>(textAsNumber(ini, "httpsPort"));
    // No key is read for this: the option's value replaces the constructor's as it stands.
    vhostFile = options.vhostFile;
    // The separate flag is needed because noHTTPS alone cannot tell an option set to false from
    // one left out.
    noHTTPS = options.noHTTPSPresent ? options.noHTTPS : ini.getFlagValue("noHTTPS", false);
    scriptUser = ini.getValue("scriptUser", "corvane");
    scriptUser.trim(' ');
    allowScriptsAsRoot = ini.getFlagValue("allowScriptsAsRoot", false);
    protectServedFolders = ini.getFlagValue("protectServedFolders", true);
    acmeNames = ini.getValue("acmeNames", "");
    acmeNames.trim(' ');
    acmeDirectory = ini.getValue("acmeDirectory", DEFAULT_ACME_DIRECTORY);
    acmeDirectory.trim(' ');
    acmeEmail = ini.getValue("acmeEmail", "");
    acmeEmail.trim(' ');
    acmeCAFile = ini.getValue("acmeCAFile", "");
    acmeCAFile.trim(' ');
    acmeChallenge = ini.getValue("acmeChallenge", "http-01");
    acmeChallenge.trim(' ');

    // A present key replaces the whole list; without it the constructor's names stay. With
    // home.html,main.html the count becomes 2 and the slots from index 2 on are cleared, so
    // index.htm does not linger. Names beyond MAX_INDEX_FILES are dropped.
    if (ini.isParam("indexFiles")) {
        YStringTokenizer names(ini.getValue("indexFiles", ""), ",", true);
        indexFileCount = 0;
        while (names.hasMoreElements() && indexFileCount < MAX_INDEX_FILES)
            indexFiles[indexFileCount++] = names.nextValue();
        for (unsigned i = indexFileCount; i < MAX_INDEX_FILES; ++i)
            indexFiles[i].clear();
    }
}

void ServerCFG::applyHostDefaults()
{
    if (httpHost.length() == 0)
        httpHost = "localhost";
    if (httpPort == 0)
        httpPort = 80;
    // httpHost must have its default by now, because it is copied here: with both empty, both end
    // as localhost.
    if (httpsHost.length() == 0)
        httpsHost = httpHost;
    if (httpsPort == 0)
        httpsPort = 443;
}

void ServerCFG::resolveDocPath()
{
    YString currentDirectory;
    YSystem::getCurrentDirectory(currentDirectory);
    if (docPath.length() == 0)
        docPath = currentDirectory;
    // Counts UTF-16 units, not bytes, so a character outside the basic plane counts as two. The
    // path is measured as configured, before the current directory is put in front.
    const long units = YUtf8::utf16Length(docPath.getBuf(), docPath.length());
    if (units < 0 || static_cast<unsigned long>(units) > MAX_PATH_UTF16_UNITS)
        throw YException("Invalid UTF8 characters in path or path too long", -1);
    // An absolute path is taken unchanged. The test comes before backslashes are converted, so
    // \www still counts as relative: it becomes /www, then www, and ends below the current
    // directory.
    if (docPath.startsWith('/'))
        return;

    // A relative path hangs below the program directory: "./www" and "www"
    // name the same folder, "../www" stays as written.
    YString rest(docPath);
    rest.replace('\\', '/');
    // ./www becomes /www here and www at the next step. ../www fails both tests and is appended
    // whole.
    if (rest.startsWith('.') && rest.charAt(1) != '.')
        rest.substring(1, rest);
    if (rest.startsWith('/'))
        rest.substring(1, rest);
    docPath = currentDirectory;
    // ./ leaves nothing, and the result is then the current directory without an added slash.
    if (rest.length() > 0) {
        docPath += "/";
        docPath += rest;
    }
}

// These keys belong to cfg/init.txt as well, so load calls this before it opens cfg/speed.txt.
void ServerCFG::readAccessLogKeys(YInitFile& ini)
{
    enableLog = ini.getFlagValue("enableLog", false);
    logFile = ini.getValue("logFile", "");
    logFormat = static_cast<uint32_t>(ini.getIntValue("logFormat", 0));
    logWithHostname = ini.getFlagValue("logWithHostname", false);
    const LogRotationPolicy defaults;
    logRotation.maxBytes = static_cast<uint64_t>(ini.getIntValue("logRotateSize", static_cast<int>(defaults.maxBytes)));
    logRotation.daily = ini.getFlagValue("logRotateDaily", defaults.daily);
    metricsFromLoopback = ini.getFlagValue("metricsFromLoopback", false);
    const int keep = ini.getIntValue("logKeep", static_cast<int>(defaults.keep));
    // The limits are tested on the signed value, so 0 and negative numbers become 1 rather than a
    // huge count after the cast.
    logRotation.keep = static_cast<unsigned>(keep < 1 ? 1 : keep > MAX_LOG_KEEP ? MAX_LOG_KEEP : keep);
    minimalServerHeader = YString(ini.getValue("serverHeader", "")).equals("minimal");
}

void ServerCFG::readSpeedKeys(YInitFile& ini)
{
    receiveTimeout = static_cast<uint32_t>(ini.getIntValue("receive_timeout", 10000));
    contentEncoding = ini.getValue("content_encoding", "");
    fcgiGatewayTimeout = static_cast<uint32_t>(ini.getIntValue("fcgi_gateway_timeout", 10000));
    fcgiPassEnv = ini.getValue("fcgi_pass_env", "");
    cronjobTimeout = static_cast<uint32_t>(ini.getIntValue("cronjob_timeout", 3600000));
    cronjobHttpTimeout = static_cast<uint32_t>(ini.getIntValue("cronjob_http_timeout", 3600000));
    YString convert(ini.getValue("convert_cgi_filenames", ""));
    // Lower-casing first lets Latin2 and LATIN2 match as well.
    convertCgiFilenames = convert.toLowerCase().equals("latin2");
    htaccessSupport = ini.getFlagValue("htaccess_support", false);
    showDirectoryIndex = ini.getFlagValue("show_directory_index", false);
    fileCache = ini.getFlagValue("file_cache", true);
    keepAlive = ini.getFlagValue("keep_alive", false);
    http2 = ini.getFlagValue("http2", true);

    keepAliveMaxRequests = textAsNumber(ini, "keep_alive_max_requests");
    // A missing key reads as 0 and gets 10, but so does an explicit 1: the smallest limit that can
    // be configured is 2.
    if (keepAliveMaxRequests < 2)
        keepAliveMaxRequests = 10;
    keepAliveTimeout = textAsNumber(ini, "keep_alive_timeout");
    if (keepAliveTimeout <= 0)
        keepAliveTimeout = 5000;
    threads = clampCount(ini.getIntValue("threads", 15), MAX_THREADS);
    fcgiProcesses = clampCount(ini.getIntValue("fcgi_processes", 15), MAX_FCGI_PROCESSES);
}

void ServerCFG::readDnsKeys(YInitFile& ini)
{
    enableDNSServer = ini.getFlagValue("enableDNSServer", false);
    dnsServerIP = ini.getValue("dnsServerIP", "");
    if (dnsServerIP.length() == 0)
        dnsServerIP = "127.0.0.1";
    dnsForwardNetworks = ini.getValue("dnsForwardNetworks", "");
    dnsUdpPayload = numberOr(ini, "dnsUdpPayload", 1232, 512, 4096);
    // numberOr tells a missing key from a 0, so 0 is kept here, unlike in the textAsNumber
    // settings below, where it selects the default.
    dnsRateLimit = numberOr(ini, "dnsRateLimit", 20, 0, 1000000);
    dnsRateSlip = numberOr(ini, "dnsRateSlip", 2, 0, 100);
    dnsTcpConnections = numberOr(ini, "dnsTcpConnections", 128, 1, 65536);
    dnsForwardTo = ini.getValue("dnsForwardTo", "");
    enableDNSCache = ini.getFlagValue("enableDNSCache", false);
    dnsServerThreads = textAsNumber(ini, "dnsServerThreads");
    if (dnsServerThreads <= 0)
        dnsServerThreads = 5;
    defaultTTL = textAsNumber(ini, "defaultTTL");
    if (defaultTTL <= 0)
        defaultTTL = 3600;
    const int port = textAsNumber(ini, "dnsPort");
    // An out-of-range port is not pulled to the nearest limit: 70000 gives 53, not 65535.
    dnsPort = (port <= 0 || port > 65535) ? 53 : static_cast<uint32_t>(port);
    dnsCheckInterval = textAsNumber(ini, "dnsCheckInterval");
    if (dnsCheckInterval <= 0)
        dnsCheckInterval = 13;
    // Kept signed until the test, since a negative value cast first would pass as a very large
    // lifetime.
    const int maxTTL = textAsNumber(ini, "dnsMaxCacheTTL");
    dnsMaxCacheTTL = maxTTL <= 0 ? 86400 : static_cast<uint32_t>(maxTTL);
}

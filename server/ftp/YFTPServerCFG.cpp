/*
 * Turns the key=value settings file into a filled YFTPServerCFG in one pass. The two helpers
 * reduce bad numbers and unresolvable names to 0, and load() then gives that 0 its meaning field
 * by field: a default for the time-outs, "not set" or "no limit" elsewhere.
 */
#include "server/ftp/YFTPServerCFG.h"

#include "ybase/except/YException.h"
#include "ybase/io/YInitFile.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"

namespace {

uint32_t numberOf(YInitFile& ini, const char* key)
{
    // Negative values are cut to 0 before the cast; -1 would otherwise turn into 4294967295.
    const int value = ini.getIntValue(key, 0);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// A name or dotted address as IPv4 address; 0 when empty or unresolvable.
uint32_t resolveVisibleAddress(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    if (YSocketUtils::isIpAddress(text))
        return static_cast<uint32_t>(YSocketUtils::ipAddr2NBO(text));
    // A name that does not resolve costs only the announced address, not the start of the service.
    try {
        return static_cast<uint32_t>(YSocketUtils::resolveHost(text));
    } catch (const YException&) {
        return 0;
    }
}

} // namespace

void YFTPServerCFG::load(const char* path, const char* defaultHost, const char* defaultDocPath)
{
    YInitFile ini;
    if (YSystem::existsFile(path, false))
        ini.open(path, "=");
    enabled = ini.getFlagValue("enableFTPServer", false);
    host = ini.getValue("ftpHost", "");
    if (host.length() == 0)
        host = defaultHost != nullptr ? defaultHost : "";
    port = numberOf(ini, "ftpPort");
    docPath = ini.getValue("docPath", "");
    if (docPath.length() == 0)
        docPath = defaultDocPath != nullptr ? defaultDocPath : "";
    // Third choice, after the file's own value and the caller's default.
    if (docPath.length() == 0)
        YSystem::getCurrentDirectory(docPath);
    // Done after the fallbacks, so that a path from any of the three sources ends up with forward
    // slashes.
    docPath.replace('\\', '/');
    allowAnonymous = ini.getFlagValue("allowAnonymous", false);
    parallelRequests = numberOf(ini, "parallelRequests");
    // A setting of 1000 gives 256 workers.
    if (parallelRequests > MAX_PARALLEL_REQUESTS)
        parallelRequests = MAX_PARALLEL_REQUESTS;
    pasvPortFrom = numberOf(ini, "pasvPortFrom");
    pasvIPVisible = resolveVisibleAddress(ini.getValue("pasvIPVisible", ""));
    // A missing key gives 900 here; a key set to 0 or -5 comes out as 0 and gets the same 900
    // below.
    idleTimeoutSeconds = ini.isParam("idleTimeout") ? numberOf(ini, "idleTimeout") : DEFAULT_IDLE_TIMEOUT_SECONDS;
    if (idleTimeoutSeconds == 0)
        idleTimeoutSeconds = DEFAULT_IDLE_TIMEOUT_SECONDS;
    loginTimeoutSeconds = numberOf(ini, "loginTimeout");
    if (loginTimeoutSeconds == 0)
        loginTimeoutSeconds = DEFAULT_LOGIN_TIMEOUT_SECONDS;
    connectionsPerAddress = numberOf(ini, "connectionsPerAddress");
    requireTLSLogin = ini.getFlagValue("requireTLSLogin", false);
}

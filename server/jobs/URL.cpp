/*
 * Splits URL text into its parts for a request and works out where a redirect leads. parseURL
 * refuses control characters first, then settles the protocol and its default port, and last the
 * host, path and any port given in the text. resolveURL builds on it and splits the base only when
 * the target is not absolute already. Both consult the constant port table through defaultPort,
 * and nothing is kept between calls.
 */
#include "server/jobs/URL.h"

#include <cstdlib>
#include <cstring>

#include "server/jobs/MalformedURLException.h"
#include "ybase/text/YFormattedString.h"

namespace {

const char* const SEPARATOR = "://";

struct DefaultPort {
    const char* protocol;
    int port;
};

const DefaultPort DEFAULT_PORTS[] = {{"irc", 6667}, {"http", 80}, {"ftp", 21}, {"https", 443}};

// The protocol's default port, -1 for a protocol the client does not know.
int defaultPort(const YString& protocol)
{
    for (const DefaultPort& entry : DEFAULT_PORTS) {
        if (protocol.equals(entry.protocol))
            return entry.port;
    }
    return -1;
}

// A control character (CR and LF above all) would reach the request head
// that the URL becomes; a URL from a redirect's Location must not add lines
// to the next request.
bool hasControlCharacter(const char* text)
{
    // Read as unsigned: a plain char may be signed, and a UTF-8 byte such as 0xC3 would then be
    // negative and count as below 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F)
            return true;
    }
    return false;
}

} // namespace

void parseURL(const char* text, URL& out)
{
    if (hasControlCharacter(text))
        throw MalformedURLException("invalid character in URL", 0);
    const YString url(text);
    YString rest;
    const long separator = url.indexOf(SEPARATOR);
    if (separator >= 0) {
        url.substring(0, static_cast<unsigned long>(separator), out.protocol);
        url.substring(static_cast<unsigned long>(separator) + std::strlen(SEPARATOR), rest);
    } else {
        out.protocol = "http";
        rest = url;
    }

    // The lookup doubles as the protocol check, since -1 marks an unknown protocol; a port in the
    // text replaces the default further down.
    out.port = defaultPort(out.protocol);
    if (out.port < 0)
        throw MalformedURLException("protocol not supported", 0);

    // out may still hold an earlier URL, and the colon branch sets the path only when a slash
    // follows.
    out.path.clear();
    const long colon = rest.indexOf(":");
    if (colon >= 0) {
        rest.substring(0, static_cast<unsigned long>(colon), out.host);
        const char* afterColon = static_cast<const char*>(rest) + colon + 1;
        out.port = std::atoi(afterColon);
        const char* slash = std::strchr(afterColon, '/');
        if (slash != nullptr)
            out.path = slash + 1;
        return;
    }
    const long slash = rest.indexOf("/");
    if (slash >= 0) {
        rest.substring(0, static_cast<unsigned long>(slash), out.host);
        rest.substring(static_cast<unsigned long>(slash) + 1, out.path);
    } else {
        out.host = rest;
    }
}

YString resolveURL(const char* base, const char* location)
{
    const YString target(location);
    if (target.indexOf(SEPARATOR) >= 0)
        return target;
    URL from;
    parseURL(base, from);
    if (target.startsWith("//"))
        return from.protocol + ":" + target;
    YString origin = from.protocol + "://" + from.host;
    if (from.port != defaultPort(from.protocol))
        origin += YFormattedString(":%i", from.port);
    origin += "/";
    if (target.startsWith('/')) {
        YString path;
        target.substring(1, path);
        return origin + path;
    }
    // Relative to the folder of the base path; its query does not count.
    YString folder(from.path);
    const long query = folder.indexOf("?");
    if (query >= 0)
        folder.truncate(static_cast<unsigned long>(query));
    // For base path "a/b?x=/c" the query cut leaves "a/b", the last slash keeps "a/", and target
    // "d" gives "a/d". Without a slash the folder becomes empty.
    const long lastSlash = folder.lastIndexOf('/');
    folder.truncate(lastSlash >= 0 ? static_cast<unsigned long>(lastSlash) + 1 : 0);
    return origin + folder + target;
}

/*
 * Judges from raw bytes or field values whether a connection is to speak HTTP/2, and unpacks the
 * settings an h2c request carries. The functions share no state and depend on no call order: the
 * caller hands in what it has read and gets a verdict, a view or a decoded string back. A
 * clear-text connection is judged by its first bytes or by its first request's fields, a TLS one
 * by the client's protocol list.
 */
#include "server/http/http2/HTTP2Negotiation.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <climits>

#include "server/http/http2/HTTP2Text.h"

namespace {

// The protocols in the order the server prefers them, in ALPN wire format.
constexpr unsigned char BOTH_PROTOCOLS[] = "\x02h2\x08http/1.1";
constexpr unsigned char HTTP1_ONLY[] = "\x08http/1.1";

// Whether a comma-separated field value holds token (any case).
bool listHasToken(std::string_view list, std::string_view token) {
    // Each pass trims one item and compares it whole, so "keep-alive, Upgrade" holds "upgrade" but
    // "upgrade-x" does not; blank items are skipped.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t first = item.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            size_t last = item.find_last_not_of(" \t");
            if (HTTP2Text::equalsIgnoringCase(item.substr(first, last - first + 1), token)) return true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

HTTP2Negotiation::Preface HTTP2Negotiation::detectPreface(std::string_view firstBytes) {
    // Only the length both have is compared: "PRI" matches so far and stays UNDECIDED, "GET"
    // differs at once, and no bytes at all are UNDECIDED too.
    size_t compared = std::min(firstBytes.size(), CLIENT_PREFACE.size());
    if (firstBytes.substr(0, compared) != CLIENT_PREFACE.substr(0, compared)) return Preface::HTTP1;
    return compared == CLIENT_PREFACE.size() ? Preface::HTTP2 : Preface::UNDECIDED;
}

std::optional<std::string_view> HTTP2Negotiation::selectALPN(const unsigned char* offered, size_t length,
                                                             bool http2) {
    // An empty list has nothing to choose from (and older TLS libraries
    // read past it).
    if (offered == nullptr || length == 0 || length > UINT_MAX) return std::nullopt;
    const unsigned char* server = http2 ? BOTH_PROTOCOLS : HTTP1_ONLY;
    // The literal's terminating NUL is not part of the wire format, hence the minus 1.
    unsigned serverLength = http2 ? sizeof(BOTH_PROTOCOLS) - 1 : sizeof(HTTP1_ONLY) - 1;
    unsigned char* chosen = nullptr;
    unsigned char chosenLength = 0;
    int result = SSL_select_next_proto(&chosen, &chosenLength, server, serverLength, offered,
                                       static_cast<unsigned>(length));
    // Without a common protocol the library may still set chosen to a fallback, so only the result
    // code tells.
    if (result != OPENSSL_NPN_NEGOTIATED) return std::nullopt;
    // The answer must point into the client's list, where the TLS library
    // expects it to stay valid.
    std::string_view name(reinterpret_cast<const char*>(chosen), chosenLength);
    std::string_view list(reinterpret_cast<const char*>(offered), length);
    size_t at = 0;
    while (at < list.size()) {
        size_t itemLength = static_cast<unsigned char>(list[at]);
        // substr cuts an item whose length byte runs past the end, and the step below then ends
        // the loop.
        std::string_view item = list.substr(at + 1, itemLength);
        if (item == name) return item;
        at += 1 + itemLength;
    }
    return std::nullopt;
}

bool HTTP2Negotiation::isH2cUpgrade(std::string_view upgrade, std::string_view connection, size_t settingsFields) {
    return settingsFields == 1 && listHasToken(upgrade, "h2c") && listHasToken(connection, "upgrade") &&
           listHasToken(connection, "http2-settings");
}

std::optional<std::string> HTTP2Negotiation::decodeSettingsHeader(std::string_view value) {
    // A SETTINGS payload is 6 bytes per entry; a few dozen entries at most.
    constexpr size_t MAX_VALUE = 1024;
    // A remainder of 1 would leave a single character of 6 bits, too few for a byte.
    if (value.size() > MAX_VALUE || value.size() % 4 == 1) return std::nullopt;
    std::string base64;
    base64.reserve(value.size() + 3);
    for (char c : value) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '=' || c == '+' || c == '/') return std::nullopt;
        base64 += c;
    }
    // The decoder wants full groups of four and counts padding as zero bytes, which are cut off
    // again below. Ten characters get 2 "=", decode to 9 bytes and leave 7, which is no multiple
    // of 6 and is refused.
    size_t padding = (4 - base64.size() % 4) % 4;
    base64.append(padding, '=');
    std::string payload(base64.size() / 4 * 3, '\0');
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(payload.data()),
                                  reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    if (decoded < 0) return std::nullopt;
    payload.resize(static_cast<size_t>(decoded) - padding);
    if (payload.size() % 6 != 0) return std::nullopt;
    return payload;
}

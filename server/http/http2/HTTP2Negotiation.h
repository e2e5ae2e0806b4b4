#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How a connection comes to speak HTTP/2: ALPN on TLS, the client preface
// on clear text ("prior knowledge"), or an HTTP/1.1 request with
// "Upgrade: h2c". Pure functions: no socket, no TLS context.
class HTTP2Negotiation {
public:
    // The 24 bytes every HTTP/2 client sends first.
    static constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // What the server writes, in HTTP/1.1, before its HTTP/2 SETTINGS when
    // it accepts "Upgrade: h2c".
    static constexpr std::string_view SWITCHING_PROTOCOLS =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

    enum class Preface { HTTP2, HTTP1, UNDECIDED };
    // What the first bytes read on a clear-text connection are: the client
    // preface (HTTP2), anything else (HTTP1), or too few to tell (UNDECIDED:
    // read more; a prefix of the preface cannot be an HTTP/1 request line
    // a server would accept, so waiting costs nothing).
    static Preface detectPreface(std::string_view firstBytes);

    // The protocol to answer a TLS client's ALPN list with (the wire format:
    // length-prefixed names): "h2" when offered and http2 is on, else
    // "http/1.1" when offered; nothing when neither is (the handshake goes
    // on without ALPN, and the connection speaks HTTP/1.1). The view points
    // into offered, as the TLS library's select callback wants it.
    static std::optional<std::string_view> selectALPN(const unsigned char* offered, size_t length, bool http2);

    // Whether an HTTP/1.1 request on clear text asks for h2c: its "Upgrade"
    // field names "h2c", its "Connection" field names "Upgrade" and
    // "HTTP2-Settings", and it holds exactly one "HTTP2-Settings" field.
    static bool isH2cUpgrade(std::string_view upgrade, std::string_view connection, size_t settingsFields);

    // The SETTINGS payload of an "HTTP2-Settings" value (base64url without
    // padding); nothing when the value is not that.
    static std::optional<std::string> decodeSettingsHeader(std::string_view value);
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Header fields in the order they arrived (requests) or are to be sent
// (answers): name, value. Request names are lower case, as HTTP/2 demands.
using HTTP2HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request's head as one HTTP/2 stream delivered it, checked: the pseudo
// header fields are split out, every other field is in headers (the cookie
// fields joined into one "cookie" field with "; ", as an HTTP/1 handler
// expects them). authority falls back to the host field when the client sent
// no ":authority".
struct HTTP2RequestHead {
    int32_t streamId = 0;
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    HTTP2HeaderList headers;
    // The "content-length" field's value when there is one.
    std::optional<uint64_t> contentLength;
    // No body follows: the HEADERS frame ended the stream.
    bool endStream = false;

    // The first field of that (lower-case) name, or nullptr.
    const std::string* find(const std::string& name) const {
        for (const auto& field : headers) {
            if (field.first == name) return &field.second;
        }
        return nullptr;
    }
};

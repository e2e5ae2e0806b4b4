#pragma once

// An HTTP status: a numeric code and its reason text. The texts are static,
// so a status is a small value that is copied freely.
class HTTPStatus {
public:
    constexpr HTTPStatus() : code(200), text("OK") {}
    constexpr HTTPStatus(unsigned code, const char* text) : code(code), text(text) {}

    // The status of a number, from the table below; a number outside the table
    // keeps its code and gets the text "Unknown status". 207 exists only as the
    // constant MULTI_STATUS and is not found by number.
    static HTTPStatus fromCode(unsigned code);

    unsigned getCode() const { return code; }
    const char* getText() const { return text; }
    bool isSuccess() const { return code >= 200 && code <= 299; }

    static const HTTPStatus CONTINUE, SWITCHING_PROTOCOLS;
    static const HTTPStatus OK, CREATED, ACCEPTED, NON_AUTHORITATIVE_INFORMATION, NO_CONTENT,
        RESET_CONTENT, PARTIAL_CONTENT, MULTI_STATUS;
    static const HTTPStatus MULTIPLE_CHOICES, MOVED_PERMANENTLY, MOVED_TEMPORARILY, SEE_OTHER,
        NOT_MODIFIED, USE_PROXY;
    static const HTTPStatus BAD_REQUEST, UNAUTHORIZED, PAYMENT_REQUIRED, FORBIDDEN, NOT_FOUND,
        METHOD_NOT_ALLOWED, NOT_ACCEPTABLE, PROXY_AUTHENTICATION_REQUIRED, REQUEST_TIMEOUT,
        CONFLICT, GONE, LENGTH_REQUIRED, PRECONDITION_FAILED, REQUEST_ENTITY_TOO_LARGE,
        REQUEST_URI_TOO_LONG, UNSUPPORTED_MEDIA_TYPE, RANGE_NOT_SATISFIABLE, TOO_MANY_REQUESTS;
    static const HTTPStatus INTERNAL_SERVER_ERROR, NOT_IMPLEMENTED, BAD_GATEWAY,
        SERVICE_UNAVAILABLE, GATEWAY_TIMEOUT, HTTP_VERSION_NOT_SUPPORTED;
    // WebDAV's answer to a write that found no room; like MULTI_STATUS only
    // used by name, not found by number.
    static const HTTPStatus INSUFFICIENT_STORAGE;

private:
    unsigned code;
    const char* text;
};

/*
 * Defines the named status constants and finds one by its number. Each constant holds a code and a
 * pointer to a string literal, and a table of pointers to the constants drives the search in
 * fromCode. A number that the table does not hold still gives a status with that number, so
 * fromCode has no failure result to check. A new constant needs its declaration in the class and
 * its definition here, and it is found by number only once its address is in the table too.
 */
#include "server/http/HTTPStatus.h"

// The definitions stand outside the class because its type is still incomplete within its own
// body. constinit makes the compiler reject an initialiser that is not constant, so static
// initialisers in other source files can read these objects whatever order they run in. This holds
// only while the constructor stays constexpr.
constinit const HTTPStatus HTTPStatus::CONTINUE(100, "Continue");
constinit const HTTPStatus HTTPStatus::SWITCHING_PROTOCOLS(101, "Switching Protocols");
constinit const HTTPStatus HTTPStatus::OK(200, "OK");
constinit const HTTPStatus HTTPStatus::CREATED(201, "Created");
constinit const HTTPStatus HTTPStatus::ACCEPTED(202, "Accepted");
constinit const HTTPStatus HTTPStatus::NON_AUTHORITATIVE_INFORMATION(203, "Non-Authoritative Information");
constinit const HTTPStatus HTTPStatus::NO_CONTENT(204, "No Content");
constinit const HTTPStatus HTTPStatus::RESET_CONTENT(205, "Reset Content");
constinit const HTTPStatus HTTPStatus::PARTIAL_CONTENT(206, "Partial Content");
// fromCode(207) does not give this text: it returns code 207 with "Unknown status". isSuccess is
// still true for that result, as it tests only the range 200 to 299.
constinit const HTTPStatus HTTPStatus::MULTI_STATUS(207, "Multi-Status");
constinit const HTTPStatus HTTPStatus::MULTIPLE_CHOICES(300, "Multiple Choices");
constinit const HTTPStatus HTTPStatus::MOVED_PERMANENTLY(301, "Moved Permanently");
constinit const HTTPStatus HTTPStatus::MOVED_TEMPORARILY(302, "Moved Temporarily");
constinit const HTTPStatus HTTPStatus::SEE_OTHER(303, "See Other");
constinit const HTTPStatus HTTPStatus::NOT_MODIFIED(304, "Not Modified");
constinit const HTTPStatus HTTPStatus::USE_PROXY(305, "Use Proxy");
constinit const HTTPStatus HTTPStatus::BAD_REQUEST(400, "Bad Request");
constinit const HTTPStatus HTTPStatus::UNAUTHORIZED(401, "Unauthorized");
constinit const HTTPStatus HTTPStatus::PAYMENT_REQUIRED(402, "Payment Required");
constinit const HTTPStatus HTTPStatus::FORBIDDEN(403, "Forbidden");
constinit const HTTPStatus HTTPStatus::NOT_FOUND(404, "Not Found");
constinit const HTTPStatus HTTPStatus::METHOD_NOT_ALLOWED(405, "Method Not Allowed");
constinit const HTTPStatus HTTPStatus::NOT_ACCEPTABLE(406, "Not Acceptable");
constinit const HTTPStatus HTTPStatus::PROXY_AUTHENTICATION_REQUIRED(407, "Proxy Authentication Required");
constinit const HTTPStatus HTTPStatus::REQUEST_TIMEOUT(408, "Request Timeout");
constinit const HTTPStatus HTTPStatus::CONFLICT(409, "Conflict");
constinit const HTTPStatus HTTPStatus::GONE(410, "Gone");
constinit const HTTPStatus HTTPStatus::LENGTH_REQUIRED(411, "Length Required");
constinit const HTTPStatus HTTPStatus::PRECONDITION_FAILED(412, "Precondition Failed");
constinit const HTTPStatus HTTPStatus::REQUEST_ENTITY_TOO_LARGE(413, "Request Entity Too Large");
constinit const HTTPStatus HTTPStatus::REQUEST_URI_TOO_LONG(414, "Request-URI Too Long");
constinit const HTTPStatus HTTPStatus::UNSUPPORTED_MEDIA_TYPE(415, "Unsupported Media Type");
constinit const HTTPStatus HTTPStatus::RANGE_NOT_SATISFIABLE(416, "Range Not Satisfiable");
constinit const HTTPStatus HTTPStatus::TOO_MANY_REQUESTS(429, "Too Many Requests");
constinit const HTTPStatus HTTPStatus::INTERNAL_SERVER_ERROR(500, "Internal Server Error");
constinit const HTTPStatus HTTPStatus::NOT_IMPLEMENTED(501, "Not Implemented");
constinit const HTTPStatus HTTPStatus::BAD_GATEWAY(502, "Bad Gateway");
constinit const HTTPStatus HTTPStatus::SERVICE_UNAVAILABLE(503, "Service Unavailable");
constinit const HTTPStatus HTTPStatus::GATEWAY_TIMEOUT(504, "Gateway Timeout");
constinit const HTTPStatus HTTPStatus::HTTP_VERSION_NOT_SUPPORTED(505, "HTTP Version Not Supported");
constinit const HTTPStatus HTTPStatus::INSUFFICIENT_STORAGE(507, "Insufficient Storage");

namespace {
// Every status found by number; MULTI_STATUS and INSUFFICIENT_STORAGE are
// left out on purpose. The constants are constant-initialised, so this table
// is usable at any time.
const HTTPStatus* const statusTable[] = {
    &HTTPStatus::CONTINUE, &HTTPStatus::SWITCHING_PROTOCOLS,
    &HTTPStatus::OK, &HTTPStatus::CREATED, &HTTPStatus::ACCEPTED,
    &HTTPStatus::NON_AUTHORITATIVE_INFORMATION, &HTTPStatus::NO_CONTENT,
    &HTTPStatus::RESET_CONTENT, &HTTPStatus::PARTIAL_CONTENT,
    &HTTPStatus::MULTIPLE_CHOICES, &HTTPStatus::MOVED_PERMANENTLY, &HTTPStatus::MOVED_TEMPORARILY,
    &HTTPStatus::SEE_OTHER, &HTTPStatus::NOT_MODIFIED, &HTTPStatus::USE_PROXY,
    &HTTPStatus::BAD_REQUEST, &HTTPStatus::UNAUTHORIZED, &HTTPStatus::PAYMENT_REQUIRED,
    &HTTPStatus::FORBIDDEN, &HTTPStatus::NOT_FOUND, &HTTPStatus::METHOD_NOT_ALLOWED,
    &HTTPStatus::NOT_ACCEPTABLE, &HTTPStatus::PROXY_AUTHENTICATION_REQUIRED,
    &HTTPStatus::REQUEST_TIMEOUT, &HTTPStatus::CONFLICT, &HTTPStatus::GONE,
    &HTTPStatus::LENGTH_REQUIRED, &HTTPStatus::PRECONDITION_FAILED,
    &HTTPStatus::REQUEST_ENTITY_TOO_LARGE, &HTTPStatus::REQUEST_URI_TOO_LONG,
    &HTTPStatus::UNSUPPORTED_MEDIA_TYPE, &HTTPStatus::RANGE_NOT_SATISFIABLE, &HTTPStatus::TOO_MANY_REQUESTS,
    &HTTPStatus::INTERNAL_SERVER_ERROR, &HTTPStatus::NOT_IMPLEMENTED, &HTTPStatus::BAD_GATEWAY,
    &HTTPStatus::SERVICE_UNAVAILABLE, &HTTPStatus::GATEWAY_TIMEOUT,
    &HTTPStatus::HTTP_VERSION_NOT_SUPPORTED,
};
}

// Returns a copy, so a result has to be compared by getCode and not by address with one of the
// constants.
HTTPStatus HTTPStatus::fromCode(unsigned code)
{
    // The codes in the table are distinct, so at most one entry matches and the order of the
    // entries does not affect the result.
    for (const HTTPStatus* status : statusTable) {
        if (status->code == code) return *status;
    }
    // There is no range check: 0 or 999 comes back with that same code. The literal lives as long
    // as the program, so the text pointer stays valid in every copy.
    return HTTPStatus(code, "Unknown status");
}

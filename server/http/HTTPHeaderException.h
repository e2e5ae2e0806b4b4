#pragma once

#include "server/http/HTTPStatus.h"
#include "ybase/except/YException.h"

// A request the server refuses: carries the HTTP status the error page shows.
// The exception's id is the status code; toString() is what the dispatcher logs.
class HTTPHeaderException : public YException {
public:
    HTTPHeaderException(const char* message, const HTTPStatus& status);

    const HTTPStatus& getStatus() const { return status; }

private:
    HTTPStatus status;
};

/*
 * Hands the client's failures to YException's set, swapping a null message for fixed text first.
 */
#include "server/jobs/HTTPClientException.h"

HTTPClientException::HTTPClientException(const char* message, int id)
{
    set("HTTPClientException", message != nullptr ? message : "Unknown HTTP-Error", id, 0);
}

HTTPClientException::HTTPClientException(const HTTPClientException& other) : YException(other)
{
}

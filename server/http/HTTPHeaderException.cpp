/*
 * Fills the base exception through set() and keeps its own copy of the status.
 */
#include "server/http/HTTPHeaderException.h"

HTTPHeaderException::HTTPHeaderException(const char* message, const HTTPStatus& status)
    : status(status)
{
    set("HTTPHeaderException", message, static_cast<int>(status.getCode()), 0);
}

/*
 * Passes the class name, message and id to the base's set.
 */
#include "server/runtime/SSLException.h"

SSLException::SSLException(const char* message, int id)
{
    set("SSLException", message, id, 0);
}

SSLException::SSLException(const SSLException& other) : YException(other)
{
}

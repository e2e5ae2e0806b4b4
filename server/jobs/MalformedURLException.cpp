/*
 * Hands URL failures to YException's set; the message goes through unchanged, without a
 * substitute.
 */
#include "server/jobs/MalformedURLException.h"

MalformedURLException::MalformedURLException(const char* message, int id)
{
    set("MalformedURLException", message, id, 0);
}

MalformedURLException::MalformedURLException(const MalformedURLException& other) : YException(other)
{
}

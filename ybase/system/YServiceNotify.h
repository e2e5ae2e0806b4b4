#pragma once

#include "ybase/YBaseApi.h"

// Tells a service manager that started the process with a notification
// socket (the environment variable NOTIFY_SOCKET, a datagram socket of the
// local domain; a leading '@' names one in the abstract namespace) how the
// service is doing: "READY=1", "RELOADING=1", "STOPPING=1", "STATUS=...".
// Without the variable every call does nothing.
class YBASE_API YServiceNotify
{
public:
    YServiceNotify() = delete;

    // Sends state in one datagram; false when there is no manager to tell or
    // the datagram could not be sent.
    static bool notify(const char* state);
};

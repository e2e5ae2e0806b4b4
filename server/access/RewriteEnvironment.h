#pragma once

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// Variables set by the E flag of RewriteRule. They are kept in this
// process-wide table, never in the server process's own environment (which
// worker threads must not change, and which every CGI program would inherit):
// %{ENV:NAME} reads this table first, and CGI and FastCGI programs receive its
// variables. Every operation takes the table's lock.
class RewriteEnvironment {
public:
    using Table = YHashtable<YString, YString, const char*, const char*>;

    RewriteEnvironment() = delete;

    static void set(const char* name, const char* value);
    // Names beginning with "HTTP_" carry request headers by convention
    // (WordPress copies Authorization into HTTP_AUTHORIZATION): such a
    // variable reaches only the request that set it, never a later one.
    static bool isRequestScoped(const char* name);
    // True and the value when the table holds the name.
    static bool get(const char* name, YString& value);
    // A copy of the whole table, in the order the names were first set.
    static Table snapshot();
    // Empties the table (tests).
    static void clear();
};

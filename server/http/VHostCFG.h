#pragma once

#include "server/http/MimeTypes.h"
#include "server/http/VDir.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

// One virtual host of a worker's table (the default host has the empty name):
// its document root, configuration folder, php.ini, access log, virtual
// directories, script handlers and MIME table. A value type; the table
// (VirtualHosts) stores copies.
class VHostCFG {
public:
    YString name;            // text before '=' in the host line, else its first host name
    YString documentRoot;    // '/' separators; empty: the global docPath
    YString configFolder;    // "cfg", or "cfg/vhost/<name>"
    YString phpIni;          // php.ini for embedded PHP and PHP FastCGI
    YString accessLog;       // own access-log file name (a date pattern); empty: global setting
    // URL prefix (lower case, leading and trailing '/') -> directory, in table order.
    YHashtable<YString, VDir, const char*, const VDir&> vdirs;
    // Extension (".php") -> handler string, in table order.
    YHashtable<YString, YString, const char*, const char*> handlers;
    MimeTypes mime;
};

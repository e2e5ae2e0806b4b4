#pragma once

#include <vector>

#include "ybase/text/YString.h"

class HTTPRequest;
class HTTPResponse;
struct ServerCFG;

// The answers of the administration panel /cvadmin/ that are made by the
// server itself (its page and script are static files of cvadmin/):
//
//   GET  /cvadmin/status.json  the figures, the last log lines and the users
//   GET  /cvadmin/metrics      the figures in the Prometheus text format
//   POST /cvadmin/users        add a user, change a password, remove a user
//                              (form fields action, name, password, home)
//
// Every one needs the cvadmin login (checked by the caller), except the
// metrics from a loopback address when metricsFromLoopback is on. A change
// of users must also come from the panel's own page: it carries the header
// "X-Corvane-Panel" (which another site's page cannot send without asking
// first) and, when the browser names the origin, the origin is this host.
// A change that was written reloads the server as the control file
// "restart" does, so that logins and /webdav-users/ follow it.
class AdminPanel {
public:
    AdminPanel() = delete;

    // The paths answered here.
    static bool handles(const YString& scriptName);
    // The metrics asked for from a loopback address while the settings let
    // those through without login.
    static bool isOpenMetricsRequest(const HTTPRequest& request, const ServerCFG& settings);
    static void serve(HTTPRequest& request, HTTPResponse& response, const ServerCFG& settings);
    // What a user change calls so that workers load the new users: set by
    // the orchestration, which owns reloading.
    static void setReloadRequest(void (*requestReload)());

    // A JSON string literal of text (quotes included).
    static YString jsonString(const char* text);
    // The last lines of a log file (at most maxLines, from its last 64 KiB).
    static void lastLines(const char* path, unsigned maxLines, std::vector<YString>& lines);
};

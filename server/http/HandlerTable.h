#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/http/RequestHandler.h"
#include "ybase/text/YString.h"

class HTTPRequest;
class VirtualHosts;

// The handlers one worker answers with, built when its configuration is
// loaded: the built-in ones (static file, directory listing, OPTIONS,
// WebDAV) and one object per distinct script handler line of the hosts'
// cgi.txt files, each line parsed once by the factory the script gateway
// provides.
class HandlerTable {
public:
    // Parses one handler line ("PHPFCGI ...", "PHPBuildIn", "FCGI ...", a CGI
    // interpreter or "$"); throws YException for a line it cannot use.
    using ScriptHandlerFactory = std::function<std::unique_ptr<RequestHandler>(const YString& line)>;

    HandlerTable() = default;
    HandlerTable(const HandlerTable&) = delete;
    HandlerTable& operator=(const HandlerTable&) = delete;

    void setStaticFile(std::unique_ptr<RequestHandler> handler) { staticFile = std::move(handler); }
    void setDirectoryListing(std::unique_ptr<RequestHandler> handler) { directoryListing = std::move(handler); }
    void setOptions(std::unique_ptr<RequestHandler> handler) { options = std::move(handler); }
    void setWebDAV(std::unique_ptr<RequestHandler> handler) { webdav = std::move(handler); }
    // Replaces the script handlers with those of every host's handler table.
    void loadScriptHandlers(VirtualHosts& hosts, const ScriptHandlerFactory& factory);

    RequestHandler& getStaticFile() const { return *staticFile; }
    RequestHandler& getDirectoryListing() const { return *directoryListing; }
    RequestHandler& getOptions() const { return *options; }
    RequestHandler& getWebDAV() const { return *webdav; }
    // The script handler of the request's host for its scriptExtension, or
    // null when the file is no script.
    RequestHandler* findScript(const HTTPRequest& request) const;

private:
    std::unique_ptr<RequestHandler> staticFile;
    std::unique_ptr<RequestHandler> directoryListing;
    std::unique_ptr<RequestHandler> options;
    std::unique_ptr<RequestHandler> webdav;
    // Handler line -> its handler; hosts with the same line share one.
    std::map<std::string, std::unique_ptr<RequestHandler>> scripts;
};

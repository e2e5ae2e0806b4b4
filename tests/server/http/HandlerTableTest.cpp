#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/HandlerTable.h"
#include "server/http/VHostCFG.h"
#include "server/http/VirtualHosts.h"

namespace {

// Stands for a script handler; remembers the line it was made from.
class LineHandler : public RequestHandler {
public:
    explicit LineHandler(std::string line) : line(std::move(line)) {}
    bool answersWithoutWaiting(const HTTPRequest&) const override { return false; }
    void serve(HTTPRequest&, HTTPResponse&) override {}
    std::string line;
};

// Builds a host that has nothing but its map from extension to handler line.
VHostCFG hostWith(const std::map<std::string, std::string>& handlers)
{
    VHostCFG host;
    for (const auto& [extension, line] : handlers) host.handlers.put(extension.c_str(), line.c_str());
    return host;
}

}  // namespace

// Every distinct cgi.txt line is parsed once, whichever hosts share it, and a
// request finds the handler of its own host for its extension.
TEST(HandlerTable, ParsesEachLineOnceAndFindsTheHostsHandler)
{
    VirtualHosts hosts;
    hosts.getTable().put("", hostWith({{".php", "PHPFCGI"}}));
    hosts.getTable().put("shop", hostWith({{".php", "PHPFCGI"}, {".pl", "/usr/bin/perl -w"}}));
    std::map<std::string, int> parsed;
    HandlerTable table;
    table.loadScriptHandlers(hosts, [&parsed](const YString& line) {
        // Counting the calls per line, and comparing the whole map below, catches a line parsed
        // twice as well as one that should not appear.
        ++parsed[static_cast<const char*>(line)];
        return std::make_unique<LineHandler>(static_cast<const char*>(line));
    });
    EXPECT_EQ(parsed, (std::map<std::string, int>{{"PHPFCGI", 1}, {"/usr/bin/perl -w", 1}}));

    HTTPResponse response(nullptr, nullptr);
    HTTPRequest request(&response, nullptr);
    struct Case {
        const char* host;
        const char* extension;
        const char* line;  // null: no script handler
    };
    const Case cases[] = {
        {"", ".php", "PHPFCGI"}, {"shop", ".php", "PHPFCGI"}, {"shop", ".pl", "/usr/bin/perl -w"},
        {"", ".pl", nullptr},    {"shop", "", nullptr},       {"shop", ".html", nullptr},
    };
    for (const Case& c : cases) {
        // The request refers to the host kept in the table, so hosts must outlive the lookups.
        request.vhost = hosts.getTable().get(c.host);
        request.scriptExtension = c.extension;
        // The cast is valid because the function given above makes nothing but LineHandler
        // objects; a null result stays null.
        auto* found = static_cast<LineHandler*>(table.findScript(request));
        // The extension .pl belongs to "shop" alone, so the host with the empty name must not find
        // its handler.
        if (c.line == nullptr) {
            EXPECT_EQ(found, nullptr) << c.host << " " << c.extension;
        } else {
            ASSERT_NE(found, nullptr) << c.host << " " << c.extension;
            EXPECT_EQ(found->line, c.line);
        }
    }
    // Hosts with the same line share its handler.
    request.vhost = hosts.getTable().get("");
    request.scriptExtension = ".php";
    RequestHandler* shared = table.findScript(request);
    request.vhost = hosts.getTable().get("shop");
    // Comparing the pointers shows that both hosts use one and the same object, not two handlers
    // made from equal lines.
    EXPECT_EQ(table.findScript(request), shared);
}

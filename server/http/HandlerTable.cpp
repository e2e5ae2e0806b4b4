/*
 * Builds one handler per distinct script line, and finds the handler for a request by going from
 * its extension to the host's line and from that line to the shared object.
 */
#include "server/http/HandlerTable.h"

#include "server/http/HTTPRequest.h"
#include "server/http/VHostCFG.h"
#include "server/http/VirtualHosts.h"

void HandlerTable::loadScriptHandlers(VirtualHosts& hosts, const ScriptHandlerFactory& factory)
{
    // Destroys the old handlers, so a pointer from findScript must not be kept across this call.
    scripts.clear();
    auto& table = hosts.getTable();
    table.reset();
    while (table.hasMoreElements()) {
        auto& lines = table.getValue().handlers;
        lines.reset();
        while (lines.hasMoreElements()) {
            std::string line(lines.getValue());
            if (scripts.count(line) == 0) scripts.emplace(line, factory(YString(line.c_str())));
        }
    }
}

RequestHandler* HandlerTable::findScript(const HTTPRequest& request) const
{
    if (request.scriptExtension.length() == 0 || request.vhost == nullptr) return nullptr;
    const YString* line = request.vhost->handlers.get(request.scriptExtension);
    if (line == nullptr) return nullptr;
    auto found = scripts.find(std::string(static_cast<const char*>(*line)));
    return found != scripts.end() ? found->second.get() : nullptr;
}

// A control connection's command lines, one per input line (as the worker
// reads them, bounded): each is split into verb and argument, PORT and EPRT
// arguments are read as data addresses, and path arguments are mapped into
// a home folder with the session's current folder following CWD, CDUP and
// the like. A mapped path must stay below the home folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/ftp/FTPCommand.h"
#include "server/ftp/FTPPath.h"

namespace {

const char* const HOME = "/srv/ftp/home";

YString bytes(const std::string& text)
{
    YString out(static_cast<unsigned long>(text.size() + 1));
    out.append(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned long>(text.size()));
    return out;
}

std::string str(const YString& text) { return std::string(text, text.length()); }

// A virtual path as normalise promises it: "/" or "/a/b", no empty, "." or
// ".." segment, '\' no separator left.
void checkVirtual(const YString& path, const char* what)
{
    std::string p = str(path);
    if (p.empty() || p[0] != '/') fuzz::fail(what, "virtual path without its leading '/': " + p);
    if (p.size() > 1 && p.back() == '/') fuzz::fail(what, "virtual path ends with '/': " + p);
    if (p.find('\\') != std::string::npos) fuzz::fail(what, "'\\' left in a virtual path: " + p);
    if (p.find("//") != std::string::npos) fuzz::fail(what, "empty segment in a virtual path: " + p);
    std::string framed = p + "/";
    if (framed.find("/./") != std::string::npos || framed.find("/../") != std::string::npos) {
        fuzz::fail(what, "dot segment in a virtual path: " + p);
    }
}

void checkAddress(const FTPDataAddress& address, const std::string& argument)
{
    if (address.port > 65535) fuzz::fail("data port above 65535", argument);
    if (address.address.length() == 0) fuzz::fail("data address accepted without an address", argument);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    YString current("/");
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string raw = input.substr(start, end - start);
        start = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (raw.size() > FTPCommand::MAX_LINE) continue;

        FTPCommand command = FTPCommand::parse(bytes(raw));
        std::string verb = str(command.name);
        FTPDataAddress address;
        if (verb == "PORT" && FTPDataAddress::parsePort(command.argument, address)) {
            checkAddress(address, raw);
        } else if (verb == "EPRT" && FTPDataAddress::parseExtendedPort(command.argument, address)) {
            checkAddress(address, raw);
        } else if (verb == "CDUP" || verb == "XCUP") {
            current = FTPPath::parentOf(current);
            checkVirtual(current, "CDUP");
        } else {
            YString target = FTPPath::virtualPath(current, command.argument);
            checkVirtual(target, "virtualPath");
            YString mapped = FTPPath::mapPath(HOME, current, command.argument);
            std::string m = str(mapped);
            if (m.compare(0, std::strlen(HOME), HOME) != 0) fuzz::fail("mapped path outside the home", m);
            if (!fuzz::staysBelowRoot(m.substr(std::strlen(HOME)))) fuzz::fail("mapped path climbs out of the home", m);
            if (verb == "CWD" || verb == "XCWD") current = target;
            FTPPath::isUsableName(command.argument, 255);
        }
    }
    return 0;
}

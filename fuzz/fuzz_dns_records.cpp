// The record file cfg/dnsrecord.txt as the DNS server loads it: the input is
// written to a file and loaded; a loaded table is then asked for a few names
// of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSMessage.h"
#include "ybase/except/YException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::scratchFolder() + "/dnsrecord.txt";
    fuzz::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    YDNSDatabase::HostFacts facts;
    facts.computerName = "box";
    facts.localAddress = "192.0.2.1";
    YDNSDatabase db;
    try {
        db.load(facts, "false", 60, path.c_str());
    } catch (const YException&) {
        return 0;
    }
    static const char* const names[] = {"www.example.test.", "x.wild.example.test.", "example.test.", "box.",
                                        "1.2.0.192.in-addr.arpa.", "."};
    static const uint16_t types[] = {1, 2, 5, 6, 12, 15, 16, 28, 255};
    for (const char* name : names) {
        db.hasName(name);
        for (uint16_t type : types) db.find(type, name);
    }
    return 0;
}

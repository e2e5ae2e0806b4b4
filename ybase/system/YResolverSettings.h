#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// The machine's name-resolution settings as the network configuration left
// them in the resolver file (/etc/resolv.conf): the name server it asks and
// the domain it belongs to. Lookups that find nothing leave the texts empty.
class YBASE_API YResolverSettings
{
public:
    static constexpr const char* DEFAULT_PATH = "/etc/resolv.conf";

    YResolverSettings() = default;

    // Reads the file; a missing or unreadable file leaves both texts empty.
    // The name server is the first "nameserver" entry; the domain is the
    // "domain" entry, or else the first name of the first "search" entry.
    void read(const char* path = DEFAULT_PATH);

    const YString& getNameServer() const { return m_nameServer; }
    const YString& getDomain() const { return m_domain; }

private:
    YString m_nameServer;
    YString m_domain;
};

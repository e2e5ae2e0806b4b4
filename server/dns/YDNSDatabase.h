#pragma once

#include <cstdint>

#include "server/dns/YDNSRecord.h"
#include "ybase/text/YString.h"

class YFile;

// The records the DNS service answers from: those of the local host, found
// at load time, and those of the record file cfg/dnsrecord.txt (a small
// subset of the RFC 1035 master-file format, see load). It also decides the
// forwarding name server.
//
// Lookups only read (no cursor is moved), so any number of threads may look
// up at the same time; loading and clearing need the database to themselves.
class YDNSDatabase {
public:
    static constexpr const char* RECORD_FILE = "cfg/dnsrecord.txt";
    // Asked when neither the setting nor the system names a name server.
    static constexpr const char* PUBLIC_RESOLVER = "9.9.9.9";
    static constexpr unsigned MAX_NAME_LENGTH = 230;
    static constexpr unsigned MAX_TEXT_LENGTH = 400;

    // What the machine tells about itself.
    struct HostFacts {
        YString localAddress;    // dotted IPv4 address ("127.0.0.1" without any other)
        YString computerName;    // host name
        YString dhcpDomain;      // the domain of the network settings, may be empty
        YString dhcpNameServer;  // the name server of the network settings, may be empty
    };

    YDNSDatabase() = default;

    // The facts of this machine: interface addresses, host name and the
    // resolver file.
    static HostFacts readHostFacts();

    // Fills the tables: the local host's records, then the record file when
    // it exists. forwarderSetting overrides the system's name server ("false":
    // no forwarding); records without their own TTL get defaultTTL. Raises
    // YException "cfg/dnsrecord.txt (Line %i): %s" for a bad line; the tables
    // then hold what was read up to it.
    void load(const char* forwarderSetting, int defaultTTL);
    void load(const HostFacts& facts, const char* forwarderSetting, int defaultTTL, const char* path = RECORD_FILE);
    void clear();

    // True when the record file was changed, created or removed since the
    // last successful load (its modification time or size differs) and has
    // not been touched in the last second (it may still be being written).
    bool isFileChanged() const;

    // A and AAAA honour wildcard owners ("*.example.test."); the others are
    // exact. None when the name has no record of the type.
    const YDNSRecordList* findA(const char* name) const { return findWildcard(m_a, name); }
    const YDNSRecordList* findAAAA(const char* name) const { return findWildcard(m_aaaa, name); }
    const YDNSRecordList* findCNAME(const char* name) const { return m_cname.get(name); }
    const YDNSRecordList* findPTR(const char* name) const { return m_ptr.get(name); }
    const YDNSRecordList* findMX(const char* name) const { return m_mx.get(name); }
    const YDNSRecordList* findTXT(const char* name) const { return m_txt.get(name); }
    // The records of a question type (none for types kept nowhere).
    const YDNSRecordList* find(uint16_t type, const char* name) const;
    // Whether the name has a record of any type.
    bool hasName(const char* name) const;

    bool hasForwarder() const { return m_forwarder.length() > 0; }
    // "host" or "host:port" as configured.
    const YString& getForwarder() const { return m_forwarder; }
    bool isForwardingToDHCP() const { return m_forwardToDHCP; }
    const YString& getLocalAddress() const { return m_localAddress; }
    const YString& getLocalHostName() const { return m_localHostName; }

    // "1.2.3.4" -> "4.3.2.1.in-addr.arpa."; empty for text that is no address.
    static YString reverseName(const char* dottedIPv4);

private:
    const YDNSRecordList* findWildcard(const YDNSRecordTable& table, const char* name) const;
    void add(YDNSRecordTable& table, const YString& owner, const _SDNSRecord& record);
    void addAddress(const YString& owner, const char* dottedIPv4, uint32_t ttl);
    void readFile(YFile& file, int defaultTTL);
    void readLine(const YString& line, uint32_t& fileTTL);
    YString qualify(const YString& name) const;

    YDNSRecordTable m_a;
    YDNSRecordTable m_aaaa;
    YDNSRecordTable m_ptr;
    YDNSRecordTable m_mx;
    YDNSRecordTable m_txt;
    YDNSRecordTable m_cname;
    YString m_dhcpDomain;
    YString m_computerName;
    YString m_dhcpNameServer;
    YString m_forwarder;
    YString m_localAddress;
    YString m_localHostName;
    bool m_forwardToDHCP = true;
    bool m_hasWildcards = false;
    // The record file as seen at the last load: existed, modified, size.
    bool m_fileSeen = false;
    uint64_t m_fileModified = 0;
    int64_t m_fileSize = 0;
    YString m_path{RECORD_FILE};
    YString m_origin;
};

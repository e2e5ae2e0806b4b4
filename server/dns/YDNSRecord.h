#pragma once

#include <cstdint>

#include "ybase/containers/YHashtable.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"

// One local DNS record: the target name (CNAME, PTR, MX) or text (TXT), the
// address of an A or AAAA record, the MX preference and the TTL sent with it.
struct _SDNSRecord {
    YString value;
    uint32_t ipv4 = 0;      // network order
    uint8_t ipv6[16] = {};
    uint32_t preference = 0;
    uint32_t ttl = 0;       // seconds
};

// The records of one owner name in file order, and the table of one type:
// owner name (lower case, final ".") to its records.
using YDNSRecordList = YLinkedList<_SDNSRecord, const _SDNSRecord&>;
using YDNSRecordTable = YHashtable<YString, YDNSRecordList, const char*, const YDNSRecordList&>;

#pragma once

#include <cstdint>

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

struct YDNSQuestion;

// One cached answer: the whole message as the forwarder sent it, when it was
// stored and last used (seconds of the monotonic clock) and how long it may
// be served.
struct _SDNSCache {
    YString answer;
    uint64_t stored = 0;
    uint64_t lastUse = 0;
    uint32_t ttl = 0;
};

// Answers of the forwarder that end with an address record, kept per record
// type (0 to 29) and question name and served again until their TTL runs
// out. Every operation takes the cache's lock, so the workers share it.
class YDNSCache {
public:
    static constexpr unsigned TYPE_COUNT = 30;
    // A bound per type, so that questions for endless distinct names cannot
    // fill the memory; when a table is full, new answers are not kept.
    static constexpr unsigned long MAX_ENTRIES_PER_TYPE = 4096;
    static constexpr uint64_t PURGE_UNUSED_SECONDS = 86400;
    static constexpr uint32_t DEFAULT_MAX_TTL = 86400;

    YDNSCache() = default;
    YDNSCache(const YDNSCache&) = delete;
    YDNSCache& operator=(const YDNSCache&) = delete;

    // A copy of the entry; false when there is none (or the type is 30 or above).
    bool find(const char* name, uint16_t type, _SDNSCache& entry);
    void store(const char* name, const _SDNSCache& entry, uint16_t type);
    void remove(const char* name, uint16_t type);
    // Removes every entry not used for a day.
    void purge();
    void clear();
    unsigned long size();
    // The longest TTL kept (and handed out while the cache is used); longer
    // ones are lowered to it. 0 stands for the default.
    void setMaxTTL(uint32_t seconds) { m_maxTTL = seconds > 0 ? seconds : DEFAULT_MAX_TTL; }
    uint32_t getMaxTTL() const { return m_maxTTL; }

    // A live answer for the question into out (with the client's case of
    // the name and the TTLs lowered by the entry's age); false when there is
    // none or it does not fit in outSize.
    bool lookup(const YDNSQuestion& question, uint8_t* out, unsigned outSize, unsigned& length);
    // Keeps a forwarded answer (its TTLs lowered to the maximum TTL first):
    // an address answer that ends with a record of the question's A or AAAA
    // type and whose records all belong to the question's name or its CNAME
    // chain, for the smallest TTL; or a negative answer (name error, or no
    // data) carrying the SOA of a zone above the name, for the smaller of
    // that SOA's TTL and MINIMUM (RFC 2308). Anything else is not kept.
    void storeAnswer(const YDNSQuestion& question, uint8_t* answer, unsigned length);
    // For a negative answer to a question for questionName: true and ttl
    // when it carries a usable SOA record in its authority section.
    static bool negativeTTL(const uint8_t* answer, unsigned length, const char* questionName, uint32_t& ttl);

    // Walks the records of the answer and authority sections: the type of the
    // last one and the smallest TTL (3600 without records). False when the
    // message has more than one question or a record runs past its end.
    static bool inspect(const uint8_t* answer, unsigned length, uint16_t& lastType, uint32_t& smallestTTL);
    // Lowers every record's TTL by seconds (not below 0); false when the
    // message cannot be walked (it is then left as it was up to that point).
    static bool ageTTLs(uint8_t* answer, unsigned length, uint32_t seconds);
    // Lowers every record's TTL above maxTTL to it; false as for ageTTLs.
    static bool capTTLs(uint8_t* answer, unsigned length, uint32_t maxTTL);
    // True when every record of the answer (the OPT record aside) is owned
    // by the question's name or by a name that a CNAME record met before it
    // leads to: an upstream cannot plant records for other names in the cache.
    static bool ownersFollowQuestion(const uint8_t* answer, unsigned length, const char* questionName);

private:
    using Table = YHashtable<YString, _SDNSCache, const char*, const _SDNSCache&>;

    bool serveFromCache(const YDNSQuestion& question, uint8_t* out, unsigned outSize, unsigned& length);

    Table m_tables[TYPE_COUNT];
    YCriticalSection m_lock;
    uint32_t m_maxTTL = DEFAULT_MAX_TTL;
};

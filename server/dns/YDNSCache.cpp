/*
 * Keeps whole DNS answers by record type and name and serves them again with their TTLs lowered by
 * their age. storeAnswer caps the TTLs, lets inspect, ownersFollowQuestion and negativeTTL decide
 * whether and for how long an answer is kept, and hands it to store. lookup copies an entry out
 * under the lock and then adapts the copy to the client. The tables are touched only under m_lock,
 * while the static functions work on the message they are given and need no lock.
 */
#include "server/dns/YDNSCache.h"

#include <cstring>

#include "server/dns/YDNSClock.h"
#include "server/dns/YDNSForwarder.h"
#include "server/dns/YDNSMessage.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const uint32_t TTL_WITHOUT_RECORDS = 3600;
const uint16_t TYPE_OPT = YDNSMessage::TYPE_OPT;

// Moves pos behind the question section. The count is read from the header, so callers must have
// checked that length covers HEADER_SIZE. The 4 bytes after each name are its type and class.
bool skipQuestions(const uint8_t* message, unsigned length, unsigned& pos)
{
    const unsigned count = YDNSMessage::get16(message + 4);
    for (unsigned i = 0; i < count; ++i) {
        if (!YDNSMessage::skipName(message, length, pos) || pos + 4 > length)
            return false;
        pos += 4;
    }
    return true;
}

// Calls change(pos of the TTL field) for every record of every section of
// a message, except OPT, whose TTL field holds flags; false when the
// message is cut short.
template <class Change>
bool forEachTTL(uint8_t* message, unsigned length, Change change)
{
    if (length < YDNSMessage::HEADER_SIZE)
        return false;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!skipQuestions(message, length, pos))
        return false;
    const unsigned records = static_cast<unsigned>(YDNSMessage::get16(message + 6)) +
                             YDNSMessage::get16(message + 8) + YDNSMessage::get16(message + 10);
    return YDNSMessage::walkRecords(message, length, pos, records, [&](unsigned at) {
        // at is the position just behind the owner name, where the type stands; type and class
        // take 2 bytes each, which puts the TTL at at + 4.
        if (YDNSMessage::get16(message + at) != TYPE_OPT)
            change(at + 4);
    });
}

} // namespace

bool YDNSCache::find(const char* name, uint16_t type, _SDNSCache& entry)
{
    if (type >= TYPE_COUNT)
        return false;
    YMutexLocker locker(m_lock);
    const _SDNSCache* found = m_tables[type].get(name);
    if (found == nullptr)
        return false;
    // Copied while the lock is held: found points into the table, which another worker may change
    // once the lock is released.
    entry = *found;
    return true;
}

void YDNSCache::store(const char* name, const _SDNSCache& entry, uint16_t type)
{
    if (type >= TYPE_COUNT)
        return;
    YMutexLocker locker(m_lock);
    Table& table = m_tables[type];
    // A full table refuses only new names; an answer for a name already present still replaces the
    // old one.
    if (table.get(name) == nullptr && table.size() >= MAX_ENTRIES_PER_TYPE)
        return;
    table.put(name, entry);
}

void YDNSCache::remove(const char* name, uint16_t type)
{
    if (type >= TYPE_COUNT)
        return;
    YMutexLocker locker(m_lock);
    m_tables[type].remove(name);
}

void YDNSCache::purge()
{
    const uint64_t now = YDNSClock::nowSeconds();
    YMutexLocker locker(m_lock);
    for (Table& table : m_tables) {
        // The keys are collected first and removed after the walk, so the table does not change
        // under its own cursor. An entry last used at second 1000 goes from second 87401 on.
        YLinkedList<YString, const char*> unused;
        while (table.hasMoreElements()) {
            if (table.getValue().lastUse + PURGE_UNUSED_SECONDS < now)
                unused.add(table.getKey());
        }
        for (auto* entry = unused.getFirst(); entry != nullptr; entry = entry->getNext())
            table.remove(entry->getValue());
    }
}

void YDNSCache::clear()
{
    YMutexLocker locker(m_lock);
    for (Table& table : m_tables)
        table.removeAll();
}

unsigned long YDNSCache::size()
{
    YMutexLocker locker(m_lock);
    unsigned long total = 0;
    for (const Table& table : m_tables)
        total += table.size();
    return total;
}

bool YDNSCache::serveFromCache(const YDNSQuestion& question, uint8_t* out, unsigned outSize, unsigned& length)
{
    if (question.type >= TYPE_COUNT)
        return false;
    const uint64_t now = YDNSClock::nowSeconds();
    uint32_t age = 0;
    {
        YMutexLocker locker(m_lock);
        Table& table = m_tables[question.type];
        _SDNSCache* entry = table.get(question.name);
        if (entry == nullptr)
            return false;
        // An entry stored at second 100 with a TTL of 60 is served up to second 159 and removed by
        // a lookup at 160. Past this test the age is below the TTL, so it fits in 32 bits.
        if (entry->stored + entry->ttl <= now) {
            table.remove(question.name);
            return false;
        }
        // The entry stays, as a caller with a larger buffer can still use it.
        if (entry->answer.length() > outSize)
            return false;
        entry->lastUse = now;
        length = static_cast<unsigned>(entry->answer.length());
        std::memcpy(out, entry->answer.getBuf(), length);
        age = static_cast<uint32_t>(now - entry->stored);
    }
    // The question as this client wrote it (the case of its letters may differ).
    if (YDNSMessage::HEADER_SIZE + question.wireNameLength <= length)
        std::memcpy(out + YDNSMessage::HEADER_SIZE, question.wireName, question.wireNameLength);
    // Works on the caller's copy, so the lock is no longer needed and the stored answer keeps its
    // original TTLs; ageing that one would subtract the same seconds again on each hit.
    ageTTLs(out, length, age);
    return true;
}

void YDNSCache::storeAnswer(const YDNSQuestion& question, uint8_t* answer, unsigned length)
{
    // Done first, so that the lifetime worked out below comes from the capped TTLs. It changes the
    // caller's buffer as well, not just the copy that is kept.
    capTTLs(answer, length, m_maxTTL);
    const uint16_t rcode = YDNSMessage::get16(answer + 2) & YDNSMessage::MASK_RCODE;
    uint16_t lastType = 0;
    uint32_t ttl = 0;
    // The order of the operands matters: inspect fills lastType and ttl, which the tests after it
    // read.
    const bool positive = rcode == 0 &&
                          (question.type == YDNSMessage::TYPE_A || question.type == YDNSMessage::TYPE_AAAA) &&
                          inspect(answer, length, lastType, ttl) && lastType == question.type && ttl > 0 &&
                          ownersFollowQuestion(answer, length, question.name);
    if (!positive && !negativeTTL(answer, length, question.name, ttl))
        return;
    // A negative answer can get here with a TTL of 0, which allows no reuse.
    if (ttl == 0)
        return;
    _SDNSCache entry;
    entry.answer.assign(answer, length);
    entry.stored = YDNSClock::nowSeconds();
    entry.lastUse = entry.stored;
    entry.ttl = ttl;
    store(question.name, entry, question.type);
}

bool YDNSCache::negativeTTL(const uint8_t* answer, unsigned length, const char* questionName, uint32_t& ttl)
{
    if (length < YDNSMessage::HEADER_SIZE || YDNSMessage::get16(answer + 4) != 1)
        return false;
    const uint16_t rcode = YDNSMessage::get16(answer + 2) & YDNSMessage::MASK_RCODE;
    // A name error, or no data: success without answer records.
    if ((rcode != 0 && rcode != YDNSMessage::RCODE_NAME_ERROR) || YDNSMessage::get16(answer + 6) != 0)
        return false;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!skipQuestions(answer, length, pos))
        return false;
    const size_t nameLength = std::strlen(questionName);
    bool found = false;
    // The authority section begins right behind the questions, because a message with answer
    // records was refused above.
    for (unsigned i = YDNSMessage::get16(answer + 8); i > 0; --i) {
        YDNSQuestion owner;
        if (!YDNSMessage::readName(answer, length, pos, owner) || pos + 10 > length)
            return false;
        // Behind the owner name come type (2 bytes), class (2), TTL (4) and data length (2), so
        // the data starts at pos + 10.
        const uint16_t type = YDNSMessage::get16(answer + pos);
        const uint32_t recordTTL = YDNSMessage::get32(answer + pos + 4);
        const unsigned dataLength = YDNSMessage::get16(answer + pos + 8);
        const unsigned end = pos + 10 + dataLength;
        if (end > length)
            return false;
        // The SOA of a zone the question's name lies in: its TTL and its
        // MINIMUM field (the last four bytes), the smaller, is how long the
        // absence may be believed (RFC 2308).
        const size_t ownerLength = owner.name.length();
        const bool inZone = owner.name.equals(".") ||
                            (ownerLength <= nameLength &&
                             std::strcmp(questionName + nameLength - ownerLength, owner.name) == 0 &&
                             (ownerLength == nameLength || questionName[nameLength - ownerLength - 1] == '.'));
        // 22 bytes is the least an SOA can take: two names of at least one byte and five numbers
        // of 4 bytes. The first fitting SOA counts; the walk still goes on, so a message cut short
        // later is refused.
        if (type == YDNSMessage::TYPE_SOA && inZone && dataLength >= 22 && !found) {
            const uint32_t minimum = YDNSMessage::get32(answer + end - 4);
            ttl = recordTTL < minimum ? recordTTL : minimum;
            found = true;
        }
        pos = end;
    }
    return found;
}

bool YDNSCache::lookup(const YDNSQuestion& question, uint8_t* out, unsigned outSize, unsigned& length)
{
    return serveFromCache(question, out, outSize, length);
}

bool YDNSCache::inspect(const uint8_t* answer, unsigned length, uint16_t& lastType, uint32_t& smallestTTL)
{
    lastType = 0;
    smallestTTL = TTL_WITHOUT_RECORDS;
    if (length < YDNSMessage::HEADER_SIZE || YDNSMessage::get16(answer + 4) >= 2)
        return false;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!skipQuestions(answer, length, pos))
        return false;
    // The additional section is left out, so an OPT record there does not hide the type of the
    // last address record.
    const unsigned records = static_cast<unsigned>(YDNSMessage::get16(answer + 6)) + YDNSMessage::get16(answer + 8);
    bool any = false;
    return YDNSMessage::walkRecords(answer, length, pos, records, [&](unsigned at) {
        lastType = YDNSMessage::get16(answer + at);
        const uint32_t ttl = YDNSMessage::get32(answer + at + 4);
        // The first record's TTL replaces the preset 3600 even when it is larger: a single record
        // with 86400 gives 86400.
        if (!any || ttl < smallestTTL)
            smallestTTL = ttl;
        any = true;
    });
}

bool YDNSCache::ageTTLs(uint8_t* answer, unsigned length, uint32_t seconds)
{
    return forEachTTL(answer, length, [&](unsigned ttlAt) {
        const uint32_t ttl = YDNSMessage::get32(answer + ttlAt);
        // The values are unsigned, so 5 minus 10 would wrap to a huge TTL; it becomes 0 instead.
        YDNSMessage::put32(answer + ttlAt, ttl > seconds ? ttl - seconds : 0);
    });
}

bool YDNSCache::capTTLs(uint8_t* answer, unsigned length, uint32_t maxTTL)
{
    return forEachTTL(answer, length, [&](unsigned ttlAt) {
        if (YDNSMessage::get32(answer + ttlAt) > maxTTL)
            YDNSMessage::put32(answer + ttlAt, maxTTL);
    });
}

bool YDNSCache::ownersFollowQuestion(const uint8_t* answer, unsigned length, const char* questionName)
{
    if (length < YDNSMessage::HEADER_SIZE)
        return false;
    unsigned pos = YDNSMessage::HEADER_SIZE;
    if (!skipQuestions(answer, length, pos))
        return false;
    // The names met so far: the question's and the CNAME targets (a chain
    // longer than the records a message can hold never comes up).
    YLinkedList<YString, const char*> chain;
    chain.add(questionName);
    auto onChain = [&chain](const YString& name) {
        for (auto* entry = chain.getFirst(); entry != nullptr; entry = entry->getNext()) {
            if (entry->getValue().equals(name))
                return true;
        }
        return false;
    };
    // The additional section counts here, so an answer that brings along the address of a name
    // server outside the chain is refused as a whole.
    const unsigned records = static_cast<unsigned>(YDNSMessage::get16(answer + 6)) +
                             YDNSMessage::get16(answer + 8) + YDNSMessage::get16(answer + 10);
    for (unsigned i = 0; i < records; ++i) {
        YDNSQuestion owner;
        if (!YDNSMessage::readName(answer, length, pos, owner) || pos + 10 > length)
            return false;
        const uint16_t type = YDNSMessage::get16(answer + pos);
        const unsigned dataLength = YDNSMessage::get16(answer + pos + 8);
        const unsigned data = pos + 10;
        if (data + dataLength > length)
            return false;
        if (type != TYPE_OPT) {
            // The order of the records matters: with a CNAME from www to web, an address record of
            // web passes only behind that CNAME.
            if (!onChain(owner.name))
                return false;
            if (type == YDNSMessage::TYPE_CNAME) {
                YDNSQuestion target;
                unsigned targetPos = data;
                // The record's end is passed as the length, so the target name cannot run into the
                // next record.
                if (!YDNSMessage::readName(answer, data + dataLength, targetPos, target))
                    return false;
                // A target already listed is not added again, so CNAMEs that point at each other
                // do not lengthen the chain.
                if (!onChain(target.name))
                    chain.add(target.name);
            }
        }
        pos = data + dataLength;
    }
    return true;
}

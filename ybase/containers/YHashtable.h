#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ybase/containers/YLinkedList.h"
#include "ybase/system/YMemory.h"
#include "ybase/text/YString.h"

// A small chained hash table with exactly 10 buckets, keyed by text or by
// integer, whose iteration follows the order of first insertion.
//
// K is the key type (YString for text keys, int or unsigned long for integer
// keys), V the value type, KArg/VArg the argument types (const char* for text
// keys). The table owns its nodes, keys and values; where V is a pointer the
// object pointed to stays the caller's.
//
// Hash: text keys sum their bytes as signed 8-bit values (modulo 65536);
// integer keys take (low 16 bits * 0x9E37) mod 65536 >> 8. Bucket = hash % 10.
// Text keys are byte-exact and case-sensitive: callers that need
// case-insensitive keys fold the case before put and get.
//
// Iteration: while (table.hasMoreElements()) use(table.getKey(), table.getValue());
// A finished loop rewinds to the first node.
//
// Not synchronised; even iterating modifies the table.
template <class K, class V, class KArg = const K&, class VArg = const V&>
class YHashtable
{
public:
    static constexpr unsigned BUCKET_COUNT = 10;

    class YHash;
    using OrderList = YLinkedList<YHash*, YHash*>;

    // One node per key.
    class YHash
    {
    public:
        template <class KA, class VA>
        YHash(uint16_t h, KA&& k, VA&& v) : hash(h), key(std::forward<KA>(k)), value(std::forward<VA>(v)) {}
        uint16_t getHash() const { return hash; }
        const K& getKey() const { return key; }
        V& getValue() { return value; }

        static void* operator new(std::size_t size) { return YMemory::allocMemory(size); }
        static void operator delete(void* block) { YMemory::freeMemory(block); }

    private:
        friend class YHashtable;
        uint16_t hash;
        K key;
        V value;
        YHash* prev = nullptr;
        YHash* next = nullptr;
        typename OrderList::YEntry* orderEntry = nullptr;
    };

    YHashtable() = default;

    // Copies every node, in insertion order.
    YHashtable(const YHashtable& other) { copyFrom(other); }

    YHashtable& operator=(const YHashtable& other)
    {
        if (this != &other) {
            removeAll();
            copyFrom(other);
        }
        return *this;
    }

    virtual ~YHashtable() { removeAll(); }

    // Overwrites the value of an existing key (its place in the order stays)
    // and returns none; otherwise adds a node at the head of its bucket chain
    // and at the end of the order, and returns it.
    YHash* put(KArg key, VArg value)
    {
        uint16_t h = hashOf(key);
        if (YHash* node = find(key, h)) {
            node->value = value;
            return nullptr;
        }
        if (m_buckets == nullptr)
            allocateBuckets();
        YHash* node = new YHash(h, static_cast<KArg>(key), static_cast<VArg>(value));
        YHash*& head = m_buckets[h % BUCKET_COUNT];
        node->next = head;
        if (head != nullptr)
            head->prev = node;
        head = node;
        node->orderEntry = m_order.add(node);
        return node;
    }

    // Pointer to the stored value, or none; node (if given) receives the node or none.
    V* get(KArg key, YHash** node = nullptr)
    {
        YHash* found = find(key, hashOf(key));
        if (node != nullptr)
            *node = found;
        return found != nullptr ? &found->value : nullptr;
    }

    const V* get(KArg key) const
    {
        YHash* found = find(key, hashOf(key));
        return found != nullptr ? &found->value : nullptr;
    }

    // False when the key is absent; otherwise destroys its node.
    bool remove(KArg key)
    {
        uint16_t h = hashOf(key);
        YHash* node = find(key, h);
        if (node == nullptr)
            return false;
        if (m_current == node)
            m_current = nullptr;
        m_order.remove(node->orderEntry);
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            m_buckets[h % BUCKET_COUNT] = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        delete node;
        return true;
    }

    // Destroys every node and the bucket array.
    void removeAll()
    {
        for (auto* entry = m_order.getFirst(); entry != nullptr; entry = entry->getNext())
            delete entry->getValue();
        m_order.removeAll();
        YMemory::freeMemory(m_buckets);
        m_buckets = nullptr;
        m_current = nullptr;
    }

    unsigned long size() const { return m_order.size(); }

    // Moves to the next node in insertion order; at the end returns false and
    // rewinds to the first node.
    bool hasMoreElements()
    {
        if (!m_order.hasMoreElements()) {
            m_current = nullptr;
            return false;
        }
        m_current = m_order.nextValue();
        return true;
    }

    // Key and value of the node reached by the last true hasMoreElements().
    KArg getKey() { return static_cast<KArg>(m_current->key); }
    V& getValue() { return m_current->value; }

    void reset() { m_order.reset(); }

    static uint16_t hashOf(const char* key)
    {
        uint16_t sum = 0;
        if (key != nullptr) {
            for (const char* p = key; *p != 0; ++p)
                sum = static_cast<uint16_t>(sum + static_cast<signed char>(*p));
        }
        return sum;
    }

    static uint16_t hashOf(const YString& key) { return hashOf(static_cast<const char*>(key)); }

    template <std::integral I>
    static uint16_t hashOf(I key)
    {
        uint32_t low = static_cast<uint32_t>(key) & 0xFFFFu;
        return static_cast<uint16_t>(((low * 0x9E37u) & 0xFFFFu) >> 8);
    }

private:
    YHash* find(KArg key, uint16_t h) const
    {
        if (m_buckets == nullptr)
            return nullptr;
        for (YHash* node = m_buckets[h % BUCKET_COUNT]; node != nullptr; node = node->next) {
            if (node->hash == h && node->key == key)
                return node;
        }
        return nullptr;
    }

    void allocateBuckets()
    {
        m_buckets = static_cast<YHash**>(YMemory::allocMemory(BUCKET_COUNT * sizeof(YHash*)));
        for (unsigned i = 0; i < BUCKET_COUNT; ++i)
            m_buckets[i] = nullptr;
    }

    void copyFrom(const YHashtable& other)
    {
        for (auto* entry = other.m_order.getFirst(); entry != nullptr; entry = entry->getNext()) {
            YHash* node = entry->getValue();
            put(static_cast<KArg>(node->key), static_cast<VArg>(node->value));
        }
    }

    YHash** m_buckets = nullptr;
    OrderList m_order;
    YHash* m_current = nullptr;
};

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
// Reuse: a table that is filled and emptied again and again (the headers of
// one request after another) can keep the nodes it empties (keepSpareNodes,
// recycleAll) and fill them again by the next puts, whose keys and values
// then take the memory of those before them instead of new memory.
//
// Not synchronised; even iterating modifies the table.
template <class K, class V, class KArg = const K&, class VArg = const V&>
class YHashtable
{
public:
    static constexpr unsigned BUCKET_COUNT = 10;
    // A spare node whose key or value text has grown beyond this many bytes
    // is freed instead of kept.
    static constexpr unsigned long SPARE_TEXT_BYTES = 1024;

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
        // The bucket chain (a spare node's next links the spare nodes).
        YHash* prev = nullptr;
        YHash* next = nullptr;
        // The order of insertion.
        YHash* before = nullptr;
        YHash* after = nullptr;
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

    virtual ~YHashtable()
    {
        removeAll();
    }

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
        YHash* node = makeNode(h, key, value);
        YHash*& head = m_buckets[h % BUCKET_COUNT];
        node->next = head;
        if (head != nullptr)
            head->prev = node;
        head = node;
        node->before = m_last;
        if (m_last != nullptr) {
            m_last->after = node;
        } else {
            m_first = node;
            m_cursor = node;
        }
        m_last = node;
        ++m_count;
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

    // False when the key is absent; otherwise destroys its node (or keeps it
    // as a spare, see keepSpareNodes).
    bool remove(KArg key)
    {
        uint16_t h = hashOf(key);
        YHash* node = find(key, h);
        if (node == nullptr)
            return false;
        if (m_current == node)
            m_current = nullptr;
        if (m_cursor == node)
            m_cursor = node->after;
        if (m_first == node)
            m_first = node->after;
        if (m_last == node)
            m_last = node->before;
        if (node->before != nullptr)
            node->before->after = node->after;
        if (node->after != nullptr)
            node->after->before = node->before;
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            m_buckets[h % BUCKET_COUNT] = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        --m_count;
        release(node);
        return true;
    }

    // Destroys every node (the spare ones too) and the bucket array.
    void removeAll()
    {
        for (YHash* node = m_first; node != nullptr;) {
            YHash* after = node->after;
            delete node;
            node = after;
        }
        forgetNodes();
        while (m_spare != nullptr) {
            YHash* next = m_spare->next;
            delete m_spare;
            m_spare = next;
        }
        m_spareCount = 0;
        YMemory::freeMemory(m_buckets);
        m_buckets = nullptr;
    }

    // From now on up to count nodes that recycleAll or remove empties are
    // kept for later puts (0, the default: none).
    void keepSpareNodes(unsigned count)
    {
        m_spareLimit = count;
        while (m_spareCount > m_spareLimit) {
            YHash* next = m_spare->next;
            delete m_spare;
            m_spare = next;
            --m_spareCount;
        }
    }

    // Empties the table like removeAll, but keeps the bucket array and (up to
    // the count of keepSpareNodes) the nodes for later puts.
    void recycleAll()
    {
        for (YHash* node = m_first; node != nullptr;) {
            YHash* after = node->after;
            release(node);
            node = after;
        }
        forgetNodes();
        if (m_buckets != nullptr) {
            for (unsigned i = 0; i < BUCKET_COUNT; ++i)
                m_buckets[i] = nullptr;
        }
    }

    unsigned long size() const { return m_count; }

    // Moves to the next node in insertion order; at the end returns false and
    // rewinds to the first node.
    bool hasMoreElements()
    {
        if (m_cursor == nullptr) {
            m_cursor = m_first;
            m_current = nullptr;
            return false;
        }
        m_current = m_cursor;
        m_cursor = m_cursor->after;
        return true;
    }

    // Key and value of the node reached by the last true hasMoreElements().
    KArg getKey() { return static_cast<KArg>(m_current->key); }
    V& getValue() { return m_current->value; }

    void reset() { m_cursor = m_first; }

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

    // A spare node filled anew, or a new one.
    YHash* makeNode(uint16_t h, KArg key, VArg value)
    {
        if constexpr (std::is_assignable_v<K&, KArg> && std::is_assignable_v<V&, VArg>) {
            if (m_spare != nullptr) {
                YHash* node = m_spare;
                node->key = key;
                node->value = value;
                m_spare = node->next;
                --m_spareCount;
                node->hash = h;
                node->prev = node->next = nullptr;
                node->before = node->after = nullptr;
                return node;
            }
        }
        return new YHash(h, static_cast<KArg>(key), static_cast<VArg>(value));
    }

    template <class T>
    static bool isSmall(const T& item)
    {
        if constexpr (std::is_same_v<T, YString>)
            return item.getBufLength() <= SPARE_TEXT_BYTES;
        else
            return true;
    }

    void release(YHash* node)
    {
        if (m_spareCount < m_spareLimit && isSmall(node->key) && isSmall(node->value)) {
            node->next = m_spare;
            m_spare = node;
            ++m_spareCount;
            return;
        }
        delete node;
    }

    void forgetNodes()
    {
        m_first = m_last = m_cursor = m_current = nullptr;
        m_count = 0;
    }

    void allocateBuckets()
    {
        m_buckets = static_cast<YHash**>(YMemory::allocMemory(BUCKET_COUNT * sizeof(YHash*)));
        for (unsigned i = 0; i < BUCKET_COUNT; ++i)
            m_buckets[i] = nullptr;
    }

    void copyFrom(const YHashtable& other)
    {
        for (YHash* node = other.m_first; node != nullptr; node = node->after)
            put(static_cast<KArg>(node->key), static_cast<VArg>(node->value));
    }

    YHash** m_buckets = nullptr;
    YHash* m_first = nullptr;
    YHash* m_last = nullptr;
    // The next node of the iteration, and the one it handed out last.
    YHash* m_cursor = nullptr;
    YHash* m_current = nullptr;
    unsigned long m_count = 0;
    YHash* m_spare = nullptr;
    unsigned m_spareCount = 0;
    unsigned m_spareLimit = 0;
};

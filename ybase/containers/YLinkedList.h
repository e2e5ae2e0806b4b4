#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ybase/containers/YSorter.h"
#include "ybase/system/YMemory.h"

class YString;

// A doubly linked list that stores values by copy and has one built-in
// iteration cursor (and one saved mark).
//
// T is the stored type, TArg the type values are passed in and handed out as
// (const char* for a list of YString, const T& or T& for records, a plain
// pointer for a list of pointers). The list owns its entries and the values
// in them; a pointer stored as a value is not owned.
//
// Iteration: while (list.hasMoreElements()) use(list.nextValue());
// A finished loop puts the cursor back on the first entry, so the next loop
// starts over; a loop left early leaves the cursor where it stopped (call
// reset() before looping again).
//
// Reuse: a list filled and emptied again and again can keep the entries it
// empties (keepSpareEntries, recycleAll) for the next adds, whose values then
// take the memory of those before them.
//
// Not synchronised; because of the cursor even reading modifies the list.
template <class T, class TArg>
class YLinkedList
{
public:
    // One entry per value: the value followed by the links.
    class YEntry
    {
    public:
        template <class U>
        explicit YEntry(U&& v) : value(std::forward<U>(v)) {}
        T& getValue() { return value; }
        const T& getValue() const { return value; }
        YEntry* getNext() const { return next; }
        YEntry* getPrev() const { return prev; }

        // Entries come from YMemory, so exhausted memory is a YMemoryException.
        static void* operator new(std::size_t size) { return YMemory::allocMemory(size); }
        static void operator delete(void* block) { YMemory::freeMemory(block); }

    private:
        friend class YLinkedList;
        T value;
        YEntry* next = nullptr;
        YEntry* prev = nullptr;
    };

    YLinkedList() = default;

    // Copies the source from its cursor to its end (the whole list when the
    // cursor stands on the first entry), then sets the source's cursor to its
    // first entry.
    YLinkedList(const YLinkedList& other) { copyFrom(other); }

    YLinkedList& operator=(const YLinkedList& other)
    {
        if (this != &other) {
            removeAll();
            copyFrom(other);
        }
        return *this;
    }

    virtual ~YLinkedList()
    {
        removeAll();
        keepSpareEntries(0);
    }

    // A spare entry whose value text has grown beyond this many bytes is
    // freed instead of kept.
    static constexpr unsigned long SPARE_TEXT_BYTES = 1024;

    // From now on up to count entries that recycleAll empties are kept for
    // later adds (0, the default: none).
    void keepSpareEntries(unsigned count)
    {
        m_spareLimit = count;
        while (m_spareCount > m_spareLimit) {
            YEntry* next = m_spare->next;
            delete m_spare;
            m_spare = next;
            --m_spareCount;
        }
    }

    // Empties the list like removeAll, keeping up to the count of
    // keepSpareEntries entries for later adds.
    void recycleAll()
    {
        while (m_last != nullptr) {
            YEntry* prev = m_last->prev;
            bool small = true;
            if constexpr (std::is_same_v<T, YString>)
                small = m_last->value.getBufLength() <= SPARE_TEXT_BYTES;
            if (m_spareCount < m_spareLimit && small) {
                m_last->next = m_spare;
                m_spare = m_last;
                ++m_spareCount;
            } else {
                delete m_last;
            }
            m_last = prev;
        }
        m_first = m_mark = m_cursor = nullptr;
        m_count = 0;
    }

    // Appends a copy of value; on an empty list first and cursor go to it.
    YEntry* add(TArg value)
    {
        YEntry* entry = nullptr;
        if constexpr (std::is_assignable_v<T&, TArg>) {
            if (m_spare != nullptr) {
                m_spare->value = value;
                entry = m_spare;
                m_spare = entry->next;
                --m_spareCount;
                entry->next = nullptr;
            }
        }
        if (entry == nullptr)
            entry = new YEntry(static_cast<TArg>(value));
        entry->prev = m_last;
        if (m_last != nullptr) {
            m_last->next = entry;
        } else {
            m_first = entry;
            m_cursor = entry;
        }
        m_last = entry;
        ++m_count;
        return entry;
    }

    // Unlinks and destroys the entry. A cursor, mark or first on it moves to
    // its successor, a last on it to its predecessor.
    void remove(YEntry* entry)
    {
        if (entry == nullptr)
            return;
        if (m_cursor == entry)
            m_cursor = entry->next;
        if (m_mark == entry)
            m_mark = entry->next;
        if (m_first == entry)
            m_first = entry->next;
        if (m_last == entry)
            m_last = entry->prev;
        if (entry->prev != nullptr)
            entry->prev->next = entry->next;
        if (entry->next != nullptr)
            entry->next->prev = entry->prev;
        delete entry;
        --m_count;
    }

    // Removes n entries from the front (fewer if the list runs out).
    void remove(int n)
    {
        for (int i = 0; i < n && m_first != nullptr; ++i)
            remove(m_first);
    }

    // Destroys all entries, from the last back to the first.
    void removeAll()
    {
        while (m_last != nullptr) {
            YEntry* prev = m_last->prev;
            delete m_last;
            m_last = prev;
        }
        m_first = m_mark = m_cursor = nullptr;
        m_count = 0;
    }

    unsigned long size() const { return m_count; }
    // The first and last entries (none when empty), for walking the entries
    // without moving the cursor.
    YEntry* getFirst() const { return m_first; }
    YEntry* getLast() const { return m_last; }

    // True when the cursor stands on an entry; otherwise the cursor goes back
    // to the first entry and false is returned.
    bool hasMoreElements()
    {
        if (m_cursor != nullptr)
            return true;
        m_cursor = m_first;
        return false;
    }

    // The value at the cursor; the cursor moves to the next entry. Only after
    // hasMoreElements() returned true.
    TArg nextValue()
    {
        YEntry* entry = m_cursor;
        m_cursor = entry->next;
        return static_cast<TArg>(entry->value);
    }

    // True when the cursor stands on an entry; otherwise the cursor goes to
    // the last entry and false is returned.
    bool hasPrevElements()
    {
        if (m_cursor != nullptr)
            return true;
        m_cursor = m_last;
        return false;
    }

    // The value at the cursor; the cursor moves to the previous entry.
    TArg prevValue()
    {
        YEntry* entry = m_cursor;
        m_cursor = entry->prev;
        return static_cast<TArg>(entry->value);
    }

    void mark() { m_mark = m_cursor; }
    // Cursor = mark if one is set, else the first entry.
    void reset() { m_cursor = m_mark != nullptr ? m_mark : m_first; }
    void setLast() { m_cursor = m_last; }

    // Bubble sort over values: passes until none exchanges; a pair (a, b) is
    // exchanged when sorter.compare(a, b) < 0. Entries stay in place (cursor
    // and mark keep their entries, which then hold other values).
    void sort(YSorter<TArg>& sorter)
    {
        bool exchanged = true;
        while (exchanged) {
            exchanged = false;
            for (YEntry* a = m_first; a != nullptr && a->next != nullptr; a = a->next) {
                YEntry* b = a->next;
                if (sorter.compare(static_cast<TArg>(a->value), static_cast<TArg>(b->value)) < 0) {
                    T temp(a->value);
                    a->value = b->value;
                    b->value = temp;
                    exchanged = true;
                }
            }
        }
    }

private:
    void copyFrom(const YLinkedList& other)
    {
        for (YEntry* entry = other.m_cursor; entry != nullptr; entry = entry->next)
            add(static_cast<TArg>(entry->value));
        other.m_cursor = other.m_first;
    }

    YEntry* m_last = nullptr;
    uint32_t m_count = 0;
    // Entries kept for later adds, linked by next.
    YEntry* m_spare = nullptr;
    unsigned m_spareCount = 0;
    unsigned m_spareLimit = 0;
    YEntry* m_first = nullptr;
    YEntry* m_mark = nullptr;
    // Mutable because copying a list rewinds the source's cursor.
    mutable YEntry* m_cursor = nullptr;
};

/*
 * Checks a linked list that carries its own cursor, so the state of a walk lives in the list and
 * not in a separate iterator. listOf builds a list, and drain walks it from wherever the cursor
 * stands, which is why tests call drain right after moving, marking or removing. A walk that has
 * run to its end leaves the cursor ready to start over, while one that stopped early is continued
 * by the next. The expected values therefore depend on the exact order of calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"

namespace
{
using StringList = YLinkedList<YString, const char*>;

StringList listOf(std::initializer_list<const char*> values)
{
    StringList list;
    for (const char* v : values)
        list.add(v);
    return list;
}

// Collects from the cursor to the end, not from the head. The loop ends on the hasMoreElements
// call that returns false, and the tests rely on the cursor being back at the start after it.
std::vector<std::string> drain(StringList& list)
{
    std::vector<std::string> values;
    while (list.hasMoreElements())
        values.push_back(list.nextValue());
    return values;
}

using Values = std::vector<std::string>;

// Swapping the arguments gives compare("a", "b") the value of strcmp("b", "a"), which is positive.
// The sort test expects this sign to put "a" in front.
class ByteOrderSorter : public YSorter<const char*>
{
public:
    // second argument compared with the first: an ascending sort
    int compare(const char* a, const char* b) override { return std::strcmp(b, a); }
};
} // namespace

TEST(YLinkedList, NewListIsEmpty)
{
    StringList list;
    EXPECT_FALSE(list.hasMoreElements());
    EXPECT_FALSE(list.hasPrevElements());
    EXPECT_EQ(list.size(), 0u);
}

TEST(YLinkedList, AFinishedLoopStartsOverAnEarlyExitContinues)
{
    StringList list = listOf({"p", "q", "r"});
    EXPECT_EQ(drain(list), (Values{"p", "q", "r"}));
    EXPECT_EQ(drain(list), (Values{"p", "q", "r"}));

    // One nextValue and then a stop leaves the cursor on q, so the drain below yields q and r
    // without p.
    ASSERT_TRUE(list.hasMoreElements());
    EXPECT_STREQ(list.nextValue(), "p");
    EXPECT_EQ(drain(list), (Values{"q", "r"}));

    // The finished drain left the cursor at the front, so the backward walk has to be placed on
    // the last entry first.
    list.setLast();
    std::vector<std::string> backwards;
    while (list.hasPrevElements())
        backwards.push_back(list.prevValue());
    EXPECT_EQ(backwards, (Values{"r", "q", "p"}));
    // hasPrevElements put the cursor on the last entry
    ASSERT_TRUE(list.hasPrevElements());
    EXPECT_STREQ(list.prevValue(), "r");
}

TEST(YLinkedList, MarkAndReset)
{
    StringList list = listOf({"p", "q", "r"});
    ASSERT_TRUE(list.hasMoreElements());
    list.nextValue();
    // The mark is taken after p was read and so stands on q. Reading q and resetting goes back to
    // it.
    list.mark();
    list.nextValue();
    list.reset();
    EXPECT_EQ(drain(list), (Values{"q", "r"}));
}

TEST(YLinkedList, RemoveFromTheFront)
{
    StringList list = listOf({"p", "q", "r"});
    // An integer argument is a count from the front: 2 drops p and q.
    list.remove(2);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_STREQ(list.getFirst()->getValue(), "r");
    EXPECT_EQ(list.getFirst(), list.getLast());
    EXPECT_EQ(drain(list), (Values{"r"}));
    // A count above the size, here 5 against one entry, empties the list. The add below checks
    // that an emptied list can be filled again.
    list.remove(5);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.getLast(), nullptr);
    list.add("s");
    EXPECT_EQ(drain(list), (Values{"s"}));
}

TEST(YLinkedList, RemovingTheEntryUnderTheCursorMovesTheCursorOn)
{
    StringList list;
    list.add("p");
    StringList::YEntry* q = list.add("q");
    StringList::YEntry* r = list.add("r");
    ASSERT_TRUE(list.hasMoreElements());
    list.nextValue(); // cursor on q
    list.mark();
    list.remove(q);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(drain(list), (Values{"r"}));
    list.reset(); // the mark moved on to r as well
    ASSERT_TRUE(list.hasMoreElements());
    EXPECT_STREQ(list.nextValue(), "r");

    // The mark stands on r, and there is no later entry to move it to. After the reset the walk is
    // expected to begin at p.
    list.remove(r); // last moves back
    EXPECT_STREQ(list.getLast()->getValue(), "p");
    list.add("t");
    list.reset();
    EXPECT_EQ(drain(list), (Values{"p", "t"}));
}

TEST(YLinkedList, CopyTakesFromTheCursorAndRewindsTheSource)
{
    StringList source = listOf({"p", "q", "r"});
    StringList whole(source);
    EXPECT_EQ(drain(whole), (Values{"p", "q", "r"}));

    ASSERT_TRUE(source.hasMoreElements());
    source.nextValue();
    StringList tail;
    tail.add("old");
    // Assignment replaces "old" and copies from the source's cursor, here q. The later drain of
    // source starts at p, so the assignment has rewound it.
    tail = source;
    EXPECT_EQ(drain(tail), (Values{"q", "r"}));
    EXPECT_EQ(drain(source), (Values{"p", "q", "r"}));

    // Self-assignment must not clear the list before copying from it: both entries have to remain.
    tail = tail;
    EXPECT_EQ(tail.size(), 2u);
}

TEST(YLinkedList, SortExchangesValuesWhileEntriesStay)
{
    StringList list = listOf({"q", "p", "r", "a"});
    StringList::YEntry* first = list.getFirst();
    ByteOrderSorter sorter;
    list.sort(sorter);
    EXPECT_EQ(drain(list), (Values{"a", "p", "q", "r"}));
    // The first entry is the same object as before, but its value went from q to a. An entry
    // pointer held across a sort stays usable but may show another value.
    EXPECT_EQ(list.getFirst(), first);

    StringList single = listOf({"x"});
    single.sort(sorter);
    StringList none;
    none.sort(sorter);
    EXPECT_EQ(drain(single), (Values{"x"}));
}

TEST(YLinkedList, RecordsAndPointers)
{
    struct Record
    {
        int n;
        YString name;
    };
    YLinkedList<Record, const Record&> records;
    records.add(Record{1, "one"});
    records.add(Record{2, "two"});
    int sum = 0;
    while (records.hasMoreElements())
        sum += records.nextValue().n;
    EXPECT_EQ(sum, 3);

    int a = 1;
    int b = 2;
    YLinkedList<int*, int*> pointers;
    pointers.add(&a);
    pointers.add(&b);
    pointers.removeAll(); // does not own what it points to
    EXPECT_EQ(a + b, 3);
    EXPECT_EQ(pointers.size(), 0u);
}

/*
 * Checks the hash functions, lookup, iteration and copying of YHashtable. Iteration state lives in
 * the table itself: hasMoreElements steps to the next entry, and getKey and getValue read the
 * current one. The keysOf helper uses this to compare the order of entries, which is the order of
 * insertion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

namespace
{
using TextTable = YHashtable<YString, int, const char*, int>;

std::vector<std::string> keysOf(TextTable& table)
{
    std::vector<std::string> keys;
    // Once hasMoreElements has returned false, the next call starts from the beginning, so keysOf
    // can run repeatedly on one table. After an unfinished iteration it would return only the
    // rest.
    while (table.hasMoreElements())
        keys.push_back(table.getKey());
    return keys;
}

using Keys = std::vector<std::string>;
} // namespace

TEST(YHashtable, HashFunctions)
{
    // The hash of a text is the sum of its characters, 97 + 98 = 195, so "ab" and "ba" collide;
    // later tests use this pair to get a shared chain.
    EXPECT_EQ(TextTable::hashOf("ab"), 195);
    EXPECT_EQ(TextTable::hashOf("ab") % 10, 5);
    EXPECT_EQ(TextTable::hashOf("ab"), TextTable::hashOf("ba"));
    // Characters are added as signed values: 0xE4 counts as -28, which becomes 65508 in 16 bits.
    EXPECT_EQ(TextTable::hashOf("\xE4"), static_cast<uint16_t>(-28));
    EXPECT_EQ(TextTable::hashOf("a\xE4"), 97 - 28);
    EXPECT_EQ(TextTable::hashOf(""), 0);

    using IntTable = YHashtable<int, int, int, int>;
    // The key is multiplied by 0x9E37 and the high byte of the low 16 bits is taken: 0x9E is 158.
    // For 2 the product is 0x13C6E, cut to 0x3C6E, which gives 0x3C or 60.
    EXPECT_EQ(IntTable::hashOf(1), 158);
    EXPECT_EQ(IntTable::hashOf(1) % 10, 8);
    EXPECT_EQ(IntTable::hashOf(0x10001), 158); // only the low 16 bits count
    EXPECT_EQ(IntTable::hashOf(2), (2 * 0x9E37 & 0xFFFF) >> 8);
}

TEST(YHashtable, PutGetRemove)
{
    TextTable table;
    EXPECT_EQ(table.get("x"), nullptr);
    EXPECT_FALSE(table.remove("x"));

    EXPECT_NE(table.put("x", 1), nullptr);
    // Null means that the key already existed; its value is still replaced.
    EXPECT_EQ(table.put("x", 2), nullptr);
    EXPECT_EQ(table.size(), 1u);
    ASSERT_NE(table.get("x"), nullptr);
    EXPECT_EQ(*table.get("x"), 2);
    EXPECT_EQ(keysOf(table), (Keys{"x"}));

    table.put("ab", 10);
    table.put("ba", 20);
    table.put("Host", 30);
    TextTable::YHash* node = nullptr;
    EXPECT_EQ(*table.get("ab", &node), 10);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->getKey(), "ab");
    EXPECT_EQ(*table.get("ba"), 20);
    EXPECT_EQ(table.get("host", &node), nullptr);
    // A miss also clears the node left over from the earlier hit.
    EXPECT_EQ(node, nullptr);

    *table.get("Host") = 31;
    EXPECT_EQ(*table.get("Host"), 31);

    EXPECT_TRUE(table.remove("ab")); // head of a shared chain
    EXPECT_EQ(table.get("ab"), nullptr);
    EXPECT_EQ(*table.get("ba"), 20);
    EXPECT_TRUE(table.remove("ba"));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(keysOf(table), (Keys{"x", "Host"}));
}

TEST(YHashtable, IteratesInInsertionOrder)
{
    TextTable table;
    for (const char* key : {"r", "p", "q", "ab", "ba", "b"})
        table.put(key, 0);
    table.put("p", 5); // an overwrite keeps its place
    EXPECT_EQ(keysOf(table), (Keys{"r", "p", "q", "ab", "ba", "b"}));
    EXPECT_EQ(keysOf(table), (Keys{"r", "p", "q", "ab", "ba", "b"}));

    ASSERT_TRUE(table.hasMoreElements());
    ASSERT_TRUE(table.hasMoreElements());
    // Two steps were taken, so the second key is current. Without the reset below, keysOf would
    // find only the remaining four.
    EXPECT_STREQ(table.getKey(), "p");
    EXPECT_EQ(table.getValue(), 5);
    table.reset();
    EXPECT_EQ(keysOf(table).size(), 6u);
}

TEST(YHashtable, RemoveAllAndReuse)
{
    TextTable never;
    never.removeAll();
    never.put("a", 1);
    EXPECT_EQ(*never.get("a"), 1);

    TextTable table;
    table.put("a", 1);
    table.put("b", 2);
    ASSERT_TRUE(table.hasMoreElements()); // iteration left in the middle
    table.removeAll();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.get("a"), nullptr);
    // Removing everything must also drop the iteration position, or this call would continue from
    // an entry that is gone.
    EXPECT_FALSE(table.hasMoreElements());
    table.put("c", 3);
    EXPECT_EQ(keysOf(table), (Keys{"c"}));
}

TEST(YHashtable, CopiesAreIndependentAndKeepTheOrder)
{
    TextTable table;
    table.put("z", 1);
    table.put("a", 2);
    const TextTable& readOnly = table;
    EXPECT_EQ(*readOnly.get("a"), 2);
    EXPECT_EQ(readOnly.get("b"), nullptr);

    TextTable copy(table);
    *copy.get("z") = 9;
    EXPECT_EQ(*table.get("z"), 1);
    EXPECT_EQ(keysOf(copy), (Keys{"z", "a"}));

    TextTable assigned;
    assigned.put("old", 0);
    assigned = table;
    EXPECT_EQ(keysOf(assigned), (Keys{"z", "a"}));
    EXPECT_EQ(assigned.get("old"), nullptr);
}

TEST(YHashtable, IntegerKeysAndPointerValues)
{
    YHashtable<unsigned long, YString, unsigned long, const char*> byNumber;
    byNumber.put(1, "one");
    byNumber.put(11, "eleven");
    // 65537 is 0x10001, whose low 16 bits equal those of 1. Both keys must stay apart, and
    // removing 1 must leave this one reachable.
    byNumber.put(65537, "wraps");
    EXPECT_STREQ(*byNumber.get(1), "one");
    EXPECT_STREQ(*byNumber.get(65537), "wraps");
    EXPECT_EQ(byNumber.get(2), nullptr);
    EXPECT_TRUE(byNumber.remove(1));
    EXPECT_STREQ(*byNumber.get(65537), "wraps");

    int target = 7;
    YHashtable<YString, int*, const char*, int*> pointers;
    pointers.put("t", &target);
    pointers.removeAll();
    // The table does not own what its pointer values refer to; here that is a local variable,
    // which must survive removal.
    EXPECT_EQ(target, 7);
}

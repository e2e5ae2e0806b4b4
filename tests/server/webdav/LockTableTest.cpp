/*
 * Checks the rules by which LockTable grants, finds, renews and releases locks. lockOn prepares a
 * request, and LockTable::lock either grants it, writing a token into the passed object, or
 * returns the reason for refusing. That token together with a covered path is later needed for
 * refresh and unlock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/webdav/LockTable.h"

namespace {

LockTable::Lock lockOn(const char* path, bool exclusive, bool infinite, const char* user = "alice")
{
    LockTable::Lock lock;
    lock.path = path;
    lock.root = path;
    lock.user = user;
    lock.exclusive = exclusive;
    lock.infinite = infinite;
    lock.timeout = 600;
    return lock;
}

TEST(LockTableTest, ConflictsFollowScopeAndDepth)
{
    LockTable table;
    LockTable::Lock folder = lockOn("/h/a", true, true);
    ASSERT_EQ(table.lock(folder), LockTable::GRANTED);
    EXPECT_TRUE(folder.token.startsWith("urn:uuid:"));
    // Granted cases stay in the table, so the locks on /h and /h/ab take part in all the checks
    // that follow.
    struct Case {
        const char* path;
        bool exclusive;
        bool infinite;
        LockTable::Result result;
    } cases[] = {
        {"/h/a", false, false, LockTable::CONFLICT},
        {"/h/a/b/c", true, false, LockTable::CONFLICT},  // below a depth-infinity lock
        {"/h", true, false, LockTable::GRANTED},         // depth 0 on the parent does not overlap
        {"/h/ab", true, true, LockTable::GRANTED},       // a sibling sharing a prefix
    };
    for (const Case& c : cases) {
        LockTable::Lock wanted = lockOn(c.path, c.exclusive, c.infinite);
        EXPECT_EQ(table.lock(wanted), c.result) << c.path;
    }
    LockTable::Lock above = lockOn("/h", false, true);
    EXPECT_EQ(table.lock(above), LockTable::CONFLICT);  // would cover the exclusive locks below

    LockTable::Lock first = lockOn("/h/s", false, false), second = lockOn("/h/s", false, false);
    EXPECT_EQ(table.lock(first), LockTable::GRANTED);
    EXPECT_EQ(table.lock(second), LockTable::GRANTED);
    EXPECT_EQ(table.covering("/h/s").size(), 2u);
    // Only the depth-infinity lock on /h/a reaches this path; the one on /h has depth 0.
    EXPECT_EQ(table.covering("/h/a/x").size(), 1u);
    EXPECT_EQ(table.within("/h/a").size(), 1u);

    LockTable::Lock renewed;
    EXPECT_TRUE(table.refresh(folder.token, "/h/a/deep", 1200, renewed));
    EXPECT_EQ(renewed.timeout, 1200u);
    EXPECT_FALSE(table.refresh(folder.token, "/h/other", 1200, renewed));
    EXPECT_FALSE(table.unlock(folder.token, "/h/ab"));
    // The path need not be the locked one; it is enough that the lock covers it.
    EXPECT_TRUE(table.unlock(folder.token, "/h/a/b"));
    // Four locks are left here: /h, /h/ab and the two shared ones on /h/s. The count of 0 shows
    // that the named path itself is removed too.
    table.removeWithin("/h");
    EXPECT_EQ(table.size(), 0u);
}

TEST(LockTableTest, TimeoutHeader)
{
    EXPECT_EQ(LockTable::parseTimeout(nullptr), LockTable::DEFAULT_TIMEOUT);
    EXPECT_EQ(LockTable::parseTimeout("Second-120"), 120u);
    EXPECT_EQ(LockTable::parseTimeout("Infinite, Second-4100000000"), LockTable::MAX_TIMEOUT);
    // This number does not fit in 32 bits and must end at the maximum instead of wrapping to a
    // small value.
    EXPECT_EQ(LockTable::parseTimeout("Second-99999999999"), LockTable::MAX_TIMEOUT);
    // An entry with an unknown unit is skipped and the next one is used.
    EXPECT_EQ(LockTable::parseTimeout("Minute-3, Second-30"), 30u);
    EXPECT_EQ(LockTable::parseTimeout("garbage"), LockTable::DEFAULT_TIMEOUT);
}

TEST(LockTableTest, BoundedPerUser)
{
    LockTable table;
    for (unsigned i = 0; i < LockTable::MAX_PER_USER; ++i) {
        LockTable::Lock lock = lockOn(("/f/" + std::to_string(i)).c_str(), true, false);
        ASSERT_EQ(table.lock(lock), LockTable::GRANTED);
    }
    LockTable::Lock more = lockOn("/f/more", true, false);
    EXPECT_EQ(table.lock(more), LockTable::TOO_MANY);
    // Bob gets the very path alice was just refused, so the limit counts per user and the refused
    // request left no lock behind.
    LockTable::Lock other = lockOn("/f/more", true, false, "bob");
    EXPECT_EQ(table.lock(other), LockTable::GRANTED);
}

TEST(LockTableTest, OneWinnerAmongThreadsLockingTheSameFile)
{
    LockTable table;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Each thread needs its own Lock because the table writes the token into it; only the
            // table and the counter are shared.
            LockTable::Lock lock = lockOn("/same", true, false);
            if (table.lock(lock) == LockTable::GRANTED) ++granted;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(granted.load(), 1);
}

}  // namespace

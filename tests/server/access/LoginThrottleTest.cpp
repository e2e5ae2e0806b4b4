#include <gtest/gtest.h>

#include <string>

#include "server/access/LoginThrottle.h"

namespace {

const uint64_t START = 1000000;

// Free failures cost nothing; then the window doubles and stops growing.
TEST(LoginThrottle, WindowGrowsAfterTheFreeFailuresAndIsBounded)
{
    LoginThrottle throttle;
    uint64_t now = START;
    for (unsigned i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        EXPECT_EQ(throttle.recordFailure("10.0.0.1", "mallory", now), 0u);
        EXPECT_EQ(throttle.refusalSeconds("10.0.0.1", now), 0u);
    }
    unsigned expected = LoginThrottle::FIRST_WINDOW_SECONDS;
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(throttle.recordFailure("10.0.0.1", "mallory", now), expected) << i;
        EXPECT_EQ(throttle.refusalSeconds("10.0.0.1", now), expected);
        EXPECT_EQ(throttle.refusalSeconds("10.0.0.1", now + expected * 1000 - 1), 1u);
        EXPECT_EQ(throttle.refusalSeconds("10.0.0.2", now), 0u);  // another address is not affected
        now += expected * 1000;
        EXPECT_EQ(throttle.refusalSeconds("10.0.0.1", now), 0u);
        expected = std::min(expected * 2, LoginThrottle::MAX_WINDOW_SECONDS);
    }
    EXPECT_EQ(expected, LoginThrottle::MAX_WINDOW_SECONDS);
    // Only the first refusal of a window is worth a log line.
    throttle.recordFailure("10.0.0.1", "mallory", now);
    bool first = false;
    EXPECT_GT(throttle.refusalSeconds("10.0.0.1", now, &first), 0u);
    EXPECT_TRUE(first);
    EXPECT_GT(throttle.refusalSeconds("10.0.0.1", now + 1, &first), 0u);
    EXPECT_FALSE(first);
    now += LoginThrottle::MAX_WINDOW_SECONDS * 1000ull;
    // Quiet long enough, the address starts afresh.
    now += LoginThrottle::FORGET_SECONDS * 1000ull;
    EXPECT_EQ(throttle.refusalSeconds("10.0.0.1", now), 0u);
    EXPECT_EQ(throttle.size(), 0u);
}

// A success takes back the failures of its own name only: mistyping one's
// password is forgiven, guessing another's while logging in as oneself is not.
TEST(LoginThrottle, SuccessForgivesOnlyItsOwnName)
{
    LoginThrottle throttle;
    for (unsigned i = 0; i < LoginThrottle::FREE_FAILURES; ++i) throttle.recordFailure("::1", "alice", START);
    throttle.recordSuccess("::1", "alice", START);
    EXPECT_EQ(throttle.size(), 0u);

    for (unsigned i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        throttle.recordFailure("::1", "bob", START);
        throttle.recordSuccess("::1", "alice", START);
    }
    EXPECT_GT(throttle.recordFailure("::1", "bob", START), 0u);
    // More names than an entry keeps still count.
    LoginThrottle many;
    for (unsigned i = 0; i <= LoginThrottle::FREE_FAILURES; ++i) {
        many.recordFailure("10.1.1.1", ("user" + std::to_string(i)).c_str(), START);
    }
    EXPECT_GT(many.refusalSeconds("10.1.1.1", START), 0u);
}

TEST(LoginThrottle, MappedIPv4IsTheSameAddress)
{
    EXPECT_EQ(LoginThrottle::addressKey("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(LoginThrottle::addressKey("::1"), "::1");
    LoginThrottle throttle;
    for (unsigned i = 0; i <= LoginThrottle::FREE_FAILURES; ++i) throttle.recordFailure("::ffff:10.0.0.9", "x", START);
    EXPECT_GT(throttle.refusalSeconds("10.0.0.9", START), 0u);
}

// Endless distinct addresses never grow the table beyond its bound; the
// address that failed most recently is kept.
TEST(LoginThrottle, TableIsBounded)
{
    LoginThrottle throttle;
    uint64_t now = START;
    for (unsigned long i = 0; i < LoginThrottle::MAX_ADDRESSES + 100; ++i) {
        throttle.recordFailure(("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), "u", ++now);
    }
    EXPECT_EQ(throttle.size(), LoginThrottle::MAX_ADDRESSES);
    for (unsigned i = 0; i <= LoginThrottle::FREE_FAILURES; ++i) throttle.recordFailure("10.9.9.9", "u", now);
    EXPECT_GT(throttle.refusalSeconds("10.9.9.9", now), 0u);
    EXPECT_EQ(throttle.size(), LoginThrottle::MAX_ADDRESSES);
}

TEST(LoginThrottle, LogTextsNameUserAndAddressReadably)
{
    EXPECT_STREQ(LoginThrottle::failureText("alice", "127.0.0.1"), "Login failed for user alice from 127.0.0.1");
    EXPECT_STREQ(LoginThrottle::failureText("al\r\nice", "::1", "FTP"),
                 "FTP login failed for user \"al\\x0d\\x0aice\" from ::1");
    EXPECT_STREQ(LoginThrottle::refusalText("bob", "10.0.0.1", 4),
                 "Login refused for user bob from 10.0.0.1: too many failed logins, retry in 4 s");
}

}  // namespace

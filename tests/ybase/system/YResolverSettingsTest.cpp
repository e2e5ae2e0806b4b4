/*
 * Checks which name server and domain are read from resolver configuration text, using temporary
 * files, and that two random fills differ.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ybase/system/YRandom.h"
#include "ybase/system/YResolverSettings.h"

namespace {

std::string writeTemp(const char* content)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/corvane-resolv-XXXXXX";
    const int fd = mkstemp(pattern);
    FILE* file = fdopen(fd, "w");
    std::fputs(content, file);
    std::fclose(file);
    return pattern;
}

} // namespace

TEST(YResolverSettings, FirstNameServerAndDomainOrFirstSearchName)
{
    struct Case {
        const char* content;
        const char* nameServer;
        const char* domain;
    };
    // A domain line wins over a search line even when it comes later; with search alone, its first
    // name counts. Leading blanks, tabs and trailing comments are accepted, but "nameservers" is
    // not taken for "nameserver".
    const Case cases[] = {
        {"# generated\nnameserver 192.0.2.53\nnameserver 192.0.2.54\nsearch lan.test other.test\n", "192.0.2.53",
         "lan.test"},
        {"search a.test\ndomain home.test\n  nameserver\t::1 # local\n", "::1", "home.test"},
        {"options ndots:2\nnameservers 1.2.3.4\n", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = writeTemp(c.content);
        YResolverSettings settings;
        settings.read(path.c_str());
        EXPECT_STREQ(settings.getNameServer(), c.nameServer) << c.content;
        EXPECT_STREQ(settings.getDomain(), c.domain) << c.content;
        std::remove(path.c_str());
    }
    YResolverSettings missing;
    missing.read("/nonexistent/resolv.conf");
    EXPECT_STREQ(missing.getNameServer(), "");
}

TEST(YRandom, FillsEveryByte)
{
    unsigned char a[64] = {};
    unsigned char b[64] = {};
    YRandom::fill(a, sizeof a);
    YRandom::fill(b, sizeof b);
    // The strings are built with a length, so a zero byte does not end the comparison early. Equal
    // fills of 64 random bytes are practically impossible.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
}

/*
 * Writes small record files to a temporary directory, loads them into a database together with
 * facts about the host, and checks what the lookups return. The fixture owns one file and one
 * database, and a repeated load replaces what the earlier one held. Besides records and wildcards,
 * the tests cover the choice of forwarder, the messages for bad lines and the detection of a
 * changed file. A last test loads the sample from the source tree instead.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/dns/YDNSDatabase.h"
#include "ybase/except/YException.h"

namespace {

// Owns a fresh directory per test, so tests running in parallel do not see each other's record
// file. The file itself does not exist until write() is called.
class RecordFile {
public:
    RecordFile()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/corvane-dns-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_path = m_dir + "/dnsrecord.txt";
    }
    ~RecordFile()
    {
        std::error_code ignored;
        // The overload with an error code keeps the destructor from throwing when the directory
        // cannot be removed.
        std::filesystem::remove_all(m_dir, ignored);
    }
    void write(const std::string& content) const
    {
        // Opening truncates, so each call replaces the whole content and also renews the
        // modification time.
        std::ofstream out(m_path, std::ios::binary);
        out << content;
    }
    const char* path() const { return m_path.c_str(); }
    // Moves the modification time into the past, as if written a while ago.
    void age(int seconds) const
    {
        std::filesystem::last_write_time(m_path, std::filesystem::last_write_time(m_path) - std::chrono::seconds(seconds));
    }

private:
    std::string m_dir;
    std::string m_path;
};

// The address and the mixed-case computer name are fixed because the expected local records are
// derived from them. Empty DHCP values stand for a network that announced none.
YDNSDatabase::HostFacts facts(const char* domain = "", const char* nameServer = "")
{
    YDNSDatabase::HostFacts f;
    f.localAddress = "192.0.2.7";
    f.computerName = "Box";
    f.dhcpDomain = domain;
    f.dhcpNameServer = nameServer;
    return f;
}

class YDNSDatabaseTest : public ::testing::Test {
protected:
    void load(const std::string& content, const char* forwarder = "", int ttl = 3600)
    {
        file.write(content);
        db.load(facts(), forwarder, ttl, file.path());
    }
    // Returns the exception's message, or an empty string when the load succeeds, so that success
    // can be compared like any error text.
    std::string loadError(const std::string& content)
    {
        file.write(content);
        try {
            db.load(facts(), "", 3600, file.path());
        } catch (const YException& e) {
            return static_cast<const char*>(e.getMessage());
        }
        return "";
    }
    // Yields null both for a missing list and for an empty one. Tests that dereference the result
    // directly rely on the record being there.
    const _SDNSRecord* first(const YDNSRecordList* list)
    {
        return list != nullptr && list->getFirst() != nullptr ? &list->getFirst()->getValue() : nullptr;
    }

    RecordFile file;
    YDNSDatabase db;
};

} // namespace

TEST_F(YDNSDatabaseTest, OriginTtlAndRecordTypes)
{
    // The TTL may stand before or after the class, $TTL may be written with an equals sign, and
    // names without a final dot get the origin appended. The last lines are a bad address, another
    // class and an unsupported type, which must be passed over without failing the load.
    load("; a comment line\n"
         "$ORIGIN example.test.\n"
         "www IN A 10.0.0.1 ; trailing comment\n"
         "www 120 IN A 10.0.0.2\n"
         "$TTL 600\n"
         "v6 IN 30 AAAA 2001:db8::1\n"
         "@ IN MX 10 mail\n"
         "@ IN MX other.net.\n"
         "Alias IN CNAME WWW\n"
         "4.3.2.1.in-addr.arpa. IN PTR host.example.test.\n"
         "$TTL = 700\n"
         "t IN TXT \"a \\\"quoted\\\" \\\\ text\\t\" \"+more\"\n"
         "bare IN TXT unquoted\n"
         "skip IN A not-an-address\n"
         "chaos CH A 10.0.0.9\n"
         "srv IN SRV 0 0 80 www\n",
         "", 3600);

    const YDNSRecordList* www = db.findA("www.example.test.");
    ASSERT_NE(www, nullptr);
    ASSERT_EQ(www->size(), 2u);
    EXPECT_EQ(www->getFirst()->getValue().ttl, 3600u);          // default TTL
    EXPECT_EQ(www->getFirst()->getNext()->getValue().ttl, 120u); // the line's own TTL
    EXPECT_EQ(www->getFirst()->getValue().ipv4, 0x0100000Au);    // network order

    const _SDNSRecord* v6 = first(db.findAAAA("v6.example.test."));
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->ttl, 30u);
    EXPECT_EQ(v6->ipv6[0], 0x20);
    EXPECT_EQ(v6->ipv6[15], 0x01);

    const YDNSRecordList* mx = db.findMX("example.test.");
    ASSERT_NE(mx, nullptr);
    ASSERT_EQ(mx->size(), 2u);
    EXPECT_EQ(mx->getFirst()->getValue().preference, 10u);
    // Names used as values are stored complete but without the final dot, whereas the names passed
    // to the lookups carry it.
    EXPECT_STREQ(mx->getFirst()->getValue().value, "mail.example.test");
    EXPECT_EQ(mx->getFirst()->getValue().ttl, 600u);  // $TTL applies from its line on
    // The second MX line gives no preference, which counts as 0. It also comes last here although
    // 0 is the better preference: the list keeps file order.
    EXPECT_EQ(mx->getLast()->getValue().preference, 0u);
    EXPECT_STREQ(mx->getLast()->getValue().value, "other.net");

    EXPECT_STREQ(first(db.findCNAME("alias.example.test."))->value, "www.example.test");
    EXPECT_STREQ(first(db.findPTR("4.3.2.1.in-addr.arpa."))->value, "host.example.test");

    const _SDNSRecord* txt = first(db.findTXT("t.example.test."));
    ASSERT_NE(txt, nullptr);
    // The two quoted strings are joined without a separator, after their escapes are resolved.
    EXPECT_STREQ(txt->value, "a \"quoted\" \\ text\t+more");
    EXPECT_EQ(txt->ttl, 700u);
    // Unquoted text still creates the record, but with an empty value.
    EXPECT_STREQ(first(db.findTXT("bare.example.test."))->value, "");

    EXPECT_EQ(db.findA("skip.example.test."), nullptr);
    EXPECT_EQ(db.findA("chaos.example.test."), nullptr);
    EXPECT_FALSE(db.hasName("srv.example.test."));
    EXPECT_TRUE(db.hasName("alias.example.test."));
}

TEST_F(YDNSDatabaseTest, WildcardsAnswerNamesWithoutOwnRecords)
{
    // The wildcard at the origin has just an A record and the one below "deep" just an AAAA
    // record, which lets the test tell the two types apart.
    load("$ORIGIN wild.test.\n"
         "*      IN A 10.9.9.9\n"
         "exact  IN A 10.1.1.1\n"
         "*.deep IN AAAA ::2\n");
    EXPECT_EQ(first(db.findA("exact.wild.test."))->ipv4, 0x0101010Au);
    // The asterisk covers more than one label: a.b.wild.test. has no entry of its own and falls
    // back to *.wild.test.
    EXPECT_EQ(first(db.findA("a.b.wild.test."))->ipv4, 0x0909090Au);
    EXPECT_NE(db.findAAAA("x.deep.wild.test."), nullptr);
    EXPECT_EQ(db.findAAAA("x.wild.test."), nullptr);
    // A wildcard covers names below the origin, not the origin itself.
    EXPECT_EQ(db.findA("wild.test."), nullptr);
    EXPECT_EQ(db.findA("other.test."), nullptr);
    EXPECT_EQ(db.findTXT("a.wild.test."), nullptr);  // only A and AAAA know wildcards
}

TEST_F(YDNSDatabaseTest, LocalHostRecordsAndForwarder)
{
    // With an empty file, whatever is found below comes from the host facts.
    file.write("");
    db.load(facts("Lan.Example", "192.0.2.53"), "", 3600, file.path());
    EXPECT_STREQ(db.getLocalHostName(), "box.lan.example.");
    EXPECT_EQ(first(db.findA("box.lan.example."))->ipv4, 0x070200C0u);
    EXPECT_STREQ(first(db.findPTR("7.2.0.192.in-addr.arpa."))->value, "box.lan.example");
    // The DHCP domain gets an address too, and the name server's address points back to that
    // domain.
    EXPECT_NE(db.findA("lan.example."), nullptr);
    EXPECT_STREQ(first(db.findPTR("53.2.0.192.in-addr.arpa."))->value, "lan.example");
    // The forwarder setting is empty, so the DHCP name server is taken. An explicit setting wins
    // over it, and with neither the public resolver is used.
    EXPECT_STREQ(db.getForwarder(), "192.0.2.53");
    EXPECT_TRUE(db.isForwardingToDHCP());

    // Without a domain the host is still found under "box.".
    db.load(facts(), "127.0.0.1:5353", 3600, file.path());
    EXPECT_NE(db.findA("box."), nullptr);
    EXPECT_STREQ(db.getForwarder(), "127.0.0.1:5353");
    EXPECT_FALSE(db.isForwardingToDHCP());

    db.load(facts(), "", 3600, file.path());
    EXPECT_STREQ(db.getForwarder(), YDNSDatabase::PUBLIC_RESOLVER);
    // The word "false" turns forwarding off even though DHCP offers a name server.
    db.load(facts("", "192.0.2.53"), "false", 3600, file.path());
    EXPECT_FALSE(db.hasForwarder());
}

TEST_F(YDNSDatabaseTest, BadLinesFailWithFileAndLineNumber)
{
    // Both strings are one byte over their limit, 230 for names and 400 for text.
    const std::string name231(231, 'n');
    const std::string text401(401, 't');
    struct Case {
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"www IN A 10.0.0.1\n@ IN SOA ns admin 1 2 3 4 5\n", "(Line 2): SOA record not supported by Corvane"},
        {name231 + " IN A 10.0.0.1\n", "(Line 1): Name too long (max. 230 Bytes allowed)"},
        {"t IN TXT \"" + text401 + "\"\n", "(Line 1): TXT data too long (max. 400 Bytes allowed)"},
        {"\n\nwww IN A\n", "(Line 3): Wrong DNS record format"},
        {"www IN \"TXT\" x\n", "(Line 1): Quote not allowed"},
        {"www IN A 10.0.0.1\\\n", "(Line 1): Illegal '\\' outside of a quote"},
        {"t IN TXT \"a\\q\"\n", "(Line 1): Unknown enquoted character"},
        {"t IN TXT \"a\" b\n", "(Line 1): Unenquoted text data"},
        {"$INCLUDE other.txt\n", "(Line 1): Unsupported command $INCLUDE"},
        {"t IN TXT \"open\n", "(Line 1): Missing closing quote"},
    };
    for (const Case& c : cases) {
        // The same database takes every case in turn, so a load that threw must not disturb the
        // next one.
        const std::string message = loadError(c.content);
        EXPECT_EQ(message, std::string(file.path()) + " " + c.message) << c.content;
    }
    // A name of 230 bytes is still fine.
    EXPECT_EQ(loadError(std::string(230, 'n') + " IN A 10.0.0.1\n"), "");
}

TEST_F(YDNSDatabaseTest, NoticesChangesOfTheFile)
{
    load("www.test. IN A 10.0.0.1\n");
    EXPECT_FALSE(db.isFileChanged());
    file.write("www.test. IN A 10.0.0.1\nmore.test. IN A 10.0.0.2\n");
    EXPECT_FALSE(db.isFileChanged());  // just written: perhaps not completely yet
    // Ageing puts the time before that of the loaded version, so a test for a newer time alone
    // would not notice this change. It also gets past the waiting period for fresh files.
    file.age(5);
    EXPECT_TRUE(db.isFileChanged());
    db.load(facts(), "", 3600, file.path());
    EXPECT_FALSE(db.isFileChanged());
    std::filesystem::remove(file.path());
    // A file that has vanished counts as changed once; the next load records its absence, and the
    // check is quiet again.
    EXPECT_TRUE(db.isFileChanged());
    db.load(facts(), "", 3600, file.path());  // a missing file: only the local records
    EXPECT_FALSE(db.isFileChanged());
    EXPECT_EQ(db.findA("www.test."), nullptr);
}

TEST(YDNSDatabaseSample, TheShippedRecordFileLoads)
{
    // The path starts from this source file's location at compile time, so the test needs the
    // source tree to be reachable from where it runs.
    const std::filesystem::path sample =
        std::filesystem::path(__FILE__).parent_path() / "../../../programdir/cfg/dnsrecord.txt";
    // Loading a missing file raises no error, so without this stop the MX lookup below would
    // dereference null.
    ASSERT_TRUE(std::filesystem::exists(sample));
    YDNSDatabase db;
    db.load(facts(), "", 3600, sample.c_str());
    EXPECT_NE(db.findA("www.example.test."), nullptr);
    EXPECT_NE(db.findA("any.dev.example.test."), nullptr);
    EXPECT_STREQ(db.findMX("example.test.")->getFirst()->getValue().value, "mail.example.test");
    EXPECT_NE(db.findPTR("2.0.0.127.in-addr.arpa."), nullptr);
}

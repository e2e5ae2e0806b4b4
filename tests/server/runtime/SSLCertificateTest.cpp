/*
 * Tests the certificate side of the server: matching host names to virtual hosts and key pairs,
 * creating and loading self-signed pairs, caching contexts per pair, and deciding which thread may
 * ask for a key password. Tests that need files work in a RuntimeTestDirectory through relative
 * cfg/ paths. SSLHostContexts and SSLKeyPasswords keep their state between calls, so their tests
 * set it up first and put it back at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLContext.h"
#include "server/runtime/SSLException.h"
#include "server/runtime/SSLHostContexts.h"
#include "server/runtime/SSLKeyPasswords.h"
#include "ybase/text/YFormattedString.h"

namespace {

TEST(SSLCertificateStore, VirtualHostLookup)
{
    RuntimeTestDirectory dir;
    // The comment line holds a complete entry for a.test, which must still not match. store.test
    // stands in two entries, and the first one in the file has to win.
    dir.write("cfg/vhost.txt",
              "# comment = a.test;x\n"
              "\n"
              "no separator line\n"
              "shop = .shop.test, store.test ; www ; log/shop.log\n"
              "blog=blog.test;blog\n"
              "second = store.test;other\n");
    struct Case {
        const char* requested;
        const char* key;  // nullptr: no match
    };
    const Case cases[] = {
        {"store.test", "shop"}, {"a.shop.test", "shop"},    {"a.b.shop.test", nullptr}, {"shop.test", nullptr},
        {"blog.test", "blog"},  {"www.blog.test", nullptr}, {"a.test", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        YString key;
        const bool found = SSLCertificateStore::findVirtualHost("cfg/vhost.txt", c.requested, key);
        EXPECT_EQ(found, c.key != nullptr);
        if (c.key != nullptr) {
            EXPECT_STREQ(key, c.key);
        }
    }
    YString key;
    // A missing file counts as "no match" and raises no exception.
    EXPECT_FALSE(SSLCertificateStore::findVirtualHost("cfg/missing.txt", "store.test", key));
}

TEST(SSLCertificateStore, PairsAndTheirWwwTwins)
{
    RuntimeTestDirectory dir;
    dir.write("cfg/ssl/key/www.a.test.key", "");
    dir.write("cfg/ssl/key/b.test.key", "");
    dir.write("cfg/ssl/c.test.crt", "");  // a certificate alone is no pair
    YString found;
    EXPECT_TRUE(SSLCertificateStore::findPair("a.test", found));
    EXPECT_STREQ(found, "www.a.test");
    EXPECT_TRUE(SSLCertificateStore::findPair("www.b.test", found));
    EXPECT_STREQ(found, "b.test");
    EXPECT_FALSE(SSLCertificateStore::findPair("c.test", found));
}

TEST(SSLContext, LoadFailuresCarryTheirIds)
{
    RuntimeTestDirectory dir;
    // Two valid pairs are needed, since the mismatch error can show only when both the certificate
    // and the key can be read.
    SSLCertificateStore::createSelfSigned("one", "cfg/ssl/key/one.key", "cfg/ssl/one.crt");
    SSLCertificateStore::createSelfSigned("two", "cfg/ssl/key/two.key", "cfg/ssl/two.crt");
    struct stat info {};
    ASSERT_EQ(stat("cfg/ssl/key/one.key", &info), 0);
    // The mask drops the file type bits from st_mode. What remains must let only the owner read
    // and write the private key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    dir.write("cfg/ssl/key/broken.key", "not a key");
    struct Case {
        const char* certificate;
        const char* key;
        int id;
        const char* message;
    };
    // Each row has a single cause: a missing certificate gives -2, an unreadable key -3, and a
    // readable key from the other pair -4.
    const Case cases[] = {
        {"cfg/ssl/missing.crt", "cfg/ssl/key/one.key", -2, "Cannot read public certificate. cfg/ssl/missing.crt"},
        {"cfg/ssl/one.crt", "cfg/ssl/key/broken.key", -3, "Cannot read private key. cfg/ssl/key/broken.key"},
        {"cfg/ssl/one.crt", "cfg/ssl/key/two.key", -4,
         "Private key cfg/ssl/key/two.key does not match the public cfg/ssl/one.crt certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new context for each row, so nothing loaded by an earlier row can influence the
        // result.
        SSLContext context;
        try {
            context.loadCertificate(c.certificate, c.key);
            ADD_FAILURE() << "no exception";
        } catch (const SSLException& e) {
            EXPECT_EQ(e.getId(), c.id);
            EXPECT_STREQ(e.getMessage(), c.message);
            EXPECT_EQ(std::string(e.toString()).rfind("SSLException: ", 0), 0u);
        }
    }
    SSLContext good;
    good.loadCertificate("cfg/ssl/one.crt", "cfg/ssl/key/one.key");
    EXPECT_TRUE(good.hasCertificate());
    EXPECT_STREQ(good.getKeyPath(), "cfg/ssl/key/one.key");
}

TEST(SSLCertificateStore, CreationReportsFilesThatCannotBeWritten)
{
    RuntimeTestDirectory dir;
    // cfg/nofolder does not exist and is not created on the way. The failure comes back in two
    // flags, one for each file, and not as an exception.
    const auto created = SSLCertificateStore::createSelfSigned("h", "cfg/nofolder/h.key", "cfg/nofolder/h.crt");
    EXPECT_FALSE(created.keyWritten);
    EXPECT_FALSE(created.certificateWritten);
    EXPECT_FALSE(dir.exists("cfg/ssl/key/forbidden"));
}

TEST(SSLCertificateStore, OnlyHostNamesAreValid)
{
    // The limit is inclusive: a name of MAX_HOST_NAME characters passes, and one more character
    // fails. Both strings are named variables because the lists below hold pointers into them.
    const std::string longest = std::string(SSLCertificateStore::MAX_HOST_NAME, 'a');
    for (const char* name : {"a", "localhost", "www.Example-1.test", "127.0.0.1", longest.c_str()})
        EXPECT_TRUE(SSLCertificateStore::isValidHostName(name)) << name;
    const std::string tooLong = longest + "a";
    for (const char* name : {"", ".", "..", "a..b", "../x", "a/b", "a\\b", ".a.test", "-a.test", "a b", "a_b",
                             "a:1", "::1", "\xc3\xa9.test", tooLong.c_str()})
        EXPECT_FALSE(SSLCertificateStore::isValidHostName(name)) << name;
}

TEST(SSLHostContexts, ContextsArePerPairAndBounded)
{
    // Drops contexts that earlier tests in the same process may have left, as the counts below are
    // absolute.
    SSLHostContexts::freeAll();
    int provided = 0;
    // Counts how often a context really has to be set up; returning true reports it as usable.
    auto provide = [&](SSLContext& context) {
        ++provided;
        context.create();
        return true;
    };
    // Any number of names sharing one pair share one context.
    SSLContext* first = SSLHostContexts::getContext("n0.test", "default", nullptr, provide);
    for (int i = 1; i < 3000; ++i) {
        SSLContext* context =
            SSLHostContexts::getContext(YFormattedString("n%d.test", i), "default", nullptr, provide);
        // ASSERT ends the test at the first wrong pointer, where EXPECT could report thousands.
        ASSERT_EQ(context, first);
    }
    // Of 3000 names only the first ran provide; the others were answered from the stored context.
    EXPECT_EQ(provided, 1);
    EXPECT_EQ(SSLHostContexts::size(), 1u);
    // Names have a bound of their own, apart from the contexts. Whatever is dropped to keep it,
    // the newest name must still be found.
    EXPECT_LE(SSLHostContexts::nameCount(), SSLHostContexts::MAX_NAMES);
    EXPECT_EQ(SSLHostContexts::findForHost("n2999.test"), first);

    // Pairs beyond the bound are handed out but not kept.
    for (unsigned long i = 1; i < SSLHostContexts::MAX_CONTEXTS + 10; ++i) {
        SSLContext* context = SSLHostContexts::getContext("", YFormattedString("pair%lu", i), nullptr, provide);
        // A stored context belongs to the cache until freeAll; one that is not stored belongs to
        // the caller, who has to delete it.
        if (!SSLHostContexts::isStored(context))
            delete context;
    }
    EXPECT_EQ(SSLHostContexts::size(), SSLHostContexts::MAX_CONTEXTS);

    // A context that could not be provisioned is not kept either.
    SSLContext* failed = SSLHostContexts::getContext("f.test", "failing", nullptr, [](SSLContext&) { return false; });
    EXPECT_FALSE(SSLHostContexts::isStored(failed));
    EXPECT_EQ(SSLHostContexts::findForHost("f.test"), nullptr);
    delete failed;
    SSLHostContexts::freeAll();
    EXPECT_EQ(SSLHostContexts::size(), 0u);
    EXPECT_EQ(SSLHostContexts::nameCount(), 0u);
}

// While the server starts, listeners already accept: a handshake served by a
// worker then must not take the console, whose answer the starting thread
// waits for (a worker reading it would hang its handshake for good).
TEST(SSLKeyPasswords, OnlyTheStartingThreadAsks)
{
    // The permission belongs to the thread that sets it, which is this one; the worker below must
    // not inherit it.
    SSLKeyPasswords::setPromptAllowed(true);
    // Both start as true, the wrong answer, so the checks pass only if the worker really stored
    // false.
    bool workerMayAsk = true;
    bool workerGotOne = true;
    std::thread worker([&] {
        YString password;
        workerMayAsk = SSLKeyPasswords::isPromptAllowed();
        workerGotOne = SSLKeyPasswords::get("cfg/ssl/key/never-asked.key", password);
    });
    // Joining first means the plain bool variables are read only after the worker has finished
    // writing them.
    worker.join();
    EXPECT_TRUE(SSLKeyPasswords::isPromptAllowed());
    EXPECT_FALSE(workerMayAsk);
    EXPECT_FALSE(workerGotOne);
    // Nothing asked, so nothing cached either.
    EXPECT_FALSE(SSLKeyPasswords::forget("cfg/ssl/key/never-asked.key"));
    // Takes the permission back, so later tests on this thread cannot stop at a console prompt.
    SSLKeyPasswords::setPromptAllowed(false);
    EXPECT_FALSE(SSLKeyPasswords::isPromptAllowed());
}

} // namespace

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLContext.h"
#include "server/runtime/SSLException.h"

namespace {

TEST(SSLCertificateStore, VirtualHostLookup)
{
    RuntimeTestDirectory dir;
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
    SSLCertificateStore::createSelfSigned("one", "cfg/ssl/key/one.key", "cfg/ssl/one.crt");
    SSLCertificateStore::createSelfSigned("two", "cfg/ssl/key/two.key", "cfg/ssl/two.crt");
    struct stat info {};
    ASSERT_EQ(stat("cfg/ssl/key/one.key", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    dir.write("cfg/ssl/key/broken.key", "not a key");
    struct Case {
        const char* certificate;
        const char* key;
        int id;
        const char* message;
    };
    const Case cases[] = {
        {"cfg/ssl/missing.crt", "cfg/ssl/key/one.key", -2, "Cannot read public certificate. cfg/ssl/missing.crt"},
        {"cfg/ssl/one.crt", "cfg/ssl/key/broken.key", -3, "Cannot read private key. cfg/ssl/key/broken.key"},
        {"cfg/ssl/one.crt", "cfg/ssl/key/two.key", -4,
         "Private key cfg/ssl/key/two.key does not match the public cfg/ssl/one.crt certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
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
    const auto created = SSLCertificateStore::createSelfSigned("h", "cfg/nofolder/h.key", "cfg/nofolder/h.crt");
    EXPECT_FALSE(created.keyWritten);
    EXPECT_FALSE(created.certificateWritten);
    EXPECT_FALSE(dir.exists("cfg/ssl/key/forbidden"));
}

} // namespace

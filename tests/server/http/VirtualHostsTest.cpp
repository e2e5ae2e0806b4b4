/*
 * Loads virtual host tables from small configuration files and checks which host a name selects
 * and which settings that host ends up with. A test writes its files below the temporary
 * directory, calls loadVirtualHosts once, and then inspects the hosts returned by
 * selectVirtualHost and getDefault. The files must be in place before that call, since the tables
 * are filled from them there. The first test covers the built-in defaults, the second host lines,
 * per-host folders and the fallbacks between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "server/http/VirtualHosts.h"
#include "server/runtime/ServerCFG.h"

namespace {

// Runs a test inside a fresh program directory (the tables read cfg/ relative
// to the current directory) and returns to the old one afterwards.
class ProgramDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the directory changes, because TearDown needs it to get back.
        previous = std::filesystem::current_path();
        char pattern[] = "/tmp/corvane-vhosts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::current_path(root);
        settings.docPath = "/srv/Default";
        settings.vhostFile = "cfg/vhost.txt";
    }

    void TearDown() override
    {
        // Leaves the directory before deleting it, so that the process does not stay in a removed
        // directory, where later relative paths would fail.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(root);
    }

    void write(const std::string& path, const std::string& text)
    {
        // Paths are relative and resolve against the directory entered in SetUp; missing parents
        // such as cfg/vhost/shop are created on the way.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    std::filesystem::path previous;
    std::string root;
    ServerCFG settings;
    VirtualHosts hosts;
};

}  // namespace

TEST_F(ProgramDirectory, WithoutHostFileEverythingIsTheDefault)
{
    // One line can name several extensions: this one gives two handlers, .php and .php5, with the
    // same target. The second line has no semicolon and adds nothing, hence the size of 2 below.
    write("cfg/cgi.txt", ".php .php5;PHPBuildIn\nno separator line\n");
    hosts.loadVirtualHosts(settings, root.c_str());
    ASSERT_EQ(hosts.size(), 1u);
    VHostCFG* host = hosts.selectVirtualHost("anything.test");
    ASSERT_EQ(host, hosts.getDefault());
    EXPECT_STREQ(host->configFolder, "cfg");
    EXPECT_EQ(std::string(host->phpIni), root + "/cfg/php.ini");
    ASSERT_NE(host->handlers.get(".php5"), nullptr);
    EXPECT_STREQ(*host->handlers.get(".php"), "PHPBuildIn");
    EXPECT_EQ(host->handlers.size(), 2u);
    // No vdir.txt was written, so these folders come from the loader itself, with targets below
    // the root passed to it.
    ASSERT_NE(host->vdirs.get("/cvadmin/"), nullptr);
    EXPECT_EQ(std::string(host->vdirs.get("/cvadmin/")->target), root + "/cvadmin/");
    EXPECT_TRUE(host->vdirs.get("/webdav-users/")->requireLogin);
    EXPECT_STREQ(host->mime.lookup("css"), "text/css");
}

TEST_F(ProgramDirectory, HostLinesFoldersAndFallbacks)
{
    // A line reads name=hosts;document root;access log. The name and the log may be left out, in
    // which case the host name serves as the name. Blanks around a line are trimmed and
    // backslashes in paths become slashes.
    write("cfg/vhost.txt",
          "# hosts\n"
          "shop=shop.site.test,web.shop.site.test;D:\\Web\\Shop;log/shop-%Y.log\n"
          "  site.test;/srv/Example  \n"
          ".other.test;/srv/other\n");
    write("cfg/cgi.txt", ".php;PHPFCGI\n");
    write("cfg/vhost/shop/cgi.txt", ".pl;/usr/bin/perl\n");
    write("cfg/vhost/shop/php.ini", "");
    write("cfg/vdir.txt", "/docs/;/srv/Docs\n");
    write("cfg/vhost/site.test/vdir.txt", "pics;C:\\Pics\n");
    // The fields are user, hash and home folder. An empty home, as for bob, falls back to the
    // default document root; an empty hash or a missing third field yields no folder for that
    // user.
    write("cfg/ftpuser.txt", "# users\nalice;hash;/home/Alice\nbob;hash;\nbroken;;/x\nshort;hash\n");
    hosts.loadVirtualHosts(settings, root.c_str());

    VHostCFG* shop = hosts.selectVirtualHost("web.shop.site.test");
    ASSERT_NE(shop, hosts.getDefault());
    EXPECT_STREQ(shop->name, "shop");
    EXPECT_STREQ(shop->documentRoot, "D:/Web/Shop");
    EXPECT_STREQ(shop->configFolder, "cfg/vhost/shop");
    EXPECT_STREQ(shop->accessLog, "log/shop-%Y.log");
    EXPECT_EQ(std::string(shop->phpIni), root + "/cfg/vhost/shop/php.ini");
    // An own cgi.txt replaces the default's table instead of adding to it, so .php is not among
    // the shop's handlers.
    EXPECT_EQ(shop->handlers.size(), 1u);
    EXPECT_NE(shop->handlers.get(".pl"), nullptr);
    EXPECT_NE(shop->vdirs.get("/docs/"), nullptr);  // no own vdir.txt: the default's

    VHostCFG* site = hosts.selectVirtualHost("site.test");
    EXPECT_STREQ(site->name, "site.test");
    EXPECT_STREQ(site->configFolder, "cfg/vhost/site.test");
    EXPECT_STREQ(site->accessLog, "");
    EXPECT_EQ(std::string(site->phpIni), root + "/cfg/php.ini");
    EXPECT_NE(site->handlers.get(".php"), nullptr);  // no own cgi.txt: the default's
    // The own vdir.txt likewise displaces the default's /docs/, while the built-in folders are
    // still added. The name "pics" gains its leading slash.
    EXPECT_EQ(site->vdirs.get("/docs/"), nullptr);
    ASSERT_NE(site->vdirs.get("/pics"), nullptr);
    EXPECT_STREQ(site->vdirs.get("/pics")->target, "C:/Pics");
    ASSERT_NE(site->vdirs.get("/cvadmin/"), nullptr);

    // A leading dot matches exactly one further label: a.other.test matches, a.b.other.test does
    // not. A port is not stripped, so site.test:8080 fails to match site.test.
    const struct {
        const char* host;
        const char* name;
    } selections[] = {
        {"a.other.test", ".other.test"}, {"a.b.other.test", ""}, {"site.test:8080", ""}, {"nodot", ""}, {"", ""},
    };
    for (const auto& s : selections) EXPECT_STREQ(hosts.selectVirtualHost(s.host)->name, s.name) << s.host;

    VHostCFG* byDefault = hosts.getDefault();
    ASSERT_NE(byDefault->vdirs.get("/webdav-users/alice/"), nullptr);
    EXPECT_STREQ(byDefault->vdirs.get("/webdav-users/alice/")->target, "/home/Alice");
    EXPECT_STREQ(byDefault->vdirs.get("/webdav-users/alice/")->user, "alice");
    EXPECT_STREQ(byDefault->vdirs.get("/webdav-users/bob/")->target, "/srv/Default");
    EXPECT_EQ(byDefault->vdirs.get("/webdav-users/broken/"), nullptr);
    EXPECT_EQ(byDefault->vdirs.get("/webdav-users/short/"), nullptr);
}

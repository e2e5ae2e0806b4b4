/*
 * Tests how ServerCFG::load merges built-in defaults, the files in cfg/ and the command line into
 * one record. Options win over files, and speed.txt wins over init.txt. The rows of LOAD_CASES
 * share one test, which writes the row's files, lets the row change the options, loads, and runs
 * the row's check. The separate tests cover what a row has no place for: other settings files, a
 * second load into the same record, and a path that is refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/runtime/CommandLineOptions.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/RuntimeTestDirectory.h"
#include "ybase/except/YException.h"

namespace {

// One row of the table. options changes a fresh CommandLineOptions before the load, and check
// receives the temporary directory as cwd, because relative document paths are expected below it.
struct LoadCase {
    const char* name;
    const char* init;   // content of cfg/init.txt, nullptr: no file
    const char* speed;  // content of cfg/speed.txt, nullptr: no file
    std::function<void(CommandLineOptions&)> options;
    std::function<void(const ServerCFG&, const std::string& cwd)> check;
};

// Copies by length and not up to the first zero byte, so a stray zero inside a setting would show
// as a difference.
std::string str(const YString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// For rows that test files alone. An empty std::function in its place would throw when the test
// calls it.
void noOptions(CommandLineOptions&) {}

// Tests are named by position, case0, case1 and so on, so a row inserted in the middle renames
// those after it.
const LoadCase LOAD_CASES[] = {
    {"no files: the built-in defaults of the keys", nullptr, nullptr, noOptions,
     [](const ServerCFG& c, const std::string& cwd) {
         EXPECT_EQ(str(c.httpHost), "localhost");
         EXPECT_EQ(c.httpPort, 80u);
         EXPECT_EQ(str(c.httpsHost), "localhost");
         EXPECT_EQ(c.httpsPort, 443u);
         // With no docPath set, the document root is the current directory.
         EXPECT_EQ(str(c.docPath), cwd);
         EXPECT_EQ(c.threads, 15u);
         EXPECT_EQ(c.receiveTimeout, 10000u);
         EXPECT_EQ(str(c.contentEncoding), "");
         EXPECT_FALSE(c.keepAlive);
         EXPECT_EQ(c.keepAliveMaxRequests, 10);
         EXPECT_EQ(c.keepAliveTimeout, 5000);
         EXPECT_FALSE(c.showDirectoryIndex);
         EXPECT_FALSE(c.htaccessSupport);
         EXPECT_TRUE(c.deleteRecursive);
         // Holds only as long as there is no cfg/dns.txt. Once that file exists without the key,
         // the value is false, as a later test shows.
         EXPECT_TRUE(c.enableDNSCache);
         EXPECT_EQ(c.defaultTTL, 3600);
         EXPECT_EQ(c.dnsServerThreads, 5);
         EXPECT_EQ(c.fcgiGatewayTimeout, 10000u);
         EXPECT_EQ(str(c.vhostFile), "cfg/vhost.txt");
         EXPECT_EQ(str(c.adminEmail), "admin@localhost");
         ASSERT_EQ(c.indexFileCount, 3u);
         EXPECT_EQ(str(c.indexFiles[0]), "index.php");
         EXPECT_EQ(str(c.indexFiles[2]), "index.htm");
     }},
    {"threads 0 gives 1", nullptr, "threads=0\n", noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_EQ(c.threads, 1u); }},
    {"threads 1000 gives 256", nullptr, "threads=1000\n", noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_EQ(c.threads, 256u); }},
    {"threads empty gives 1", nullptr, "threads=\n", noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_EQ(c.threads, 1u); }},
    {"threads negative counts as too large", nullptr, "threads=-3\nfcgi_processes=0\n", noOptions,
     [](const ServerCFG& c, const std::string&) {
         // Read as unsigned, -3 wraps to a huge number and is cut to the upper limit of 256, not
         // raised to 1. The zero for fcgi_processes is raised to 1.
         EXPECT_EQ(c.threads, 256u);
         EXPECT_EQ(c.fcgiProcesses, 1u);
     }},
    {"keep_alive_max_requests 1 gives 10, timeout 0 gives 5000", nullptr,
     "keep_alive=on\nkeep_alive_max_requests=1\nkeep_alive_timeout=0\n", noOptions,
     [](const ServerCFG& c, const std::string&) {
         EXPECT_TRUE(c.keepAlive);
         // Unlike threads, which moves to the nearest limit, these two go back to their defaults
         // when the value is too small: 1 becomes 10, and a timeout of 0 becomes 5000.
         EXPECT_EQ(c.keepAliveMaxRequests, 10);
         EXPECT_EQ(c.keepAliveTimeout, 5000);
     }},
    {"httpsHost missing takes the whole httpHost text", "httpHost=127.0.0.1:81, [::1]:82\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) {
         // The text is taken over unsplit, with both entries and their HTTP ports; httpsPort keeps
         // its own default.
         EXPECT_EQ(str(c.httpsHost), "127.0.0.1:81, [::1]:82");
         EXPECT_EQ(c.httpsPort, 443u);
     }},
    {"indexFiles with a comma and a blank gives the two names trimmed", "indexFiles=start.html, main.php\n", nullptr,
     noOptions,
     [](const ServerCFG& c, const std::string&) {
         ASSERT_EQ(c.indexFileCount, 2u);
         EXPECT_EQ(str(c.indexFiles[0]), "start.html");
         EXPECT_EQ(str(c.indexFiles[1]), "main.php");
     }},
    {"indexFiles takes at most ten names", "indexFiles=a,b,c,d,e,f,g,h,i,j,k,l\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) {
         // Twelve names are given; k and l are dropped without an error, so the last one kept is j
         // at index 9.
         ASSERT_EQ(c.indexFileCount, 10u);
         EXPECT_EQ(str(c.indexFiles[9]), "j");
     }},
    {"a key in both files takes the speed.txt value", "threads=7\nreceive_timeout=1234\n", "threads=9\n", noOptions,
     [](const ServerCFG& c, const std::string&) {
         // speed.txt overrides key by key: threads comes from it, while receive_timeout, which it
         // lacks, keeps the init.txt value.
         EXPECT_EQ(c.threads, 9u);
         EXPECT_EQ(c.receiveTimeout, 1234u);
     }},
    {"relative docPath with ./ hangs below the program directory", "docPath=./www\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string& cwd) { EXPECT_EQ(str(c.docPath), cwd + "/www"); }},
    {"relative docPath with ../ keeps it", "docPath=../other\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string& cwd) { EXPECT_EQ(str(c.docPath), cwd + "/../other"); }},
    {"plain relative docPath", "docPath=site\\pages\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string& cwd) { EXPECT_EQ(str(c.docPath), cwd + "/site/pages"); }},
    {"absolute docPath stays", "docPath=/srv/www\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_EQ(str(c.docPath), "/srv/www"); }},
    {"noHTTPS yes disables HTTPS", "noHTTPS=yes\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_TRUE(c.noHTTPS); }},
    {"noHTTPS 1 does not", "noHTTPS=1\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_FALSE(c.noHTTPS); }},
    {"the no-https option with a value other than true wins over the file", "noHTTPS=true\n", nullptr,
     [](CommandLineOptions& o) {
         // The same state that --no-https=yes leaves behind. noHTTPSPresent makes load take the
         // option's false over the file's true.
         o.noHTTPS = false;
         o.noHTTPSPresent = true;
     },
     [](const ServerCFG& c, const std::string&) { EXPECT_FALSE(c.noHTTPS); }},
    {"convert_cgi_filenames LATIN2", nullptr, "convert_cgi_filenames=LATIN2\n", noOptions,
     [](const ServerCFG& c, const std::string&) { EXPECT_TRUE(c.convertCgiFilenames); }},
    {"options win when given", "httpHost=a.example\nhttpPort=81\nhttpsPort=444\nautoFinish=5\n", nullptr,
     [](CommandLineOptions& o) {
         // httpsPort is left alone here, so the 444 from the file must survive beside the options
         // that were set.
         o.httpHost = "b.example";
         o.httpPort = 91;
         o.autoFinish = -2;
         o.vhostFile = "cfg/other.txt";
     },
     [](const ServerCFG& c, const std::string&) {
         EXPECT_EQ(str(c.httpHost), "b.example");
         EXPECT_EQ(c.httpPort, 91u);
         EXPECT_EQ(c.httpsPort, 444u);
         EXPECT_EQ(c.autoFinish, -2);
         EXPECT_EQ(str(c.vhostFile), "cfg/other.txt");
     }},
    {"a port without digits counts as not given", "httpPort=abc\nhttpHost=\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) {
         // Text without digits and an empty host are treated like missing keys, so the defaults
         // apply and nothing is thrown.
         EXPECT_EQ(c.httpPort, 80u);
         EXPECT_EQ(str(c.httpHost), "localhost");
     }},
    {"access log keys", "enableLog=on\nlogFile=log/a.log\nlogFormat=2\nlogWithHostname=yes\n", nullptr, noOptions,
     [](const ServerCFG& c, const std::string&) {
         EXPECT_TRUE(c.enableLog);
         EXPECT_EQ(str(c.logFile), "log/a.log");
         EXPECT_EQ(c.logFormat, 2u);
         EXPECT_TRUE(c.logWithHostname);
     }},
};

// Has no members of its own; it only ties the parameter type to the suite.
class ServerCFGLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ServerCFGLoad, FillsTheRecord)
{
    const LoadCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // Must come before load, which finds the files through the current directory. A row with
    // nullptr leaves its file absent, which is not the same as an empty file.
    RuntimeTestDirectory dir;
    if (c.init != nullptr)
        dir.write("cfg/init.txt", c.init);
    if (c.speed != nullptr)
        dir.write("cfg/speed.txt", c.speed);
    CommandLineOptions options;
    c.options(options);
    // A new record for each row, because load can keep values from an earlier pass.
    ServerCFG cfg;
    cfg.load(options);
    c.check(cfg, dir.path.string());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerCFGLoad, ::testing::ValuesIn(LOAD_CASES),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and the row texts contain blanks and colons. The text still
                             // appears in failures through SCOPED_TRACE.
                             return "case" + std::to_string(info.index);
                         });

// Loads twice into the same record. Some keys are written only when their file or key is there, so
// the second pass must leave the earlier values and not put the defaults back.
TEST(ServerCFG, ConditionalKeysKeepTheirEarlierValues)
{
    RuntimeTestDirectory dir;
    dir.write("cfg/init.txt", "indexFiles=one.html\n");
    dir.write("cfg/webdav.txt", "deleteRecursive=false\n");
    dir.write("cfg/dns.txt", "dnsServerThreads=0\ndnsServerIP=\nenableDNSServer=on\n");
    ServerCFG cfg;
    cfg.load(CommandLineOptions());
    EXPECT_EQ(cfg.indexFileCount, 1u);
    EXPECT_FALSE(cfg.deleteRecursive);
    EXPECT_EQ(cfg.dnsServerThreads, 5);
    EXPECT_TRUE(cfg.enableDNSServer);
    EXPECT_FALSE(cfg.enableDNSCache);  // the key's default once the file exists
    EXPECT_STREQ(cfg.dnsServerIP, "127.0.0.1");  // never more than this machine unless asked

    // A second pass without those files keeps what the first one read.
    dir.write("cfg/init.txt", "");
    // These two files disappear completely, while init.txt stays as an empty file, so both a
    // missing file and a missing key are covered.
    std::filesystem::remove(dir.path / "cfg/webdav.txt");
    std::filesystem::remove(dir.path / "cfg/dns.txt");
    // Has to be the same cfg object; a new one would start from the defaults and show nothing.
    cfg.load(CommandLineOptions());
    EXPECT_EQ(cfg.indexFileCount, 1u);
    EXPECT_STREQ(cfg.indexFiles[0], "one.html");
    EXPECT_FALSE(cfg.deleteRecursive);
    EXPECT_TRUE(cfg.enableDNSServer);
}

TEST(ServerCFG, DnsPortAndCheckIntervalFallBackToTheirDefaults)
{
    RuntimeTestDirectory dir;
    struct Case {
        const char* keys;
        uint32_t port;
        int32_t interval;
    };
    // Values outside the range give the default and not the nearest limit: port 0 and port 70000,
    // which is above 65535, both become 53, and an interval of -1 becomes 13. The empty row shows
    // the same for missing keys in a file that exists.
    const Case cases[] = {
        {"dnsPort=5353\ndnsCheckInterval=2\n", 5353, 2},
        {"", 53, 13},
        {"dnsPort=0\ndnsCheckInterval=-1\n", 53, 13},
        {"dnsPort=70000\n", 53, 13},
    };
    for (const Case& c : cases) {
        dir.write("cfg/dns.txt", c.keys);
        // Declared inside the loop, so a value accepted in one row cannot linger and hide a
        // missing fallback in the next.
        ServerCFG cfg;
        cfg.load(CommandLineOptions());
        EXPECT_EQ(cfg.dnsPort, c.port) << c.keys;
        EXPECT_EQ(cfg.dnsCheckInterval, c.interval) << c.keys;
    }
}

TEST(ServerCFG, RefusesADocumentPathThatIsNotUtf8)
{
    RuntimeTestDirectory dir;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the path is
    // malformed.
    dir.write("cfg/init.txt", "docPath=/srv/\xC3\x28\n");
    ServerCFG cfg;
    try {
        cfg.load(CommandLineOptions());
        FAIL() << "no exception";
    } catch (const YException& e) {
        EXPECT_STREQ(e.getMessage(), "Invalid UTF8 characters in path or path too long");
    }
}

} // namespace

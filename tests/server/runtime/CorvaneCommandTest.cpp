/*
 * Tests how the server's command line becomes a CommandLineOptions record and how that record
 * becomes a command line again. The cases go through the parse helper, then look at the record or
 * at the YException that a bad argument raises. The background case closes the loop: options turn
 * into words, and those words, parsed again, must give the same settings. Cases that name a
 * virtual host file create it in a RuntimeTestDirectory first, because parsing looks for that file
 * on disk.
 */
#include "server/runtime/Product.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/runtime/CorvaneCommand.h"
#include "server/runtime/RuntimeTestDirectory.h"
#include "ybase/except/YException.h"

namespace {

// Takes the vector by value so the program name can go in front as argv[0]; callers list only the
// real arguments. Unlike the argv of main, the array has no null pointer after its last entry, so
// parseOptions has to go by the count.
CommandLineOptions parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "corvane_cmd");
    return CorvaneCommand::parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(CorvaneCommand, ParsesOptionsWithTrimmedValues)
{
    // The first argument has blanks around the equals sign and at its end, yet the host must come
    // out without them, while the blank inside /srv/my site stays. --port fills the same field as
    // --http-port. The single-dash -autostart sets nothing checked here; it only has to be
    // accepted, as an unknown argument would throw.
    const CommandLineOptions o = parse({"--http-host = 127.0.0.1 ", "--port=8081", "--https-host=::1",
                                        "--https-port=8443", "--docpath=/srv/my site", "--loglevel=3",
                                        "--open-url=http://localhost/", "--auto-finish=-3", "--with-dns-server",
                                        "-autostart"});
    EXPECT_STREQ(o.httpHost, "127.0.0.1");
    EXPECT_EQ(o.httpPort, 8081u);
    EXPECT_STREQ(o.httpsHost, "::1");
    EXPECT_EQ(o.httpsPort, 8443u);
    EXPECT_STREQ(o.docPath, "/srv/my site");
    EXPECT_EQ(o.logLevel, 3);
    EXPECT_STREQ(o.startURL, "http://localhost/");
    EXPECT_EQ(o.autoFinish, -3);
    EXPECT_TRUE(o.withDNSServer);
    // No argument names a virtual host file, so the default path stands.
    EXPECT_STREQ(o.vhostFile, "cfg/vhost.txt");
}

TEST(CorvaneCommand, OptionEdgeCases)
{
    EXPECT_TRUE(parse({"--hide-window"}).backgroundRequested);
    EXPECT_TRUE(parse({"--check-config"}).checkConfigRequested);

    // Only a bare --no-https or the value true switches HTTPS off; yes does not. noHTTPSPresent
    // records that the option was given at all, which lets an explicit "not true" override a
    // settings file later on.
    const CommandLineOptions bare = parse({"--no-https"});
    EXPECT_TRUE(bare.noHTTPS);
    EXPECT_TRUE(bare.noHTTPSPresent);
    const CommandLineOptions yes = parse({"--no-https=yes"});
    EXPECT_FALSE(yes.noHTTPS);
    EXPECT_TRUE(yes.noHTTPSPresent);
    EXPECT_TRUE(parse({"--no-https=true"}).noHTTPS);

    const CommandLineOptions help = parse({"--help", "--port=1"});
    EXPECT_TRUE(help.helpRequested);
    // Zero is the value of a port that was not given: --port=1 stands after --help and is never
    // read.
    EXPECT_EQ(help.httpPort, 0u);  // parsing stopped
}

TEST(CorvaneCommand, MistakesAreErrorsNamingTheOption)
{
    // Each message begins with the option as it was typed, so --port and --http-port are told
    // apart although both set httpPort. The port rows cover text, a number above 65535 and zero;
    // 10s shows that digits followed by other characters are refused as well.
    const struct {
        const char* arg;
        const char* message;
    } cases[] = {
        {"--http-prot=9080", "Unknown option: --http-prot (corvane_cmd --help lists them)"},
        {"--nohttps", "Unknown option: --nohttps (corvane_cmd --help lists them)"},
        {"stray", "Unknown option: stray (corvane_cmd --help lists them)"},
        {"--docpath", "--docpath needs a value: --docpath=..."},
        {"--http-port=abc", "--http-port: abc is not a port (1-65535)"},
        {"--port=90800", "--port: 90800 is not a port (1-65535)"},
        {"--https-port=0", "--https-port: 0 is not a port (1-65535)"},
        {"--loglevel=high", "--loglevel: high is not a number"},
        {"--auto-finish=10s", "--auto-finish: 10s is not a number"},
    };
    for (const auto& c : cases) {
        try {
            parse({c.arg});
            // Reached only when parse did not throw. It records the failure and lets the loop go
            // on to the remaining rows.
            ADD_FAILURE() << c.arg;
        } catch (const YException& e) {
            EXPECT_EQ(std::string(e.getMessage()), c.message);
        }
    }
}

TEST(CorvaneCommand, VirtualHostFileMustExist)
{
    // Must exist before parse runs, since the relative cfg/ path is looked up from the current
    // directory.
    RuntimeTestDirectory dir;
    dir.write("cfg/mine.txt", "");
    EXPECT_STREQ(parse({"--cfg-file-vhost=cfg/mine.txt"}).vhostFile, "cfg/mine.txt");
    // The second path exists but is a directory, which has to be refused just like a missing file.
    for (const char* missing : {"--cfg-file-vhost=cfg/none.txt", "--cfg-file-vhost=cfg"}) {
        try {
            parse({missing});
            ADD_FAILURE() << missing;
        } catch (const YException& e) {
            // 17 is the length of "--cfg-file-vhost=", so what is left is the bare path, such as
            // cfg/none.txt.
            const std::string path = std::string(missing).substr(17);
            EXPECT_EQ(std::string(e.getMessage()), path + " not found");
        }
    }
}

TEST(CorvaneCommand, UsageTextEndsWithoutLineEnd)
{
    const std::string usage(CorvaneCommand::usageText());
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(usage.rfind("Usage: corvane_cmd\r\n\r\n--version\r\n", 0), 0u);
    EXPECT_NE(usage.find("--no-https|Disable HTTPS\r\n--docpath=<document path>"), std::string::npos);
    EXPECT_NE(usage.find("--loglevel=<0..3>\r\n--new-cvadmin-password\r\n--check-config|Check the settings files and end\r\n--print-ca-certificate|Print the local certificate authority (cfg/ssl/ca.crt) and end\r\n--open-url=<url>"), std::string::npos);
    const std::string last = "Note: Default configuration in cfg/ directory is used.";
    ASSERT_GE(usage.size(), last.size());
    EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
    // Starts at 1 because the last line has no line end: 27 separators make 28 lines. A new option
    // in the usage text changes this number.
    size_t lines = 1;
    for (size_t at = usage.find("\r\n"); at != std::string::npos; at = usage.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, 28u);
}

TEST(CorvaneCommand, VersionTextCarriesTheBuildDate)
{
    const std::string version(CorvaneCommand::versionText());
    EXPECT_EQ(version.rfind("Corvane with PHP " PHP_VERSION " V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)\r\nBuild Date: ", 0),
              0u);
    EXPECT_EQ(version.substr(version.size() - 2), "\r\n");
}

TEST(CorvaneCommand, BackgroundCommandLine)
{
    // line is the whole command as one string, where options that were not given leave only their
    // blanks. words is the same command as separate arguments, without gaps.
    struct Case {
        std::vector<const char*> args;
        const char* line;
        std::vector<std::string> words;
    };
    // The two forms differ on purpose: line always names the virtual host file in these rows,
    // while words leaves it out when it is the default. A log level of 0 is still written, so "not
    // given" must differ from 0 in the record. /srv/my site has no quotes in line, but is a single
    // entry in words.
    const Case cases[] = {
        {{}, "corvane_cmd         --cfg-file-vhost=cfg/vhost.txt", {"corvane_cmd"}},
        {{"--auto-finish=-3", "--loglevel=0"},
         "corvane_cmd        --auto-finish=-3 --cfg-file-vhost=cfg/vhost.txt --loglevel=0",
         {"corvane_cmd", "--auto-finish=-3", "--loglevel=0"}},
        {{"--docpath=/srv/my site", "--no-https", "--port=81", "--cfg-file-vhost=cfg/mine.txt"},
         "corvane_cmd  --http-port=81 --docpath=/srv/my site   --no-https   --cfg-file-vhost=cfg/mine.txt",
         {"corvane_cmd", "--http-port=81", "--docpath=/srv/my site", "--no-https", "--cfg-file-vhost=cfg/mine.txt"}},
    };
    // The third row names cfg/mine.txt, and both calls of parse for that row need to find it.
    RuntimeTestDirectory dir;
    dir.write("cfg/mine.txt", "");
    for (const Case& c : cases) {
        const CommandLineOptions options = parse(c.args);
        EXPECT_STREQ(CorvaneCommand::backgroundCommandLine("corvane_cmd", options), c.line);
        std::vector<std::string> words;
        for (const YString& w : CorvaneCommand::backgroundWords("corvane_cmd", options))
            words.emplace_back(static_cast<const char*>(w));
        EXPECT_EQ(words, c.words);
        // The copy reads its own words back to the same options.
        std::vector<const char*> again;
        // Skips word 0, because parse puts the program name in front itself. The pointers refer to
        // the strings in words, which must not change until parse is done.
        for (size_t i = 1; i < words.size(); ++i)
            again.push_back(words[i].c_str());
        const CommandLineOptions copy = parse(again);
        EXPECT_STREQ(copy.docPath, options.docPath);
        EXPECT_EQ(copy.autoFinish, options.autoFinish);
        EXPECT_EQ(copy.logLevel, options.logLevel);
        EXPECT_STREQ(copy.vhostFile, options.vhostFile);
    }
}

} // namespace

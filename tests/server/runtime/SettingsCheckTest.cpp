/*
 * Tests the check that reports mistakes in settings files. The first test takes single values
 * through find and checkValue; the second takes whole files through checkFile, which appends to a
 * problem list shared by several calls. A flag on each problem separates errors from warnings, and
 * hasErrors sums up the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/SettingsCheck.h"

namespace {

TEST(SettingsCheck, ValuesByType)
{
    // error is compared only when a message is expected, so its value means nothing in the rows
    // with an empty message.
    struct Case {
        const char* key;
        const char* value;
        const char* message;  // "" when fine
        bool error;
    };
    // Being out of range is only a warning where the value gets adjusted, as with threads=300;
    // receive_timeout=-1 is an error. Text is an error for both, and so is a number with too many
    // digits to fit. An empty value depends on the key: an error for a port, a warning for
    // threads, and allowed for content_encoding.
    const Case cases[] = {
        {"httpPort", "8080", "", true},
        {"httpPort", "65535", "", true},
        {"httpPort", "0", "0 is not a port (1-65535)", true},
        {"httpPort", "90800", "90800 is not a port (1-65535)", true},
        {"httpPort", "80x", "80x is not a port (1-65535)", true},
        {"httpPort", "", "no port given", true},
        {"threads", "1", "", true},
        {"threads", "-4", "-4 is below 1; it is adjusted", false},
        {"threads", "300", "300 is above 256; it is adjusted", false},
        {"threads", "abc", "abc is not a number", true},
        {"threads", "99999999999999999999", "99999999999999999999 is not a number", true},
        {"threads", "", "no value given; it reads as 0", false},
        {"receive_timeout", "-1", "-1 is below 0", true},
        {"autoFinish", "-3", "", true},
        {"noHTTPS", "YES", "", true},
        {"noHTTPS", "off", "", true},
        {"noHTTPS", "1", "1 is read as false; write true or false", false},
        {"noHTTPS", "flase", "flase is not a flag (true or false)", true},
        {"content_encoding", "deflate", "", true},
        {"content_encoding", "", "", true},
        {"content_encoding", "gzip", "gzip is not allowed (deflate, or empty)", true},
        {"serverHeader", "minimal", "", true},
        {"serverHeader", "tiny", "tiny is not allowed (full or minimal, or empty)", true},
        {"httpHost", "anything, at all", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const SettingRule* rule = SettingsCheck::find(c.key);
        // ASSERT and not EXPECT, because the rule is dereferenced just below.
        ASSERT_NE(rule, nullptr);
        bool error = false;
        const YString message = SettingsCheck::checkValue(*rule, c.value, error);
        EXPECT_EQ(std::string(message), c.message);
        if (*c.message != '\0') {
            EXPECT_EQ(error, c.error);
        }
    }
    // A misspelled key has no rule, so callers must test for nullptr before using the result.
    EXPECT_EQ(SettingsCheck::find("htpPort"), nullptr);
}

TEST(SettingsCheck, FilesNameLineAndKey)
{
    RuntimeTestDirectory dir;
    dir.write("cfg/init.txt", "# comment\r\nhttpHost = 127.0.0.1\r\nhtpPort=9080\r\nno separator\r\n"
                              "threads=2\r\n");
    dir.write("cfg/speed.txt", "threads=abc\nhttpsPort=443\n");
    dir.write("cfg/ftp.txt", "ftpPort=2121\nthreads=2\n");
    std::vector<SettingsProblem> problems;
    SettingsCheck::checkFile("cfg/init.txt", SettingFile::Init, problems);
    SettingsCheck::checkFile("cfg/speed.txt", SettingFile::Speed, problems);
    SettingsCheck::checkFile("cfg/dns.txt", SettingFile::DNS, problems);  // missing: nothing to say
    SettingsCheck::checkFile("cfg/ftp.txt", SettingFile::FTP, problems);
    std::vector<std::string> texts;
    // Flattens each problem to one string with E or W in front, so a single comparison covers
    // severity, wording and order.
    for (const SettingsProblem& p : problems)
        texts.push_back(std::string(p.error ? "E " : "W ") + static_cast<const char*>(p.text));
    // Problems stand in the order of the checkFile calls, and by line within a file. httpsPort in
    // speed.txt is pointed to the file it belongs in, whereas threads in ftp.txt is simply
    // unknown.
    const std::vector<std::string> expected = {
        "E cfg/init.txt (line 3): htpPort: unknown setting",
        "W cfg/init.txt (line 4): no \"=\" in \"no separator\"; the line is skipped",
        "E cfg/speed.txt (line 1): threads: abc is not a number",
        "E cfg/speed.txt (line 2): httpsPort: not read from this file; it belongs in cfg/init.txt",
        "E cfg/ftp.txt (line 2): threads: unknown setting",
    };
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(SettingsCheck::hasErrors(problems));
    EXPECT_EQ(std::string(SettingsCheck::whereIs("cfg/init.txt", "threads")), "cfg/init.txt (line 5): threads");
    // The key is not in the file, so the text has no line number and names just the file and the
    // key.
    EXPECT_EQ(std::string(SettingsCheck::whereIs("cfg/init.txt", "docPath")), "cfg/init.txt: docPath");
}

} // namespace

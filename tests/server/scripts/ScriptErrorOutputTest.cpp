/*
 * Feeds pieces of script error output to ScriptErrorOutput and checks the log lines that come out.
 * LineRecorder stands in for the server and keeps the text, level and origin passed to log. The
 * helper logged runs one output object from construction to destruction and returns the recorded
 * lines, while line builds the expected text with its script name prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/ServerCFG.h"
#include "server/scripts/ScriptErrorOutput.h"

namespace {

class LineRecorder : public CorvaneControl {
public:
    void startServer() override {}
    void stopServer() override {}
    void onRestartSignal() override {}
    void onServerRunning() override {}
    void onServerStopped() override {}
    void logException(const YException&, const ConnectionInfo*) override {}
    void log(const char* text, int level, const ConnectionInfo* origin) override
    {
        lines.emplace_back(text);
        levels.push_back(level);
        // The text is copied out of the origin, and a null origin becomes a marker that a test can
        // compare.
        origins.push_back(origin ? std::string(static_cast<const char*>(origin->text)) : "<none>");
    }
    void onCommand(int) override {}
    void onRequestFinished() override {}
    const ServerCFG& getSettings() override { return settings; }

    std::vector<std::string> lines;
    std::vector<int> levels;
    std::vector<std::string> origins;
    ServerCFG settings;
};

std::vector<std::string> logged(const std::vector<std::string>& pieces)
{
    LineRecorder recorder;
    ConnectionInfo origin;
    origin.text = "192.0.2.7";
    {
        // The output object must be destroyed before the recorder is inspected: a last line
        // without a line end, such as "four" below, is logged only then, as is the count of
        // dropped bytes.
        ScriptErrorOutput output(&recorder, &origin, "/www/a.php");
        for (const std::string& piece : pieces)
            output.append(piece.data(), piece.size());
    }
    for (unsigned long i = 0; i < recorder.lines.size(); ++i) {
        EXPECT_EQ(LOG_ERROR, recorder.levels[i]);
        EXPECT_EQ("192.0.2.7", recorder.origins[i]);
    }
    return recorder.lines;
}

std::string line(const std::string& text)
{
    return "Error output of /www/a.php: " + text;
}

TEST(ScriptErrorOutputTest, EveryLineIsLoggedOnItsOwnWithTheScriptName)
{
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    // The text contains a NUL, so its length has to come from sizeof; building a string from the
    // bare pointer would stop there.
    const char controls[] = "bell\a and nul\0 and del\x7f\tkept\n";
    // CR, LF and CRLF all end a line, and empty lines are not logged. A CRLF split between two
    // pieces, as in "records\r" and "\nnext", still counts as one line end.
    const Case cases[] = {
        {{"PHP Warning:  x\n"}, {line("PHP Warning:  x")}},
        {{"one\r\ntwo\rthree\n\nfour"}, {line("one"), line("two"), line("three"), line("four")}},
        {{"split acr", "oss records\r", "\nnext\n"}, {line("split across records"), line("next")}},
        {{std::string(controls, sizeof controls - 1)}, {line("bell? and nul? and del?\tkept")}},
        {{"\n\r\n"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, logged(c.pieces));
}

TEST(ScriptErrorOutputTest, LinesAndTheWholeRunAreBounded)
{
    std::string longLine(ScriptErrorOutput::LINE_LIMIT + 100, 'x');
    std::vector<std::string> lines = logged({longLine + "\nafter\n"});
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(line(std::string(ScriptErrorOutput::LINE_LIMIT, 'x')), lines[0]);
    EXPECT_EQ(line("after"), lines[1]);
    EXPECT_EQ("Error output of /www/a.php: 100 more bytes not logged", lines[2]);

    std::string flood;
    for (int i = 0; i < 10000; ++i)
        flood += "0123456789\n";
    lines = logged({flood});
    // Only the digits count towards the limit, not the newlines. With a limit of 25, (25 + 9) / 10
    // = 3 lines would be kept, the third with 25 % 10 = 5 digits. A limit divisible by ten would
    // break the check of that shortened line.
    unsigned long kept = (ScriptErrorOutput::REQUEST_LIMIT + 9) / 10;  // the last one cut short
    ASSERT_EQ(kept + 1, lines.size());
    EXPECT_EQ(line(std::string("0123456789").substr(0, ScriptErrorOutput::REQUEST_LIMIT % 10)), lines[kept - 1]);
    EXPECT_EQ("Error output of /www/a.php: " + std::to_string(100000 - ScriptErrorOutput::REQUEST_LIMIT) +
                  " more bytes not logged",
              lines.back());
}

TEST(ScriptErrorOutputTest, ControlBytesOfTheScriptNameAreReplaced)
{
    LineRecorder recorder;
    {
        ScriptErrorOutput output(&recorder, nullptr, "/www/evil\n12:00: forged.php");
        output.append("x\n", 2);
    }
    ASSERT_EQ(1u, recorder.lines.size());
    EXPECT_EQ("Error output of /www/evil?12:00: forged.php: x", recorder.lines[0]);
    EXPECT_EQ("<none>", recorder.origins[0]);
}

}  // namespace

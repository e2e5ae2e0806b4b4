/*
 * Checks how crontab lines are parsed and when a parsed job is due. Rows of literal lines go
 * through YCronjob::parseLine, which fills a Crontab whose time fields are bit masks; values()
 * turns a mask back into text so that a row can state what it expects. The schedule test passes
 * the same kind of job to isDue together with an event and a fixed date, so the outcome does not
 * depend on the clock. No job is run here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/jobs/YCronjob.h"
#include "server/runtime/CorvaneControl.h"
#include "ybase/time/YDate.h"

namespace {

using Crontab = YCronjob::Crontab;
using LineKind = YCronjob::LineKind;

Crontab parse(const char* line)
{
    Crontab job;
    YString shown;
    // An ASSERT would not compile in a function that returns a value, so a line of the wrong kind
    // is reported with its text and the job is still returned.
    EXPECT_EQ(YCronjob::parseLine(line, job, shown), LineKind::Job) << line;
    return job;
}

// The values a field's mask holds, as "1,2,5".
std::string values(uint64_t mask)
{
    std::string text;
    // Bit v stands for the value v: the mask 0x26 has bits 1, 2 and 5 set and gives "1,2,5", and
    // an empty mask gives "". The mask is shifted down, so the test stays in 64 bits.
    for (int v = 0; v < 64; ++v) {
        if (((mask >> v) & 1) != 0)
            text += (text.empty() ? "" : ",") + std::to_string(v);
    }
    return text;
}

// Each row states every field of the parsed job, so a change to one field's grammar cannot quietly
// disturb another.
TEST(YCronjob, LineGrammar)
{
    struct Case {
        const char* line;
        int event;
        const char *minutes, *hours, *days, *months, *weekdays;
        const char* type;
        const char* argument;
    };
    const int P = YCronjob::EVENT_PASS;
    // 24 low bits set, hence "0,1,2" up to "23". The string has to stay alive as long as the
    // table, because H points into its buffer.
    const std::string everyHour = values(0xFFFFFF);
    const char* H = everyHour.c_str();
    const char* D = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
    const char* M = "1,2,3,4,5,6,7,8,9,10,11,12";
    const char* W = "0,1,2,3,4,5,6";
    const Case cases[] = {
        {"*/15 * * * * exec sh -c x", P, "0,15,30,45", H, D, M, W, "exec", "sh -c x"},
        {"  30\t2  * *\t* EXEC   backup.sh   now \r", P, "30", "2", D, M, W, "EXEC", "backup.sh now"},
        {"0 3 * * 0 http://h/x log/cron.html", P, "0", "3", D, M, "0", "http://h/x", "log/cron.html"},
        // "*/n": the values divisible by n (the even days and months for 2).
        {"0 */6 */10 */4 * http://h/", P, "0", "0,6,12,18", "10,20,30", "4,8,12", W, "http://h/", ""},
        // Lists, ranges and steps on ranges in every field.
        {"1,15,30 9-17/4 1-3,20 6-8 1-5 exec y", P, "1,15,30", "9,13,17", "1,2,3,20", "6,7,8", "1,2,3,4,5",
         "exec", "y"},
        // "a/n" is the fixed value n; weekday 7 is Sunday; out of range and negative match nothing.
        {"10/7 23 31 12 7 exec y", P, "7", "23", "31", "12", "0", "exec", "y"},
        {"-3 -1 32 13 8 exec y", P, "", "", "", "", "", "exec", "y"},
        {"75,5 * * * 5-7 exec y", P, "5", H, D, M, "0,5,6", "exec", "y"},
        {"@startup * * * * exec a", YCronjob::EVENT_STARTUP, "", H, D, M, W, "exec", "a"},
        {"@shutdown 4 * * * exec a", YCronjob::EVENT_SHUTDOWN, "", "4", D, M, W, "exec", "a"},
        {"@start * * * * exec a", YCronjob::EVENT_START, "", H, D, M, W, "exec", "a"},
        {"@stop * * * * exec a", YCronjob::EVENT_STOP, "", H, D, M, W, "exec", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Crontab job = parse(c.line);
        EXPECT_EQ(job.event, c.event);
        EXPECT_EQ(values(job.minutes), c.minutes);
        EXPECT_EQ(values(job.hours), c.hours);
        EXPECT_EQ(values(job.days), c.days);
        EXPECT_EQ(values(job.months), c.months);
        EXPECT_EQ(values(job.weekdays), c.weekdays);
        // Compares the characters; the row holds plain pointers.
        EXPECT_STREQ(job.type, c.type);
        EXPECT_STREQ(job.argument, c.argument);
    }
    // The type decides, in any case of letters. An "exec" that stands in the argument, as in the
    // second line, does not make a command.
    EXPECT_TRUE(parse("0 0 * * * eXeC x").isCommand());
    EXPECT_FALSE(parse("0 0 * * * https://h/ exec").isCommand());
}

// Separates lines that are passed over silently from lines that are reported. A number out of
// range is no error (see LineGrammar); a malformed field is. Event words must match in case,
// unlike the type, so "@Stop" is invalid.
TEST(YCronjob, SkippedAndInvalidLines)
{
    struct Case {
        const char* line;
        LineKind kind;
        const char* shown;
    };
    // A job needs five time fields and a type, so "0 0 * * exec" is one short. The text shown is
    // the line trimmed at both ends with a tab turned into a space, but double spaces inside it
    // stay.
    const Case cases[] = {
        {"", LineKind::Skipped, ""},
        {" \t \r", LineKind::Skipped, ""},
        {"# 0 0 * * * exec x", LineKind::Skipped, ""},
        {"  # indented comment", LineKind::Skipped, ""},
        {"0 0 * * exec", LineKind::Invalid, "0 0 * * exec"},
        {" 0\t0 * *  exec \r", LineKind::Invalid, "0 0 * *  exec"},
        // Fields that are none of the forms: the line is reported, not guessed at.
        {"@Stop * * * * exec a", LineKind::Invalid, "@Stop * * * * exec a"},
        {"x 0 * * * exec a", LineKind::Invalid, "x 0 * * * exec a"},
        {"0 5-1 * * * exec a", LineKind::Invalid, "0 5-1 * * * exec a"},
        {"0 1, * * * exec a", LineKind::Invalid, "0 1, * * * exec a"},
        {"0 */x * * * exec a", LineKind::Invalid, "0 */x * * * exec a"},
        {"0 0 * * mon exec a", LineKind::Invalid, "0 0 * * mon exec a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Crontab job;
        YString shown;
        EXPECT_EQ(YCronjob::parseLine(c.line, job, shown), c.kind);
        // For skipped lines the third column is only a filler and is not compared.
        if (c.kind == LineKind::Invalid) {
            EXPECT_STREQ(shown, c.shown);
        }
    }
}

// Rows give a line, a moment in 2026 and the event of the pass, and say whether the job is due.
// They mostly come in pairs that differ in one part, so a failure points at the field that was
// misjudged.
TEST(YCronjob, Schedule)
{
    // 2026-01-04 is a Sunday.
    struct Case {
        const char* line;
        int month, day, hour, minute;
        int event;
        bool due;
    };
    const int PASS = YCronjob::EVENT_PASS;
    // A step of 0 still parses as a job but matches nothing, not even minute 0. "9-17/4" holds 9,
    // 13 and 17, so 13:00 is due and 14:00 is not. Weekday 7 was folded into 0 by the parser and
    // so matches the Sunday.
    const Case cases[] = {
        {"*/5 * * * * exec x", 1, 4, 2, 35, PASS, true},
        {"*/5 * * * * exec x", 1, 4, 2, 36, PASS, false},
        {"*/1 * * * * exec x", 1, 4, 2, 36, PASS, true},
        {"*/0 * * * * exec x", 1, 4, 2, 0, PASS, false},
        {"* * * * * exec x", 1, 4, 2, 30, PASS, true},
        // Weekdays Monday to Friday at 09:00 (2026-01-05 is a Monday, the 10th a Saturday).
        {"0 9 * * 1-5 exec x", 1, 5, 9, 0, PASS, true},
        {"0 9 * * 1-5 exec x", 1, 9, 9, 0, PASS, true},
        {"0 9 * * 1-5 exec x", 1, 10, 9, 0, PASS, false},
        {"0 9 * * 1-5 exec x", 1, 4, 9, 0, PASS, false},
        {"1,15,30 * * * * exec x", 1, 4, 2, 15, PASS, true},
        {"1,15,30 * * * * exec x", 1, 4, 2, 16, PASS, false},
        {"0 9-17/4 * * * exec x", 1, 4, 13, 0, PASS, true},
        {"0 9-17/4 * * * exec x", 1, 4, 14, 0, PASS, false},
        {"0 0 * * 7 exec x", 1, 4, 0, 0, PASS, true},
        {"30 2 * * * exec x", 1, 4, 2, 30, PASS, true},
        {"30 2 * * * exec x", 1, 4, 2, 31, PASS, false},
        {"30 2 * * * exec x", 1, 4, 3, 30, PASS, false},
        {"0 3 * * 0 http://h/", 1, 4, 3, 0, PASS, true},
        {"0 3 * * 0 http://h/", 1, 5, 3, 0, PASS, false},
        {"0 3 * * 1 http://h/", 1, 5, 3, 0, PASS, true},
        {"0 0 * 2 * exec x", 1, 4, 0, 0, PASS, false},
        {"0 0 * 2 * exec x", 2, 4, 0, 0, PASS, true},
        {"0 0 */2 * * exec x", 1, 4, 0, 0, PASS, true},
        {"0 0 */2 * * exec x", 1, 5, 0, 0, PASS, false},
        {"0 */6 * */3 * exec x", 3, 5, 12, 0, PASS, true},
        {"0 */6 * */3 * exec x", 4, 5, 12, 0, PASS, false},
        {"0 */6 * */3 * exec x", 3, 5, 13, 0, PASS, false},
        {"15 * 4 1 * exec x", 1, 4, 23, 15, PASS, true},
        {"-3 * * * * exec x", 1, 4, 0, 0, YCronjob::EVENT_SHUTDOWN, false},
        {"-3 * * * * exec x", 1, 4, 0, 0, PASS, false},
        // The first pass after a start runs timed jobs too; stops do not.
        {"*/1 * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STARTUP, true},
        {"*/1 * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_START, true},
        {"*/1 * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STOP, false},
        {"*/1 * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_SHUTDOWN, false},
        // Events: "@start" at every start, "@stop" at every stop.
        {"@startup * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STARTUP, true},
        {"@startup * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_START, false},
        {"@startup * * * * exec x", 1, 4, 2, 30, PASS, false},
        {"@start * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STARTUP, true},
        {"@start * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_START, true},
        {"@start * * * * exec x", 1, 4, 2, 30, PASS, false},
        {"@shutdown * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_SHUTDOWN, true},
        {"@shutdown * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STOP, false},
        {"@stop * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_STOP, true},
        {"@stop * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_SHUTDOWN, true},
        {"@stop * * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_START, false},
        // The other fields still apply to event jobs.
        {"@start 2 * * 0 exec x", 1, 4, 2, 30, YCronjob::EVENT_START, true},
        {"@start 3 * * * exec x", 1, 4, 2, 30, YCronjob::EVENT_START, false},
        {"@start */2 * * * exec x", 1, 4, 3, 30, YCronjob::EVENT_START, false},
        {"@start * * * 1 exec x", 1, 4, 2, 30, YCronjob::EVENT_START, false},
    };
    for (const Case& c : cases) {
        // Many rows share one line, so the trace needs the moment and the event as well to tell
        // which row failed.
        char trace[160];
        std::snprintf(trace, sizeof trace, "%s at %02d-%02d %02d:%02d event %d", c.line, c.month, c.day, c.hour,
                      c.minute, c.event);
        SCOPED_TRACE(trace);
        // The second is 20, so a due row also shows that a job is due later in its minute and not
        // just at second 0.
        const YDate now(2026, c.month, c.day, c.hour, c.minute, 20, YDate::TIME_ZONE_DEFAULT);
        EXPECT_EQ(YCronjob::isDue(parse(c.line), c.event, now), c.due);
    }
}

} // namespace

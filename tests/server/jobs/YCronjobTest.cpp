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
    EXPECT_EQ(YCronjob::parseLine(line, job, shown), LineKind::Job) << line;
    return job;
}

TEST(YCronjob, LineGrammar)
{
    struct Case {
        const char* line;
        int minute, hour, day, month, weekday;
        bool minuteStep, hourStep, dayStep, monthStep;
        const char* type;
        const char* argument;
    };
    const int A = YCronjob::ANY;
    const Case cases[] = {
        {"*/5 * * * * exec sh -c x", 5, A, A, A, A, true, false, false, false, "exec", "sh -c x"},
        {"  30\t2  * *\t* EXEC   backup.sh   now \r", 30, 2, A, A, A, false, false, false, false, "EXEC",
         "backup.sh now"},
        {"0 3 * * 0 http://h/x log/cron.html", 0, 3, A, A, 0, false, false, false, false, "http://h/x",
         "log/cron.html"},
        {"0 */2 */3 */4 1 http://h/", 0, 2, 3, 4, 1, false, true, true, true, "http://h/", ""},
        // Lists and ranges give their first number; "a/n" is the fixed value n.
        {"1,2 1-5 10/7 x 2 exec y", 1, 1, 7, 0, 2, false, false, false, false, "exec", "y"},
        {"-3 -1 * * * exec y", YCronjob::NEVER, YCronjob::NEVER, A, A, A, false, false, false, false, "exec", "y"},
        {"@startup * * * * exec a", YCronjob::EVENT_STARTUP, A, A, A, A, false, false, false, false, "exec", "a"},
        {"@shutdown 4 * * * exec a", YCronjob::EVENT_SHUTDOWN, 4, A, A, A, false, false, false, false, "exec", "a"},
        {"@start * * * * exec a", YCronjob::EVENT_START, A, A, A, A, false, false, false, false, "exec", "a"},
        {"@stop * * * * exec a", YCronjob::EVENT_STOP, A, A, A, A, false, false, false, false, "exec", "a"},
        // Event words are exact and lower case.
        {"@Stop * * * * exec a", 0, A, A, A, A, false, false, false, false, "exec", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Crontab job = parse(c.line);
        EXPECT_EQ(job.minute, c.minute);
        EXPECT_EQ(job.hour, c.hour);
        EXPECT_EQ(job.day, c.day);
        EXPECT_EQ(job.month, c.month);
        EXPECT_EQ(job.weekday, c.weekday);
        EXPECT_EQ(job.minuteStep, c.minuteStep);
        EXPECT_EQ(job.hourStep, c.hourStep);
        EXPECT_EQ(job.dayStep, c.dayStep);
        EXPECT_EQ(job.monthStep, c.monthStep);
        EXPECT_STREQ(job.type, c.type);
        EXPECT_STREQ(job.argument, c.argument);
    }
    EXPECT_TRUE(parse("0 0 * * * eXeC x").isCommand());
    EXPECT_FALSE(parse("0 0 * * * https://h/ exec").isCommand());
}

TEST(YCronjob, SkippedAndInvalidLines)
{
    struct Case {
        const char* line;
        LineKind kind;
        const char* shown;
    };
    const Case cases[] = {
        {"", LineKind::Skipped, ""},
        {" \t \r", LineKind::Skipped, ""},
        {"# 0 0 * * * exec x", LineKind::Skipped, ""},
        {"  # indented comment", LineKind::Skipped, ""},
        {"0 0 * * exec", LineKind::Invalid, "0 0 * * exec"},
        {" 0\t0 * *  exec \r", LineKind::Invalid, "0 0 * *  exec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Crontab job;
        YString shown;
        EXPECT_EQ(YCronjob::parseLine(c.line, job, shown), c.kind);
        if (c.kind == LineKind::Invalid) {
            EXPECT_STREQ(shown, c.shown);
        }
    }
}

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
    const Case cases[] = {
        {"*/5 * * * * exec x", 1, 4, 2, 35, PASS, true},
        {"*/5 * * * * exec x", 1, 4, 2, 36, PASS, false},
        {"*/1 * * * * exec x", 1, 4, 2, 36, PASS, true},
        {"*/0 * * * * exec x", 1, 4, 2, 0, PASS, false},
        {"* * * * * exec x", 1, 4, 2, 30, PASS, false},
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
        char trace[160];
        std::snprintf(trace, sizeof trace, "%s at %02d-%02d %02d:%02d event %d", c.line, c.month, c.day, c.hour,
                      c.minute, c.event);
        SCOPED_TRACE(trace);
        const YDate now(2026, c.month, c.day, c.hour, c.minute, 20, YDate::TIME_ZONE_DEFAULT);
        EXPECT_EQ(YCronjob::isDue(parse(c.line), c.event, now), c.due);
    }
}

} // namespace

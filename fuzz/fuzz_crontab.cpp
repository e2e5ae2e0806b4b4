// A job file (cfg/crontab.txt) as the job thread reads it at each pass: the
// input is written to a file and read into the job list, and every job is
// asked whether it is due at a few fixed times and for every event. Each
// line also goes through the line grammar on its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/jobs/YCronjob.h"
#include "ybase/except/YException.h"
#include "ybase/time/YDate.h"

namespace {

const std::string& jobFile()
{
    static const std::string path = fuzz::scratchFolder() + "/crontab.txt";
    return path;
}

const YDate* moments()
{
    // A Sunday night, a leap day noon and the last minute of a year.
    static const YDate dates[3] = {YDate(1767490200), YDate(1709208000), YDate(1767225540)};
    return dates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::writeFile(jobFile(), std::string(reinterpret_cast<const char*>(data), size));
    static YCronjob jobs;
    jobs.readJobs(jobFile().c_str());
    const int events[] = {YCronjob::EVENT_PASS, YCronjob::EVENT_STARTUP, YCronjob::EVENT_START,
                          YCronjob::EVENT_STOP, YCronjob::EVENT_SHUTDOWN};
    auto& list = const_cast<YLinkedList<YCronjob::Crontab, const YCronjob::Crontab&>&>(jobs.getJobs());
    list.reset();
    while (list.hasMoreElements()) {
        const YCronjob::Crontab& job = list.nextValue();
        for (int m = 0; m < 3; ++m) {
            for (int event : events) YCronjob::isDue(job, event, moments()[m]);
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = fuzz::asText(reinterpret_cast<const uint8_t*>(text.data()) + start, end - start);
        start = end + 1;
        YCronjob::Crontab job;
        YString shown;
        YCronjob::parseLine(YString(line.c_str()), job, shown);
    }
    return 0;
}

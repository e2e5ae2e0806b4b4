/*
 * Provides process-wide services: start-up, clocks, the descriptor limit, console messages,
 * rounding and checksums. startup fills the global g_systemInfo, which getSystemInfo hands out by
 * reference, so it has to run before that record is read. Most other functions here keep no state
 * of their own and go straight to the operating system or the C library.
 */
#include "ybase/system/YSystem.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "ybase/except/YException.h"
#include "ybase/except/YSystemException.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/time/YTimeZone.h"

namespace
{
constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000LL;

// The full path of the running executable, or empty when the system does not
// tell it.
YString readProgramFilename()
{
    // The string reserves PATH_MAX bytes plus a terminator. readlink writes no terminator, so
    // truncate sets both the length and the closing NUL from the returned count.
    YString path(static_cast<unsigned long>(PATH_MAX));
    ssize_t n = ::readlink("/proc/self/exe", reinterpret_cast<char*>(path.getBuf()), PATH_MAX);
    path.truncate(n > 0 ? static_cast<unsigned long>(n) : 0);
    return path;
}

// Everything before the last '/' or '\'; empty when there is none.
YString directoryOf(const YString& path)
{
    long slash = path.lastIndexOf('/');
    long backslash = path.lastIndexOf('\\');
    long cut = slash > backslash ? slash : backslash;
    YString directory;
    // A separator at position 0 also gives an empty result: "/prog" yields "", while "/opt/prog"
    // yields "/opt".
    if (cut > 0)
        path.substring(0, static_cast<unsigned long>(cut), directory);
    return directory;
}

bool readAnswer()
{
    char line[64];
    // End of input counts as no. Otherwise only the first character decides, so "yes" and "Y" both
    // agree, and a leading blank means no.
    if (std::fgets(line, sizeof(line), stdin) == nullptr)
        return false;
    return line[0] == 'y' || line[0] == 'Y';
}
} // namespace

YCriticalSection& YSystem::getLibraryMutex()
{
    // The section is constructed on the first call, which C++ guarantees happens once even with
    // several threads.
    static YCriticalSection section;
    return section;
}

void YSystem::startup(const char* programName)
{
    initMutex(getLibraryMutex());
    g_systemInfo.m_programName = programName;
    g_systemInfo.m_programFilename = readProgramFilename();
    // The directory is cut from the file name stored just above, so the two assignments must stay
    // in this order.
    g_systemInfo.m_programDirectory = directoryOf(g_systemInfo.m_programFilename);
    YSocketUtils::startup();
    g_systemInfo.m_localTimeZone = YTimeZone::getLocalSystemTimeZone();
}

void YSystem::shutdown()
{
    YSocketUtils::shutdown();
}

const YSystemInfo& YSystem::getSystemInfo()
{
    return g_systemInfo;
}

void YSystem::sleep(unsigned long seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void YSystem::sleepMs(unsigned long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool YSystem::getPerformanceFrequency(int64_t& ticksPerSecond)
{
    // getPerformanceCounter counts in nanoseconds, so the frequency is a constant; both must
    // change together.
    ticksPerSecond = NANOSECONDS_PER_SECOND;
    return true;
}

uint64_t YSystem::getMonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

uint64_t YSystem::raiseOpenFileLimit(uint64_t wanted)
{
    rlimit limit{};
    // Returns 0 when the limit cannot be read, unlike getOpenFileLimit, which answers UINT64_MAX
    // in that case.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        // The soft limit is only ever raised, and never beyond the hard one: with soft 1024, hard
        // 4096 and wanted 65536 it becomes 4096.
        raised.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted) ? wanted : limit.rlim_max;
        // limit takes the new values only on success, so after a refusal the old limit is
        // returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t YSystem::getOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

bool YSystem::getPerformanceCounter(int64_t& ticks)
{
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    ticks = static_cast<int64_t>(now.tv_sec) * NANOSECONDS_PER_SECOND + now.tv_nsec;
    return true;
}

bool YSystem::getPerformanceTimeScale(double& secondsPerTick)
{
    int64_t frequency = 0;
    if (!getPerformanceFrequency(frequency) || frequency == 0)
        return false;
    secondsPerTick = 1.0 / static_cast<double>(frequency);
    return true;
}

// Without a desktop the icon has no place: every message goes to standard
// error as "caption: text".
void YSystem::showMessage(YWindowContext*, const char* text, const char* caption, bool)
{
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
}

void YSystem::showException(YWindowContext* owner, const YException& e)
{
    showMessage(owner, e.toString(), "Error", true);
}

bool YSystem::showQuestion(YWindowContext*, const char* text, const char* caption)
{
    std::fprintf(stderr, "%s: %s (y/n) ", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
    // Without a terminal nobody can answer, so the line is finished and the answer is no, without
    // reading redirected input.
    if (::isatty(STDIN_FILENO) == 0) {
        std::fputc('\n', stderr);
        return false;
    }
    return readAnswer();
}

double YSystem::round(double x, int digits)
{
    // Scales to one decimal more than wanted, adds 5 away from zero and cuts the last digit. For
    // 1.25 and 1 digit: 125, 130, 13, then 1.3; -1.25 gives -1.3.
    double t = x * std::pow(10.0, digits + 1);
    t += x >= 0 ? 5.0 : -5.0;
    t = std::trunc(t / 10.0);
    return t / std::pow(10.0, digits);
}

float YSystem::round(const float& x, int digits)
{
    float t = x * std::pow(10.0f, static_cast<float>(digits + 1));
    t += x >= 0 ? 5.0f : -5.0f;
    t = std::trunc(t / 10.0f);
    return t / std::pow(10.0f, static_cast<float>(digits));
}

int YSystem::float2Int(float x)
{
    // The default rounding mode rounds ties to even.
    return static_cast<int>(std::lrintf(x));
}

void YSystem::calcCRC32(const unsigned char* bytes, unsigned long n, unsigned long& crc)
{
    const z_crc_t* table = ::get_crc_table();
    // Only the low 32 bits take part. As nothing is inverted here, a long input can be fed in
    // pieces by passing the resulting crc to the next call.
    uint32_t value = static_cast<uint32_t>(crc);
    for (unsigned long i = 0; i < n; ++i)
        value = static_cast<uint32_t>(table[(value ^ bytes[i]) & 0xFF]) ^ (value >> 8);
    crc = value;
}

void YSystem::setLocale(const char* name)
{
    // A null name becomes the empty name, which makes setlocale take the locale from the
    // environment.
    if (std::setlocale(LC_ALL, name != nullptr ? name : "") == nullptr)
        throw YSystemException(YFormattedString("Cannot set country/locale to %s", name != nullptr ? name : ""), -2);
}

unsigned long YSystem::getSysErrCode()
{
    // Call this directly after the failed operation, since later library calls may overwrite
    // errno.
    return static_cast<unsigned long>(errno);
}

/*
 * Checks the system helpers: rounding, checksums, the performance counter, locale, console
 * messages, startup data and memory allocation. Several tests touch state of the whole process,
 * such as the locale, standard input and the global system information, and the locale and input
 * tests put theirs back. Failures are expected as exceptions whose id and exact message text are
 * compared. The sanitizer hooks at the top let the impossible allocations fail normally in
 * instrumented builds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "ybase/except/YMemoryException.h"
#include "ybase/except/YSystemException.h"
#include "ybase/system/YMemory.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"

#ifdef __SANITIZE_ADDRESS__
// The memory tests ask for impossible sizes on purpose: let the sanitizer's
// allocator fail them as the system allocator does, instead of aborting.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#ifdef __SANITIZE_THREAD__
// The thread sanitizer has its own allocator and needs the same setting.
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

TEST(YSystem, RoundHalfAwayFromZero)
{
    struct Row
    {
        // Scaled by 10 to the power of digits, rounded, and scaled back: -1.25 at 1 digit is
        // -12.5, which goes away from zero to -13 and gives -1.3. The tie values 2.5 and 1.25 are
        // exact in binary, so they are true ties.
        double x;
        int digits;
        double expected;
    } rows[] = {
        {2.5, 0, 3.0}, {-2.5, 0, -3.0}, {1.2345, 2, 1.23}, {1.235, 1, 1.2}, {-1.25, 1, -1.3}, {0.0, 2, 0.0},
    };
    for (const Row& row : rows)
        EXPECT_DOUBLE_EQ(YSystem::round(row.x, row.digits), row.expected) << row.x << " at " << row.digits;
    float f = 2.5f;
    EXPECT_FLOAT_EQ(YSystem::round(f, 0), 3.0f);
    f = 1.2345f;
    EXPECT_FLOAT_EQ(YSystem::round(f, 2), 1.23f);
}

TEST(YSystem, Float2IntRoundsTiesToEven)
{
    // 2.5 gives 2 here but 3 from YSystem::round, so the two cannot replace each other.
    EXPECT_EQ(YSystem::float2Int(2.5f), 2);
    EXPECT_EQ(YSystem::float2Int(3.5f), 4);
    EXPECT_EQ(YSystem::float2Int(-2.5f), -2);
    EXPECT_EQ(YSystem::float2Int(2.6f), 3);
}

TEST(YSystem, CRC32OneStepPerByte)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    // The caller supplies the start value and does the final inversion. The function just carries
    // the running value on, which is what lets data be fed in pieces.
    unsigned long crc = 0xFFFFFFFFUL;
    YSystem::calcCRC32(abc, 3, crc);
    EXPECT_EQ(crc ^ 0xFFFFFFFFUL, 0x352441C2UL);

    // The same in two steps, and the standard check value.
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    crc = 0xFFFFFFFFUL;
    YSystem::calcCRC32(digits, 4, crc);
    // Continues from the value left by the first four bytes; the result must equal that of one
    // pass over all nine.
    YSystem::calcCRC32(digits + 4, 5, crc);
    EXPECT_EQ(crc ^ 0xFFFFFFFFUL, 0xCBF43926UL);

    crc = 0x1234;
    // A length of zero leaves the running value as it was.
    YSystem::calcCRC32(digits, 0, crc);
    EXPECT_EQ(crc, 0x1234UL);
}

TEST(YSystem, PerformanceCounterRuns)
{
    int64_t frequency = 0;
    int64_t first = 0;
    int64_t second = 0;
    double scale = 0;
    ASSERT_TRUE(YSystem::getPerformanceFrequency(frequency));
    ASSERT_TRUE(YSystem::getPerformanceTimeScale(scale));
    EXPECT_GT(frequency, 0);
    EXPECT_DOUBLE_EQ(scale, 1.0 / static_cast<double>(frequency));
    ASSERT_TRUE(YSystem::getPerformanceCounter(first));
    YSystem::sleepMs(20);
    ASSERT_TRUE(YSystem::getPerformanceCounter(second));
    // Ticks times the scale give seconds. The sleep is 20 ms, so 0.019 leaves 1 ms for rounding.
    EXPECT_GE(static_cast<double>(second - first) * scale, 0.019);
}

TEST(YSystem, SetLocaleFailureNamesTheLocale)
{
    try {
        YSystem::setLocale("xx_NOWHERE.none");
        FAIL() << "an unknown locale was accepted";
    } catch (const YSystemException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_STREQ(e.getMessage(), "Cannot set country/locale to xx_NOWHERE.none");
    }
    // The locale belongs to the whole process, so leave a known one for the tests that follow.
    YSystem::setLocale("C");
}

TEST(YSystem, MessagesGoToStandardErrorWithTheirCaption)
{
    testing::internal::CaptureStderr();
    YSystem::showMessage(nullptr, "Key file is missing", "Corvane", true);
    YSystem::showException(nullptr, YSystemException("boom", -1, 0));
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Corvane: Key file is missing\n"
                      "Error: YSystemException: boom (id=-1, syserr=00000000h)\n");
}

TEST(YSystem, QuestionIsNoWithoutATerminal)
{
    // Descriptor 0 is about to be replaced for the whole process; the copy allows it to be put
    // back.
    int saved = ::dup(STDIN_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    ::dup2(null, STDIN_FILENO);
    // Captures the prompt and throws it away, to keep it out of the test output.
    testing::internal::CaptureStderr();
    bool answer = YSystem::showQuestion(nullptr, "Overwrite?", "Corvane");
    testing::internal::GetCapturedStderr();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null);
    // Checked after standard input is restored. /dev/null ends at once, and the end of input
    // counts as no.
    EXPECT_FALSE(answer);
}

TEST(YSystem, StartupRecordsTheProgram)
{
    // Holds only while nothing in this process has called startup yet, so no earlier test may do
    // so.
    EXPECT_STREQ(YSystem::getSystemInfo().getProgramName(), "");
    YSystem::startup("Corvane test");
    const YSystemInfo& info = YSystem::getSystemInfo();
    EXPECT_EQ(&info, &g_systemInfo);
    EXPECT_STREQ(info.getProgramName(), "Corvane test");

    // readlink does not add a terminator. The zeroed array and the one byte held back supply it.
    char exe[PATH_MAX] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_STREQ(info.getProgramFilename(), exe);
    std::string directory(exe);
    // Cuts at the last slash and drops it, so the directory has no trailing slash: /a/b/test
    // becomes /a/b.
    directory.resize(directory.rfind('/'));
    EXPECT_EQ(std::string(info.getProgramDirectory()), directory);
    EXPECT_STREQ(info.getCommandLine(), "");
    YSystem::shutdown();
}

TEST(YMemory, FailuresBecomeMemoryExceptions)
{
    try {
        // The largest unsigned long, 2^64 - 1 where the type has 64 bits, which is the number in
        // the message.
        YMemory::allocMemory(~0UL);
        FAIL() << "an impossible allocation succeeded";
    } catch (const YMemoryException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_STREQ(e.getMessage(), "Out of memory. Cannot alloc 18446744073709551615 bytes.");
    }

    void* block = YMemory::allocMemory(4);
    static_cast<char*>(block)[0] = 'k';
    try {
        YMemory::reallocMemory(block, ~0UL);
        FAIL() << "an impossible reallocation succeeded";
    } catch (const YMemoryException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_STREQ(e.getMessage(), "Out of memory. Cannot realloc 18446744073709551615 bytes.");
    }
    EXPECT_EQ(static_cast<char*>(block)[0], 'k'); // the old block is still valid
    YMemory::freeMemory(block);
    // Freeing a null pointer is allowed and does nothing.
    YMemory::freeMemory(nullptr);
}

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <string>

#include "ybase/except/YFileException.h"
#include "ybase/io/YFile.h"
#include "TempDir.h"

namespace
{
// Lowers the process's file size limit for one test: a write that crosses
// it stores what fits and then fails, as on a file system that runs full in
// the middle of a write. The signal the limit raises is ignored meanwhile.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};
} // namespace

TEST(YFileAppendWhole, AppendsAWholeLineOrNothing)
{
    TempDir dir;
    const std::string path = dir.write("access.log", "first line\r\n");
    YFile file;
    file.create(path.c_str(), true);
    const std::string second = "second line\r\n";
    EXPECT_EQ(file.appendWhole(second.data(), second.size()), second.size());
    const std::string third(100, 'x');
    {
        FileSizeLimit limit(40);  // room for some bytes of the third line only
        try
        {
            file.appendWhole(third.data(), third.size());
            FAIL() << "a write beyond the limit succeeded";
        }
        catch (const YFileException& e)
        {
            EXPECT_EQ(e.getId(), -3);
            EXPECT_STREQ(static_cast<const char*>(e.getMessage()), "Cannot write file.");
        }
    }
    // With room again, the next line starts where the last whole one ended.
    const std::string fourth = "fourth line\r\n";
    file.appendWhole(fourth.data(), fourth.size());
    file.close();
    EXPECT_EQ(TempDir::read(path), "first line\r\nsecond line\r\nfourth line\r\n");
}

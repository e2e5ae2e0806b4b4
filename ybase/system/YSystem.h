#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

class YException;
class YSystemInfo;
class YWindowContext; // desktop front end only; owners are always none here
class YCriticalSection;
struct YFileTime;

// The library's process-wide services as static operations. The operations of
// each area are implemented in that area; the blocks below say where.
class YBASE_API YSystem
{
public:
    YSystem() = delete;

    // --- start-up, messages, timing, arithmetic (ybase/system/YSystem.cpp) ---

    // Console start-up, called once on the main thread before anything else of
    // the library is used: creates the library-wide critical section, records
    // the program name, file and directory, starts sockets and reads the
    // local time zone into the global YSystemInfo. May throw YSocketException.
    static void startup(const char* programName);
    // Ends socket use; called once at program end.
    static void shutdown();
    static const YSystemInfo& getSystemInfo();
    // The library-wide critical section created by startup.
    static YCriticalSection& getLibraryMutex();

    // Suspend the calling thread.
    static void sleep(unsigned long seconds);
    static void sleepMs(unsigned long ms);

    // The monotonic high-resolution counter; true on success.
    static bool getPerformanceFrequency(int64_t& ticksPerSecond);
    static bool getPerformanceCounter(int64_t& ticks);
    // 1 / frequency.
    static bool getPerformanceTimeScale(double& secondsPerTick);
    // Milliseconds on the monotonic clock (for deadlines; not a date).
    static uint64_t getMonotonicMs();

    // Raises the process's limit of open descriptors towards wanted (as far
    // as the hard limit allows) and returns the limit now in force.
    static uint64_t raiseOpenFileLimit(uint64_t wanted);
    // The limit of open descriptors in force (UINT64_MAX without one).
    static uint64_t getOpenFileLimit();

    // There is no desktop here: messages go to standard error with their
    // caption. showQuestion reads y/n from standard input and answers false
    // when that is not a terminal.
    static void showMessage(YWindowContext* owner, const char* text, const char* caption, bool warning);
    static void showException(YWindowContext* owner, const YException& e);
    static bool showQuestion(YWindowContext* owner, const char* text, const char* caption);

    // Half away from zero at the given number of decimals.
    static double round(double x, int digits);
    // The same computed in single precision.
    static float round(const float& x, int digits);
    // Nearest integer, ties to even.
    static int float2Int(float x);
    // Updates crc over the bytes with the reflected table of polynomial
    // 0xEDB88320, one table step per byte. The caller supplies the start
    // value and any final inversion.
    static void calcCRC32(const unsigned char* bytes, unsigned long n, unsigned long& crc);
    // Runtime locale for all categories; throws YSystemException
    // "Cannot set country/locale to %s" (id -2).
    static void setLocale(const char* name);
    // The calling thread's errno.
    static unsigned long getSysErrCode();

    // --- files (ybase/io, implemented in ybase/io/YSystemFiles.cpp) ---

    // With directory false: path names an existing file that is not a
    // directory; with directory true: path names an existing directory.
    static bool existsFile(const char* path, bool directory);
    // out = the bytes after the last '.' of the whole path, or empty when
    // there is none (separators are not looked at: "dir.x/file" gives "x/file").
    static void extractFileExtension(const char* path, YString& out);
    // Cuts at the last '/' or '\\': with fileName false out = what stands
    // before it (empty when there is none); with fileName true out = what
    // follows it (the whole path when there is none). An empty path with
    // fileName true leaves out unchanged.
    static void extractPath(const char* path, YString& out, bool fileName);
    // The process's current directory.
    static void getCurrentDirectory(YString& out);
    // True when the system accepted the change.
    static bool setCurrentDirectory(const char* path);
    // Removes a file (not a directory); true when it is gone. A missing file
    // gives false. (Implemented in ybase/io/YSystemDeleteFile.cpp.)
    static bool deleteFile(const char* path);

    // --- end files ---

    // --- time conversion (ybase/time, implemented in ybase/time/YSystemTime.cpp) ---

    // out = (time - 116444736000000000) / 10000000: seconds since 1970
    // (unsigned arithmetic, as the counts are unsigned).
    static void windowsTime2CTime(const YFileTime& time, uint64_t& out);
    // out = (seconds + 11644473600) * 10000000.
    static void cTime2WindowsTime(const uint64_t& seconds, YFileTime& out);

    // --- end time conversion ---

    // --- critical sections (ybase/thread, implemented in ybase/thread/YSystemThreads.cpp) ---
    // (sleep and sleepMs are above, implemented in ybase/system)

    // A critical section is ready once constructed; initMutex and deleteMutex
    // mark the start and end of its use and must not be called while it is
    // held. enterMutex waits; the owning thread may enter again.
    static void initMutex(YCriticalSection& section);
    static void enterMutex(YCriticalSection& section);
    static void leaveMutex(YCriticalSection& section);
    static void deleteMutex(YCriticalSection& section);

    // --- end critical sections ---
};

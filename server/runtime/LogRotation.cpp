#include "server/runtime/LogRotation.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/io/YTemporaryFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/time/YDate.h"

namespace {

std::atomic<uint64_t> g_maxBytes{LogRotationPolicy().maxBytes};
std::atomic<bool> g_daily{LogRotationPolicy().daily};
std::atomic<unsigned> g_keep{LogRotationPolicy().keep};

// Files moved aside and waiting for compression (their log's path kept for
// the pruning).
struct Pending {
    std::string rotated;
    std::string log;
};
YCriticalSection g_pendingLock;
std::vector<Pending> g_pending;

constexpr unsigned MAX_NAME_ATTEMPTS = 1000;
constexpr unsigned long CHUNK_BYTES = 64 * 1024;

// Days since 1970 in local time, for the daily rotation.
long localDay(uint64_t seconds)
{
    YDate date(seconds);
    return static_cast<long>(date.getYear()) * 400 + YDate::getDayOfYear(date.getYear(), date.getMonth(), date.getDay());
}

bool isDue(YFile& file, uint64_t incomingBytes, uint64_t now)
{
    YFileInfo info;
    file.getFileInfo(info);
    if (info.getFileSize() == 0) return false;
    const uint64_t maxBytes = g_maxBytes;
    if (maxBytes > 0 && static_cast<uint64_t>(info.getFileSize()) + incomingBytes > maxBytes) return true;
    return g_daily && localDay(info.getTimeLastModified()) != localDay(now);
}

// Moves the log aside under a name not taken yet; false when none was free
// or the rename failed (the log then simply goes on growing).
bool moveAside(const char* path, uint64_t now)
{
    for (unsigned attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        const YString target = LogRotation::rotatedName(path, now, attempt);
        if (YSystem::existsFile(target, false) || YSystem::existsFile(target + ".gz", false)) continue;
        try {
            YFileOperations::rename(path, target, false);
        } catch (const YException&) {
            return false;
        }
        YMutexLocker locked(g_pendingLock);
        g_pending.push_back({static_cast<const char*>(target), path});
        return true;
    }
    return false;
}

// Up to size bytes; fewer only at the end of the file.
unsigned long readChunk(YFile& file, unsigned char* buffer, unsigned long size)
{
    try {
        return file.read(buffer, size);
    } catch (const YEOFException&) {
        return file.getLastShortCount();
    }
}

// Writes source gzip-compressed into source + ".gz" (whole or not at all),
// then removes source.
void compressFile(const std::string& source)
{
    YFile input(source.c_str());
    YTemporaryFile output((source + ".gz").c_str());
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer around the data.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw YException("Cannot start the compression", -1);
    std::vector<unsigned char> in(CHUNK_BYTES);
    std::vector<unsigned char> out(CHUNK_BYTES);
    int flush = Z_NO_FLUSH;
    try {
        do {
            unsigned long got = readChunk(input, in.data(), CHUNK_BYTES);
            flush = got < CHUNK_BYTES ? Z_FINISH : Z_NO_FLUSH;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(got);
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(CHUNK_BYTES);
                deflate(&stream, flush);
                output.getFile().write(out.data(), CHUNK_BYTES - stream.avail_out);
            } while (stream.avail_out == 0);
        } while (flush != Z_FINISH);
    } catch (...) {
        deflateEnd(&stream);
        throw;
    }
    deflateEnd(&stream);
    input.close();
    output.commit(true);
    YFileOperations::removeFile(source.c_str());
}

// The folder and bare name of a path ("log", "access.log").
void splitPath(const std::string& path, std::string& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the oldest moved-aside files of a log beyond the limit. Their names
// end in a time stamp, so the name order is the age order.
void prune(const std::string& log)
{
    std::string folder;
    std::string name;
    splitPath(log, folder, name);
    std::vector<std::string> old;
    YDirectoryEntries entries(folder.c_str(), (name + ".*").c_str());
    YFileInfo info;
    while (entries.nextEntry(info)) {
        std::string entry = static_cast<const char*>(info.getFilename());
        // "<name>.<8 digits>-" and no temporary file of a compression.
        if (info.isDirectory() || entry.size() < name.size() + 10 || entry.compare(0, name.size() + 1, name + ".") != 0)
            continue;
        if (entry.find(".part") != std::string::npos || entry[name.size() + 9] != '-') continue;
        old.push_back(entry);
    }
    std::sort(old.begin(), old.end());
    const size_t keep = g_keep;
    for (size_t i = 0; i + keep < old.size(); ++i) YSystem::deleteFile((folder + "/" + old[i]).c_str());
}

}  // namespace

void LogRotation::setPolicy(const LogRotationPolicy& policy)
{
    g_maxBytes = policy.maxBytes;
    g_daily = policy.daily;
    g_keep = policy.keep;
}

LogRotationPolicy LogRotation::getPolicy()
{
    LogRotationPolicy policy;
    policy.maxBytes = g_maxBytes;
    policy.daily = g_daily;
    policy.keep = g_keep;
    return policy;
}

YString LogRotation::rotatedName(const char* path, uint64_t seconds, unsigned attempt)
{
    YDate date(seconds);
    YString name = YFormattedString("%s.%s", path, static_cast<const char*>(date.format("%Y%m%d-%H%i%s")));
    if (attempt > 0) name += YFormattedString("-%u", attempt);
    return name;
}

void LogRotation::openForAppend(YFile& file, const char* path, uint64_t incomingBytes)
{
    file.create(path, true);
    YDate now;
    const uint64_t seconds = now.getTime();
    if (!isDue(file, incomingBytes, seconds)) return;
    file.close();
    moveAside(path, seconds);
    file.create(path, true);
}

YString LogRotation::compressPending()
{
    std::vector<Pending> work;
    {
        YMutexLocker locked(g_pendingLock);
        work.swap(g_pending);
    }
    YString failures;
    std::vector<std::string> logs;
    for (const Pending& item : work) {
        try {
            compressFile(item.rotated);
        } catch (const YException& e) {
            failures += YFormattedString("Cannot compress %s: %s; it stays uncompressed. ", item.rotated.c_str(),
                                         static_cast<const char*>(e.describe()));
        }
        if (std::find(logs.begin(), logs.end(), item.log) == logs.end()) logs.push_back(item.log);
    }
    for (const std::string& log : logs) prune(log);
    return failures;
}

/*
 * Drives StaticFileCache against real files in a temporary directory and checks that its limits on
 * entries, body bytes, watches and descriptors hold while files are added, rewritten, renamed and
 * deleted. A test sets the limits, builds a cache, writes files through the fixture and reads them
 * back with lookup or exists. Where a path already looked up changes on disk, refresh is called
 * before the next look. Entries are shared pointers, so a test can hold one after the cache has
 * let it go and still read from it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "server/http/StaticFileCache.h"

namespace {

class StaticFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array,
        // and root is copied from it only after the call.
        char pattern[] = "/tmp/filecache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned. An existing file is truncated, so the same call
        // also serves to rewrite one.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string root;
};

TEST_F(StaticFileCacheTest, StaysWithinEntryAndByteBounds)
{
    StaticFileCache::Limits limits;
    limits.maxEntries = 3;
    limits.maxBytes = 100;
    limits.maxFileSize = 64;
    StaticFileCache cache(limits);
    ASSERT_TRUE(cache.isUsable());
    // Bodies of 40 bytes are under the 64-byte file limit and so get loaded. The third would bring
    // the total to 120, over maxBytes, so the byte bound bites before the entry bound of 3.
    for (int i = 0; i < 8; ++i) {
        const std::string path = write("f" + std::to_string(i), std::string(40, static_cast<char>('a' + i)));
        auto file = cache.lookup(path.c_str(), true);
        ASSERT_TRUE(file->loaded);
        EXPECT_EQ(file->body, std::string(40, static_cast<char>('a' + i)));
        EXPECT_LE(cache.entryCount(), 3u);
        EXPECT_LE(cache.bodyBytes(), 100u);
    }
    EXPECT_EQ(cache.bodyBytes(), 80u);  // two bodies of 40 fit, a third would not

    // Larger than the body bound: looked at, never held in memory.
    const std::string big = write("big", std::string(65, 'x'));
    auto file = cache.lookup(big.c_str(), true);
    EXPECT_TRUE(file->exists);
    EXPECT_FALSE(file->loaded);
    EXPECT_EQ(file->size, 65u);

    // Absent names are kept too, within the same bounds.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(cache.exists((root + "/none" + std::to_string(i)).c_str(), false));
    EXPECT_LE(cache.entryCount(), 3u);
}

TEST_F(StaticFileCacheTest, ChangesInManyFoldersBeyondTheWatchBound)
{
    StaticFileCache::Limits limits;
    // Five folders share two watches, so at least three are unwatched at any moment and their
    // changes must still be noticed.
    limits.maxWatches = 2;
    StaticFileCache cache(limits);
    ASSERT_TRUE(cache.isUsable());
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i) {
            // Both rounds write two bytes, "v0" and then "v1", so a changed size cannot give the
            // rewrite away.
            const std::string path = write("d" + std::to_string(i) + "/f", "v" + std::to_string(round));
            cache.refresh();
            auto file = cache.lookup(path.c_str(), true);
            EXPECT_EQ(file->body, "v" + std::to_string(round)) << path;
        }
    }
    const std::string path = root + "/d1/f";
    std::filesystem::remove(path);
    cache.refresh();
    EXPECT_FALSE(cache.lookup(path.c_str(), true)->exists);
    EXPECT_TRUE(cache.exists((root + "/d1").c_str(), true));
    std::filesystem::remove_all(root + "/d1");
    // The folder itself was found a moment ago; after the removal, refresh has to make that answer
    // lapse too.
    cache.refresh();
    EXPECT_FALSE(cache.exists((root + "/d1").c_str(), true));
}

TEST_F(StaticFileCacheTest, KeepsLargerFilesOpenWithinTheDescriptorBound)
{
    StaticFileCache::Limits limits;
    limits.maxFileSize = 16;
    limits.maxDescriptors = 2;
    StaticFileCache cache(limits);
    ASSERT_TRUE(cache.isUsable());
    ASSERT_EQ(cache.descriptorLimit(), 2u);
    std::vector<std::shared_ptr<const CachedFile>> held;
    for (int i = 0; i < 5; ++i) {
        // Sizes run from 100 to 104 bytes, above maxFileSize of 16, so these files are served
        // through a descriptor instead of a loaded body.
        const std::string content(100 + i, static_cast<char>('a' + i));
        const std::string path = write("large" + std::to_string(i), content);
        auto file = cache.lookup(path.c_str(), true);
        ASSERT_GE(file->descriptor, 0);
        EXPECT_FALSE(file->loaded);
        EXPECT_EQ(file->size, content.size());
        EXPECT_LE(cache.descriptorCount(), 2u);
        // The same entry (and descriptor) for the next sender.
        EXPECT_EQ(cache.lookup(path.c_str(), true), file);
        held.push_back(file);
    }
    EXPECT_EQ(cache.descriptorCount(), 2u);
    // An entry that made room stays usable by whoever still holds it.
    char first = 0;
    // pread takes its own offset and leaves the file position alone, so holders sharing one
    // descriptor do not disturb each other.
    ASSERT_EQ(pread(held[0]->descriptor, &first, 1, 0), 1);
    EXPECT_EQ(first, 'a');

    // Replaced by a rename: the entry holding the old file is dropped, and
    // the next look opens the new one; a holder of the old one reads it whole.
    const std::string path = root + "/large4";
    // large4 holds 104 bytes of 'e' (100 + 4, 'a' + 4). Holding this pointer keeps its descriptor
    // open, and with it the old file's data once the rename has taken the name away.
    auto old = cache.lookup(path.c_str(), true);
    write("replacement", std::string(200, 'z'));
    std::filesystem::rename(root + "/replacement", path);
    cache.refresh();
    auto renewed = cache.lookup(path.c_str(), true);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(renewed->size, 200u);
    char bytes[104] = {};
    ASSERT_EQ(pread(old->descriptor, bytes, sizeof bytes, 0), 104);
    EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(104, 'e'));
    EXPECT_LE(cache.descriptorCount(), 2u);

    // Deleted: no entry and no descriptor kept for it.
    std::filesystem::remove(path);
    cache.refresh();
    EXPECT_FALSE(cache.lookup(path.c_str(), true)->exists);
    // At most two descriptors were open and the deleted file's one is dropped, which leaves one at
    // most.
    EXPECT_LE(cache.descriptorCount(), 1u);
}

TEST_F(StaticFileCacheTest, NoDescriptorsKeptWhenTheBoundIsZero)
{
    StaticFileCache::Limits limits;
    limits.maxFileSize = 16;
    limits.maxDescriptors = 0;
    StaticFileCache cache(limits);
    const std::string path = write("large", std::string(100, 'x'));
    auto file = cache.lookup(path.c_str(), true);
    EXPECT_TRUE(file->exists);
    // With a bound of zero the lookup still reports existence and size, but carries -1 for the
    // descriptor, so a sender must check it before use.
    EXPECT_EQ(file->descriptor, -1);
    EXPECT_EQ(file->size, 100u);
    EXPECT_EQ(cache.descriptorCount(), 0u);
}

}  // namespace

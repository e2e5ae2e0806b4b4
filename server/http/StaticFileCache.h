#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ybase/io/YFileChangeWatch.h"

// What one look at a path found: whether it exists, its type, size and
// modification time, and for a small regular file its bytes (read through one
// descriptor, so they are one version of the file).
struct CachedFile {
    CachedFile() = default;
    ~CachedFile();
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    bool exists = false;
    bool directory = false;
    // Opened for reading and its bytes in body (small files only).
    bool loaded = false;
    uint64_t size = 0;
    uint64_t modified = 0;
    std::string body;
    // A larger regular file kept open for reading (-1: none), with size and
    // time taken through it: one version of the file, read by offset (never
    // by its position), so that any number of senders share it. Closed when
    // the last holder of the entry lets go of it.
    int descriptor = -1;
};

// The files, folders and absent names the servers looked at, shared by the
// event loops and the workers. Every entry stays valid until its directory
// reports a change (an edit, a rename over it, a removal, a new file, a change
// of permissions): the changes queued so far are collected when a request
// begins, so that a request sent after a change finished sees the change.
// Bounded in entries, in the bytes of the bodies held and in the descriptors
// kept open; the oldest entries make room. Symbolic links are looked at every
// time (a change of their target is reported in another directory).
class StaticFileCache {
public:
    struct Limits {
        size_t maxEntries = 4096;
        size_t maxBytes = 32u * 1024 * 1024;
        // Files up to this size are held in memory.
        size_t maxFileSize = 64u * 1024;
        size_t maxWatches = 1024;
        // Larger files kept open; at most an eighth of the process's limit
        // of open descriptors (the connections need the rest).
        size_t maxDescriptors = 256;
    };

    StaticFileCache();
    explicit StaticFileCache(const Limits& limits);
    ~StaticFileCache();
    StaticFileCache(const StaticFileCache&) = delete;
    StaticFileCache& operator=(const StaticFileCache&) = delete;

    // The cache of this process (created on first use).
    static StaticFileCache& shared();

    // False when the system gives no change notifications: nothing is kept.
    bool isUsable();

    // Collects the changes reported so far; call when a request begins.
    void refresh();
    // The descriptor of the change queue (readable while changes wait to be
    // collected), or -1 when the cache is not usable.
    int changeHandle();

    // The entry for path (an absolute path), looked at now when it is not
    // held; withBody reads a small regular file's bytes, or opens a larger
    // one (its descriptor). Never null.
    std::shared_ptr<const CachedFile> lookup(const char* path, bool withBody);

    // Like YSystem::existsFile, from the cache.
    bool exists(const char* path, bool directory);

    size_t entryCount();
    size_t bodyBytes();
    // Entries holding an open descriptor.
    size_t descriptorCount();
    // The bound in force (Limits::maxDescriptors within the descriptor limit).
    size_t descriptorLimit() const { return m_maxDescriptors; }

private:
    struct Entry {
        std::shared_ptr<const CachedFile> file;
        std::list<std::string>::iterator age;
        // Its place among the entries with a descriptor (when it has one).
        std::list<std::string>::iterator openAge;
    };
    class Collector;
    friend class Collector;

    std::shared_ptr<CachedFile> look(const char* path, bool withBody, bool& link) const;
    // Holds what a sender needs: the bytes or a descriptor of a regular file.
    bool isComplete(const CachedFile& file) const;
    int watchFolderOf(const std::string& path);
    void insert(const std::string& path, std::shared_ptr<const CachedFile> file);
    void eraseEntry(std::map<std::string, Entry, std::less<>>::iterator at);
    // The entry of path and everything below it.
    void forgetBelow(const std::string& path);
    void forgetAll();
    void collectLocked();

    Limits m_limits;
    std::mutex m_lock;
    YFileChangeWatch m_watch;
    bool m_usable = false;
    // Counts the changes collected: an entry looked at before a change and
    // stored after it is not kept.
    uint64_t m_generation = 0;
    size_t m_bodyBytes = 0;
    size_t m_maxDescriptors = 0;
    // Ordered, so that a folder's entries are found together; looked up by
    // the caller's text without copying it.
    std::map<std::string, Entry, std::less<>> m_entries;
    std::list<std::string> m_ages;
    std::list<std::string> m_openAges;
    std::map<std::string, int> m_folderWatches;
    std::unordered_map<int, std::vector<std::string>> m_watchFolders;
};

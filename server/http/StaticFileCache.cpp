/*
 * Answers questions about paths from memory and drops an answer once a change is reported for it.
 * A lookup first searches the entries under the lock; on a miss it watches the parent folder,
 * releases the lock, looks at the disk, and stores the result only if no change was collected in
 * between. Collecting turns the reports into removals by path prefix. The entry map, both age
 * lists and the byte count describe the same entries and change together under the lock. Callers
 * hold shared pointers, so a removal does not disturb an answer in use.
 */
#include "server/http/StaticFileCache.h"

#include "ybase/io/YFileLook.h"
#include "ybase/system/YSystem.h"

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string below(const std::string& folder, const char* name)
{
    return folder == "/" ? folder + name : folder + "/" + name;
}

}  // namespace

class StaticFileCache::Collector : public YFileChangeWatch::Receiver {
public:
    explicit Collector(StaticFileCache& cache) : m_cache(cache) {}

    void onChange(const YFileChangeWatch::Change& change) override
    {
        // Counted before any filtering, so that a lookup now between its two locked parts does not
        // store what it saw, even when the report concerns another folder.
        ++m_cache.m_generation;
        if (change.kind == YFileChangeWatch::OVERFLOW) {
            m_cache.forgetAll();
            return;
        }
        auto at = m_cache.m_watchFolders.find(change.watch);
        if (at == m_cache.m_watchFolders.end()) return;
        // A copy, because forgetBelow may erase this very element of m_watchFolders while the loop
        // runs.
        const std::vector<std::string> folders = at->second;
        for (const std::string& folder : folders) {
            // A name change in "/srv" for "a.txt" removes "/srv/a.txt" and what lies below it; the
            // other kinds remove the folder with its entries and its watch.
            if (change.kind == YFileChangeWatch::NAME_CHANGED)
                m_cache.forgetBelow(below(folder, change.name));
            else
                m_cache.forgetBelow(folder);
        }
    }

private:
    StaticFileCache& m_cache;
};

CachedFile::~CachedFile()
{
    if (descriptor >= 0) YFileLook::closeDescriptor(descriptor);
}

StaticFileCache::StaticFileCache() : StaticFileCache(Limits()) {}

StaticFileCache::StaticFileCache(const Limits& limits) : m_limits(limits)
{
    m_usable = m_watch.open();
    // With 1024 descriptors allowed the share is 128, which is below the default 256 and so holds.
    // A limit under 8 gives 0, and then no large file is kept open.
    const uint64_t share = YSystem::getOpenFileLimit() / 8;
    m_maxDescriptors = share < m_limits.maxDescriptors ? static_cast<size_t>(share) : m_limits.maxDescriptors;
}

StaticFileCache::~StaticFileCache() = default;

StaticFileCache& StaticFileCache::shared()
{
    // Never destroyed: threads still serving while the process ends may use it.
    static StaticFileCache* cache = new StaticFileCache();
    return *cache;
}

bool StaticFileCache::isUsable()
{
    std::lock_guard<std::mutex> locked(m_lock);
    return m_usable;
}

void StaticFileCache::refresh()
{
    std::lock_guard<std::mutex> locked(m_lock);
    collectLocked();
}

int StaticFileCache::changeHandle()
{
    std::lock_guard<std::mutex> locked(m_lock);
    return m_usable ? m_watch.getHandle() : -1;
}

// The caller holds m_lock, which is not recursive: the receiver changes the maps directly and must
// not call the public methods that lock.
void StaticFileCache::collectLocked()
{
    if (!m_usable) return;
    Collector collector(*this);
    m_watch.collect(collector);
}

std::shared_ptr<const CachedFile> StaticFileCache::lookup(const char* path, bool withBody)
{
    const std::string_view key(path);
    uint64_t generation = 0;
    bool keep = false;
    // Reports are matched to entries by the text of the path, so relative paths and those with
    // "/./" or "/../" are looked at afresh and not stored.
    if (!key.empty() && key[0] == '/' && key.find("/./") == std::string_view::npos
        && key.find("/../") == std::string_view::npos) {
        std::lock_guard<std::mutex> locked(m_lock);
        if (m_usable) {
            auto at = m_entries.find(key);
            if (at != m_entries.end() && (!withBody || isComplete(*at->second.file)))
                return at->second.file;
            // The folder is watched before the file is looked at: a change
            // after the look is then reported.
            keep = watchFolderOf(std::string(key)) >= 0;
            // Say this is 7 and another thread collects one change during the look: the count is
            // then 8, and the result is returned but not stored.
            generation = m_generation;
        }
    }
    bool link = false;
    std::shared_ptr<CachedFile> file = look(path, withBody, link);
    if (keep && !link) {
        std::lock_guard<std::mutex> locked(m_lock);
        if (generation == m_generation) insert(std::string(key), file);
    }
    return file;
}

bool StaticFileCache::exists(const char* path, bool directory)
{
    std::shared_ptr<const CachedFile> file = lookup(path, false);
    return file->exists && file->directory == directory;
}

size_t StaticFileCache::entryCount()
{
    std::lock_guard<std::mutex> locked(m_lock);
    return m_entries.size();
}

size_t StaticFileCache::bodyBytes()
{
    std::lock_guard<std::mutex> locked(m_lock);
    return m_bodyBytes;
}

size_t StaticFileCache::descriptorCount()
{
    std::lock_guard<std::mutex> locked(m_lock);
    return m_openAges.size();
}

// An entry stored by exists for a 2 KB file has neither bytes nor descriptor, so a request with
// body looks again. An empty file is complete through loaded, not through its body's length.
bool StaticFileCache::isComplete(const CachedFile& file) const
{
    if (file.loaded || file.descriptor >= 0 || !file.exists || file.directory) return true;
    // A file that could be neither read nor kept open is looked at again.
    return file.size > m_limits.maxFileSize && m_maxDescriptors == 0;
}

// Runs without the lock, so a slow disk does not hold up other threads; of the cache it reads only
// limits that stay fixed after construction.
std::shared_ptr<CachedFile> StaticFileCache::look(const char* path, bool withBody, bool& link) const
{
    auto file = std::make_shared<CachedFile>();
    const YFileLook look = YFileLook::of(path);
    link = look.link;
    if (!look.exists) return file;
    file->exists = true;
    file->directory = look.directory;
    file->size = look.size;
    file->modified = look.modified;
    if (!withBody || !look.regular) return file;
    if (look.size > m_limits.maxFileSize) {
        if (m_maxDescriptors == 0) return file;
        // Unopenable (unreadable, out of descriptors): the sender's own open
        // fails as it would without the cache.
        YFileLook opened;
        file->descriptor = YFileLook::openRegular(path, opened);
        if (file->descriptor >= 0) {
            file->size = opened.size;
            file->modified = opened.modified;
        }
        return file;
    }
    // Unreadable: the sender's own open fails as it would without the cache.
    YFileLook opened;
    if (YFileLook::readSmall(path, m_limits.maxFileSize, file->body, opened)) {
        file->size = opened.size;
        file->modified = opened.modified;
        file->loaded = true;
    } else {
        file->body.clear();
    }
    return file;
}

int StaticFileCache::watchFolderOf(const std::string& path)
{
    const std::string folder = folderOf(path);
    if (folder.empty()) return -1;
    auto known = m_folderWatches.find(folder);
    if (known != m_folderWatches.end()) return known->second;
    if (m_folderWatches.size() >= m_limits.maxWatches) forgetAll();
    const int watch = m_watch.watchDirectory(folder.c_str());
    if (watch < 0) return -1;
    m_folderWatches[folder] = watch;
    // Two spellings of one folder can share a watch number, so each number keeps a list.
    m_watchFolders[watch].push_back(folder);
    return watch;
}

void StaticFileCache::insert(const std::string& path, std::shared_ptr<const CachedFile> file)
{
    auto old = m_entries.find(path);
    if (old != m_entries.end()) eraseEntry(old);
    const size_t bytes = file->body.size();
    // Refused before anything is evicted: making room for a body larger than the whole cache would
    // empty it in vain.
    if (bytes > m_limits.maxBytes || m_limits.maxEntries == 0) return;
    const bool open = file->descriptor >= 0;
    if (open && m_maxDescriptors == 0) return;
    // Age is the order of storing; a hit in lookup does not renew it.
    while (!m_ages.empty() && (m_entries.size() >= m_limits.maxEntries || m_bodyBytes + bytes > m_limits.maxBytes))
        eraseEntry(m_entries.find(m_ages.front()));
    while (open && m_openAges.size() >= m_maxDescriptors) eraseEntry(m_entries.find(m_openAges.front()));
    m_ages.push_back(path);
    m_bodyBytes += bytes;
    Entry entry{std::move(file), std::prev(m_ages.end()), m_openAges.end()};
    if (open) {
        m_openAges.push_back(path);
        entry.openAge = std::prev(m_openAges.end());
    }
    m_entries.emplace(path, std::move(entry));
}

void StaticFileCache::eraseEntry(std::map<std::string, Entry, std::less<>>::iterator at)
{
    if (at == m_entries.end()) return;
    m_bodyBytes -= at->second.file->body.size();
    m_ages.erase(at->second.age);
    if (at->second.file->descriptor >= 0) m_openAges.erase(at->second.openAge);
    // The map element goes last, because it supplies the list positions and the sizes used above.
    m_entries.erase(at);
}

void StaticFileCache::forgetBelow(const std::string& path)
{
    eraseEntry(m_entries.find(path));
    // The added slash keeps "/srv/ab" when "/srv/a" is forgotten, while "/srv/a/x" goes.
    const std::string prefix = path == "/" ? path : path + "/";
    for (auto at = m_entries.lower_bound(prefix); at != m_entries.end() && at->first.compare(0, prefix.size(), prefix) == 0;) {
        auto next = std::next(at);
        eraseEntry(at);
        at = next;
    }
    // Folders at or below path: a moved folder's watch follows it elsewhere.
    std::vector<int> watches;
    auto same = m_folderWatches.find(path);
    if (same != m_folderWatches.end()) watches.push_back(same->second);
    for (auto at = m_folderWatches.lower_bound(prefix);
         at != m_folderWatches.end() && at->first.compare(0, prefix.size(), prefix) == 0; ++at)
        watches.push_back(at->second);
    for (const int watch : watches) {
        auto spellings = m_watchFolders.find(watch);
        // A watch listed under two spellings can turn up twice; the second time it is already
        // gone.
        if (spellings == m_watchFolders.end()) continue;
        for (const std::string& folder : spellings->second) m_folderWatches.erase(folder);
        m_watchFolders.erase(spellings);
        m_watch.unwatch(watch);
    }
}

void StaticFileCache::forgetAll()
{
    m_entries.clear();
    m_ages.clear();
    m_openAges.clear();
    m_bodyBytes = 0;
    for (const auto& folder : m_folderWatches) m_watch.unwatch(folder.second);
    m_folderWatches.clear();
    m_watchFolders.clear();
}

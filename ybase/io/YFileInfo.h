#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

// What the system knows about one file: its name (the bare name for a
// directory entry, the opening path for YFile::getFileInfo), its type bits,
// its size and three times in seconds since 1970-01-01 00:00:00 UTC.
// Filled by YFile::getFileInfo and YDirectoryEntries::nextEntry.
class YBASE_API YFileInfo
{
public:
    // Type bits.
    static constexpr uint32_t TYPE_DIRECTORY = 0x10;
    static constexpr uint32_t TYPE_FILE = 128;

    YFileInfo() = default;
    YFileInfo(const YFileInfo& other) = default;
    YFileInfo& operator=(const YFileInfo& other) = default;
    ~YFileInfo() = default;

    const YString& getFilename() const { return m_filename; }
    // TYPE_DIRECTORY for a directory, TYPE_FILE otherwise.
    uint32_t getFileType() const { return m_fileType; }
    bool isDirectory() const { return (m_fileType & TYPE_DIRECTORY) != 0; }
    int64_t getFileSize() const { return m_fileSize; }
    // Birth time where the file system records one, else the change time.
    uint64_t getTimeCreation() const { return m_timeCreation; }
    uint64_t getTimeLastAccess() const { return m_timeLastAccess; }
    uint64_t getTimeLastModified() const { return m_timeLastModified; }

private:
    friend class YFile;
    friend class YDirectoryEntries;

    YString m_filename;
    uint32_t m_fileType = TYPE_FILE;
    int64_t m_fileSize = 0;
    uint64_t m_timeCreation = 0;
    uint64_t m_timeLastAccess = 0;
    uint64_t m_timeLastModified = 0;
};

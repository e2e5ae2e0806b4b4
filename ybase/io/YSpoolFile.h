#pragma once

#include <cstdint>

#include "ybase/YBaseApi.h"

// Room on disk for data too large to hold in memory (a request body that is
// passed on later): a file of mode 0600 in the folder for temporary files
// ($TMPDIR, else /tmp) that has no name in it, so nobody else opens it and
// its space goes back when the object ends, however its holder ends.
//
// Written from the start, then read back from the start. Not copyable.
// Failures raise exceptions of the YFile* family: "File not found: %s" or
// "Cannot open file: %s" for the folder, "Cannot write file." (-3), "Cannot
// read file." (-4), "Cannot set file pointer." (-5).
class YBASE_API YSpoolFile
{
public:
    // folder: where the file is made; null for the folder of temporary files.
    explicit YSpoolFile(const char* folder = nullptr);
    ~YSpoolFile();
    YSpoolFile(const YSpoolFile&) = delete;
    YSpoolFile& operator=(const YSpoolFile&) = delete;

    // Appends n bytes.
    void write(const void* bytes, unsigned long n);
    // The next read begins with the first byte written.
    void rewind();
    // At most n bytes from the read position; 0 at the end.
    unsigned long read(void* buffer, unsigned long n);
    uint64_t getSize() const { return m_size; }

private:
    int m_handle = -1;
    uint64_t m_size = 0;
    uint64_t m_readOffset = 0;
};

#pragma once

#include <cstdint>
#include <cstdio>

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"

class YFileInfo;

// The system's file object: opens a file by UTF-8 path, reads it line by line
// through a small read-ahead buffer, writes bytes and lines, positions; it also
// wraps descriptors it did not open (pipes of child processes).
//
// Errors (the system error code is the errno of the failing call):
//  - opening: YFileNotFoundException "File not found: <path>" (-1) when the
//    file is missing but its folder exists, else YFileException
//    "Cannot open file: <path>" (-2);
//  - YFileException "Cannot write file." (-3), "Cannot read file." (-4),
//    "Cannot set file pointer." / "Cannot get file pointer." /
//    "Cannot get file size." / "Cannot flush file." (-5);
//  - YEOFException "End of file reached." (-1) from read past the end.
//
// Sizes and positions are 64-bit inside; the 32-bit accessors give the low
// 32 bits, the ...64 ones the whole value. Files are opened close-on-exec.
//
// Owns its descriptor (closed by close and the destructor) unless made not
// closable. Not copyable; movable. One thread at a time.
class YBASE_API YFile
{
public:
    // Bits of the open mode.
    static constexpr unsigned long MODE_READ = 1;
    static constexpr unsigned long MODE_WRITE = 2;
    // Makes a new empty file (truncating an existing one).
    static constexpr unsigned long MODE_CREATE = 4;
    // Opens or makes the file, then moves to its end.
    static constexpr unsigned long MODE_APPEND = 8;
    // Position modes of setPos.
    static constexpr int POS_BEGIN = 0;
    static constexpr int POS_CURRENT = 1;
    static constexpr int POS_END = 2;

    // A closed file.
    YFile();
    // Opens path for reading.
    explicit YFile(const char* path);
    // Wraps a descriptor; see open(int, bool, bool).
    YFile(int handle, bool seekable, bool closable);
    YFile(YFile&& other) noexcept;
    YFile& operator=(YFile&& other) noexcept;
    YFile(const YFile&) = delete;
    YFile& operator=(const YFile&) = delete;
    virtual ~YFile();

    // Closes a file still open, then opens path. Mode bits: MODE_READ,
    // MODE_WRITE, then MODE_APPEND (open or make, move to the end) or else
    // MODE_CREATE (make new and empty) or else the file must exist. Mode 0
    // opens for reading and also opens directories; any other mode refuses
    // a directory. New files get the permissions 0666 less the umask.
    void open(const char* path, unsigned long mode);
    // As open, and fills info (as getFileInfo would) from the status the
    // opening takes anyway, so a caller needs no second look at the file.
    void open(const char* path, unsigned long mode, YFileInfo& info);
    // Wraps a descriptor. A descriptor that is not seekable and has no size
    // (a pipe, a socket) is "unsized": positioning does nothing on it and
    // isEOF tells only whether a read hit its end.
    void open(int handle, bool seekable, bool closable);
    // open(path, 7), or open(path, 15) (keep the content, write at the end)
    // when append is true.
    void create(const char* path, bool append);
    // Creates or empties path for reading and writing with the permissions
    // 0600 (owner only), also when the file existed with wider ones: for
    // private keys and other secrets.
    void createPrivate(const char* path);
    // Does nothing when not closable; otherwise closes the descriptor (and
    // the stream) and resets every field but the name.
    void close();
    void setClosable(bool closable) { m_closable = closable; }
    bool isOpen() const { return m_handle >= 0; }

    // Reads one line: it ends at LF, which is not delivered; with stripCR a
    // CR before the LF is dropped too. A last line without LF is delivered;
    // returns false when no byte was left. Lines have no length limit. On a
    // seekable file the position afterwards stands right after the line.
    bool readln(YString& line, bool stripCR);
    // Delivers exactly n bytes and returns n; when fewer remain, delivers
    // them, records their number (getLastShortCount) and throws
    // YEOFException. After the end was reached, reads deliver nothing more
    // until the file is repositioned.
    unsigned long read(void* buffer, unsigned long n);
    // One byte (0-255) by read.
    int readByte();
    // Bytes delivered by the last read that hit the end.
    unsigned long getLastShortCount() const { return m_lastShortCount; }
    // Unsized: true when closed or a read hit the end; otherwise true when
    // the position equals the size.
    bool isEOF();

    // Each writes all bytes or throws "Cannot write file." (-3).
    unsigned long write(const void* bytes, unsigned long n);
    unsigned long write(const char* text);
    // The text and CR LF; returns length + 2.
    unsigned long writeln(const char* text);
    // Appends all bytes at the end of the file, or none: a write that fails
    // part way (a full disk) is cut off again before "Cannot write file."
    // (-3) is thrown, so a log never keeps the front half of a line for the
    // next line to run into. For files opened with MODE_APPEND.
    unsigned long appendWhole(const void* bytes, unsigned long n);
    // Writes the stream's and the system's buffers to the device.
    void flush();
    // Sets the open file's time of last modification (seconds since 1970,
    // UTC); the access time stays. Throws YFileException "Cannot write file." (-3).
    void setTimeLastModified(uint64_t seconds);

    // POS_BEGIN, POS_CURRENT or POS_END: what setPos counts from.
    void setPosMode(int mode) { m_posMode = mode; }
    // Repositioning does nothing on an unsized file.
    void setPos(int pos);
    void setPos64(int64_t pos);
    void skip(int distance);
    uint32_t getPos();
    uint64_t getPos64();
    uint32_t getSize();
    uint64_t getSize64();
    // Saves getPos64(); reset() returns there (counted from the start).
    void mark();
    void reset();

    // Type, the three times, the opening name and the whole 64-bit size.
    void getFileInfo(YFileInfo& info);
    // out = the name given at opening; returns true.
    bool getRealFilename(YString& out) const;
    // A buffered binary stream over (a duplicate of) the descriptor, made on
    // the first call and closed with the file; null when it cannot be made.
    // Flush it before mixing it with this object's own reads and writes.
    FILE* getFileStream();
    // The descriptor, -1 when closed.
    int getHandle() const { return m_handle; }
    explicit operator int() const { return m_handle; }

private:
    static constexpr unsigned READ_AHEAD_SIZE = 128;

    void openWith(const char* path, unsigned long mode, unsigned int permissions, bool forcePermissions,
                  YFileInfo* info = nullptr);
    void fillInfo(bool directory, int64_t size, uint64_t created, uint64_t accessed, uint64_t modified,
                  YFileInfo& info) const;
    // Forgets the descriptor without closing it and resets the fields.
    void detach();
    // close(), and for a file that is not closable: drop the stream, forget
    // the descriptor.
    void release();
    void moveFrom(YFile& other) noexcept;
    unsigned long bufferedBytes() const { return m_bufferCount - m_bufferOffset; }
    void discardBuffer();
    // Seeks to offset from whence, discounting bytes still held in the
    // read-ahead buffer for relative moves.
    void seekTo(int64_t offset, int whence);
    bool refill();

    int m_handle;
    YString m_name;
    int m_posMode;
    bool m_endReached;
    uint64_t m_mark;
    unsigned long m_lastShortCount;
    bool m_seekable;
    bool m_unsized;
    uint64_t m_bytesRead;
    bool m_closable;
    unsigned char m_buffer[READ_AHEAD_SIZE];
    unsigned long m_bufferCount;
    unsigned long m_bufferOffset;
    FILE* m_stream;
};

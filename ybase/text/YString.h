#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "ybase/YBaseApi.h"

// The one text type of the system: an owned, growable, NUL-terminated byte
// string. Lengths and positions count bytes; UTF-8 passes through unchanged.
//
// Storage: the buffer always holds a terminator at position length, and
// length < capacity. An empty string without reserved room stands on one
// shared, static, read-only one-byte buffer (capacity 1) and owns no memory.
// Growth is exact fit (capacity = needed length + 1), a string never shrinks
// by itself (only resize and clear do), and every buffer comes from YMemory,
// so exhausted memory throws YMemoryException (id -2) and leaves the string
// unchanged.
//
// The text may hold NUL bytes when built from a byte count; the operations
// documented as reading "a NUL-terminated text" stop at the first NUL.
// A null const char* argument is taken as an empty text.
//
// Not synchronised: a string shared between threads is guarded by its owner.
class YBASE_API YString
{
public:
    YString();
    // Empty, with room for n bytes (capacity n + 1); n = 0 gives the shared buffer.
    explicit YString(unsigned long n);
    YString(const char* text);
    YString(const char* bytes, unsigned long n);
    YString(const unsigned char* bytes, unsigned long n);
    YString(const YString& other);
    // Takes the other's buffer; the other is left empty on the shared buffer.
    YString(YString&& other) noexcept;
    virtual ~YString();

    YString& assign(const char* text);
    YString& assign(const YString& other);
    YString& assign(const unsigned char* bytes, unsigned long n);
    YString& assign(const char* bytes, unsigned long n);
    // The bytes of text from position from up to, not including, to.
    YString& assign(const char* text, unsigned long from, unsigned long to);
    YString& operator=(const char* text) { return assign(text); }
    YString& operator=(const YString& other) { return assign(other); }
    YString& operator=(YString&& other) noexcept;

    YString& append(const char* text);
    YString& append(const YString& other);
    YString& append(const unsigned char* bytes, unsigned long n);
    // One byte: the low 8 bits of ch.
    YString& append(int ch);
    YString& operator+=(const char* text) { return append(text); }
    YString& operator+=(const YString& other) { return append(other); }

    // Same length and same bytes (NULs inside compared too).
    bool equals(const YString& other) const;
    // The text, read as a NUL-terminated text, equals the argument.
    bool equals(const char* text) const;
    // -1, 0 or 1: both read as NUL-terminated texts, bytes compared unsigned.
    int compare(const char* text) const;
    int compare(const YString& other) const;
    bool startsWith(const char* prefix) const;
    // The first byte equals ch taken as a char (the terminator on an empty string).
    bool startsWith(int ch) const;

    // Position of the first occurrence of needle in the NUL-terminated text,
    // or -1; an empty needle gives 0.
    long indexOf(const char* needle) const;
    // Position of the last byte equal to ch among the length bytes, or -1.
    long lastIndexOf(char ch) const;
    // The byte at pos as a signed 8-bit value widened to int, or -1 when
    // pos >= length (so 0xFF also reads as -1).
    int charAt(unsigned long pos) const;
    // Any integer type, so that s[0] does not compete with the built-in
    // subscript of the const char* conversion.
    template <std::integral I>
    int operator[](I pos) const
    {
        if constexpr (std::is_signed_v<I>) {
            if (pos < 0)
                return -1;
        }
        return charAt(static_cast<unsigned long>(pos));
    }

    unsigned long length() const { return m_length; }
    // Capacity in bytes, the terminator included.
    unsigned long getBufLength() const { return m_capacity; }
    // Writable buffer. Write at most getBufLength() - 1 bytes, then truncate().
    unsigned char* getBuf() { return reinterpret_cast<unsigned char*>(m_buffer); }
    const unsigned char* getBuf() const { return reinterpret_cast<const unsigned char*>(m_buffer); }
    operator const char*() const { return m_buffer; }

    // Every byte equal to from among the length bytes becomes to.
    YString& replace(char from, char to);
    // Removes from both ends every byte of {space, tab, CR, extra}; NULs too
    // at the right end. The capacity stays.
    YString& trim(char extra);
    // ASCII letters only; other bytes (UTF-8 sequences too) stay.
    YString& toLowerCase();
    YString& toUpperCase();
    YString& fill(unsigned char ch);
    // Releases the buffer and returns to the shared empty buffer.
    YString& clear();
    // n = 0 is clear(). Otherwise the buffer becomes exactly n + 1 bytes (may
    // shrink), length = min(old length, n).
    YString& resize(unsigned long n);
    // Terminator at n, length n; n above capacity - 1 is clamped. Also sets
    // the length after bytes were written through getBuf().
    void truncate(unsigned long n);

    // out = bytes [from, to); empty (buffer kept) when from >= length or to > length.
    void substring(unsigned long from, unsigned long to, YString& out) const;
    // out = bytes from from to the end; empty when from >= length.
    void substring(unsigned long from, YString& out) const;
    // Cuts at the first separator: false (left and right untouched) when there
    // is none; otherwise left/right receive the bytes before/after it, both
    // trimmed with {space, tab, CR} when trim is true.
    bool split(const char* separator, YString& left, YString& right, bool trim) const;

protected:
    // Ensures room for n bytes of text (capacity >= n + 1), exact fit,
    // keeping the current bytes.
    void reserveExact(unsigned long n);
    // Sets the buffer to exactly n + 1 bytes (alloc from the shared buffer,
    // realloc otherwise); writes no terminator.
    void setCapacity(unsigned long n);
    // Stores length n and writes the terminator.
    void setLength(unsigned long n);
    bool isShared() const;

private:
    void releaseBuffer();

    char* m_buffer;
    uint32_t m_length;
    uint32_t m_capacity;
};

YBASE_API bool operator==(const YString& a, const YString& b);
YBASE_API bool operator==(const YString& a, const char* b);
YBASE_API bool operator==(const char* a, const YString& b);

// The concatenation, capacity exactly its length + 1.
YBASE_API YString operator+(const YString& a, const YString& b);
YBASE_API YString operator+(const YString& a, const char* b);
YBASE_API YString operator+(const char* a, const YString& b);

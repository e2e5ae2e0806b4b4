/*
 * Implements a byte string that is always NUL-terminated and stores its length separately. The
 * buffer is either the shared static terminator, with length 0 and capacity 1, or a block the
 * string owns; m_capacity counts the terminator too. Changes pass mainly through assign and
 * append, which grow the block through the allocation helpers and finish with setLength to restore
 * the terminator. Growth is exact, with no spare room, so repeated appends reallocate each time
 * unless capacity was reserved. Comparisons and searches based on C text stop at the first NUL,
 * while those using m_length see every byte.
 */
#include "ybase/text/YString.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ybase/except/YMemoryException.h"
#include "ybase/system/YMemory.h"

namespace
{
// The terminator every empty string without room points at. It is only ever
// read: every path that frees, reallocates or writes checks for it first.
char g_emptyBuffer[1] = {0};

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

bool isTrimByte(char c, char extra)
{
    return c == ' ' || c == '\t' || c == '\r' || c == extra;
}

// The buffer size for n bytes of text. Length and capacity are 32-bit
// fields: a text that would not fit is refused like a failed allocation,
// rather than wrapping the fields around.
unsigned long bufferSizeFor(unsigned long n)
{
    // The largest accepted n is UINT32_MAX - 1, whose buffer size just fits the 32-bit capacity
    // field.
    if (n >= UINT32_MAX) {
        char message[80];
        std::snprintf(message, sizeof(message), "Out of memory. Cannot alloc %lu bytes.", n + 1);
        throw YMemoryException(message, -2, 0);
    }
    return n + 1;
}

// The position of needle in text (both NUL-terminated), or -1.
long findText(const char* text, const char* needle)
{
    const char* hit = std::strstr(text, needle);
    return hit != nullptr ? static_cast<long>(hit - text) : -1;
}
} // namespace

// Capacity 1 means that storing even one byte fails the capacity tests, so a string gets its own
// block before anything is written.
YString::YString() : m_buffer(g_emptyBuffer), m_length(0), m_capacity(1) {}

YString::YString(unsigned long n) : YString()
{
    if (n > 0) {
        // Reserves room for n bytes but leaves the text empty; the length is set once something
        // has been written.
        setCapacity(n);
        setLength(0);
    }
}

YString::YString(const char* text) : YString()
{
    // The delegated default constructor has already set a valid empty state, which assign needs
    // because it reads the capacity and may release the buffer.
    assign(text);
}

YString::YString(const char* bytes, unsigned long n) : YString()
{
    assign(bytes, n);
}

YString::YString(const unsigned char* bytes, unsigned long n) : YString()
{
    assign(bytes, n);
}

YString::YString(const YString& other) : YString()
{
    assign(other);
}

YString::YString(YString&& other) noexcept : m_buffer(other.m_buffer), m_length(other.m_length), m_capacity(other.m_capacity)
{
    // The source becomes an ordinary empty string, so its destructor does not free the block taken
    // over here.
    other.m_buffer = g_emptyBuffer;
    other.m_length = 0;
    other.m_capacity = 1;
}

YString::~YString()
{
    releaseBuffer();
}

YString& YString::operator=(YString&& other) noexcept
{
    // Moving a string onto itself must do nothing, as releaseBuffer would free the very bytes
    // about to be taken.
    if (this != &other) {
        releaseBuffer();
        m_buffer = other.m_buffer;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        other.m_buffer = g_emptyBuffer;
        other.m_length = 0;
        other.m_capacity = 1;
    }
    return *this;
}

bool YString::isShared() const
{
    return m_buffer == g_emptyBuffer;
}

void YString::releaseBuffer()
{
    if (!isShared())
        YMemory::freeMemory(m_buffer);
    m_buffer = g_emptyBuffer;
    m_length = 0;
    m_capacity = 1;
}

void YString::setCapacity(unsigned long n)
{
    unsigned long size = bufferSizeFor(n);
    // The shared terminator did not come from the allocator and must not be reallocated, so the
    // first growth allocates a new block.
    if (isShared()) {
        m_buffer = static_cast<char*>(YMemory::allocMemory(size));
        m_length = 0;
        m_buffer[0] = 0;
    } else {
        // The length is left as it was. A caller that shrinks the block must set a fitting length
        // afterwards, as resize does.
        m_buffer = static_cast<char*>(YMemory::reallocMemory(m_buffer, size));
    }
    m_capacity = static_cast<uint32_t>(size);
}

void YString::reserveExact(unsigned long n)
{
    if (m_capacity < n + 1)
        setCapacity(n);
}

void YString::setLength(unsigned long n)
{
    // Needs an owned buffer with n below the capacity. Nothing is checked here, and the terminator
    // is written at position n.
    m_length = static_cast<uint32_t>(n);
    m_buffer[n] = 0;
}

YString& YString::assign(const char* text)
{
    text = orEmpty(text);
    return assign(text, std::strlen(text));
}

YString& YString::assign(const YString& other)
{
    if (this != &other)
        assign(other.m_buffer, other.m_length);
    return *this;
}

YString& YString::assign(const unsigned char* bytes, unsigned long n)
{
    return assign(reinterpret_cast<const char*>(bytes), n);
}

YString& YString::assign(const char* bytes, unsigned long n)
{
    // Assigning empty text keeps an owned block for reuse, whereas clear gives it back.
    if (n == 0) {
        if (!isShared())
            setLength(0);
        return *this;
    }
    if (m_capacity < n + 1) {
        // The source may lie inside our own buffer, which a reallocation
        // would move: take the fresh buffer first, then copy, then free.
        char* fresh = static_cast<char*>(YMemory::allocMemory(bufferSizeFor(n)));
        std::memcpy(fresh, bytes, n);
        // releaseBuffer resets the fields to the shared state, so the new buffer and capacity can
        // only be set after it.
        releaseBuffer();
        m_buffer = fresh;
        m_capacity = static_cast<uint32_t>(n + 1);
    } else {
        // memmove is needed because the source may overlap the target, as when a string is
        // assigned its own tail.
        std::memmove(m_buffer, bytes, n);
    }
    setLength(n);
    return *this;
}

YString& YString::assign(const char* text, unsigned long from, unsigned long to)
{
    text = orEmpty(text);
    // Takes the half-open range from..to: 2 and 5 copy three bytes, and a reversed range gives
    // empty text. The caller must keep both positions within the text.
    return assign(text + from, to > from ? to - from : 0);
}

YString& YString::append(const char* text)
{
    text = orEmpty(text);
    return append(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

YString& YString::append(const YString& other)
{
    return append(other.getBuf(), other.m_length);
}

YString& YString::append(const unsigned char* bytes, unsigned long n)
{
    if (n == 0)
        return *this;
    unsigned long newLength = m_length + n;
    if (m_capacity < newLength + 1) {
        // Appending from our own buffer (s.append(s)): remember the offset,
        // since the reallocation may move the bytes.
        const char* source = reinterpret_cast<const char*>(bytes);
        // The source counts as inside when it points anywhere into the owned block; only then is
        // it rebased after the move.
        bool inside = !isShared() && source >= m_buffer && source < m_buffer + m_capacity;
        unsigned long offset = inside ? static_cast<unsigned long>(source - m_buffer) : 0;
        unsigned long oldLength = m_length;
        setCapacity(newLength);
        m_length = static_cast<uint32_t>(oldLength);
        if (inside)
            bytes = reinterpret_cast<const unsigned char*>(m_buffer + offset);
    }
    // For "abc" appended to itself, the block grows from 4 to 7 bytes, bytes 0 to 2 are copied to
    // 3 to 5, and the length becomes 6.
    std::memmove(m_buffer + m_length, bytes, n);
    setLength(newLength);
    return *this;
}

YString& YString::append(int ch)
{
    unsigned char byte = static_cast<unsigned char>(ch & 0xFF);
    return append(&byte, 1);
}

bool YString::equals(const YString& other) const
{
    // Lengths are compared first, so bytes after an embedded NUL count here, unlike in the
    // overload for C text.
    return m_length == other.m_length && std::memcmp(m_buffer, other.m_buffer, m_length) == 0;
}

bool YString::equals(const char* text) const
{
    return std::strcmp(m_buffer, orEmpty(text)) == 0;
}

int YString::compare(const char* text) const
{
    // strcmp compares as unsigned char, which is the order wanted here.
    int result = std::strcmp(m_buffer, orEmpty(text));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int YString::compare(const YString& other) const
{
    // Goes by the text up to the first NUL, so strings that differ only after one compare as 0
    // although equals tells them apart.
    return compare(other.m_buffer);
}

bool YString::startsWith(const char* prefix) const
{
    prefix = orEmpty(prefix);
    return std::strncmp(m_buffer, prefix, std::strlen(prefix)) == 0;
}

bool YString::startsWith(int ch) const
{
    // An empty string holds the terminator at position 0, so ch 0 matches it.
    return m_buffer[0] == static_cast<char>(ch);
}

long YString::indexOf(const char* needle) const
{
    // An empty or null needle is found at position 0.
    return findText(m_buffer, orEmpty(needle));
}

long YString::lastIndexOf(char ch) const
{
    // The index is signed so that an empty string starts at -1 and the loop does not run.
    for (long pos = static_cast<long>(m_length) - 1; pos >= 0; --pos) {
        if (m_buffer[pos] == ch)
            return pos;
    }
    return -1;
}

int YString::charAt(unsigned long pos) const
{
    if (pos >= m_length)
        return -1;
    // Bytes from 0x80 upwards come back negative: 0xE4 gives -28.
    return static_cast<signed char>(m_buffer[pos]);
}

YString& YString::replace(char from, char to)
{
    if (isShared())
        return *this;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_buffer[i] == from)
            m_buffer[i] = to;
    }
    return *this;
}

YString& YString::trim(char extra)
{
    if (m_length == 0)
        return *this;
    unsigned long start = 0;
    unsigned long end = m_length;
    // NUL bytes are dropped at the end only, not at the start. A line feed stays unless it is
    // passed as extra.
    while (end > 0 && (isTrimByte(m_buffer[end - 1], extra) || m_buffer[end - 1] == 0))
        --end;
    while (start < end && isTrimByte(m_buffer[start], extra))
        ++start;
    // For "  ab " the end moves to 4 and the start to 2, so two bytes slide to the front. The
    // ranges may overlap, hence memmove.
    if (start > 0)
        std::memmove(m_buffer, m_buffer + start, end - start);
    setLength(end - start);
    return *this;
}

YString& YString::toLowerCase()
{
    for (uint32_t i = 0; i < m_length; ++i) {
        // Only ASCII letters change, whatever the locale, so the bytes of multi-byte characters
        // stay intact.
        if (m_buffer[i] >= 'A' && m_buffer[i] <= 'Z')
            m_buffer[i] = static_cast<char>(m_buffer[i] + ('a' - 'A'));
    }
    return *this;
}

YString& YString::toUpperCase()
{
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_buffer[i] >= 'a' && m_buffer[i] <= 'z')
            m_buffer[i] = static_cast<char>(m_buffer[i] - ('a' - 'A'));
    }
    return *this;
}

YString& YString::fill(unsigned char ch)
{
    // Overwrites the present text only; length and terminator stay as they are.
    if (m_length > 0)
        std::memset(m_buffer, ch, m_length);
    return *this;
}

YString& YString::clear()
{
    releaseBuffer();
    return *this;
}

YString& YString::resize(unsigned long n)
{
    if (n == 0)
        return clear();
    // Text beyond the new room is cut: "hello" resized to 3 becomes "hel". Resized to 10 it keeps
    // length 5 and only gains room.
    unsigned long keep = m_length < n ? m_length : n;
    setCapacity(n);
    m_buffer[n] = 0;
    setLength(keep);
    return *this;
}

void YString::truncate(unsigned long n)
{
    // The limit is the capacity, not the current length, so this can also lengthen the string.
    // readProgramFilename relies on that after writing directly into the buffer.
    if (n > m_capacity - 1)
        n = m_capacity - 1;
    if (isShared())
        return; // n is 0 here, and the shared terminator is already in place
    setLength(n);
}

void YString::substring(unsigned long from, unsigned long to, YString& out) const
{
    // A range that does not fit empties out instead of being clipped, and so does a start at the
    // very end.
    if (from >= m_length || to > m_length || to < from) {
        if (!out.isShared())
            out.setLength(0);
        return;
    }
    out.assign(m_buffer + from, to - from);
}

void YString::substring(unsigned long from, YString& out) const
{
    substring(from, m_length, out);
}

bool YString::split(const char* separator, YString& left, YString& right, bool trim) const
{
    separator = orEmpty(separator);
    long pos = indexOf(separator);
    // Without a separator left and right keep their former contents.
    if (pos < 0)
        return false;
    const unsigned long separatorLength = std::strlen(separator);
    const auto within = [separator](const YString& text) {
        return separator >= text.m_buffer && separator < text.m_buffer + text.m_capacity;
    };
    // Writing directly requires two distinct targets other than this string, since filling left
    // would otherwise destroy bytes still needed for right.
    if (&left != this && &right != this && &left != &right && !within(left) && !within(right)) {
        // Straight into the targets, whose memory is reused.
        left.assign(m_buffer, static_cast<unsigned long>(pos));
        // For "key=value" split at "=", pos is 3 and the length 9, so right takes 5 bytes from
        // position 4.
        right.assign(m_buffer + pos + separatorLength, m_length - pos - separatorLength);
        if (trim) {
            left.trim('\t');
            right.trim('\t');
        }
        return true;
    }
    // Work on copies: left or right may be this string itself.
    YString before(m_buffer, static_cast<unsigned long>(pos));
    YString after(m_buffer + pos + separatorLength, m_length - pos - separatorLength);
    // Tab is already among the trimmed bytes, so passing it as extra adds no further character.
    if (trim) {
        before.trim('\t');
        after.trim('\t');
    }
    left = before;
    right = after;
    return true;
}

bool operator==(const YString& a, const YString& b)
{
    return a.equals(b);
}

bool operator==(const YString& a, const char* b)
{
    return a.equals(b);
}

bool operator==(const char* a, const YString& b)
{
    // Equality is symmetric, so the operands are swapped to use the member function; a null a
    // equals an empty string.
    return b.equals(a);
}

// Built in a temporary sized for the left operand, so the result's capacity
// is exactly its length + 1.
YString operator+(const YString& a, const YString& b)
{
    YString result(a);
    result.append(b);
    return result;
}

YString operator+(const YString& a, const char* b)
{
    YString result(a);
    // A null b adds nothing, because append treats it as empty text.
    result.append(b);
    return result;
}

YString operator+(const char* a, const YString& b)
{
    // A null a starts the result as an empty string, which then takes its own block when b has
    // bytes to add.
    YString result(a);
    result.append(b);
    return result;
}

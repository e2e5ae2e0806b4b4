/*
 * Holds the state of a failure and turns it into text on demand. Constructors or set fill the
 * fields; toString and getUserMessage then format into one mutable buffer, which prepareText
 * enlarges first. Even these const calls therefore modify the object, and a caller needing both
 * texts must copy the first. describe builds a separate string and leaves that buffer alone.
 */
#include "ybase/except/YException.h"

#include <cstring>

namespace
{
constexpr const char* BASE_CLASS_NAME = "YException";
constexpr unsigned long TEXT_ROOM = 1024;

// strerror_r comes in two forms (GNU returns a pointer, XSI fills the buffer
// and returns an int); these overloads accept either.
[[maybe_unused]] const char* errorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "";
}

// The pointer may refer to text outside the buffer, so only the returned pointer is used.
[[maybe_unused]] const char* errorText(const char* result, const char*)
{
    return result != nullptr ? result : "";
}
} // namespace

YException::YException() : m_id(0), m_className(BASE_CLASS_NAME), m_sysErrCode(0) {}

YException::YException(const char* message) : YException()
{
    m_message = message;
}

YException::YException(const char* message, int id) : YException()
{
    m_message = message;
    m_id = id;
}

YException::YException(const YException& cause, const char* message, int id) : YException()
{
    set(BASE_CLASS_NAME, cause, message, id);
}

YException::YException(const YException& other)
    : std::exception(other), m_id(other.m_id), m_className(other.m_className), m_message(other.m_message),
      m_sysErrCode(0)
{
}

YException& YException::operator=(const YException& other)
{
    if (this != &other) {
        m_id = other.m_id;
        m_className = other.m_className;
        m_message = other.m_message;
        m_sysErrCode = other.m_sysErrCode;
        m_text = other.m_text;
    }
    return *this;
}

YException::~YException() = default;

// Only the className pointer is stored, so its text must outlive the exception; a string literal
// does.
void YException::set(const char* className, const char* message, int id, unsigned long sysErrCode)
{
    m_className = className;
    m_message = message;
    m_id = id;
    m_sysErrCode = sysErrCode;
}

void YException::set(const char* className, const YException& cause, const char* message, int id)
{
    // The whole text is built before any field changes. A cause "YFileException: No file (id=-2,
    // syserr=00000002h)" with message "Load failed" gives that text, a line break and "   ->Load
    // failed", so the earliest failure stands first.
    YString chained(cause.toString());
    chained.append("\r\n   ->").append(message);
    m_className = className;
    m_message = chained;
    m_id = id;
    m_sysErrCode = cause.m_sysErrCode;
}

// An assignment copies the text buffer exact-fit; formatting never grows a
// buffer, so the room for 1024 bytes is restored first or a longer text
// would be cut at the size of whatever was copied.
void YException::prepareText() const
{
    // The extra byte is for the terminator: 1024 characters need a buffer of 1025.
    if (m_text.getBufLength() < TEXT_ROOM + 1)
        m_text.resize(TEXT_ROOM);
}

const YString& YException::toString() const
{
    prepareText();
    m_text.format("%s: %s (id=%i, syserr=%.8lXh)", m_className, static_cast<const char*>(m_message), m_id,
                  m_sysErrCode);
    return m_text;
}

const YString& YException::getUserMessage() const
{
    char buffer[512] = {0};
    const char* text = errorText(strerror_r(static_cast<int>(m_sysErrCode), buffer, sizeof(buffer)), buffer);
    prepareText();
    // Passing the text as an argument keeps a percent sign in it from being read as a format.
    m_text.format("%s", text);
    return m_text;
}

YString YException::describe() const
{
    YString text(m_message);
    // Code 0 means no error, for which strerror_r could still supply a text such as "Success".
    if (m_sysErrCode != 0) {
        char buffer[512] = {0};
        const char* reason = errorText(strerror_r(static_cast<int>(m_sysErrCode), buffer, sizeof(buffer)), buffer);
        if (*reason != '\0')
            text.append(": ").append(reason);
    }
    return text;
}

const char* YException::what() const noexcept
{
    return m_message;
}

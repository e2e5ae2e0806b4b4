#pragma once

#include <exception>

#include "ybase/YBaseApi.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YString.h"

// Root of every failure the system throws. An exception carries the name of
// its most derived class, a small (negative, for the library's own failures)
// id that tells failures of one class apart, a message, and the operating
// system's error code (errno) that was current when it was built.
//
// Thrown by value, caught by reference. Subclasses add no fields and do not
// override toString; they only fix their class name and take errno.
//
// Copying: the copy constructor keeps class name, message and id but not the
// system error code (it reads 0 on the copy); assignment takes every field.
class YBASE_API YException : public std::exception
{
public:
    // Class name "YException", id 0, empty message, system error code 0.
    YException();
    explicit YException(const char* message);
    YException(const char* message, int id);
    // Chained: message = cause.toString() + "\r\n   ->" + message, the given
    // id and the cause's system error code.
    YException(const YException& cause, const char* message, int id);
    YException(const YException& other);
    YException& operator=(const YException& other);
    ~YException() override;

    const YString& getMessage() const { return m_message; }
    int getId() const { return m_id; }
    unsigned long getSysErrCode() const { return m_sysErrCode; }
    const char* getClassName() const { return m_className; }

    // "%s: %s (id=%i, syserr=%.8Xh)" from class name, message, id and system
    // error code, cut at 1024 bytes. Returns the exception's own text buffer,
    // which getUserMessage shares: each call replaces what the other returned.
    virtual const YString& toString() const;

    // The system's own description of the system error code, or an empty
    // text when it has none. Never fails. Shares the buffer of toString.
    const YString& getUserMessage() const;

    // The text for a log line or a person: the message, followed by ": " and
    // the system's description of the system error code when there is one
    // ("Cannot bind to 127.0.0.1:8080: Address already in use").
    YString describe() const;

    // The message, for handlers that catch std::exception.
    const char* what() const noexcept override;

protected:
    // For subclasses: sets all four fields.
    void set(const char* className, const char* message, int id, unsigned long sysErrCode);
    // For subclasses: chaining as the chained constructor, with a class name.
    void set(const char* className, const YException& cause, const char* message, int id);

private:
    void prepareText() const;

    int m_id;
    const char* m_className;
    YString m_message;
    unsigned long m_sysErrCode;
    mutable YFormattedString m_text;
};

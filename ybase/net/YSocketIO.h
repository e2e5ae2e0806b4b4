#pragma once

#include "ybase/YBaseApi.h"

class YString;

// The input/output operations of a connection, collected so that a TLS
// socket or a datagram socket can take the place of a plain socket wherever
// the system reads lines or writes responses. Failures raise
// YSocketException.
class YBASE_API YSocketIO {
public:
    virtual ~YSocketIO() = default;

    virtual int write(const char* text) = 0;
    virtual int write(const YString& text) = 0;
    virtual int write(const void* bytes, unsigned long n) = 0;
    virtual int writeln(const char* text) = 0;
    virtual int writeln(const YString& text) = 0;
    // Up to n bytes; with peek they stay queued for the next read.
    virtual int read(void* buffer, unsigned long n, bool peek) = 0;
    // One line up to LF, CR bytes dropped; false when the peer closed.
    virtual bool readln(YString& line) = 0;
    virtual void close() = 0;
    virtual bool isConnected() = 0;
};

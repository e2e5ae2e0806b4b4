#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// The FastCGI record layer (responder role, one request at a time on a
// connection, the request id always 1): the 8-byte record header, the
// begin-request body and the name-value pair encoding of the parameter stream.
class FCGIRecord {
public:
    static constexpr unsigned long HEADER_SIZE = 8;
    static constexpr unsigned long MAX_CONTENT = 65535;
    // The flag of the begin-request body that keeps the connection open.
    static constexpr unsigned char KEEP_CONNECTION = 1;

    enum Type : unsigned char {
        BEGIN_REQUEST = 1,
        END_REQUEST = 3,
        PARAMS = 4,
        STDIN = 5,
        STDOUT = 6,
        STDERR = 7,
    };

    struct Header {
        unsigned char version = 0;
        unsigned char type = 0;
        unsigned requestId = 0;
        unsigned contentLength = 0;
        unsigned paddingLength = 0;
    };

    // Writes a header of version 1, request id 1, no padding.
    static void encodeHeader(unsigned char out[HEADER_SIZE], Type type, unsigned contentLength);
    static Header decodeHeader(const unsigned char in[HEADER_SIZE]);

    // A begin-request record with its 8-byte body: role responder; the server
    // closes the connection after the request unless keepConnection (flag
    // KEEP_CONNECTION), when it waits there for the next one.
    static void encodeBeginRequest(unsigned char out[HEADER_SIZE + 8], bool keepConnection = false);

    // Appends one name-value pair: the name length in one byte below 128,
    // else four bytes big-endian with the top bit set; the value length always
    // in the four-byte form.
    static void appendNameValue(YString& out, const char* name, unsigned long nameLength,
                                const char* value, unsigned long valueLength);
    // Bytes that appendNameValue adds for these lengths.
    static unsigned long nameValueSize(unsigned long nameLength, unsigned long valueLength);

    // Size of the complete pair starting at data, or 0 when the available
    // bytes do not hold a complete pair.
    static unsigned long pairSizeAt(const unsigned char* data, unsigned long available);

    // Where the parameter stream is cut into records of at most maxContent
    // bytes: the length of the first record's content starting at offset.
    // Records end at pair boundaries (a receiver may parse each record on its
    // own); a single pair larger than maxContent is cut at maxContent.
    static unsigned long nextParamsChunk(const YString& params, unsigned long offset,
                                         unsigned long maxContent = MAX_CONTENT);

    // Appends one record (header and content, no padding); length is at most MAX_CONTENT.
    static void appendRecord(YString& out, Type type, const unsigned char* content, unsigned long length);
    // Appends the begin-request record, the parameter stream cut by
    // nextParamsChunk and the empty parameters record that ends it.
    static void appendRequestHead(YString& out, const YString& params, bool keepConnection = false);
    // Bytes that appendRequestHead adds for these parameters.
    static unsigned long requestHeadSize(const YString& params);
};

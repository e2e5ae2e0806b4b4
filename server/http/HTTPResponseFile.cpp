// HTTPResponse::sendFile: static files with one byte range and the condition date.
#include "server/http/HTTPResponse.h"

#include <cstdint>
#include <cstdio>

#include <strings.h>

#include "server/http/HTTPRequest.h"
#include "server/http/StaticFileCache.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileLook.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YDescriptorReserve.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

namespace {

constexpr unsigned long PIECE_SIZE = 65535;
constexpr unsigned long MAX_PATH_UNITS = 4096;

// The number of UTF-16 units of a UTF-8 text; a byte that starts no valid
// sequence counts as one replacement character.
unsigned long utf16Units(const unsigned char* text)
{
    unsigned long units = 0;
    while (*text != 0) {
        unsigned char c = *text;
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        int valid = extra;
        for (int i = 1; i <= extra && valid == extra; ++i) {
            if ((text[i] & 0xC0) != 0x80) valid = -1;
        }
        if (valid < 0) {
            ++units;
            ++text;
            continue;
        }
        units += extra == 3 ? 2 : 1;
        text += extra + 1;
    }
    return units;
}

// Opens the file and takes its type, size and times from the one look the
// opening takes at it.
void openForSending(YFile& file, const char* path, YFileInfo& info)
{
    try {
        file.open(path, YFile::MODE_READ, info);
    } catch (const YFileException& e) {
        // Out of descriptors is no missing file (the worker answers 503).
        if (YDescriptorReserve::isExhaustion(e.getSysErrCode()))
            throw;
        throw YFileNotFoundException(YFormattedString("File not found: %s", path));
    }
}

// A decimal number of at least one digit, without overflow; p moves past it.
bool readNumber(const char*& p, uint64_t& value)
{
    if (*p < '0' || *p > '9') return false;
    uint64_t result = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

void skipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t') ++p;
}

// The first and last byte of a range within a file of size bytes; false when
// the range starts beyond the end of the file (nothing of it can be sent).
bool resolveRange(const ByteRange& range, uint64_t size, uint64_t& first, uint64_t& last)
{
    if (size == 0) return false;
    switch (range.kind) {
    case ByteRange::FROM_TO:
        first = range.first;
        last = range.last < size ? range.last : size - 1;
        break;
    case ByteRange::FROM:
        first = range.first;
        last = size - 1;
        break;
    case ByteRange::SUFFIX:
        if (range.suffix == 0) return false;
        first = range.suffix < size ? size - range.suffix : 0;
        last = size - 1;
        break;
    default:
        return false;
    }
    return first < size;
}

}  // namespace

ByteRange ByteRange::parse(const char* value)
{
    ByteRange range;
    const char* p = value;
    skipBlanks(p);
    if (strncasecmp(p, "bytes", 5) != 0) return range;
    p += 5;
    skipBlanks(p);
    if (*p++ != '=') return range;
    skipBlanks(p);
    ByteRange parsed;
    if (*p == '-') {
        ++p;
        skipBlanks(p);
        if (!readNumber(p, parsed.suffix)) return range;
        parsed.kind = SUFFIX;
    } else {
        if (!readNumber(p, parsed.first)) return range;
        skipBlanks(p);
        if (*p++ != '-') return range;
        skipBlanks(p);
        if (*p >= '0' && *p <= '9') {
            if (!readNumber(p, parsed.last) || parsed.last < parsed.first) return range;
            parsed.kind = FROM_TO;
        } else {
            parsed.kind = FROM;
        }
    }
    skipBlanks(p);
    // Several ranges (a ',' follows) are answered with the whole file.
    if (*p != 0) return range;
    return parsed;
}

void HTTPResponse::sendFile(const char* path, const char* mimeType, bool isHead, const char* condition,
                            const ByteRange& range)
{
    bool rangeRequested = range.isRequested();
    if (*path == 0 || utf16Units(reinterpret_cast<const unsigned char*>(path)) >= MAX_PATH_UNITS) {
        throw YException("Invalid unicode characters", -1);
    }
    // A file comes from the cache with its bytes (small ones) or an open
    // descriptor (larger ones); any other is opened here, and its size and
    // time come from that descriptor.
    std::shared_ptr<const CachedFile> cached;
    if (fileCache != nullptr) {
        cached = fileCache->lookup(path, true);
        if (!cached->exists || cached->directory)
            throw YFileNotFoundException(YFormattedString("File not found: %s", path));
        if (!cached->loaded && cached->descriptor < 0) cached.reset();
    }
    YFile file;
    YFileInfo info;
    uint64_t size = 0;
    uint64_t modified = 0;
    int descriptor = -1;
    if (cached) {
        size = cached->size;
        modified = cached->modified;
        descriptor = cached->descriptor;
    } else {
        openForSending(file, path, info);
        // Opening a directory succeeds on this system; it is no file to send.
        if (info.isDirectory()) throw YFileNotFoundException(YFormattedString("File not found: %s", path));
        size = static_cast<uint64_t>(info.getFileSize());
        modified = info.getTimeLastModified();
        descriptor = file.getHandle();
    }
    try {
        // The last file's time is formatted again only when it differs.
        YString& lastModified = lastModifiedText;
        if (modified != lastModifiedSecond || lastModified.length() == 0) {
            formatHTTPDate(modified, lastModified);
            lastModifiedSecond = modified;
        }
        if (control != nullptr && control->isLogged(LOG_NOTICE))
            logText(YFormattedString("Send file: %s, Size=%llu, MimeType=%s", path,
                                     static_cast<unsigned long long>(size), mimeType),
                    LOG_NOTICE);
        // Formatted once a second.
        const uint64_t second = YDate::nowSeconds();
        if (second != dateSecond || dateText.length() == 0) {
            formatHTTPDate(second, dateText);
            dateSecond = second;
        }
        setHeader("Date", dateText);

        bool conditionSent = *condition != 0;
        bool conditionMatches = conditionSent && lastModified.equals(condition);
        if (conditionMatches && !rangeRequested) {
            setStatus(HTTPStatus::NOT_MODIFIED);
            sendHeaders();
            return;
        }
        setHeader("Content-Type", mimeType);
        setHeader("Last-Modified", lastModified);

        uint64_t offset = 0;
        uint64_t remaining = size;
        uint64_t rangeStart = 0, rangeEnd = 0;
        if (rangeRequested && !(conditionSent && !conditionMatches)) {
            if (!resolveRange(range, size, rangeStart, rangeEnd)) {
                setStatus(HTTPStatus::RANGE_NOT_SATISFIABLE);
                setHeader("Content-Range", YFormattedString("bytes */%llu", static_cast<unsigned long long>(size)));
                setHeader("Content-Length", "0");
                sendHeaders();
                return;
            }
            offset = rangeStart;
            remaining = rangeEnd - rangeStart + 1;
            setStatus(HTTPStatus::PARTIAL_CONTENT);
            setHeader("Content-Range", YFormattedString("bytes %llu-%llu/%llu", static_cast<unsigned long long>(rangeStart),
                                                        static_cast<unsigned long long>(rangeEnd),
                                                        static_cast<unsigned long long>(size)));
        } else {
            char length[24];
            setHeader("Content-Length", formatDecimal(remaining, length));
            setHeader("Accept-Ranges", "bytes");
        }

        if (isHead || bodySuppressed || remaining == 0) {
            sendHeaders();
            return;
        }
        sendHeaders();
        if (cached && cached->loaded)
            writeBody(cached->body.data() + offset, static_cast<unsigned long>(remaining), true, true);
        else
            sendFileBody(descriptor, offset, remaining);
    } catch (const YSocketException&) {
        connectionMode = CONNECTION_UNSET;
        logText(YFormattedString("Cannot send file: %s, Connection closed by peer.", path), LOG_NOTICE);
    } catch (const YFileException& e) {
        connectionMode = CONNECTION_UNSET;
        logText(YFormattedString("Cannot send file: %s, %s", path, static_cast<const char*>(e.describe())), LOG_ERROR);
        sendError(HTTPStatus::INTERNAL_SERVER_ERROR, e.getMessage(), false);
    }
}

void HTTPResponse::sendFileBody(int descriptor, uint64_t offset, uint64_t remaining)
{
    // Plain connections without compression or chunking hand the file to the
    // kernel; everything else passes through the response's body writer. Both
    // read by offset: a cached descriptor serves many senders at once.
    if (!chunked && !deflating && socket->canSendFile() && remaining > PIECE_SIZE) {
        // The head shares its segment with the first bytes of the file.
        writePendingBeforeFile();
        uint64_t sent = YSocketUtils::sendFile(socket->getHandle(), descriptor, offset, remaining);
        bytesSent += sent;
        // The file shrank: the promised length cannot be kept, so the
        // connection must end with the answer.
        if (sent < remaining) connectionMode = CONNECTION_UNSET;
        return;
    }
    YString buffer(remaining < PIECE_SIZE ? static_cast<unsigned long>(remaining) : PIECE_SIZE);
    while (remaining > 0) {
        unsigned long piece = remaining < PIECE_SIZE ? static_cast<unsigned long>(remaining) : PIECE_SIZE;
        unsigned long got = 0;
        // A short read means the file ended early (it shrank meanwhile).
        while (got < piece) {
            const int64_t read = YFileLook::readAt(descriptor, buffer.getBuf() + got, piece - got, offset + got);
            if (read < 0) throw YFileException(YFormattedString("Cannot read %lu bytes from file.", piece), -4);
            if (read == 0) break;
            got += static_cast<unsigned long>(read);
        }
        offset += got;
        if (got < piece) {
            writeBody(buffer.getBuf(), got, true, true);
            if (!chunked) connectionMode = CONNECTION_UNSET;
            return;
        }
        writeBody(buffer.getBuf(), piece, remaining == piece, true);
        remaining -= piece;
    }
}

/*
 * Gives the fuzz targets their common ground: files in a scratch folder, inputs cut into parts,
 * checks of paths and answers, and a socket pair that captures a response. The folder's name is
 * set by the first scratchFolder() call and kept in a string that the exit handler reads too.
 * Setup trouble and findings alike end in fail(), which aborts, so callers get no error codes to
 * test. A WirePair is written through its server end first and drained by received() afterwards.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fuzz {

namespace {

std::string folder;

void removeScratchFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the exit handler.
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

const std::string& scratchFolder()
{
    if (folder.empty()) {
        // A file system in memory where there is one: truncating a file on
        // a disk costs milliseconds, and the file targets rewrite theirs
        // for every input.
        // The process id in the name lets scripts/fuzz.sh remove the folder
        // of a run that ended in a crash (no exit handler runs then).
        std::string pid = std::to_string(getpid());
        std::string inMemory = "/dev/shm/corvane-fuzz-" + pid + "-XXXXXX";
        std::string onDisk = "/tmp/corvane-fuzz-" + pid + "-XXXXXX";
        // mkdtemp fills in the X's in place and returns that same buffer, so the name must be
        // copied into folder before these strings go out of scope.
        const char* made = mkdtemp(inMemory.data());
        if (made == nullptr) made = mkdtemp(onDisk.data());
        if (made == nullptr) fail("cannot create the scratch folder", onDisk);
        folder = made;
        std::atexit(removeScratchFolder);
    }
    return folder;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a write error that shows up this late still sets the
    // state tested next.
    out.close();
    if (!out) fail("cannot write", path);
}

void removeFile(const std::string& path) { std::remove(path.c_str()); }

std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t maxParts)
{
    static const std::string separator = "\n----\n";
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    // One place stays reserved for the tail: with maxParts 5 at most four cuts are made. The
    // result has at least one part, even for empty input.
    while (parts.size() + 1 < maxParts) {
        size_t found = text.find(separator, start);
        if (found == std::string::npos) break;
        // The + 1 keeps the line break ahead of the dashes, so the part still ends in a complete
        // line.
        parts.push_back(text.substr(start, found - start + 1));
        start = found + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

void enterScratchFolder(const std::string& subfolder)
{
    static bool entered = false;
    if (entered) return;
    const std::string& base = scratchFolder();
    std::filesystem::create_directories(base + "/" + subfolder);
    if (::chdir(base.c_str()) != 0) fail("cannot enter", base);
    entered = true;
}

void writePartsToFiles(const uint8_t* data, size_t size, const char* const* paths, size_t count)
{
    std::vector<std::string> parts = splitParts(data, size, count);
    for (size_t i = 0; i < count; ++i) {
        if (i < parts.size()) writeFile(paths[i], parts[i]);
        else removeFile(paths[i]);
    }
}

std::string asText(const uint8_t* data, size_t size)
{
    const void* nul = std::memchr(data, 0, size);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    return std::string(reinterpret_cast<const char*>(data), length);
}

void fail(const char* what, const std::string& detail)
{
    // An abort is not an exception, so a target's catch blocks cannot swallow a finding.
    std::fprintf(stderr, "FUZZ FINDING: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

bool staysBelowRoot(const std::string& path, bool backslashSeparates)
{
    auto separates = [backslashSeparates](char c) { return c == '/' || (backslashSeparates && c == '\\'); };
    long depth = 0;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && separates(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !separates(path[i])) ++i;
        std::string segment = path.substr(start, i - start);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Tested at every step, not at the end: "../a" would finish at depth 0 but has already
            // been at -1.
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

}  // namespace fuzz

#include <sys/socket.h>
#include <unistd.h>

#include "server/runtime/UniversalSocket.h"

namespace fuzz {

WirePair::WirePair() : socket(new UniversalSocket)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("socketpair", "");
    // Nothing reads the peer until received(), so the kernel buffers, requested at 4 << 20 =
    // 4194304 bytes, have to hold the answer meanwhile.
    int bufferSize = 4 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    socket->init(ends[0]);
    peer = ends[1];
}

WirePair::~WirePair()
{
    socket->close();
    delete socket;
    ::close(peer);
}

std::string WirePair::received()
{
    ::shutdown(socket->getHandle(), SHUT_WR);
    // With sending shut down, recv() hands over what is queued and then returns 0; on a connection
    // still open the loop would block.
    std::string all;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        all.append(buffer, static_cast<size_t>(count));
    }
    return all;
}

void checkAnswerHead(const std::string& wire)
{
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (!wire.empty()) fail("answer without the end of its head", wire.substr(0, 200));
        return;
    }
    // Keeps the CR LF of the last header line, so the find in the loop always meets a line end and
    // lineEnd is never npos.
    std::string head = wire.substr(0, end + 2);
    size_t start = 0;
    bool statusLine = true;
    while (start < head.size()) {
        size_t lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd - start);
        if (line.find_first_of("\r\n") != std::string::npos) fail("CR or LF inside an answer's header line", line);
        if (statusLine) {
            if (line.compare(0, 5, "HTTP/") != 0) fail("answer without a status line", line);
        } else {
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) fail("answer header line is not Name: value", line);
            for (size_t i = 0; i < colon; ++i) {
                unsigned char c = static_cast<unsigned char>(line[i]);
                // strchr() also matches the terminating zero, hence the separate test for c == 0.
                if (std::isalnum(c) == 0 && (c == 0 || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) {
                    fail("answer header name with a character no client accepts", line);
                }
            }
        }
        statusLine = false;
        start = lineEnd + 2;
    }
}

}  // namespace fuzz

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Helpers shared by the fuzz targets: a scratch folder per process, files
// written from the input, and the input cut into parts.
namespace fuzz {

// A fresh folder below /dev/shm (else /tmp), created on first use and removed when the
// process ends. The same folder for every call in one process.
const std::string& scratchFolder();

// Writes bytes to path (replacing the file); aborts when that fails, since
// a target that cannot set up its input tests nothing.
void writeFile(const std::string& path, const std::string& bytes);

// Removes path when it exists.
void removeFile(const std::string& path);

// The input cut at each line "----" (the line itself dropped), at most
// maxParts parts; the last part keeps any further separators.
std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t maxParts);

// Makes subfolder below the scratch folder and enters the scratch folder
// as the current directory (once per process): targets whose code reads
// cfg/ relative to the program directory run from there.
void enterScratchFolder(const std::string& subfolder);

// The input cut into parts (see splitParts), part i written to paths[i];
// a path without a part is removed, so every run starts from its own input.
void writePartsToFiles(const uint8_t* data, size_t size, const char* const* paths, size_t count);

// The input as text up to its first NUL byte (what a C string holds).
std::string asText(const uint8_t* data, size_t size);

// A finding in the harness's own checks: prints why and aborts, so that
// libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& detail);

// A path's depth below its root counted segment by segment, '/' (and '\'
// too with backslashSeparates) separating; false when some ".." climbs
// above the root.
bool staysBelowRoot(const std::string& path, bool backslashSeparates = true);

}  // namespace fuzz

class UniversalSocket;

namespace fuzz {

// A connected socket pair: the server side as the response writes to it,
// and the peer that reads what went out.
class WirePair {
public:
    WirePair();
    ~WirePair();
    WirePair(const WirePair&) = delete;
    WirePair& operator=(const WirePair&) = delete;

    UniversalSocket& server() { return *socket; }
    // Closes the server side's sending direction and returns every byte sent.
    std::string received();

private:
    UniversalSocket* socket;
    int peer = -1;
};

// Aborts when the head of an answer (up to the empty line) holds a CR or LF
// that does not end a line, or a line that is not "Name: value".
void checkAnswerHead(const std::string& wire);

}  // namespace fuzz

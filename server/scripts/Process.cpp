/*
 * Runs one child program with its three standard streams on pipes. Both start overloads meet in
 * the one that takes words: it ends the previous child, checks the command line, opens fresh pipes
 * and hands over to spawn, which finds the program file and launches it. Failures surface as
 * exceptions, so a start that returns has succeeded. The account for children is shared by all
 * Process objects behind a lock and is read at each spawn, so a change affects later starts only.
 */
#include "server/scripts/Process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ybase/except/YException.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/system/YUserIdentity.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const char* const CREATE_FAILED = "Cannot create process: %s";

[[noreturn]] void throwCreateFailed(const YString& commandLine)
{
    throw YException(YFormattedString(CREATE_FAILED, static_cast<const char*>(commandLine)), -1);
}

// Counts the UTF-16 units that the text would take in the system's wide
// form, the terminator included. A byte that starts no valid UTF-8 sequence
// counts as one unit (it would become one replacement character); the bytes
// themselves are passed on unchanged.
unsigned long countUtf16Units(const unsigned char* text, unsigned long length)
{
    unsigned long units = 1;
    unsigned long i = 0;
    while (i < length) {
        unsigned char lead = text[i];
        // The lead byte tells how many continuation bytes must follow. Bytes that cannot lead a
        // sequence (0x80 to 0xC1, 0xF5 and up) get 0 and so count as one unit by themselves.
        unsigned long extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                              : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
        // A sequence cut off by the end of the text is invalid; this test also keeps the loop
        // below from reading past length.
        bool valid = i + extra < length;
        for (unsigned long k = 1; valid && k <= extra; ++k)
            valid = (text[i + k] & 0xC0) == 0x80;
        if (!valid)
            extra = 0;
        // Four-byte sequences need a surrogate pair. F0 9F 98 80 alone gives 1 + 2 = 3 units, C3
        // A9 gives 1 + 1 = 2.
        units += extra == 3 ? 2 : 1;
        i += extra + 1;
    }
    return units;
}

// The account of the children (see setChildIdentity), read by every start.
YCriticalSection g_identityLock;
YUserIdentity g_childIdentity;
bool g_switchChildren = false;
bool g_refuseChildren = false;

}  // namespace

Process::Process() = default;

Process::Process(const char* commandLine)
{
    start(commandLine, nullptr);
}

Process::~Process()
{
    terminate();
    closeHandles();
}

bool Process::start(const char* line, const char* environment)
{
    return start(splitCommandLine(line), line, environment);
}

bool Process::start(const std::vector<YString>& words, const char* line, const char* environment)
{
    // terminate returns early for a child that has already ended, so closeHandles must follow to
    // drop that child's pipes.
    terminate();
    closeHandles();
    commandLine = line;
    // The terminator is counted, so 4095 ASCII characters pass and 4096 are refused. The check for
    // empty words protects words[0] in spawn.
    if (countUtf16Units(commandLine.getBuf(), commandLine.length()) > MAX_COMMAND_LINE_UNITS || words.empty())
        throwCreateFailed(commandLine);
    createPipes();
    spawn(words, environment);
    return true;
}

void Process::createPipes()
{
    if (!stdOut.open())
        throw YException("Cannot create StdOutRd pipe.", -1);
    if (!stdErr.open())
        throw YException("Cannot create StdErrRd pipe.", -1);
    if (!stdIn.open())
        throw YException("Cannot create StdIn pipe.", -1);
}

void Process::spawn(const std::vector<YString>& words, const char* environment)
{
    YString program = findProgram(words[0]);
    if (program.length() == 0)
        throwCreateFailed(commandLine);

    YSpawnOptions options;
    options.environment = environment;
    options.stdIn = stdIn.getReadHandle();
    options.stdOut = stdOut.getWriteHandle();
    options.stdErr = stdErr.getWriteHandle();
    options.parentDeathSignal = parentDeathSignal;
    // Declared outside the block because options.identity points to it until child.start returns.
    // It is a copy, so the lock need not be held during the start.
    YUserIdentity identity;
    if (!keepServerRights && YUserIdentity::isPrivilegedProcess()) {
        YMutexLocker locker(g_identityLock);
        // Tested before the switch: refuseAll wins even when a valid identity is set as well.
        if (g_refuseChildren)
            throwCreateFailed(commandLine);
        if (g_switchChildren) {
            identity = g_childIdentity;
            options.identity = &identity;
        }
    }
    int error = child.start(program, words, options);
    // The child holds its own copies of its ends: with these closed, reading
    // its output reports the end as soon as it has finished.
    stdIn.closeRead();
    stdOut.closeWrite();
    stdErr.closeWrite();
    if (error != 0) {
        errno = error;
        throwCreateFailed(commandLine);
    }
}

void Process::setChildIdentity(const YUserIdentity* identity, bool refuseAll)
{
    YMutexLocker locker(g_identityLock);
    // An invalid identity counts as none.
    g_switchChildren = identity != nullptr && identity->isValid();
    g_childIdentity = g_switchChildren ? *identity : YUserIdentity();
    g_refuseChildren = refuseAll;
}

bool Process::getChildIdentity(YUserIdentity& identity)
{
    YMutexLocker locker(g_identityLock);
    // The caller's object is left untouched in this case.
    if (!g_switchChildren)
        return false;
    identity = g_childIdentity;
    return true;
}

bool Process::isRunning()
{
    return child.isRunning();
}

int Process::waitFor(unsigned long ms)
{
    if (!child.waitFor(ms))
        throw YException(YFormattedString("Process Timeout: %s", static_cast<const char*>(commandLine)), -1);
    return 0;
}

void Process::terminate()
{
    // The pipes of a child that ended by itself stay open here, so output still in them can be
    // read.
    if (!child.isRunning())
        return;
    child.kill(false);
    closeHandles();
}

void Process::terminateGroup()
{
    // No test for a running child here, since forked processes can outlive the one that started
    // them.
    child.kill(true);
    closeHandles();
}

void Process::killProcess(long target)
{
    YProcess::killProcess(target);
}

void Process::closeHandles()
{
    stdIn = YPipe();
    stdOut = YPipe();
    stdErr = YPipe();
    child.release();
}

void Process::closeStdInWrite()
{
    stdIn.closeWrite();
}

void Process::closeStdOutRead()
{
    stdOut.closeRead();
}

void Process::closeStdErrRead()
{
    stdErr.closeRead();
}

std::vector<YString> Process::splitCommandLine(const char* line)
{
    std::vector<YString> words;
    if (!line)
        return words;
    const char* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        YString word;
        bool quoted = false;
        // Quotes may open and close within a word: "a b"c becomes the single word a bc, and ""
        // gives an empty word. An unclosed quote runs to the end of the line.
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            // Applies outside quotes too; a backslash before any other character is kept as it is.
            if (p[0] == '\\' && p[1] == '"') {
                word.append('"');
                p += 2;
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                // The cast keeps bytes from 0x80 up from turning negative where char is signed.
                word.append(static_cast<int>(static_cast<unsigned char>(*p)));
                ++p;
            }
        }
        words.push_back(word);
    }
    return words;
}

YString Process::findProgram(const char* word)
{
    YString name(word);
    if (name.equals("php-cgi.exe") || name.equals(".\\php-cgi.exe"))
        name = "php-cgi";
    else if (name.equals("php.exe"))
        name = "php";
    if (name.length() == 0)
        return YString();
    // Decided after the renaming above, so such a word never reaches the directory search.
    if (name.indexOf("/") >= 0)
        return YProcess::isExecutable(name) ? name : YString();

    const YString& programDirectory = YSystem::getSystemInfo().getProgramDirectory();
    if (programDirectory.length() > 0) {
        YString candidate = programDirectory + "/" + name;
        if (YProcess::isExecutable(candidate))
            return candidate;
    }
    const char* path = getenv("PATH");
    if (!path)
        path = "/usr/local/bin:/usr/bin:/bin";
    for (const char* begin = path;;) {
        const char* end = strchr(begin, ':');
        unsigned long length = end ? static_cast<unsigned long>(end - begin) : strlen(begin);
        YString directory(begin, length);
        // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then
        // ".", then /bin.
        if (directory.length() == 0)
            directory = ".";
        YString candidate = directory + "/" + name;
        if (YProcess::isExecutable(candidate))
            return candidate;
        if (!end)
            break;
        begin = end + 1;
    }
    return YString();
}

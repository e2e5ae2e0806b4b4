// The data commands of YFTPServerWorker: passive and active data connections,
// listings, transfers and the commands that change files.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/ftp/FTPCommand.h"
#include "server/ftp/FTPListing.h"
#include "server/ftp/FTPPath.h"
#include "server/ftp/YFTPServerWorker.h"
#include "server/runtime/CorvaneControl.h"
#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/io/YTemporaryFile.h"
#include "ybase/net/YSocketGroup.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/time/YDate.h"
#include "ybase/time/YTimeZone.h"

namespace {

const int PASSIVE_BACKLOG = 15;
// How long openDataConnection waits for the client to connect to the passive port. The wait holds
// up this worker, so a client that sends a transfer command without connecting costs it two
// seconds and gets a 510 reply.
const int DATA_ACCEPT_MS = 2000;
// One size for three uses: the block read or written per step of a transfer, and the send and
// receive buffers of the data socket. It also sets how often a transfer looks at the control
// connection, which is once per block.
const unsigned long DATA_BUFFER_SIZE = 65535;
const unsigned long DATA_TIMEOUT_MS = 30000;
// RETR, STOR and APPE pass this limit to mapName; the other commands here use the longer
// MAX_PATH_UNITS.
const unsigned long MAX_TRANSFER_PATH_UNITS = 1024;
const unsigned long MAX_PATH_UNITS = 2048;
// Counts as an orderly close only together with a system error code of 0, as readData checks. The
// id alone is not enough, because a lost connection must not look like the end of an upload.
const int ID_CONNECTION_CLOSED = -6;

const char* const NO_SUCH_FILE = "550 Sorry, but that file doesn't exist";

// A read of the data connection: the bytes received, 0 when the client
// closed it in order (a plain end of stream or a TLS close notification).
// A reset or a broken TLS stream raises.
int readData(UniversalSocket& data, unsigned char* buffer, unsigned long size)
{
    try {
        return data.read(buffer, size, false);
    } catch (const YSocketException& e) {
        // store() takes a result of 0 as a complete upload and commits the file. Any other error
        // therefore has to go on as an exception, or a cut-off upload would replace the old file.
        if (e.getId() == ID_CONNECTION_CLOSED && e.getSysErrCode() == 0)
            return 0;
        throw;
    }
}

// The stored addresses of both sockets are the same host (ports aside): the
// target of an unconnected socket, the peer of an accepted one.
bool isSameAddress(const YSocket& a, const YSocket& b)
{
    // The families must match before any address is compared, since each one is read by its own
    // getter. An IPv4 and an IPv6 address count as different hosts even when they belong to the
    // same machine.
    if (a.isIPV6() != b.isIPV6())
        return false;
    if (!a.isIPV6())
        return a.getIpAddress() == b.getIpAddress();
    const in6_addr first = a.getIpAddressIPV6();
    const in6_addr second = b.getIpAddressIPV6();
    return std::memcmp(&first, &second, sizeof first) == 0;
}

// The path of a LIST, MLSD or NLST argument: its words without the options
// ("-la") that some clients send.
YString listingPath(const YString& argument)
{
    YString path;
    YStringTokenizer words(argument, " ", true);
    while (words.hasMoreElements()) {
        const YString word(words.nextValue());
        // Options are dropped only until the first word of the path: "-la my docs" gives "my
        // docs", while "docs -old" stays whole. An argument of options alone gives an empty path,
        // which sendListing does not treat as a missing file.
        if (word.length() == 0 || (path.length() == 0 && word.startsWith('-')))
            continue;
        if (path.length() > 0)
            path.append(" ");
        path.append(word);
    }
    return path;
}

}  // namespace

// --- data connections -------------------------------------------------------

bool YFTPServerWorker::setupPassive(Session& s, bool preferIPv4, unsigned& port)
{
    // The latest of PASV/EPSV and PORT/EPRT decides how the next data connection is made. From
    // here on openDataConnection accepts a connection on m_passive instead of using one that is
    // already connected.
    s.activeMode = false;
    // m_socketsLock is held while the listening socket and the data connection are replaced. The
    // same lock guards the attach calls in connectActive and openDataConnection.
    const std::lock_guard<std::mutex> lock(m_socketsLock);
    m_passive.close();
    closeDataConnection();
    // Each worker index gets its own port above the configured start, so workers do not compete
    // for one: start 50000 and index 3 give 50003. A start of 0 leaves the choice to the system,
    // and so does a sum past the last valid port, such as 65530 + 10 = 65540.
    unsigned wanted = m_cfg.pasvPortFrom != 0 ? m_cfg.pasvPortFrom + m_index : 0;
    if (wanted > 65535)
        wanted = 0;
    m_passive.init(m_cfg.listeningAddress, static_cast<int>(wanted), preferIPv4);
    m_passive.setBacklog(PASSIVE_BACKLOG);
    try {
        m_passive.bind();
    } catch (const YSocketException& e) {
        // With port 0 the system already had a free choice, so a second attempt would change
        // nothing and the error goes to the caller.
        if (wanted == 0)
            throw;
        // The worker's own port is taken (by another program): the system
        // picks a free one instead.
        log(YFormattedString("FTP passive port %u not available: %s", wanted, static_cast<const char*>(e.getMessage())),
            LOG_NOTICE);
        m_passive.close();
        m_passive.init(m_cfg.listeningAddress, 0, preferIPv4);
        m_passive.setBacklog(PASSIVE_BACKLOG);
        m_passive.bind();
    }
    // Read back after bind, because with a wanted port of 0 the real number is known only now. The
    // PASV and EPSV replies must carry this one.
    port = static_cast<unsigned>(m_passive.getPort());
    return true;
}

// Finds the IPv4 address to announce in steps, each used only if the one before gave 0: the
// listening address, the local address of the control connection, then the address of the machine.
// A configured pasvIPVisible overrides them all.
bool YFTPServerWorker::onPasv(Session& s, const YString&)
{
    unsigned port = 0;
    setupPassive(s, true, port);
    // Network byte order: the first byte in memory is the first number.
    uint32_t address = static_cast<uint32_t>(m_passive.getIpAddress());
    // Listening on every address: the one this client reached is the one it
    // can reach again (the host name's first address may be a loopback one).
    if (address == 0)
        address = static_cast<uint32_t>(YSocketUtils::getSocketLocalIpAddress(m_connection.getHandle()));
    if (address == 0)
        address = static_cast<uint32_t>(YSocketUtils::getLocalIpAddress());
    // Needed where clients reach the server under an address it does not have itself, for example
    // behind address translation. A value of 0 means that none is configured.
    if (m_cfg.pasvIPVisible != 0)
        address = m_cfg.pasvIPVisible;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    // The port travels as two numbers, high byte first: 50003 is sent as 195,83, because 195 * 256
    // + 83 = 50003.
    reply(YFormattedString("227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", bytes[0], bytes[1], bytes[2], bytes[3],
                           (port >> 8) & 0xFF, port & 0xFF));
    return true;
}

// The reply holds a port and no address: the client connects to the host it already uses for the
// control connection. That is why no address is looked up here and the listener need not prefer
// IPv4, unlike in onPasv.
bool YFTPServerWorker::onEpsv(Session& s, const YString&)
{
    unsigned port = 0;
    setupPassive(s, false, port);
    reply(YFormattedString("229 Entering Extended Passive Mode(|||%u|)", port));
    return true;
}

bool YFTPServerWorker::onPort(Session& s, const YString& argument)
{
    FTPDataAddress target;
    if (!FTPDataAddress::parsePort(argument, target)) {
        reply("501 Syntax error in PORT argument");
        return true;
    }
    return connectActive(s, false, target.address, target.port);
}

bool YFTPServerWorker::onEprt(Session& s, const YString& argument)
{
    FTPDataAddress target;
    if (!FTPDataAddress::parseExtendedPort(argument, target)) {
        reply("501 Syntax error in EPRT argument");
        return true;
    }
    return connectActive(s, target.ipv6, target.address, target.port);
}

// Connects at once, while PORT or EPRT is being handled, and not when the transfer starts.
// openDataConnection later only checks that m_data has a handle and, under TLS, does the
// handshake.
bool YFTPServerWorker::connectActive(Session& s, bool ipv6, const YString& address, unsigned port)
{
    closeDataConnection();
    UniversalSocket target;
    // init only stores the target address, which is what isSameAddress compares. The check has to
    // stand between init and connect, so that no packet goes to a refused host.
    target.init(address, static_cast<int>(port), !ipv6);
    // Data goes only to the client itself: a data connection to any other
    // host would let a client use this server to reach it.
    if (port == 0 || !isSameAddress(target, m_connection)) {
        s.activeMode = false;
        reply("501 Active data connection to another address refused");
        return true;
    }
    s.activeMode = true;
    target.connect();
    {
        const std::lock_guard<std::mutex> lock(m_socketsLock);
        if (s.tls)
            m_data.setupTls(m_tls);
        m_data.attach(target, s.tls ? 1 : 0);
    }
    reply("200 PORT command successful");
    return true;
}

// When this returns false the 521 reply has been sent, so callers just return. They ask before
// sending 150, because a client that has seen 150 expects the transfer to begin.
bool YFTPServerWorker::isDataProtectionSet(Session& s)
{
    // Under TLS every data connection is protected too. A client that never
    // asked for that (PROT P) expects clear data and would wait for it while
    // the server waits for its handshake: it is told instead.
    if (!s.tls || s.protectedData)
        return true;
    reply("521 Data connections must be protected: use PROT P");
    return false;
}

// Callers send 150 first and then call this. Every path that returns false has already sent the
// final 425 or 510 reply, so the caller only releases what it holds and sends nothing more.
bool YFTPServerWorker::openDataConnection(Session& s)
{
    if (!s.activeMode && m_passive.getHandle() < 0) {
        reply("425 Use PORT or PASV first");
        return false;
    }
    if (!s.activeMode) {
        YSocketGroup group;
        UniversalSocket accepted;
        bool connected = false;
        group.add(m_passive.getHandle());
        try {
            // Waiting and accepting happen without m_socketsLock, so a slow client does not keep
            // the lock for up to two seconds. It is taken below just for the attach. A socket
            // error here is reported like a timeout.
            connected = group.wait(DATA_ACCEPT_MS) > 0 && m_passive.accept(accepted);
        } catch (const YSocketException&) {
            connected = false;
        }
        if (!connected) {
            reply("510 Timeout while waiting for data connection");
            return false;
        }
        // The passive port can be reached by other hosts as well. Only a connection from the
        // address of the control connection may receive or send the data.
        if (!accepted.isSamePeerIP(m_connection)) {
            accepted.close();
            reply("510 Data channel IP address differs from control channel");
            return false;
        }
        const std::lock_guard<std::mutex> lock(m_socketsLock);
        if (s.tls)
            m_data.setupTls(m_tls);
        // The accepted connection moves into m_data, so that from here on passive and active
        // transfers share the same code.
        m_data.attach(accepted, s.tls ? 1 : 0);
    } else if (m_data.getHandle() < 0) {
        reply("425 Use PORT or PASV first");
        return false;
    }
    m_data.setNoDelay(true);
    m_data.setSendBufSize(DATA_BUFFER_SIZE);
    m_data.setRecvBufSize(DATA_BUFFER_SIZE);
    m_data.setRecvTimeout(DATA_TIMEOUT_MS);
    if (s.tls) {
        bool secured = false;
        YString reason("TLS handshake failed");
        try {
            // The server takes the accepting side of the handshake in active mode too, although it
            // opened that TCP connection itself. The 150 reply is already out, so a failed
            // handshake is answered with 425 after the connection is closed.
            secured = m_data.acceptTls();
        } catch (const YException& e) {
            reason = e.getMessage();
        }
        if (!secured) {
            closeDataConnection();
            reply(YFormattedString("425 %s", static_cast<const char*>(reason)));
            return false;
        }
    }
    return true;
}

// Used for clear and TLS connections alike, and also called when no data connection may be open,
// as in setupPassive and onAbor.
void YFTPServerWorker::closeDataConnection()
{
    m_data.closeTls(true);
}

// --- listings ----------------------------------------------------------------

bool YFTPServerWorker::onList(Session& s, const YString& argument)
{
    return sendListing(s, argument, ListingFormat::List);
}

bool YFTPServerWorker::onMlsd(Session& s, const YString& argument)
{
    return sendListing(s, argument, ListingFormat::Mlsd);
}

bool YFTPServerWorker::onMlst(Session& s, const YString& argument)
{
    // The facts of one entry, on the control connection: a folder is read
    // through its own "." entry, a file through its folder.
    const YString path = argument.length() > 0 ? FTPPath::virtualPath(s.current, argument) : s.current;
    // The path is already resolved against the current folder, so it is mapped from "/". The
    // virtual form is kept as well, because the reply shows it instead of the local path.
    const YString local = FTPPath::mapPath(s.home, "/", path);
    const bool usable = FTPPath::isUsableName(local, MAX_PATH_UNITS) && isInsideHome(s, local);
    const bool directory = usable && YSystem::existsFile(local, true);
    YString folder(local);
    YString wanted(".");
    if (!directory) {
        YSystem::extractPath(local, folder, false);
        YSystem::extractPath(local, wanted, true);
    }
    YFileInfo entry;
    bool found = false;
    if (usable && (directory || YSystem::existsFile(local, false))) {
        YDirectoryEntries entries(folder, directory ? YString("*.*") : wanted);
        // The name was handed over as a search pattern and may match other entries too. Only an
        // exact match counts, and the loop stops at the first one.
        while (!found && entries.nextEntry(entry))
            found = entry.getFilename().equals(wanted);
    }
    // The path is repeated inside a reply of several lines. A line break in it would split that
    // reply and the client would lose track of where it ends.
    if (!found || path.indexOf("\r") >= 0 || path.indexOf("\n") >= 0) {
        reply(NO_SUCH_FILE);
        return true;
    }
    const YString facts = FTPListing::facts(entry, directory ? "dir" : "file");
    reply(YFormattedString("250-Listing %s\r\n %s %s\r\n250 End", static_cast<const char*>(path),
                           static_cast<const char*>(facts), static_cast<const char*>(path)));
    return true;
}

bool YFTPServerWorker::onNlst(Session& s, const YString& argument)
{
    return sendListing(s, argument, ListingFormat::Names);
}

// Shared by LIST, MLSD and NLST. It checks the path and the protection, opens the data connection,
// builds the whole listing in memory and sends it in one write. Errors found before the 150 reply
// leave the data connection unused.
bool YFTPServerWorker::sendListing(Session& s, const YString& argument, ListingFormat format)
{
    const YString path = listingPath(argument);
    const YString local = FTPPath::mapPath(s.home, s.current, path);
    const bool usable = FTPPath::isUsableName(local, MAX_PATH_UNITS) && isInsideHome(s, local);
    const bool directory = usable && YSystem::existsFile(local, true);
    const bool file = usable && !directory && YSystem::existsFile(local, false);
    // An empty path means the current folder and is never reported as missing. If that folder is
    // gone, the client gets an empty listing with a count of 0.
    if (path.length() > 0 && !directory && !file) {
        reply(NO_SUCH_FILE);
        return true;
    }
    if (!isDataProtectionSet(s))
        return true;
    reply("150 Opening data connection");
    if (!openDataConnection(s))
        return true;
    YString listing;
    unsigned count = 0;
    if (directory || file) {
        // A file is listed as the one matching entry of its folder.
        YString folder(local);
        YString pattern("*.*");
        if (file) {
            YSystem::extractPath(local, folder, false);
            YSystem::extractPath(local, pattern, true);
        }
        const int currentYear = YDate().getYear();
        YDirectoryEntries entries(folder, pattern);
        YFileInfo entry;
        while (entries.nextEntry(entry)) {
            const YString& name = entry.getFilename();
            // A line break in a name would look like two entries to the client. When a single file
            // is listed, its name serves as a pattern, so other matches are left out here.
            if (name.indexOf("\r") >= 0 || name.indexOf("\n") >= 0 || (file && !name.equals(pattern)))
                continue;
            // The dot entries are excepted from the check of the home below, since ".." of the
            // home itself leads outside it. NLST leaves them out, as its clients tend to use each
            // name as a file to fetch.
            const bool dots = name.equals(".") || name.equals("..");
            if (dots && format == ListingFormat::Names)
                continue;
            // An entry that leads outside the home (a symbolic link) is not there.
            if (!dots && !isInsideHome(s, YFormattedString("%s/%s", static_cast<const char*>(folder),
                                                          static_cast<const char*>(name))))
                continue;
            if (format == ListingFormat::Mlsd)
                listing.append(FTPListing::mlsdLine(entry));
            else if (format == ListingFormat::List)
                listing.append(FTPListing::listLine(entry, currentYear));
            else
                listing.append(name).append("\r\n");
            ++count;
        }
    }
    try {
        // An empty listing writes nothing; closing the connection is what tells the client that it
        // is complete. The close therefore comes before the 226 reply in every case.
        if (listing.length() > 0)
            m_data.write(listing);
    } catch (const YSocketException&) {
        // The client closed the data connection: it wants no more.
        closeDataConnection();
        return true;
    }
    closeDataConnection();
    reply(YFormattedString("226 Listing completed (%u entries)", count));
    return true;
}

// --- files -------------------------------------------------------------------

bool YFTPServerWorker::onRest(Session& s, const YString& argument)
{
    char* end = nullptr;
    // strtoll sets errno when the number is too large but never clears it, so an old value would
    // make a good offset look wrong. The tests below also refuse an empty argument, trailing text
    // as in "12x", and negative numbers.
    errno = 0;
    const long long offset = std::strtoll(argument, &end, 10);
    if (argument.length() == 0 || end == nullptr || *end != '\0' || errno != 0 || offset < 0) {
        reply("550 Invalid file position");
        return true;
    }
    // Kept in the session until the next RETR, STOR or APPE, which takes it and sets it back to 0.
    s.restartOffset = offset;
    reply(YFormattedString("350 Restarting at %llu. Send STORE or RETRIEVE", static_cast<unsigned long long>(offset)));
    return true;
}

// On success the file is left open and the caller has to close it; on failure it is closed. The
// test for a regular file comes before open, because opening a pipe could block the worker.
bool YFTPServerWorker::openExistingFile(const Session& s, const YString& local, YFile& file, YFileInfo& info)
{
    if (!YFileOperations::isRegularFile(local) || !isInsideHome(s, local))
        return false;
    try {
        file.open(local, YFile::MODE_READ, info);
        return true;
    } catch (const YException&) {
        file.close();
        return false;
    }
}

// Opens the file just to fill in its details and closes it again. SIZE and MDTM therefore succeed
// only for files that could also be read.
bool YFTPServerWorker::lookUpExistingFile(Session& s, const YString& argument, YFileInfo& info)
{
    YString local;
    // When mapName returns false, nothing is replied here or in the other commands that call it;
    // the answer is left to mapName.
    if (!mapName(s, argument, MAX_PATH_UNITS, local))
        return false;
    YFile file;
    if (!openExistingFile(s, local, file, info)) {
        reply(NO_SUCH_FILE);
        return false;
    }
    file.close();
    return true;
}

bool YFTPServerWorker::onSize(Session& s, const YString& argument)
{
    YFileInfo info;
    if (lookUpExistingFile(s, argument, info))
        reply(YFormattedString("213 %llu", static_cast<unsigned long long>(info.getFileSize())));
    return true;
}

bool YFTPServerWorker::onMdtm(Session& s, const YString& argument)
{
    YFileInfo info;
    if (lookUpExistingFile(s, argument, info))
        reply(YFormattedString("213 %s", static_cast<const char*>(FTPListing::gmtTimestamp(info.getTimeLastModified()))));
    return true;
}

// "MFMT YYYYMMDDHHMMSS[.sss] path": sets a file's modification time (UTC)
// and answers "213 Modify=YYYYMMDDHHMMSS; path".
bool YFTPServerWorker::onMfmt(Session& s, const YString& argument)
{
    YString timeText;
    YString name;
    // Splits at the first space, so the file name may contain spaces itself.
    if (!argument.split(" ", timeText, name, false) || name.length() == 0) {
        reply("501 Syntax error in parameters or arguments");
        return true;
    }
    YString digits;
    YString fraction;
    if (!timeText.split(".", digits, fraction, false))
        digits = timeText;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length and digit tests must come before sscanf, which would also accept signs, spaces
    // and shorter numbers. They rule out negative values too, so hour, minute and second need no
    // lower limit. Second 60 allows for a leap second. A fraction must consist of digits but is
    // then dropped: only whole seconds are set.
    bool valid = digits.length() == 14 &&
                 std::strspn(digits, "0123456789") == 14 &&
                 std::strspn(fraction, "0123456789") == fraction.length() &&
                 std::sscanf(digits, "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) == 6 &&
                 year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
                 minute <= 59 && second <= 60;
    uint64_t seconds = 0;
    if (valid) {
        try {
            // The ranges above look at each field alone. Should YDate refuse the combination, its
            // exception leads to the same 501 reply.
            seconds = YDate(year, month, day, hour, minute, second, YTimeZone("GMT", 0)).getTime();
        } catch (const YException&) {
            valid = false;
        }
    }
    if (!valid) {
        reply("501 Invalid time value");
        return true;
    }
    YString local;
    if (!mapName(s, name, MAX_PATH_UNITS, local))
        return true;
    YFile file;
    YFileInfo info;
    if (!openExistingFile(s, local, file, info)) {
        reply(NO_SUCH_FILE);
        return true;
    }
    try {
        file.setTimeLastModified(seconds);
    } catch (const YException&) {
        file.close();
        reply("550 Cannot set the modification time");
        return true;
    }
    file.close();
    reply(YFormattedString("213 Modify=%s; %s", static_cast<const char*>(FTPListing::gmtTimestamp(seconds)),
                           static_cast<const char*>(name)));
    return true;
}

bool YFTPServerWorker::onRetr(Session& s, const YString& argument)
{
    // Taken and cleared before anything can fail, so that a refused RETR does not leave its offset
    // to the next transfer.
    const int64_t offset = s.restartOffset;
    s.restartOffset = 0;
    YString local;
    if (!mapName(s, argument, MAX_TRANSFER_PATH_UNITS, local))
        return true;
    YFileInfo info;
    // m_file belongs to the worker and outlives this call, so every way out below has to close it.
    if (!openExistingFile(s, local, m_file, info)) {
        reply(NO_SUCH_FILE);
        return true;
    }
    const int64_t size = info.getFileSize();
    // An offset equal to the size is allowed: 0 bytes are announced and sent, and the transfer
    // completes. With 1000 bytes and REST 400, the reply announces 600.
    if (offset > size) {
        m_file.close();
        reply("550 Invalid file position");
        return true;
    }
    if (offset > 0)
        m_file.setPos64(offset);
    if (!isDataProtectionSet(s)) {
        m_file.close();
        return true;
    }
    reply(YFormattedString("150 Opening data connection (%llu bytes)", static_cast<unsigned long long>(size - offset)));
    if (!openDataConnection(s)) {
        m_file.close();
        return true;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[DATA_BUFFER_SIZE]);
    const char* failure = nullptr;
    bool clientClosed = false;
    bool aborted = false;
    bool last = false;
    uint64_t sent = 0;
    while (!last && failure == nullptr && !clientClosed) {
        // Asked before each block, so ABOR, QUIT or STAT is noticed after at most one more block.
        // The total is what remains after the offset, to match the count of bytes sent.
        if (transferInterrupted(s, sent, size - offset, static_cast<const char*>(argument))) {
            aborted = true;
            break;
        }
        unsigned long count = DATA_BUFFER_SIZE;
        try {
            m_file.read(buffer.get(), count);
        } catch (const YEOFException&) {
            // The end of the file arrives as an exception, and the bytes of the last short block
            // still have to be sent. For 70000 bytes the first read gives 65535 and the second
            // ends here with 4465. The count can be 0, hence the test before write.
            count = m_file.getLastShortCount();
            last = true;
        } catch (const YException&) {
            failure = "Cannot read file";
            break;
        }
        try {
            if (count > 0)
                m_data.write(buffer.get(), count);
            sent += count;
        } catch (const YSocketException&) {
            clientClosed = true;
        }
    }
    m_file.close();
    // The data connection is closed before the final reply, since its end marks the end of the
    // file for the client.
    closeDataConnection();
    if (aborted)
        replyAborted(s);
    else if (failure != nullptr)
        reply(YFormattedString("550 Cannot read %lu bytes from file.", DATA_BUFFER_SIZE));
    else if (clientClosed)
        reply("426 Connection closed; transfer aborted");
    else
        reply("226 Transfer completed");
    // False only after QUIT or when the client has left during the transfer; an ABOR keeps the
    // session going.
    return !s.quitDuringTransfer;
}

bool YFTPServerWorker::onAbor(Session&, const YString&)
{
    // No transfer runs (one that does is interrupted in transferInterrupted).
    closeDataConnection();
    reply("225 No transfer to abort");
    return true;
}

bool YFTPServerWorker::onStat(Session& s, const YString& argument)
{
    if (argument.length() > 0) {
        reply("502 Command not implemented");
        return true;
    }
    reply(YFormattedString("211-Corvane FTP status\r\n Logged in as %s\r\n TYPE: %s\r\n No transfer in "
                           "progress\r\n211 End of status",
                           static_cast<const char*>(s.userName), static_cast<const char*>(s.type)));
    return true;
}

// Called between blocks by onRetr and store. Returns true when the transfer must stop: on ABOR, on
// QUIT or when the control connection is gone. STAT and NOOP are answered and other commands
// refused, and the transfer goes on. At most one command is handled per call. A negative total
// means that the size is unknown, as for uploads.
bool YFTPServerWorker::transferInterrupted(Session& s, uint64_t done, int64_t total, const char* what)
{
    // Decrypted bytes may wait inside the TLS session without the socket
    // showing any.
    const bool pending = m_connection.getBufferedCount() > 0 ||
                         (m_connection.isTls() && SSL_pending(m_connection.getTlsHandle()) > 0) ||
                         m_connection.waitReadable(0);
    if (!pending)
        return false;
    YString line;
    bool overflow = false;
    if (!m_connection.readln(line, FTPCommand::MAX_LINE, overflow)) {
        s.quitDuringTransfer = true;  // the client left: nothing more to send
        return true;
    }
    // An urgent ABOR may come behind Telnet "interrupt process" and "synch"
    // bytes (IAC IP IAC DM).
    unsigned long skip = 0;
    // The Telnet bytes meant here are 0xFF, 0xF4 and 0xF2, while the letters of a command are all
    // below 0x80. In FF F4 FF F2 "ABOR" four bytes are skipped and "ABOR" is left to parse.
    while (skip < line.length() && static_cast<unsigned char>(line[skip]) >= 0xF0)
        ++skip;
    YString text;
    line.substring(skip, text);
    const FTPCommand command = FTPCommand::parse(text);
    if (command.name.equals("ABOR"))
        return true;
    if (command.name.equals("QUIT")) {
        s.quitDuringTransfer = true;
        return true;
    }
    if (command.name.equals("STAT")) {
        const YString of = total >= 0 ? YString(YFormattedString(" of %lld", static_cast<long long>(total)))
                                      : YString();
        reply(YFormattedString("213-Status of %s:\r\n %llu bytes%s transferred\r\n213 End of status", what,
                               static_cast<unsigned long long>(done), static_cast<const char*>(of)));
    } else if (command.name.equals("NOOP")) {
        reply("200 OK");
    } else {
        reply("503 A transfer is in progress; send ABOR to end it or STAT to follow it");
    }
    return false;
}

// Two commands are open at this point and each gets its answer: 426 for the transfer, then 226 for
// the ABOR or 221 for the QUIT that ended it.
void YFTPServerWorker::replyAborted(Session& s)
{
    reply("426 Transfer aborted");
    reply(s.quitDuringTransfer ? "221 Bye" : "226 ABOR command successful");
}

bool YFTPServerWorker::onStor(Session& s, const YString& argument)
{
    return store(s, argument, false);
}

bool YFTPServerWorker::onAppe(Session& s, const YString& argument)
{
    return store(s, argument, true);
}

// Returns true when the policy refuses the target, with the log entry and the 553 reply already
// made. For a single file the target alone decides. For a folder that is being renamed the source
// goes along, so that the policy can judge the tree it brings.
bool YFTPServerWorker::refusedUpload(const Session& s, const YString& local, const YString& source, bool folder)
{
    if (folder ? !m_uploadPolicy->refusesTree(source, local) : !m_uploadPolicy->refusesFile(local))
        return false;
    log(YFormattedString("FTP upload refused (%s): %s holds a script or .ht file name in a folder the web server "
                         "serves (protectServedFolders)",
                         static_cast<const char*>(s.userName), static_cast<const char*>(local)),
        LOG_ERROR);
    reply("553 Requested action not taken. File name not allowed.");
    return true;
}

// Handles STOR and APPE. The name, the policy and the target are checked before any file is
// opened, and the file is open before 150 is sent, so a target that cannot be written is reported
// before the client starts sending.
bool YFTPServerWorker::store(Session& s, const YString& name, bool append)
{
    int64_t offset = s.restartOffset;
    s.restartOffset = 0;
    YString local;
    if (!mapName(s, name, MAX_TRANSFER_PATH_UNITS, local))
        return true;
    if (refusedUpload(s, local, YString(), false))
        return true;
    // A new upload goes into a temporary file that replaces the target only
    // once complete; REST and APPE continue the existing file in place.
    const bool inPlace = append || offset > 0;
    std::unique_ptr<YTemporaryFile> temporary;
    YFile* file = &m_file;
    const YString refused = YFormattedString("550 Could not create or open file %s", static_cast<const char*>(name));
    // Only regular files are written: a pipe or device would block the worker.
    const bool writable = YFileOperations::isRegularFile(local) || !YSystem::existsFile(local, false);
    if (!writable || YSystem::existsFile(local, true) || !isInsideHome(s, local)) {
        reply(refused);
        return true;
    }
    try {
        if (inPlace) {
            YFileInfo info;
            m_file.open(local, YFile::MODE_READ | YFile::MODE_WRITE | YFile::MODE_APPEND, info);
            // APPE starts at the present end of the file, whatever REST said before.
            if (append)
                offset = info.getFileSize();
            m_file.setPos64(offset);
        } else {
            temporary = std::make_unique<YTemporaryFile>(local);
            // From here the loop writes through this pointer and does not care which kind of file
            // it is. m_file stays unopened in this case, yet the shared exits close it all the
            // same.
            file = &temporary->getFile();
        }
    } catch (const YException&) {
        m_file.close();
        reply(refused);
        return true;
    }
    if (!isDataProtectionSet(s)) {
        m_file.close();
        return true;
    }
    reply("150 Opening data connection");
    if (!openDataConnection(s)) {
        m_file.close();
        return true;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[DATA_BUFFER_SIZE]);
    uint64_t received = 0;
    YString failure;
    bool aborted = false;
    for (;;) {
        if (transferInterrupted(s, received, -1, static_cast<const char*>(name))) {
            aborted = true;
            break;
        }
        int count = 0;
        try {
            // readData returns 0 for an orderly close and raises for a broken connection. The
            // difference matters because an upload announces no length: the close is the only sign
            // that all of it has arrived.
            count = readData(m_data, buffer.get(), DATA_BUFFER_SIZE);
        } catch (const YException& e) {
            failure = e.getMessage();
            break;
        }
        if (count <= 0)
            break;
        try {
            file->write(buffer.get(), static_cast<unsigned long>(count));
        } catch (const YException&) {
            failure = YFormattedString("Cannot write %d bytes into file.", count);
            break;
        }
        received += static_cast<uint64_t>(count);
    }
    closeDataConnection();
    if (aborted) {
        // An aborted upload is not complete: a new file is dropped, a
        // continued one keeps what came.
        m_file.close();
        replyAborted(s);
        return !s.quitDuringTransfer;
    }
    try {
        // Only an upload that ended without a failure replaces the target. After a read or write
        // error the old file stays as it was. An upload in place has no temporary file, so what
        // was written before the error remains.
        if (failure.length() == 0 && temporary)
            temporary->commit();
    } catch (const YException& e) {
        failure = e.getMessage();
    }
    m_file.close();
    if (failure.length() > 0)
        reply(YFormattedString("550 %s", static_cast<const char*>(failure)));
    else
        reply(YFormattedString("226 Transfer completed (%llu bytes)", static_cast<unsigned long long>(received)));
    return true;
}

// --- names -------------------------------------------------------------------

bool YFTPServerWorker::onRnfr(Session& s, const YString& argument)
{
    YString local;
    if (!mapName(s, argument, MAX_PATH_UNITS, local))
        return true;
    // Stored as a virtual path resolved now, so a change of folder before RNTO does not alter
    // which file is meant. "/" stands for no pending rename, which works because the home can
    // never be renamed.
    s.renameFrom = FTPPath::virtualPath(s.current, argument);
    const bool exists = YSystem::existsFile(local, false) || YSystem::existsFile(local, true);
    if (exists && !s.renameFrom.equals("/") && isInsideHome(s, local)) {
        reply("350 RNFR accepted - file exists, ready for destination");
    } else {
        s.renameFrom = "/";
        reply(NO_SUCH_FILE);
    }
    return true;
}

bool YFTPServerWorker::onRnto(Session& s, const YString& argument)
{
    YString target;
    if (!mapName(s, argument, MAX_PATH_UNITS, target))
        return true;
    const YString from = s.renameFrom;
    // The pending source is used up even if the rename fails below, so another attempt needs a new
    // RNFR.
    s.renameFrom = "/";
    const YString source = FTPPath::mapPath(s.home, "/", from);
    // The home itself is never moved; a directory is never replaced.
    if (!from.equals("/") && refusedUpload(s, target, source, YSystem::existsFile(source, true)))
        return true;
    bool renamed = !from.equals("/") && isInsideHome(s, source) && isInsideHome(s, target)
                   && !YSystem::existsFile(target, true);
    try {
        // An existing file at the target is replaced, and the last argument says whether there is
        // one. An existing folder was ruled out above.
        if (renamed)
            YFileOperations::rename(source, target, YSystem::existsFile(target, false));
    } catch (const YException&) {
        renamed = false;
    }
    if (!renamed) {
        reply(YFormattedString("550 Could not rename %s to %s", static_cast<const char*>(from),
                               static_cast<const char*>(argument)));
        return true;
    }
    reply("250 File successfully renamed or moved");
    return true;
}

bool YFTPServerWorker::onDele(Session& s, const YString& argument)
{
    YString local;
    if (!mapName(s, argument, MAX_PATH_UNITS, local))
        return true;
    // Only files are deleted here; a folder gets the same reply as a missing name and has to go
    // through RMD.
    if (!YSystem::existsFile(local, false) || !isInsideHome(s, local)) {
        reply(NO_SUCH_FILE);
        return true;
    }
    try {
        YFileOperations::removeFile(local);
    } catch (const YException&) {
        reply(YFormattedString("550 Could not delete %s", static_cast<const char*>(argument)));
        return true;
    }
    reply(YFormattedString("250 Deleted %s", static_cast<const char*>(argument)));
    return true;
}

bool YFTPServerWorker::onMkd(Session& s, const YString& argument)
{
    YString local;
    if (!mapName(s, argument, MAX_PATH_UNITS, local))
        return true;
    // This reply is given only inside the home. For a folder outside it the client gets the
    // general failure below and does not learn that it exists.
    if (YSystem::existsFile(local, true) && isInsideHome(s, local)) {
        reply("550 Directory still exist");
        return true;
    }
    bool created = isInsideHome(s, local);
    try {
        if (created)
            YFileOperations::createDirectory(local);
    } catch (const YException&) {
        created = false;
    }
    if (!created) {
        reply(YFormattedString("550 Could not create directroy %s", static_cast<const char*>(argument)));
        return true;
    }
    reply(YFormattedString("257 \"%s\" : The directory was successfully created", static_cast<const char*>(argument)));
    return true;
}

bool YFTPServerWorker::onRmd(Session& s, const YString& argument)
{
    YString local;
    if (!mapName(s, argument, MAX_PATH_UNITS, local))
        return true;
    if (!YSystem::existsFile(local, true) || !isInsideHome(s, local)) {
        reply("550 Sorry, but that directory doesn't exist");
        return true;
    }
    // The home itself stays.
    bool removed = !FTPPath::virtualPath(s.current, argument).equals("/");
    try {
        if (removed)
            YFileOperations::removeDirectory(local);
    } catch (const YException&) {
        removed = false;
    }
    if (!removed) {
        reply(YFormattedString("550 Could not remove directroy %s", static_cast<const char*>(argument)));
        return true;
    }
    reply("250 The directory was successfully removed");
    return true;
}

/*
 * Carries one FTP control connection at a time from the welcome to the close. handOver() claims
 * the slot and submits serve() to the pool; serve() reads the user file and runs
 * serveConnection(), whose loop takes a line from readCommand() and passes it to dispatch(), which
 * finds the handler in COMMANDS. A handler returning false ends the loop. What belongs to one
 * client lives in Session, while the sockets are members so that stop() can reach them from
 * another thread. init() has to come before the first handOver(), as it supplies the settings and
 * the TLS context.
 */
#include "server/ftp/YFTPServerWorker.h"

#include <exception>

#include "server/access/LoginThrottle.h"
#include "server/access/PasswordHash.h"
#include "server/ftp/FTPCommand.h"
#include "server/ftp/FTPPath.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/Metrics.h"
#include "server/runtime/SSLCertificateStore.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

const char* const USER_FILE = "cfg/ftpuser.txt";
// Has to stay the name under which the service creates its certificate pair, because init() builds
// both file paths from it.
const char* const CERTIFICATE_NAME = "ftp_server";
const char* const VERSION = "2.0";

}  // namespace

// dispatch() takes the first entry whose name matches. With true in the second column the handler
// runs only after a login or with anonymous service; handlers with false are reached by everyone
// and must do any check themselves, as onUser and onPass do for TLS. The X names are aliases that
// share a handler.
const YFTPServerWorker::CommandEntry YFTPServerWorker::COMMANDS[] = {
    {"USER", false, &YFTPServerWorker::onUser}, {"PASS", false, &YFTPServerWorker::onPass},
    {"PWD", false, &YFTPServerWorker::onPwd},   {"XPWD", false, &YFTPServerWorker::onPwd},
    {"SYST", false, &YFTPServerWorker::onSyst}, {"TYPE", false, &YFTPServerWorker::onType},
    {"PBSZ", false, &YFTPServerWorker::onPbsz}, {"PROT", false, &YFTPServerWorker::onProt},
    {"FEAT", false, &YFTPServerWorker::onFeat}, {"AUTH", false, &YFTPServerWorker::onAuth},
    {"OPTS", false, &YFTPServerWorker::onOpts}, {"QUIT", false, &YFTPServerWorker::onQuit},
    {"NOOP", false, &YFTPServerWorker::onNoop}, {"EPSV", false, &YFTPServerWorker::onEpsv},
    {"PASV", false, &YFTPServerWorker::onPasv}, {"PORT", false, &YFTPServerWorker::onPort},
    {"EPRT", false, &YFTPServerWorker::onEprt}, {"CWD", true, &YFTPServerWorker::onCwd},
    {"XCWD", true, &YFTPServerWorker::onCwd},   {"CDUP", true, &YFTPServerWorker::onCdup},
    {"XCUP", true, &YFTPServerWorker::onCdup},  {"MLSD", true, &YFTPServerWorker::onMlsd},
    {"MLST", true, &YFTPServerWorker::onMlst},
    {"ABOR", false, &YFTPServerWorker::onAbor}, {"STAT", true, &YFTPServerWorker::onStat},
    {"LIST", true, &YFTPServerWorker::onList},  {"NLST", true, &YFTPServerWorker::onNlst},  {"REST", true, &YFTPServerWorker::onRest},
    {"RETR", true, &YFTPServerWorker::onRetr},  {"STOR", true, &YFTPServerWorker::onStor},
    {"APPE", true, &YFTPServerWorker::onAppe},  {"SIZE", true, &YFTPServerWorker::onSize},
    {"MDTM", true, &YFTPServerWorker::onMdtm},  {"MFMT", true, &YFTPServerWorker::onMfmt},
    {"RNFR", true, &YFTPServerWorker::onRnfr},
    {"RNTO", true, &YFTPServerWorker::onRnto},  {"DELE", true, &YFTPServerWorker::onDele},
    {"MKD", true, &YFTPServerWorker::onMkd},    {"XMKD", true, &YFTPServerWorker::onMkd},
    {"RMD", true, &YFTPServerWorker::onRmd},    {"XRMD", true, &YFTPServerWorker::onRmd},
};

YFTPServerWorker::~YFTPServerWorker()
{
    closeConnection();
}

void YFTPServerWorker::init(CorvaneControl* control, const YFTPServerCFG& cfg, unsigned index)
{
    m_control = control;
    m_cfg = cfg;
    m_index = index;
    // Drops the context of an earlier init(), so that a failed load does not leave the previous
    // certificate in use.
    m_tls.free();
    try {
        m_tls.loadCertificate(SSLCertificateStore::certificatePath(CERTIFICATE_NAME),
                              SSLCertificateStore::keyPath(CERTIFICATE_NAME));
        // No session tickets: a TLS 1.3 ticket that an uploading client never
        // reads makes its close a reset, which can take the end of the upload
        // with it. Sessions are never required to be reused anyway.
        SSL_CTX_set_num_tickets(m_tls.getNativeContext(), 0);
    } catch (const YException& e) {
        if (m_control != nullptr)
            m_control->logException(e, nullptr);
    }
}

bool YFTPServerWorker::handOver(UniversalSocket& connection, YWorkerPool& threads)
{
    // The exchange claims the slot in one step: it returns the old value, so true means another
    // connection holds the slot, which is then left untouched. m_stop is asked first so that a
    // stopped slot is not marked busy.
    if (m_stop || m_busy.exchange(true))
        return false;
    {
        const std::lock_guard<std::mutex> lock(m_socketsLock);
        m_connection.attach(connection, 0);
    }
    // Kept before the session starts, while this thread still has the socket to itself.
    // isServing() compares against this copy and so does not touch a socket the session's thread
    // is using.
    m_peer = m_connection.getIpAddressStr();
    if (threads.submit([this] { serve(); }))
        return true;
    // No thread free after all: the connection goes back to the caller.
    connection.attach(m_connection, 0);
    // Cleared only after the socket has gone back to the caller, so the slot counts as free only
    // once it is empty.
    m_busy = false;
    return false;
}

void YFTPServerWorker::stop()
{
    // Set before the sockets are interrupted. A connection attached just after the interrupts
    // finds the flag in serve() and is closed without being served.
    m_stop = true;
    const std::lock_guard<std::mutex> lock(m_socketsLock);
    // A session waiting on a quiet connection wakes when it is closed; its
    // thread then ends it (the pool joins the threads).
    m_connection.interrupt();
    m_data.interrupt();
    m_passive.close();
}

void YFTPServerWorker::serve()
{
    // Busy is cleared only here, after the connection is done: the slot (and
    // its passive port) is not handed out again before.
    if (!m_stop) {
        try {
            readFTPUsers(USER_FILE, m_users);
        } catch (const YException& e) {
            if (m_control != nullptr)
                m_control->logException(e, nullptr);
            // Empties whatever was read before the error, so no login is checked against half a
            // table. The session still runs, and with anonymous service it remains useful.
            m_users.removeAll();
        }
        m_uploadPolicy = UploadPolicy::shared();
        Metrics::GaugeScope session(Metrics::ftpSessions);
        serveConnection();
    }
    // Runs also when a stop kept the connection from being served, since the slot already holds
    // its socket.
    closeConnection();
    m_busy = false;
}

void YFTPServerWorker::log(const char* text, int level)
{
    if (m_control != nullptr)
        m_control->log(text, level, nullptr);
}

// Adds the final line end only; a reply of several lines brings its inner line ends along, as in
// onFeat.
void YFTPServerWorker::reply(const char* text)
{
    YString line(text);
    line.append("\r\n");
    m_connection.write(line);
}

// Also called by the destructor and for connections that never opened a file or data socket, so
// each step must cope with something that is not open.
void YFTPServerWorker::closeConnection()
{
    m_file.close();
    m_passive.close();
    closeDataConnection();
    m_connection.closeTls(true);
}

void YFTPServerWorker::serveConnection()
{
    // Copied at the start, so the log lines in the catch blocks do not depend on the state of a
    // failed socket.
    const YString peer = m_connection.getIpAddressStr();
    log(YFormattedString("FTP-Client connected: %s", static_cast<const char*>(peer)), LOG_NOTICE);
    Session session;
    session.home = m_cfg.docPath;
    try {
        m_connection.setReadDeadline(0);
        m_connection.setRecvTimeout(m_cfg.idleTimeoutSeconds * 1000UL);
        // Rounded up, so the welcome never announces 0 minutes: 900 seconds give 15, 90 seconds
        // give (90 + 59) / 60 = 2.
        const unsigned minutes = (m_cfg.idleTimeoutSeconds + 59) / 60;
        m_connection.write(YFormattedString("220-Welcome to Corvane with FTP V%s\r\n220 You will be disconnected "
                                            "after %u minutes of inactivity.\r\n",
                                            VERSION, minutes));
        // Fixed once per connection as a point on the monotonic clock, so changes of the system
        // time do not move it. The ULL factor makes the product 64 bits wide, which a large
        // loginTimeout needs.
        const uint64_t loginDeadline = YSystem::getMonotonicMs() + m_cfg.loginTimeoutSeconds * 1000ULL;
        for (;;) {
            YString line;
            bool overflow = false;
            if (!readCommand(session, loginDeadline, line, overflow))
                break;
            // A line over the limit ends the session, so a cut-off command is not carried out.
            if (overflow) {
                reply("500 Command line too long");
                break;
            }
            if (!dispatch(session, line))
                break;
        }
    } catch (const YException& e) {
        // Exceptions from the handlers arrive here as well as those from reading: one that a
        // handler lets through ends the whole connection, after a 501 with its text.
        log(YFormattedString("FTP-Client %s: %s", static_cast<const char*>(peer),
                             static_cast<const char*>(e.getMessage())),
            LOG_NOTICE);
        try {
            reply(YFormattedString("501 %s", static_cast<const char*>(e.getMessage())));
        } catch (const YException&) {
            // The connection is gone; nothing more to tell.
        }
    } catch (const std::exception& e) {
        // Out of memory, for one: this connection ends, the worker goes on.
        log(YFormattedString("FTP-Client %s: %s", static_cast<const char*>(peer), e.what()), LOG_ERROR);
    }
}

// Chooses between two limits for the next read: the inactivity time-out, which starts anew with
// each command, and the login deadline, which stands still. With 60 seconds for the login and 900
// idle, the deadline rules from the first read. With 1200 and 900, the idle limit rules until less
// than 900 seconds are left, that is after about 300 seconds.
bool YFTPServerWorker::readCommand(Session& session, uint64_t loginDeadlineMs, YString& line, bool& overflow)
{
    const unsigned long idleMs = m_cfg.idleTimeoutSeconds * 1000UL;
    // With anonymous service nobody has to log in, so the deadline does not apply at all.
    const bool awaitingLogin = !session.loggedIn && !m_cfg.allowAnonymous;
    const uint64_t now = YSystem::getMonotonicMs();
    // Only when the login deadline comes before the inactivity time-out.
    if (awaitingLogin && (now >= loginDeadlineMs || loginDeadlineMs - now < idleMs)) {
        // Neither commands before the login nor bytes trickling in move the
        // deadline.
        if (now >= loginDeadlineMs) {
            endWithoutLogin();
            return false;
        }
        m_connection.setReadDeadline(loginDeadlineMs);
        session.loginDeadlineRead = true;
    } else if (session.loginDeadlineRead) {
        // First read after the deadline stopped applying, usually after a login: the idle time-out
        // comes back. Without this the session would still be cut off at the login deadline.
        m_connection.setReadDeadline(0);
        m_connection.setRecvTimeout(idleMs);
        session.loginDeadlineRead = false;
    }
    try {
        return m_connection.readln(line, FTPCommand::MAX_LINE, overflow);
    } catch (const YException&) {
        // Only an exception at or after the deadline counts as a login time-out. A connection that
        // breaks earlier, or any error in a read under the idle limit, goes on to
        // serveConnection().
        if (!session.loginDeadlineRead || YSystem::getMonotonicMs() < loginDeadlineMs)
            throw;
    }
    endWithoutLogin();
    return false;
}

void YFTPServerWorker::endWithoutLogin()
{
    log(YFormattedString("FTP-Client %s: no login within %u seconds, disconnected",
                         static_cast<const char*>(m_connection.getIpAddressStr()), m_cfg.loginTimeoutSeconds),
        LOG_REFUSAL);
    reply("421 Login timeout, closing control connection");
}

bool YFTPServerWorker::dispatch(Session& session, const YString& line)
{
    const FTPCommand command = FTPCommand::parse(line);
    const bool allowed = session.loggedIn || m_cfg.allowAnonymous;
    for (const CommandEntry& entry : COMMANDS) {
        if (!command.name.equals(entry.name))
            continue;
        // Asked only once the name has matched and before the handler runs, so a refused command
        // changes nothing in the session.
        if (entry.needsLogin && !allowed) {
            reply("530 Login authentication failed");
            return true;
        }
        return (this->*entry.handler)(session, command.argument);
    }
    // Before a login an unknown command gets the same 530 as a known one that needs the login.
    reply(allowed ? "502 Command not implemented" : "530 Login authentication failed");
    return true;
}

bool YFTPServerWorker::isInsideHome(const Session& s, const char* local) const
{
    return YFileOperations::isInside(local, s.home);
}

bool YFTPServerWorker::mapName(Session& s, const YString& name, unsigned long maxUnits, YString& local)
{
    // local is filled even when the name is then refused, so callers must go by the result and not
    // by the path.
    local = FTPPath::mapPath(s.home, s.current, name);
    if (!FTPPath::isUsableName(local, maxUnits)) {
        reply("550 Invalid UTF8 characters");
        return false;
    }
    return true;
}

// onUser and onPass call this first, so a refused USER stores no name and a refused PASS neither
// counts as a failed login nor ends an existing one.
bool YFTPServerWorker::refusedBeforeTls(const Session& s)
{
    if (s.tls || !m_cfg.requireTLSLogin)
        return false;
    reply("530 Login refused: protect the connection with AUTH TLS first");
    return true;
}

bool YFTPServerWorker::onUser(Session& s, const YString& argument)
{
    if (refusedBeforeTls(s))
        return true;
    // The name is not looked up before PASS, and the reply is the same whether or not the table
    // has it.
    s.userName = argument;
    reply(YFormattedString("331 User %s OK. Password required", static_cast<const char*>(argument)));
    return true;
}

bool YFTPServerWorker::onPass(Session& s, const YString& argument)
{
    if (refusedBeforeTls(s))
        return true;
    const YString peer = m_connection.getIpAddressStr();
    // Every PASS starts from the logged-out state with the document path as home, so a failed
    // second login does not keep the rights of the first.
    s.loggedIn = false;
    s.home = m_cfg.docPath;
    // An address that failed too often is refused before the password is
    // looked at. With anonymous service it is served anonymously then: the
    // password of a user of the table is not tried.
    LoginThrottle& throttle = LoginThrottle::shared();
    const SUserCfg* user = m_users.get(s.userName);
    bool firstRefusal = false;
    const unsigned wait = throttle.refusalSeconds(peer, &firstRefusal);
    // With anonymous service a refusal is logged only when the name is in the table; for other
    // names the password would not have mattered.
    if (firstRefusal && (!m_cfg.allowAnonymous || user != nullptr))
        log(LoginThrottle::refusalText(s.userName, peer, wait, "FTP"), LOG_REFUSAL);
    if (wait > 0 && !m_cfg.allowAnonymous) {
        reply(YFormattedString("530 Too many failed logins from your address; try again in %u seconds", wait));
        return true;
    }
    // The order of the tests matters: during a waiting time, or for an unknown user, the password
    // is not checked at all.
    const bool verified =
        wait == 0 && user != nullptr && PasswordHash::verifyPassword(argument, user->passwordHash);
    // A wrong password of a user of the table is a failure also when an
    // anonymous login takes its place.
    if (!verified && wait == 0 && (user != nullptr || !m_cfg.allowAnonymous)) {
        throttle.recordFailure(peer, s.userName);
        log(LoginThrottle::failureText(s.userName, peer, "FTP"), LOG_REFUSAL);
    }
    // Past this point either the password was right or anonymous service is on. In the second case
    // a wrong password still gets a 230, but loggedIn stays false and the home stays the document
    // path.
    if (!verified && !m_cfg.allowAnonymous) {
        reply("530 Login authentication failed");
        return true;
    }
    if (verified)
        throttle.recordSuccess(peer, s.userName);
    if (verified) {
        s.loggedIn = true;
        // A user without a home directory of his own keeps the document path set above.
        if (user->homeDirectory.length() > 0)
            s.home = user->homeDirectory;
    }
    // The home may have changed, and a directory entered under the old one need not exist under
    // the new one.
    s.current = "/";
    log(YFormattedString("FTP login: user %s from %s", static_cast<const char*>(s.userName),
                         static_cast<const char*>(m_connection.getIpAddressStr())),
        LOG_NOTICE);
    reply(YFormattedString("230 OK. Current directory is %s", static_cast<const char*>(s.current)));
    return true;
}

bool YFTPServerWorker::onPwd(Session& s, const YString&)
{
    reply(YFormattedString("257 \"%s\" is your current location", static_cast<const char*>(s.current)));
    return true;
}

bool YFTPServerWorker::onSyst(Session&, const YString&)
{
    reply("215 UNIX Type: L8");
    return true;
}

bool YFTPServerWorker::onType(Session& s, const YString& argument)
{
    s.type = argument;
    reply(YFormattedString("200 Type set to %s", static_cast<const char*>(argument)));
    return true;
}

bool YFTPServerWorker::onPbsz(Session&, const YString& argument)
{
    reply(YFormattedString("200 PBSZ=%s", static_cast<const char*>(argument)));
    return true;
}

bool YFTPServerWorker::onProt(Session& s, const YString& argument)
{
    // Data connections are protected exactly when the control connection
    // is: a client asking for clear data must not be told that it gets it.
    YString level(argument);
    level.toUpperCase();
    if (s.tls && (level.equals("C") || level.equals("S") || level.equals("E"))) {
        reply("536 Only private data protection is supported");
        return true;
    }
    // Under TLS, transfers are answered with 521 until this is set (isDataProtectionSet).
    s.protectedData = true;
    reply("200 Data protection level set to \"private\"");
    return true;
}

// "211-" opens the reply and "211 " closes it. The fact names after MLST must match what the
// listings really write, so both have to be changed together.
bool YFTPServerWorker::onFeat(Session&, const YString&)
{
    // Every feature line starts with a space.
    // Every feature line starts with a space. MLST names the facts its
    // lines and those of MLSD carry, each marked as given.
    reply("211-Extensions supported:\r\n EPSV\r\n EPRT\r\n MLST type*;size*;modify*;perm*;\r\n MLSD\r\n"
          " REST STREAM\r\n UTF8\r\n AUTH TLS\r\n PROT\r\n PBSZ\r\n SIZE\r\n MDTM\r\n MFMT\r\n211 End.");
    return true;
}

bool YFTPServerWorker::onAuth(Session& s, const YString& argument)
{
    if (!argument.equals("TLS") && !argument.equals("SSL")) {
        reply("502 Command not implemented");
        return true;
    }
    if (s.tls) {
        reply("503 TLS is already on");
        return true;
    }
    // Tested before anything is promised: after a 234 the client starts its handshake, and there
    // is no way back to clear text.
    if (!m_tls.hasCertificate()) {
        reply("431 TLS is not available");
        return true;
    }
    s.tls = true;
    // Has to leave before TLS is set up, because the client waits for this reply in clear text.
    reply("234 AUTH TLS OK.");
    // Bytes sent before the handshake could only be taken for TLS records
    // that were never decrypted: a client that does not wait is dropped.
    if (m_connection.getBufferedCount() > 0)
        return false;
    // The descriptor moves to plain, TLS is set up on the emptied m_connection, and the descriptor
    // then returns, now with 1 in place of 0. Without the lock, a stop() in between could
    // interrupt a socket that holds no descriptor, and the session would go on waiting for
    // commands.
    const std::lock_guard<std::mutex> lock(m_socketsLock);
    UniversalSocket plain;
    plain.attach(m_connection, 0);
    m_connection.setupTls(m_tls);
    m_connection.attach(plain, 1);
    return true;
}

bool YFTPServerWorker::onOpts(Session& s, const YString& argument)
{
    YString option;
    YString value;
    // "UTF8 ON" splits into option and value. An argument without a space becomes the option with
    // an empty value, so a bare "UTF8" ends in the 502 below.
    if (!argument.split(" ", option, value, true)) {
        option = argument;
        value.clear();
    }
    option.toUpperCase();
    value.toUpperCase();
    if (option.equals("UTF8") && value.equals("ON")) {
        s.utf8 = true;
        reply("200 OK, UTF-8 enabled");
    } else if (option.equals("UTF8") && value.equals("OFF")) {
        s.utf8 = false;
        reply("200 OK, UTF-8 disabled");
    } else {
        reply("502 Command not implemented");
    }
    return true;
}

bool YFTPServerWorker::onQuit(Session&, const YString&)
{
    reply("221 Bye");
    // Ends the loop in serveConnection(); the sockets are closed afterwards by serve().
    return false;
}

bool YFTPServerWorker::onNoop(Session&, const YString&)
{
    reply("200 OK");
    return true;
}

bool YFTPServerWorker::onCwd(Session& s, const YString& argument)
{
    const YString path = FTPPath::virtualPath(s.current, argument);
    // path is already absolute in the client's view, so it is mapped from "/"; mapping it from
    // s.current would apply the current directory a second time.
    const YString local = FTPPath::mapPath(s.home, "/", path);
    // The name is checked before it reaches the file system, and the home check comes last because
    // it resolves links of a directory that must exist. s.current changes only when all three
    // tests pass, and each failure gets the same reply, so the client does not learn that a
    // directory outside its home exists.
    if (FTPPath::isUsableName(local, 2048) && YSystem::existsFile(local, true) && isInsideHome(s, local)) {
        s.current = path;
        reply(YFormattedString("250 OK. Current directory is %s", static_cast<const char*>(s.current)));
    } else {
        reply(YFormattedString("550 Can't change directory to %s: Not a directory", static_cast<const char*>(path)));
    }
    return true;
}

bool YFTPServerWorker::onCdup(Session& s, const YString&)
{
    // Only the virtual path is shortened; the disk is not asked, and the reply is always 250.
    s.current = FTPPath::parentOf(s.current);
    reply(YFormattedString("250 OK. Current directory is %s", static_cast<const char*>(s.current)));
    return true;
}

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/ftp/SUserCfg.h"
#include "server/ftp/YFTPServerCFG.h"
#include "server/http/UploadPolicy.h"
#include "server/runtime/SSLContext.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/io/YFile.h"
#include "ybase/net/YServerSocket.h"
#include "ybase/thread/YWorkerPool.h"

class CorvaneControl;
class YException;
class YFileInfo;

// One session slot of the FTP service: serves one control connection after
// another, each handed over by the listener, on a thread of the service's
// pool (YWorkerPool). A connection is served entirely on that thread, with
// the slot's own sockets, file and user table (the user file is read again
// for every connection); transfers run between the control commands, which
// are looked at between their pieces (ABOR, STAT). The slot's number fixes
// its passive port. Every client path is
// mapped into the user's home directory and checked there: no command reads
// or writes outside it, also not through a symbolic link.
//
// The worker owns its sockets, its TLS context and its open file.
class YFTPServerWorker {
public:
    YFTPServerWorker() = default;
    ~YFTPServerWorker();
    YFTPServerWorker(const YFTPServerWorker&) = delete;
    YFTPServerWorker& operator=(const YFTPServerWorker&) = delete;

    // Takes the settings and the worker's number (0 ...) and loads the TLS
    // context from cfg/ssl/ftp_server.crt and cfg/ssl/key/ftp_server.key; a
    // context that cannot be loaded is logged and AUTH TLS then fails.
    void init(CorvaneControl* control, const YFTPServerCFG& cfg, unsigned index);
    // Takes the accepted connection and serves it on a thread of threads;
    // false (and the connection left with the caller) while a connection is
    // being served or no thread takes it.
    bool handOver(UniversalSocket& connection, YWorkerPool& threads);
    bool isBusy() const { return m_busy.load(); }
    // Busy with a connection from that address. Only for the thread that
    // hands connections over (the address is set by handOver).
    bool isServing(const YString& address) const { return isBusy() && m_peer.equals(address); }
    // Refuses further connections and ends the one being served by closing
    // its sockets (from another thread); the pool's stop then joins.
    void stop();

private:
    // Serves the connection handed over, then frees the slot.
    void serve();

    // The state of one control connection.
    struct Session {
        YString userName;          // from USER
        bool loggedIn = false;     // a user's password verified
        YString home;              // the document path until a user logs in
        YString current = "/";     // virtual current directory
        YString renameFrom = "/";  // virtual path given by RNFR
        YString type = "I";
        bool activeMode = false;   // PORT or EPRT connected the data socket
        int64_t restartOffset = 0;
        bool tls = false;
        bool protectedData = false;  // PROT P was given
        bool utf8 = false;
        bool loginDeadlineRead = false;  // the receive time-out is the rest up to the login deadline
        bool quitDuringTransfer = false;  // QUIT came while a transfer ran
    };

    using Handler = bool (YFTPServerWorker::*)(Session&, const YString&);
    struct CommandEntry {
        const char* name;
        bool needsLogin;
        Handler handler;
    };
    static const CommandEntry COMMANDS[];

    void serveConnection();
    // Handles one command line; false when the connection is to end.
    bool dispatch(Session& session, const YString& line);
    void endWithoutLogin();
    // Reads the next command line; false when the connection ended. Before a
    // login the read also ends at the login deadline: 421 and a log line.
    bool readCommand(Session& session, uint64_t loginDeadlineMs, YString& line, bool& overflow);
    void reply(const char* text);
    void log(const char* text, int level);
    void closeConnection();

    // Control commands. Each returns false when the connection is to end.
    bool onUser(Session& s, const YString& argument);
    bool onPass(Session& s, const YString& argument);
    bool onPwd(Session& s, const YString& argument);
    bool onSyst(Session& s, const YString& argument);
    bool onType(Session& s, const YString& argument);
    bool onPbsz(Session& s, const YString& argument);
    bool onProt(Session& s, const YString& argument);
    bool onFeat(Session& s, const YString& argument);
    bool onAuth(Session& s, const YString& argument);
    bool onOpts(Session& s, const YString& argument);
    bool onQuit(Session& s, const YString& argument);
    bool onNoop(Session& s, const YString& argument);
    bool onCwd(Session& s, const YString& argument);
    bool onCdup(Session& s, const YString& argument);

    // Data connections and transfers (YFTPServerWorkerData.cpp).
    bool onPasv(Session& s, const YString& argument);
    bool onEpsv(Session& s, const YString& argument);
    bool onPort(Session& s, const YString& argument);
    bool onEprt(Session& s, const YString& argument);
    bool onList(Session& s, const YString& argument);
    bool onMlsd(Session& s, const YString& argument);
    bool onMlst(Session& s, const YString& argument);
    bool onAbor(Session& s, const YString& argument);
    bool onStat(Session& s, const YString& argument);
    // Between two pieces of a transfer (on this thread, which alone uses the
    // control connection and its TLS session): answers a command that came
    // meanwhile. STAT tells how far the transfer is, NOOP is answered, ABOR
    // (and QUIT) end the transfer (true); anything else waits for its end
    // ("503"). done is the byte count so far, of total (-1: unknown).
    bool transferInterrupted(Session& s, uint64_t done, int64_t total, const char* what);
    // Ends an aborted transfer: "426" for the transfer, then "226" for ABOR
    // or "221" for QUIT.
    void replyAborted(Session& s);
    // With requireTLSLogin, USER and PASS on a clear-text connection are
    // answered with a refusal here (true: refused).
    bool refusedBeforeTls(const Session& s);
    bool onNlst(Session& s, const YString& argument);
    bool onRest(Session& s, const YString& argument);
    bool onRetr(Session& s, const YString& argument);
    bool onSize(Session& s, const YString& argument);
    bool onMdtm(Session& s, const YString& argument);
    bool onMfmt(Session& s, const YString& argument);
    bool onStor(Session& s, const YString& argument);
    bool onAppe(Session& s, const YString& argument);
    bool onRnfr(Session& s, const YString& argument);
    bool onRnto(Session& s, const YString& argument);
    bool onDele(Session& s, const YString& argument);
    bool onMkd(Session& s, const YString& argument);
    bool onRmd(Session& s, const YString& argument);

    bool setupPassive(Session& s, bool preferIPv4, unsigned& port);
    bool connectActive(Session& s, bool ipv6, const YString& address, unsigned port);
    // False (and a "521" reply) under TLS before PROT P.
    bool isDataProtectionSet(Session& s);
    bool openDataConnection(Session& s);
    void closeDataConnection();
    enum class ListingFormat { List, Mlsd, Names };
    bool sendListing(Session& s, const YString& argument, ListingFormat format);
    bool store(Session& s, const YString& name, bool append);
    // True, after the reply 553 and an error-log line, when the upload
    // policy refuses writing the local path (a folder tree from source when
    // folder is set).
    bool refusedUpload(const Session& s, const YString& local, const YString& source, bool folder);
    // Maps name into the home directory (FTPPath::mapPath); false, after
    // the reply "550 Invalid UTF8 characters", when the local path is not
    // valid UTF-8 of at most maxUnits UTF-16 units or holds a NUL byte.
    bool mapName(Session& s, const YString& name, unsigned long maxUnits, YString& local);
    // The local path, with its symbolic links resolved, lies in the home.
    bool isInsideHome(const Session& s, const char* local) const;
    // Opens an existing file inside the home for reading; false when it is
    // missing, a directory, outside the home or cannot be opened.
    bool openExistingFile(const Session& s, const YString& local, YFile& file, YFileInfo& info);
    // Maps the argument and reads the file's facts; false after a reply was sent (refused name or no such file).
    bool lookUpExistingFile(Session& s, const YString& argument, YFileInfo& info);

    CorvaneControl* m_control = nullptr;  // not owned
    YFTPServerCFG m_cfg;
    unsigned m_index = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy{false};
    UniversalSocket m_connection;  // the control connection
    YString m_peer;                // its client's address, kept by handOver
    UniversalSocket m_data;        // the data connection of one transfer
    YServerSocket m_passive;       // the passive listener (PASV, EPSV)
    // stop() closes the sockets above from the server's thread while the
    // session's thread may be giving one of them a new descriptor: both
    // happen under this lock (closing itself is safe from any thread).
    std::mutex m_socketsLock;
    SSLContext m_tls;
    YFile m_file;
    FTPUserTable m_users;
    // The server's policy, taken with the user file for each connection.
    std::shared_ptr<const UploadPolicy> m_uploadPolicy = UploadPolicy::shared();
};

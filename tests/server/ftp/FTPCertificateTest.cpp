/*
 * Creates self-signed certificate pairs through SSLCertificateStore and checks the files on disk
 * together with the lines that reach the control object. A LogRecorder stands in for the server
 * and collects those lines, so the tests can compare wording, level and count. The first test
 * follows a successful creation, and the second removes the target directory to force failures
 * under two sets of texts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/RuntimeTestDirectory.h"
#include "server/runtime/SSLCertificateStore.h"
#include "server/runtime/SSLException.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/except/YException.h"

namespace {

// Keeps the log lines it is given.
class LogRecorder : public CorvaneControl {
public:
    void startServer() override {}
    void stopServer() override {}
    void onRestartSignal() override {}
    void onServerRunning() override {}
    void onServerStopped() override {}
    // Stores the bare message without a level, while log() puts its level in front, so the two
    // kinds of entry can be told apart in lines.
    void logException(const YException& e, const ConnectionInfo*) override
    {
        lines.push_back(static_cast<const char*>(e.getMessage()));
    }
    void log(const char* text, int level, const ConnectionInfo*) override
    {
        lines.push_back(std::to_string(level) + " " + text);
    }
    void onCommand(int) override {}
    void onRequestFinished() override {}
    const ServerCFG& getSettings() override { return settings; }

    std::vector<std::string> lines;
    ServerCFG settings;
};

TEST(FTPCertificate, CreatedUnderItsOwnNameWithAPrivateKey)
{
    RuntimeTestDirectory dir;
    LogRecorder control;
    SSLCertificateStore::createPair("ftp_server", "ftp.example.test", SSLCertificateStore::FTP_TEXTS, &control, nullptr);
    EXPECT_TRUE(SSLCertificateStore::isPresent("ftp_server"));
    EXPECT_TRUE(dir.exists("cfg/ssl/ftp_server.crt"));
    EXPECT_TRUE(dir.exists("cfg/ssl/key/forbidden"));
    struct stat info {};
    ASSERT_EQ(stat("cfg/ssl/key/ftp_server.key", &info), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 means the owner can read
    // and write the key while group and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(control.lines.size(), 1u);
    EXPECT_EQ(control.lines[0], "2 Create new self signed SSL certificate: cfg/ssl/ftp_server.crt");
}

TEST(FTPCertificate, FailuresUseTheServiceTexts)
{
    RuntimeTestDirectory dir;
    // Without cfg/ssl there is no directory for the key or the certificate, so both writes fail
    // and each logs its own line.
    std::filesystem::remove_all(dir.path / "cfg" / "ssl");
    LogRecorder control;
    try {
        SSLCertificateStore::createPair("ftp_server", "h", SSLCertificateStore::FTP_TEXTS, &control, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const SSLException& e) {
        EXPECT_STREQ(e.getMessage(), "FTP-Server SSL Certificate could not been created.");
        EXPECT_EQ(e.getId(), -1);
    }
    // Stops here on a wrong count, because the checks below index into the vector.
    ASSERT_EQ(control.lines.size(), 3u);
    EXPECT_EQ(control.lines[1], "-1 Cannot create new FTP-Server SSL key: cfg/ssl/key/ftp_server.key");
    EXPECT_EQ(control.lines[2], "-1 Cannot create new FTP-Server SSL certificate: cfg/ssl/ftp_server.crt");

    // The recorder is reused; without clearing, the second call would bring the count to six
    // instead of three.
    control.lines.clear();
    EXPECT_THROW(SSLCertificateStore::createPair("default", "h", SSLCertificateStore::HTTPS_TEXTS, &control, nullptr),
                 SSLException);
    ASSERT_EQ(control.lines.size(), 3u);
    EXPECT_EQ(control.lines[1], "-1 Cannot create new SSL key: cfg/ssl/key/default.key");
}

}  // namespace

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/UniversalSocket.h"
#include "server/scripts/PHPBuildIn.h"

namespace {

// Runs a PHP script through the embedded engine over a socket pair and
// returns what the client side received (head and body).
class PHPBuildInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startPHPEngine(); }
    static void TearDownTestSuite() { stopPHPEngine(); }

    std::string run(const std::string& source, const char* method = "GET", const std::string& body = "",
                    const char* query = "")
    {
        char path[] = "/tmp/corvane-php-XXXXXX.php";
        int fd = mkstemps(path, 4);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(source.size()), write(fd, source.data(), source.size()));
        close(fd);

        int pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        if (!body.empty()) {
            EXPECT_EQ(static_cast<ssize_t>(body.size()), write(pair[1], body.data(), body.size()));
        }
        std::string received;
        {
            UniversalSocket socket;
            socket.init(pair[0]);
            HTTPResponse response(&socket, nullptr);
            HTTPRequest request(&response, nullptr);
            response.setRequest(&request);
            request.method = method;
            request.protocol = "HTTP/1.1";
            request.queryString = query;
            request.filePath = path;
            request.scriptName = "/test.php";
            request.uri = "/test.php";
            request.contentLength = static_cast<int64_t>(body.size());
            if (!body.empty()) {
                request.contentType = "application/x-www-form-urlencoded";
                request.headers.put("CONTENT-TYPE", "application/x-www-form-urlencoded");
            }
            runPHPScript(request);
            response.finish();
            socket.close();
        }
        char buffer[65536];
        ssize_t got;
        while ((got = read(pair[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(got));
        close(pair[1]);
        unlink(path);
        return received;
    }

    static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string bodyOf(const std::string& answer)
    {
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }
};

}  // namespace

TEST_F(PHPBuildInTest, OutputHeadersAndResponseCode)
{
    std::string answer = run("<?php header('X-A: 1'); header('X-A: 2'); http_response_code(404); echo 'gone';");
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("\r\nX-A: 2\r\n")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("X-A: 1")) << answer;
    EXPECT_NE(std::string::npos, answer.find("gone")) << answer;
}

TEST_F(PHPBuildInTest, ExitAndFatalErrorsEndTheRequestAndTheEngineGoesOn)
{
    std::string exited = run("<?php echo 'before'; exit(); echo 'after';");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(exited));
    EXPECT_NE(std::string::npos, exited.find("before"));
    EXPECT_EQ(std::string::npos, exited.find("after"));

    std::string fatal = run("<?php ini_set('display_errors', '0'); no_such_function(); echo 'never';");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", statusLine(fatal));
    EXPECT_EQ(std::string::npos, fatal.find("never"));

    std::string after = run("<?php echo 'still here';");
    EXPECT_NE(std::string::npos, after.find("still here"));
}

TEST_F(PHPBuildInTest, PostBodyIsReadUpToTheContentLength)
{
    std::string answer = run("<?php echo $_POST['a'], '|', $_SERVER['REQUEST_METHOD'], '|', $_GET['q'];", "POST",
                             "a=hello", "q=1");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("hello|POST|1")) << answer;
}

TEST_F(PHPBuildInTest, AScriptThatPrintsNothingStillAnswers200)
{
    std::string answer = run("<?php ");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(answer));
}

TEST_F(PHPBuildInTest, CurrentDirectoryStaysTheServers)
{
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    std::string answer = run("<?php echo getcwd();");
    char after[4096];
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
}

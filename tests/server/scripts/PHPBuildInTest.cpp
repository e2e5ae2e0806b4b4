/*
 * Runs small PHP scripts through the embedded engine and checks the FastCGI answer it writes. Each
 * request is built by makeRequest(), written to one end of a socket pair and served from the other
 * end by servePHPEngineConnection() on the same thread; parse() then sorts the answer into output,
 * errors and the end mark. The engine is started once for the suite, so the tests share it and one
 * script must not spoil the next. Most tests use run(), which takes a fresh connection per script,
 * while the last one sends several requests over a single connection.
 */
#include "server/runtime/Product.h"
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/scripts/FCGIRecord.h"
#include "server/scripts/PHPBuildIn.h"
#include "server/scripts/PHPEngineProcess.h"
#include "ybase/net/YSocket.h"

namespace {

// Collected from all records of one answer. Without the end-request record the answer counts as
// unfinished, whatever output came.
struct EngineAnswer {
    std::string output;  // the standard-output stream: CGI head and body
    std::string errors;  // the standard-error stream
    bool ended = false;  // an end-request record came
};

// Runs a PHP script through the embedded engine as an engine process serves
// it: a FastCGI request over a socket pair, the records of the answer parsed.
class PHPBuildInTest : public ::testing::Test {
protected:
    // Runs once before the first test, not once per test, so state left in the engine by one
    // script would be seen by later ones.
    static void SetUpTestSuite() { startPHPEngine(); }
    static void TearDownTestSuite() { stopPHPEngine(); }

    EngineAnswer run(const std::string& source, const char* method = "GET", const std::string& body = "",
                     const char* query = "", bool engineStarted = true)
    {
        char path[] = "/tmp/corvane-php-XXXXXX.php";
        // The 4 is the length of ".php", which mkstemps() leaves in place. It writes the chosen
        // name into path, so that has to be an array and not a literal.
        int fd = mkstemps(path, 4);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(source.size()), write(fd, source.data(), source.size()));
        close(fd);
        YString request = makeRequest(path, method, body, query, false);
        int pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        // Nobody reads yet, so the whole request must fit into the socket's buffer or this write
        // would block. The same goes for the answer, which is read only after the engine is done.
        EXPECT_EQ(static_cast<ssize_t>(request.length()), write(pair[1], request.getBuf(), request.length()));
        {
            YSocket connection(pair[0]);
            servePHPEngineConnection(connection, engineStarted);
            // Closing the engine's end lets the read loop below come to an end of file instead of
            // waiting for more.
            connection.close();
        }
        std::string received;
        char buffer[65536];
        ssize_t got;
        while ((got = read(pair[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(got));
        close(pair[1]);
        unlink(path);
        return parse(received);
    }

    // The records of one request for the script at path.
    static YString makeRequest(const char* path, const char* method, const std::string& body, const char* query,
                               bool keepConnection)
    {

        // The request consists of the begin record, the parameters, the body and an empty input
        // record, all in one buffer that the caller sends at once.
        YString params;
        auto add = [&](const char* name, const std::string& value) {
            FCGIRecord::appendNameValue(params, name, strlen(name), value.data(), value.size());
        };
        add("REQUEST_METHOD", method);
        add("QUERY_STRING", query);
        add("SCRIPT_FILENAME", path);
        add("SCRIPT_NAME", "/test.php");
        add("REQUEST_URI", "/test.php");
        add("SERVER_PROTOCOL", "HTTP/1.1");
        // Sent for an empty body too, as 0. The content type below is left out in that case.
        add("CONTENT_LENGTH", std::to_string(body.size()));
        if (!body.empty())
            add("CONTENT_TYPE", "application/x-www-form-urlencoded");
        add("HTTP_X_CUSTOM", "custom");
        add("HTTP_COOKIE", "k=v");
        YString request;
        FCGIRecord::appendRequestHead(request, params, keepConnection);
        // A record holds at most MAX_CONTENT bytes, so a body of 100000 becomes records of 65535
        // and 34465. An empty body adds none here.
        for (size_t at = 0; at < body.size(); at += FCGIRecord::MAX_CONTENT) {
            size_t piece = std::min<size_t>(FCGIRecord::MAX_CONTENT, body.size() - at);
            FCGIRecord::appendRecord(request, FCGIRecord::STDIN,
                                     reinterpret_cast<const unsigned char*>(body.data() + at), piece);
        }
        // The empty input record marks the end of the body and is needed even when there is no
        // body.
        FCGIRecord::appendRecord(request, FCGIRecord::STDIN, nullptr, 0);
        return request;
    }

    // Begins at the first byte on every call, so it can be repeated on a buffer that is still
    // growing. It stops when fewer bytes than a record header are left.
    static EngineAnswer parse(const std::string& bytes)
    {
        EngineAnswer answer;
        size_t at = 0;
        while (at + FCGIRecord::HEADER_SIZE <= bytes.size()) {
            FCGIRecord::Header header =
                FCGIRecord::decodeHeader(reinterpret_cast<const unsigned char*>(bytes.data() + at));
            std::string content = bytes.substr(at + FCGIRecord::HEADER_SIZE, header.contentLength);
            if (header.type == FCGIRecord::STDOUT)
                answer.output += content;
            else if (header.type == FCGIRecord::STDERR)
                answer.errors += content;
            else if (header.type == FCGIRecord::END_REQUEST)
                answer.ended = true;
            at += FCGIRecord::HEADER_SIZE + header.contentLength + header.paddingLength;
        }
        return answer;
    }

    static std::string headOf(const EngineAnswer& answer)
    {
        // Keeps the line end of the last header, so a test can search for a whole line with "\r\n"
        // on both sides wherever it stands.
        return answer.output.substr(0, answer.output.find("\r\n\r\n") + 2);
    }
    static std::string bodyOf(const EngineAnswer& answer)
    {
        size_t end = answer.output.find("\r\n\r\n");
        // Gives an empty string for a missing head end as well as for an empty body.
        return end == std::string::npos ? "" : answer.output.substr(end + 4);
    }
};

}  // namespace

TEST_F(PHPBuildInTest, HeadCarriesStatusAndTheLastOfReplacedHeaders)
{
    // header() replaces an earlier line of the same name by default, while false as the second
    // argument adds another one. So X-A keeps only its last value and X-B keeps both.
    EngineAnswer answer = run("<?php header('X-A: 1'); header('X-A: 2'); header('X-B: 1', false);"
                              "header('X-B: 2', false); header_remove('X-Gone'); http_response_code(404);"
                              "echo 'gone';");
    std::string head = headOf(answer);
    // Position 0 means the status has to be the very first line of the head.
    EXPECT_EQ(0u, head.find("Status: 404\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-A: 2\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("X-A: 1")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-B: 1\r\nX-B: 2\r\n")) << head;
    EXPECT_EQ("gone", bodyOf(answer));
    EXPECT_TRUE(answer.ended);
}

TEST_F(PHPBuildInTest, ExitAndFatalErrorsEndTheRequestAndTheEngineGoesOn)
{
    EngineAnswer exited = run("<?php echo 'before'; exit(); echo 'after';");
    EXPECT_EQ("before", bodyOf(exited));
    EXPECT_TRUE(exited.ended);

    // With display off and logging on, the message has to arrive on the error stream and not in
    // the page. The call to an undefined function stops the script before the echo.
    EngineAnswer fatal = run("<?php ini_set('display_errors', '0'); ini_set('log_errors', '1');"
                             "ini_set('error_log', ''); no_such_function(); echo 'never';");
    EXPECT_EQ(0u, headOf(fatal).find("Status: 500\r\n")) << fatal.output;
    EXPECT_EQ(std::string::npos, fatal.output.find("never"));
    EXPECT_NE(std::string::npos, fatal.errors.find("no_such_function")) << fatal.errors;
    EXPECT_TRUE(fatal.ended);

    // Runs after an exit and a fatal error in the same engine, which shows that neither of them
    // ended it.
    EXPECT_EQ("still here", bodyOf(run("<?php echo 'still here';")));
}

TEST_F(PHPBuildInTest, BodyVariablesAndCookiesReachTheScript)
{
    EngineAnswer answer = run("<?php echo $_POST['a'], '|', $_SERVER['REQUEST_METHOD'], '|', $_GET['q'], '|',"
                              "$_SERVER['HTTP_X_CUSTOM'], '|', $_COOKIE['k'], '|', $_SERVER['SERVER_SOFTWARE'], '|',"
                              "PHP_SAPI;",
                              "POST", "a=hello", "q=1");
    // The request carries no SERVER_SOFTWARE, so the engine has to supply that value itself. The
    // other fields come from the query, the form body and the parameters set in makeRequest().
    EXPECT_EQ(std::string("hello|POST|1|custom|v|") + Product::SHORT + "|Corvane", bodyOf(answer));
}

TEST_F(PHPBuildInTest, UnreadBodyIsConsumedAndAScriptThatPrintsNothingStillHasAHead)
{
    // The script neither reads the body nor prints, so the engine has to take the 100000 bytes off
    // the connection and send a head without any output to trigger it.
    EngineAnswer answer = run("<?php ", "POST", std::string(100000, 'x'));
    // The plain 200 case is expected without a Status line.
    EXPECT_EQ(std::string::npos, answer.output.find("Status:")) << answer.output;
    EXPECT_NE(std::string::npos, answer.output.find("\r\n\r\n"));
    EXPECT_TRUE(answer.ended);
}

TEST_F(PHPBuildInTest, ErrorLogGoesToTheErrorStream)
{
    EngineAnswer answer = run("<?php error_log('marker-51c'); echo 'ok';");
    // The logged text must not leak into the page, so the body has to be exactly what was echoed.
    EXPECT_EQ("ok", bodyOf(answer));
    EXPECT_NE(std::string::npos, answer.errors.find("marker-51c")) << answer.errors;
}

TEST_F(PHPBuildInTest, AnEngineThatCouldNotStartAnswersWithTheStartFailure)
{
    // The last argument tells the engine side that the start failed. The request is still answered
    // in full, with the failure text both as the body and on the error stream, and the script does
    // not run.
    EngineAnswer answer = run("<?php echo 'never';", "POST", "a=1", "", false);
    EXPECT_EQ(0u, headOf(answer).find("Status: 500\r\n")) << answer.output;
    EXPECT_EQ(ENGINE_START_FAILURE, bodyOf(answer));
    EXPECT_NE(std::string::npos, answer.errors.find(ENGINE_START_FAILURE));
    EXPECT_TRUE(answer.ended);
}

// A server that asks to keep the connection sends its next request there
// once the answer is in; the engine serves it, also after a body the script
// left unread, and lets the connection go when the flag is not set.
TEST_F(PHPBuildInTest, KeptConnectionCarriesRequestAfterRequest)
{
    char path[] = "/tmp/corvane-php-XXXXXX.php";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    // One script serves all steps. It prints the method and n, so an answer can be matched to the
    // request it belongs to.
    const std::string source = "<?php echo $_SERVER['REQUEST_METHOD'], ' ', $_GET['n'];";
    ASSERT_EQ(static_cast<ssize_t>(source.size()), write(fd, source.data(), source.size()));
    close(fd);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    YSocket connection(pair[0]);
    struct Step {
        const char* method;
        std::string body;
        const char* query;
        bool keep;
    };
    // The second step leaves 100000 body bytes unread by the script. If they stayed in the
    // connection, the engine would take them for the start of the third request.
    const Step steps[] = {{"GET", "", "n=1", true}, {"POST", std::string(100000, 'x'), "n=2", true},
                          {"GET", "", "n=3", false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.query);
        YString request = makeRequest(path, step.method, step.body, step.query, step.keep);
        ASSERT_EQ(static_cast<ssize_t>(request.length()), write(pair[1], request.getBuf(), request.length()));
        // The return value tells whether the connection may carry another request, so it has to
        // follow the flag of this step.
        EXPECT_EQ(step.keep, servePHPEngineConnection(connection, true));
        std::string received;
        char buffer[65536];
        // A kept connection gives no end of file, so reading goes on until the end-request record
        // is there. A read of 0 or less fails the test instead of looping.
        while (parse(received).ended == false) {
            ssize_t got = read(pair[1], buffer, sizeof buffer);
            ASSERT_GT(got, 0);
            received.append(buffer, static_cast<size_t>(got));
        }
        // query + 2 skips "n=", so the second step expects "POST 2".
        EXPECT_EQ(std::string(step.method) + " " + (step.query + 2), bodyOf(parse(received)));
    }
    connection.close();
    close(pair[1]);
    unlink(path);
}

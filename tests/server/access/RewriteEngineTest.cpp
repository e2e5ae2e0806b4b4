/*
 * Checks the text side of the rewrite engine: expanding back references and variables, escaping
 * redirect locations, and mapping redirect flags to statuses. The expansion tests use a request
 * filled in by hand and two finished matches, while the last test loads a real .htaccess file and
 * evaluates it. None of them needs a connection, as request and response are built with null
 * pointers in its place.
 */
#include "server/runtime/Product.h"
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/access/ModRewrite.h"
#include "server/access/RewriteEngine.h"
#include "server/access/RewriteEnvironment.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"

namespace {

// Sets up one match for the rule, whose groups answer $N, and one for the condition, whose groups
// answer %N. Here $1 is "2024", $2 is "hello world", %1 is "www" and %2 is "example.com".
class Expansion : public ::testing::Test {
protected:
    Expansion() : response(nullptr, nullptr), request(&response, nullptr)
    {
        request.scriptName = "/blog/post";
        request.queryString = "a=1%20b";
        request.filePath = "/srv/www/blog/post";
        request.method = "GET";
        request.remoteAddr = "192.0.2.7";
        // Header names are put in upper case, while the table asks for X-Forwarded-Proto in mixed
        // case, so the lookup has to ignore case.
        request.headers.put("HOST", "www.example.com");
        request.headers.put("X-FORWARDED-PROTO", "https");
        request.lines.add("GET /blog/post?a=1%20b HTTP/1.1");
        ruleSubject = "post/2024/hello world";
        EXPECT_TRUE(rule.compile("^post/(\\d+)/(.*)$", false, error));
        EXPECT_TRUE(rule.match(ruleSubject, &ruleGroups));
        conditionSubject = "www.example.com";
        EXPECT_TRUE(condition.compile("^(www)\\.(.*)$", false, error));
        EXPECT_TRUE(condition.match(conditionSubject, &conditionGroups));
    }

    YString expand(const char* text, uint32_t flags = 0, bool withRuleGroups = true)
    {
        // A null pointer for the rule groups tells expand to leave $N in the text. Groups and
        // subject are handed over as a pair, so a subject must keep the value it was matched with.
        return RewriteEngine::expand(text, request, &owner, withRuleGroups ? &ruleGroups : nullptr, ruleSubject,
                                     &conditionGroups, conditionSubject, flags);
    }

    // Members are initialised in the order declared, so response has to stand before request,
    // which takes its address.
    HTTPResponse response;
    HTTPRequest request;
    ModRewrite owner;
    YString error;
    RegularExpression rule, condition;
    RegularExpression::Groups ruleGroups, conditionGroups;
    YString ruleSubject, conditionSubject;
};

TEST_F(Expansion, BackReferencesVariablesAndEscapes)
{
    // References run from 1 to 9: $0 and $10 stay as written, while $9, a group the pattern lacks,
    // becomes empty. So does an unknown variable, but a variable without its closing brace is
    // kept. The query string comes out decoded, except with FLAG_LAST, where "a=1%20b" stays raw.
    struct Case {
        const char* text;
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {"index.php?y=$1&t=$2", 0, "index.php?y=2024&t=hello world"},
        {"$0 $10 %0 %10 $9", 0, "$0 $10 %0 %10 "},
        {"%2 from %1", 0, "example.com from www"},
        {"\\$1 \\%1", 0, "$1 %1"},
        {"%{HTTP:X-Forwarded-Proto}%{REQUEST_URI}", 0, "https/blog/post"},
        {"%{HTTP_HOST} %{REQUEST_METHOD} %{REMOTE_ADDR} %{HTTPS}", 0, "www.example.com GET 192.0.2.7 off"},
        {"%{QUERY_STRING}", 0, "a=1 b"},
        {"%{QUERY_STRING}", SRewrite::FLAG_LAST, "a=1%20b"},
        {"%{THE_REQUEST}", 0, "GET /blog/post?a=1%20b HTTP/1.1"},
        {"%{UNKNOWN}|%{TIME_NOPE}|%{API_VERSION}|%{IS_SUBREQ}", 0, "||2.0|false"},
        {"%{SERVER_SOFTWARE}", 0, "Corvane+with+PHP+" PHP_VERSION},
        {"%{SERVER_SOFTWARE}", SRewrite::FLAG_BACKREF_NO_PLUS, "Corvane%20with%20PHP%20" PHP_VERSION},
        {"q=$2", SRewrite::FLAG_ESCAPE_BACKREFS, "q=hello+world"},
        {"q=$2", SRewrite::FLAG_ESCAPE_BACKREFS | SRewrite::FLAG_BACKREF_NO_PLUS, "q=hello%20world"},
        {"%{unclosed", 0, "%{unclosed"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(expand(c.text, c.flags), c.expected) << c.text;
    }
    // Without rule groups (conditions, negated patterns) $N stays as written.
    EXPECT_STREQ(expand("$1-%1", 0, false), "$1-www");
}

TEST_F(Expansion, EnvironmentOfTheRequestThenTheTable)
{
    RewriteEnvironment::set("CORVANE_TEST_SHARED", "shared value");
    owner.getRequestEnvironment().put("CORVANE_TEST_OWN", "own");
    EXPECT_STREQ(expand("%{ENV:CORVANE_TEST_OWN}/%{ENV:CORVANE_TEST_SHARED}"), "own/shared value");
    EXPECT_STREQ(expand("%{ENV:CORVANE_TEST_SHARED}", SRewrite::FLAG_ESCAPE_BACKREFS), "shared+value");
    // The table behind RewriteEnvironment is shared by the whole process, so it is emptied here to
    // keep its values out of other tests.
    RewriteEnvironment::clear();
    EXPECT_STREQ(expand("%{ENV:CORVANE_TEST_SHARED}"), "");
}

TEST(RewriteEscaping, LocationsAndStatuses)
{
    // A valid escape such as %2F is kept, while the '%' of "%zz" becomes %25. In the path '&' and
    // '=' are escaped, after the first '?' they are not, and a second '?' becomes %3F. Escaped
    // line ends cannot start a new header line.
    struct Case {
        const char* location;
        const char* expected;
    } cases[] = {
        {"/a b/c?x=1&y=a b", "/a%20b/c?x=1&y=a%20b"},
        {"/keep%2Fthis%zz", "/keep%2Fthis%25zz"},
        {"/p?q=1?r=2", "/p?q=1%3Fr=2"},
        {"/a&b=c", "/a%26b%3Dc"},
        {"/line\r\nSet-Cookie: x", "/line%0D%0ASet-Cookie:%20x"},
        {"http://example.com/x", "http://example.com/x"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(RewriteEngine::escapeLocation(c.location), c.expected) << c.location;
    }
    EXPECT_EQ(RewriteEngine::redirectStatus("permanent"), 301u);
    EXPECT_EQ(RewriteEngine::redirectStatus("temp"), 302u);
    EXPECT_EQ(RewriteEngine::redirectStatus("seeother"), 303u);
    EXPECT_EQ(RewriteEngine::redirectStatus("gone"), 410u);
    EXPECT_EQ(RewriteEngine::redirectStatus("307"), 307u);
    // Without a value, or with one that is neither a known name nor a status, the redirect is a
    // 302.
    EXPECT_EQ(RewriteEngine::redirectStatus(""), 302u);
    EXPECT_EQ(RewriteEngine::redirectStatus("bogus"), 302u);
}

TEST(RewriteRun, ARuleThatKeepsGrowingTheURIStopsAtItsLimit)
{
    // Found by the fuzzer: under [N] the URI grew by "/sub" on each of the
    // 32000 restarts, every one copying and matching the longer path.
    char pattern[] = "/tmp/corvane-rewrite-XXXXXX";
    // mkdtemp writes the final name into its argument, so pattern has to be a writable array and
    // is copied afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string file = dir + "/.htaccess";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before loadFile reads it.
    std::ofstream(file) << "RewriteEngine on\nRewriteRule ^(.*)$ /sub/$1 [N]\n";

    HTTPResponse response(nullptr, nullptr);
    HTTPRequest request(&response, nullptr);
    request.method = "GET";
    request.methodIndex = HTTPRequest::METHOD_GET;
    request.lines.add("GET /x HTTP/1.1");
    request.documentRoot = dir.c_str();
    request.setURI("/x", HTTPRequest::URI_REQUEST);
    ModRewrite owner;
    owner.startRequest();
    owner.setHostDocumentRoot(request.documentRoot);
    owner.reset();
    owner.loadFile("/", file.c_str());
    std::string message;
    try {
        AccessDecision answer;
        owner.evaluate(request, answer);
    } catch (const YException& e) {
        message = e.getMessage();
    }
    // The reported line is that of the rule, the second in the file.
    EXPECT_EQ(message, file + " (Line 2): RewriteRule error. Rewritten URI too long.");
    std::filesystem::remove_all(dir);
}

}  // namespace

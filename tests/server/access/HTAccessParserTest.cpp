/*
 * Checks how a line of an .htaccess file becomes records. HTAccessTokenizer::tokenize first splits
 * a line into tokens, and HTAccessParser::parseLine turns a line into records that it appends to
 * the lists of an SRewriteChache, so one entry passed to several calls gathers a whole file.
 * Errors come out as a YException whose text names file, line and directive, and the tests compare
 * that text in full.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/access/HTAccessParser.h"
#include "server/access/HTAccessTokenizer.h"
#include "ybase/except/YException.h"

namespace {

// Copies the tokens into a vector so that a wrong count and a wrong text both show up in one
// comparison. The limit counts the fields that are split off, and what follows them becomes one
// more token: "a b c d e f g h" with limit 5 gives six tokens, the last being "f g h".
std::vector<std::string> tokens(const char* line, int limit = HTAccessTokenizer::DEFAULT_FIELDS)
{
    YString out[SRewrite::MAX_TOKENS];
    int count = HTAccessTokenizer::tokenize(line, limit, out);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.emplace_back(static_cast<const char*>(out[i]));
    return result;
}

using Tokens = std::vector<std::string>;

TEST(HTAccessTokenizer, SplitsQuotesAndKeepsTheRestAsOneToken)
{
    // Quotes around a text are dropped, but an empty pair stays as two quote characters, so a
    // condition can still compare with the empty string. An escaped quote does not end the quoted
    // text and keeps its backslash. A character right after the closing quote joins the same
    // token, which is why the FilesMatch pattern ends in '>'.
    struct Case {
        const char* line;
        int limit;
        Tokens expected;
    } cases[] = {
        {"RewriteRule ^(.*)$ index.php [QSA,L]", 3, {"RewriteRule", "^(.*)$", "index.php", "[QSA,L]"}},
        {"RewriteRule   a    b", 3, {"RewriteRule", "a", "b"}},
        {"ErrorDocument 404 \"Not here, sorry\"", 3, {"ErrorDocument", "404", "Not here, sorry"}},
        {"RewriteCond %{HTTP_REFERER} !=\"\"", 3, {"RewriteCond", "%{HTTP_REFERER}", "!=\"\""}},
        {"RewriteCond %{X} \"\"", 3, {"RewriteCond", "%{X}", "\"\""}},
        {"Header set X-A \"a \\\"quoted\\\" b\"", 5, {"Header", "set", "X-A", "a \\\"quoted\\\" b"}},
        {"Header always set X-A \"v w\" extra words", 5, {"Header", "always", "set", "X-A", "v w", "extra words"}},
        {"require user alice bob carol", 3, {"require", "user", "alice", "bob carol"}},
        {"RewriteRule a\tb c", 3, {"RewriteRule", "a\tb", "c"}},  // a tab is no separator
        {"<FilesMatch \"\\.(ini|log)$\">", 3, {"<FilesMatch", "\\.(ini|log)$>"}},
        {"a b c d e f g h", 5, {"a", "b", "c", "d", "e", "f g h"}},
        {"RewriteRule a\\\\\" b c\"", 3, {"RewriteRule", "a\\\\ b c"}},  // \\ escapes itself, the quote opens
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokens(c.line, c.limit), c.expected) << c.line;
    }
}

TEST(HTAccessParser, RuleFlagsAndValues)
{
    SRewrite record;
    YString unknown;
    // The result is false because of the one unknown flag, whose name is handed back through the
    // last argument. The flags around it are still recorded, CO after it included, and the blank
    // before L and the lower-case nc do no harm.
    EXPECT_FALSE(HTAccessParser::parseFlags("[R=301, L,nc,QSA,E=A:b:c,E=!B,T=text/x-y,S=2,unknown,CO=x]", record,
                                            false, &unknown));
    EXPECT_STREQ(unknown, "unknown");
    uint32_t expected = SRewrite::FLAG_REDIRECT | SRewrite::FLAG_LAST | SRewrite::FLAG_NOCASE |
                        SRewrite::FLAG_QSAPPEND | SRewrite::FLAG_ENV | SRewrite::FLAG_TYPE | SRewrite::FLAG_SKIP |
                        SRewrite::FLAG_COOKIE;
    EXPECT_EQ(record.flags, expected);
    EXPECT_STREQ(record.redirectValue, "301");
    EXPECT_STREQ(record.typeValue, "text/x-y");
    EXPECT_STREQ(record.skipValue, "2");
    // Each E flag adds an entry, in the order written. The value is kept whole after the '=', with
    // further colons and the leading '!' left for later use.
    ASSERT_EQ(record.envValues.size(), 2u);
    EXPECT_STREQ(record.envValues[0], "A:b:c");
    EXPECT_STREQ(record.envValues[1], "!B");

    SRewrite longNames;
    HTAccessParser::parseFlags("[redirect=permanent,last,chain,noescape,qsdiscard,passthrough,END,B,BNP]",
                               longNames, false);
    EXPECT_EQ(longNames.flags, SRewrite::FLAG_REDIRECT | SRewrite::FLAG_LAST | SRewrite::FLAG_CHAIN |
                                   SRewrite::FLAG_NOESCAPE | SRewrite::FLAG_QSDISCARD | SRewrite::FLAG_PASSTHROUGH |
                                   SRewrite::FLAG_END | SRewrite::FLAG_ESCAPE_BACKREFS |
                                   SRewrite::FLAG_BACKREF_NO_PLUS);

    // With the last argument true the flags are read as those of a condition. L is not one of
    // them, so the call returns false, yet NC and OR stay set.
    SRewrite condition;
    EXPECT_FALSE(HTAccessParser::parseFlags("[NC,OR,L]", condition, true));
    EXPECT_EQ(condition.flags, SRewrite::FLAG_NOCASE | SRewrite::FLAG_OR);
}

TEST(HTAccessParser, ConditionOperators)
{
    struct Case {
        const char* line;
        const char* op;
        // The expected operand is what follows the operator: "-lt12" gives "-lt" and "12". The
        // longer operator has to win, since "<=abc" must not be read as "<" with the operand
        // "=abc".
        const char* operand;
        bool negated;
        bool regex;
    } cases[] = {
        {"RewriteCond %{REQUEST_FILENAME} !-f", "-f", "", true, false},
        {"RewriteCond %{TIME_HOUR} -lt12", "-lt", "12", false, false},
        {"RewriteCond %{A} <=abc", "<=", "abc", false, false},
        {"RewriteCond %{A} >b", ">", "b", false, false},
        {"RewriteCond %{A} !=\"\"", "=", "\"\"", true, false},
        {"RewriteCond %{HTTP_HOST} ^www\\. [NC]", "", "^www\\.", false, true},
    };
    for (const Case& c : cases) {
        SRewriteChache entry;
        HTAccessParser::parseLine(c.line, 1, "f", entry);
        ASSERT_EQ(entry.rewriteList.size(), 1u) << c.line;
        SRewrite& record = *entry.rewriteList[0];
        EXPECT_STREQ(record.op, c.op) << c.line;
        YString operand;
        // The operand has no string of its own: it is the tail of tokens[2] from operandOffset, so
        // a change to that token must keep the offset in step.
        record.tokens[2].substring(record.operandOffset, operand);
        EXPECT_STREQ(operand, c.operand) << c.line;
        EXPECT_EQ(record.negated, c.negated) << c.line;
        // A compiled pattern exists just for the row without an operator; the rows with an
        // operator leave it null.
        EXPECT_EQ(record.pattern != nullptr, c.regex) << c.line;
    }
}

TEST(HTAccessParser, ListsOfTheDirectivesAndIgnoredLines)
{
    SRewriteChache entry;
    const char* lines[] = {"RewriteEngine On", "ErrorDocument 404 /nf.html", "Redirect /a /b", "Header set X y",
                           "<FilesMatch \"\\.pdf$\">", "Header set X-Pdf y", "</FilesMatch>",
                           "<IfModule mod_rewrite.c>", "Options -Indexes", "RewriteOptions inherit",
                           "Require all denied", "Order allow,deny", "Deny from all"};
    unsigned line = 1;
    // The IfModule, Options and RewriteOptions lines add no record to the four lists, which is why
    // thirteen lines leave one rewrite record, that of RewriteEngine.
    for (const char* text : lines) HTAccessParser::parseLine(text, line++, "f", entry);
    EXPECT_EQ(entry.rewriteList.size(), 1u);
    EXPECT_EQ(entry.accessList.size(), 6u);    // ErrorDocument, block, end, Require, Order, Deny
    EXPECT_EQ(entry.redirectList.size(), 3u);  // Redirect, block copy, end copy
    EXPECT_EQ(entry.headerList.size(), 4u);
    // A FilesMatch block goes into three lists so that each can be walked on its own. The copy
    // among the header rules points back to the record in accessList, which stands at index 1
    // after ErrorDocument. The link is a plain pointer, so that record has to outlive the copy.
    EXPECT_EQ(entry.headerList[1]->blockLink, entry.accessList[1].get());
    EXPECT_STREQ(entry.headerList[2]->headerName, "X-Pdf");
}

TEST(HTAccessParser, RewriteBaseGetsItsSlash)
{
    SRewriteChache entry;
    // The base is stored with a trailing slash, so "/blog" becomes "/blog/" and a relative target
    // can be appended directly.
    HTAccessParser::parseLine("RewriteBase /blog", 1, "f", entry);
    EXPECT_STREQ(entry.rewriteList[0]->tokens[1], "/blog/");
}

TEST(HTAccessParser, ErrorsNameFileAndLine)
{
    SRewriteChache entry;
    try {
        // The blank ends the pattern, so "^(a" is what gets compiled, and its open parenthesis is
        // the error.
        HTAccessParser::parseLine("RewriteRule ^(a b", 7, "/site/.htaccess", entry);
        FAIL() << "no error";
    } catch (const YException& e) {
        EXPECT_STREQ(e.getMessage(), "/site/.htaccess (Line 7): RewriteRule error. missing closing parenthesis.");
    }
}

TEST(HTAccessParser, HeaderRulesNeedANameClientsCanRead)
{
    // The fuzzer found "Header always set X-Alw\x9dys yes" going out as a
    // header line no client accepts.
    struct Case {
        // The \x9d escape ends before the 'y', which is no hex digit, so the name holds one byte
        // outside ASCII. A trailing colon is tolerated, but a colon alone leaves no name. The
        // unset and echo rows may hold a blank or a regular expression.
        const char* line;
        const char* error;  // empty: accepted
    } cases[] = {
        {"Header always set X-Alw\x9dys yes", "Invalid header name"},
        {"Header set \"Bad Name\" x", "Invalid header name"},
        {"Header add : x", "Invalid header name"},
        {"Header set X-Ok: yes", ""},
        {"Header merge Cache-Control no-cache", ""},
        {"Header unset \"Any Name\"", ""},
        {"Header echo ^X-.*$", ""},
    };
    for (const Case& c : cases) {
        SRewriteChache entry;
        std::string message;
        try {
            HTAccessParser::parseLine(c.line, 3, "/site/.htaccess", entry);
        } catch (const YException& e) {
            message = e.getMessage();
        }
        // An empty message means that nothing was thrown, so the accepted rows also fail if an
        // unexpected YException arrives.
        if (*c.error == 0) {
            EXPECT_EQ(message, "") << c.line;
        } else {
            EXPECT_EQ(message, std::string("/site/.htaccess (Line 3): Header error. ") + c.error + ".") << c.line;
        }
    }
}

}  // namespace

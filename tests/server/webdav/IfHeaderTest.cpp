/*
 * Checks IfHeader in two stages: parse turns the header text into lists of conditions, and
 * evaluate decides whether they hold for the locks and entity tags that a resolver reports.
 * FakeResolver answers from two maps filled by the test, so no real files or locks are involved.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "server/webdav/IfHeader.h"

namespace {

// Locks and entity tags by resource ("" is the request's own).
class FakeResolver : public IfHeader::Resolver {
public:
    std::map<std::string, std::set<std::string>> tokens;
    std::map<std::string, std::string> tags;

    bool hasLockToken(const YString& resource, const YString& token) override
    {
        auto found = tokens.find(static_cast<const char*>(resource));
        return found != tokens.end() && found->second.count(static_cast<const char*>(token)) > 0;
    }
    YString entityTag(const YString& resource) override
    {
        auto found = tags.find(static_cast<const char*>(resource));
        // An unknown resource yields an empty string, which stands for having no entity tag.
        return found == tags.end() ? YString() : YString(found->second.c_str());
    }
};

TEST(IfHeaderTest, RejectsMalformedHeaders)
{
    // Among these are a resource without a list, an empty list, an empty token, unclosed brackets,
    // and a header that mixes lists without a resource and lists with one.
    for (const char* text : {"", "   ", "(", "()", "(<a>", "<http://h/x>", "(<a>) <http://h/x> (<b>)", "(Not)",
                             "(a)", "([etag)", "(<>)", "<http://h/x> junk"}) {
        IfHeader header;
        EXPECT_FALSE(header.parse(text)) << text;
    }
}

TEST(IfHeaderTest, ParsesListsTagsAndTokens)
{
    IfHeader header;
    ASSERT_TRUE(header.parse("<http://h/a> (<urn:uuid:1> [\"e1\"]) (Not <DAV:no-lock>) <http://h/b> (<urn:uuid:2>)"));
    ASSERT_EQ(header.getLists().size(), 3u);
    EXPECT_TRUE(header.getLists()[0].resource.equals("http://h/a"));
    EXPECT_TRUE(header.getLists()[1].resource.equals("http://h/a"));
    EXPECT_TRUE(header.getLists()[1].conditions[0].negated);
    EXPECT_TRUE(header.getLists()[2].resource.equals("http://h/b"));
    EXPECT_FALSE(header.getLists()[0].conditions[1].isToken);
    // The square brackets are dropped but the quotes stay part of the value.
    EXPECT_TRUE(header.getLists()[0].conditions[1].value.equals("\"e1\""));
    // Tokens are gathered across all lists in header order. The negated one is included and the
    // entity tag is not, so four conditions give three tokens.
    auto tokens = header.getTokens();
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_TRUE(tokens[0].equals("urn:uuid:1"));
    EXPECT_TRUE(tokens[1].equals("DAV:no-lock"));
}

TEST(IfHeaderTest, EvaluatesAnyListAndEveryCondition)
{
    FakeResolver resolver;
    resolver.tokens[""] = {"urn:uuid:1"};
    resolver.tokens["http://h/b"] = {"urn:uuid:2"};
    resolver.tags[""] = "\"e1\"";
    // A weak tag W/"e1" matches the stored "e1". Not applied to a token that nobody holds is true,
    // so that list holds by itself.
    struct Case {
        const char* header;
        bool holds;
    } cases[] = {
        {"(<urn:uuid:1>)", true},
        {"(<urn:uuid:9>)", false},
        {"(<urn:uuid:9>) (<urn:uuid:1>)", true},              // any list
        {"(<urn:uuid:1> [\"e2\"])", false},                    // every condition
        {"(<urn:uuid:1> [\"e1\"])", true},
        {"(<urn:uuid:1> [W/\"e1\"])", true},
        {"(Not <DAV:no-lock>)", true},
        {"(<DAV:no-lock>)", false},
        {"(Not <urn:uuid:1>)", false},
        {"<http://h/b> (<urn:uuid:2>)", true},
        {"<http://h/b> (<urn:uuid:1>)", false},                // the token of another resource
        {"<http://h/c> ([\"e1\"])", false},                   // a missing resource has no tag
    };
    for (const Case& c : cases) {
        IfHeader header;
        ASSERT_TRUE(header.parse(c.header)) << c.header;
        EXPECT_EQ(header.evaluate(resolver), c.holds) << c.header;
    }
}

}  // namespace

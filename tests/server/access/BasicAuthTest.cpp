/*
 * Runs Authorization header values through BasicAuth::parseAuthorization and checks the outcomes:
 * credentials found, no credentials for an empty header, or an HTTPHeaderException that carries
 * the status to answer with.
 */
#include <gtest/gtest.h>

#include "server/access/BasicAuth.h"
#include "server/http/HTTPHeaderException.h"

namespace {

TEST(BasicAuth, AuthorizationHeaders)
{
    struct Case {
        const char* header;
        unsigned status;  // 0: parsed
        bool credentials;
        const char* user;
        const char* password;
    } cases[] = {
        {"", 0, false, "", ""},
        {"Basic YWxpY2U6czNjcmV0", 0, true, "alice", "s3cret"},
        {"basic   YWxpY2U6czNjcmV0  ", 0, true, "alice", "s3cret"},   // any case, blanks trimmed
        {"Basic YWxpY2U6YTpiOmM=", 0, true, "alice", "a:b:c"},       // split at the first ':'
        {"Basic YWxpY2U6czNjcmV0!ignored", 0, true, "alice", "s3cret"},  // decoding stops at '!'
        {"Basic", 400, false, "", ""},
        {"Digest username=alice", 501, false, "", ""},
        {"Basic bm8gY29sb24=", 400, false, "", ""},                   // "no colon"
    };
    for (const Case& c : cases) {
        YString user, password;
        try {
            bool found = BasicAuth::parseAuthorization(c.header, user, password);
            // Reaching this line means nothing was thrown, so a row that expects 400 or 501 fails
            // here on its nonzero status.
            EXPECT_EQ(c.status, 0u) << c.header;
            EXPECT_EQ(found, c.credentials) << c.header;
            EXPECT_STREQ(user, c.user) << c.header;
            EXPECT_STREQ(password, c.password) << c.header;
        } catch (const HTTPHeaderException& e) {
            // Digest is a different scheme and gives 501, while Basic without usable credentials
            // gives 400.
            EXPECT_EQ(e.getStatus().getCode(), c.status) << c.header;
        }
    }
}

}  // namespace

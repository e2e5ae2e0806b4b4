/*
 * Checks PasswordHash against stored values made by crypt(3) and against values that are no usable
 * hash. Each row goes through both the SHA-512 and the DES verifier, so a hash of one scheme must
 * also be refused by the other.
 */
#include <gtest/gtest.h>

#include "server/access/PasswordHash.h"

namespace {

// Hashes of "s3cret" made by the system's crypt(3).
const char* const SHA512 = "$6$abcdefgh$Z7KfoKnKTSZrzo5VZ0YubGLQOj9ov6sHo9TmE3zIU/LHKhpE30zCnZ0mcIXYf9r9rQ4DYaXoxAFSPFlcWdxjB.";
// The round count is part of the stored setting, so the verifier has to read it from there to
// arrive at the same digest.
const char* const SHA512_ROUNDS =
    "$6$rounds=1000$abcdefgh$ts4PqiFqgcN.cen3rF2HotwlQFHljTDeZHA69IhA7TtTfn/oFv0Y/zIU4T41fwzuaPKS2Ob9Piytfd1X44pUw/";
const char* const DES = "abhWCwoTZY2c6";

struct Case {
    const char* password;
    const char* stored;
    // At most one of these two is true in a row.
    bool sha512;
    bool des;
    const char* what;
};

TEST(PasswordHash, VerifiesOnlyTheRightPasswordAgainstItsScheme)
{
    // DES crypt uses eight characters of a password, so "s3cret-and-more" counts as "s3cret-a",
    // which still differs from "s3cret".
    const Case cases[] = {
        {"s3cret", SHA512, true, false, "SHA-512 crypt, right password"},
        {"s3cret", SHA512_ROUNDS, true, false, "SHA-512 crypt with rounds"},
        {"wrong", SHA512, false, false, "SHA-512 crypt, wrong password"},
        {"s3cret", DES, false, true, "DES crypt, right password"},
        {"s3cret-and-more", DES, false, false, "DES looks at 8 characters only, but this differs early"},
        {"wrong", DES, false, false, "DES crypt, wrong password"},
        {"s3cret", "s3cret", false, false, "a plain password stored is never a hash"},
        {"", "", false, false, "empty stored value"},
        {"s3cret", "$6$abcdefgh$", false, false, "a setting without digest"},
        {"s3cret", "*", false, false, "a locked entry"},
        {"s3cret", "$1$abcdefgh$xxxxxxxxxxxxxxxxxxxxxx", false, false, "another crypt scheme"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PasswordHash::verifyPassword(c.password, c.stored), c.sha512) << c.what;
        EXPECT_EQ(PasswordHash::verifyDesPassword(c.password, c.stored), c.des) << c.what;
    }
}

}  // namespace

#pragma once

#include "ybase/text/YString.h"

// Verification and creation of crypt(3) password hashes, through the system's
// libcrypt.
namespace PasswordHash {

// SHA-512 crypt ("$6$[rounds=N$]salt$digest"): true when the password hashes to
// exactly the stored value. A stored value of any other form never verifies.
bool verifyPassword(const YString& password, const YString& stored);

// Traditional DES crypt (two salt characters and eleven digest characters).
// A stored value shorter than two characters never verifies.
bool verifyDesPassword(const YString& password, const YString& stored);

// A new SHA-512 crypt hash of password with a random salt from the system's
// random source; false when libcrypt cannot make one (no random bytes).
bool hashPassword(const YString& password, YString& hash);

}  // namespace PasswordHash

#pragma once

#include "ybase/text/YString.h"

// Verification of stored crypt(3) password hashes. This program never creates
// a hash; it only checks a password against one, through the system's libcrypt.
namespace PasswordHash {

// SHA-512 crypt ("$6$[rounds=N$]salt$digest"): true when the password hashes to
// exactly the stored value. A stored value of any other form never verifies.
bool verifyPassword(const YString& password, const YString& stored);

// Traditional DES crypt (two salt characters and eleven digest characters).
// A stored value shorter than two characters never verifies.
bool verifyDesPassword(const YString& password, const YString& stored);

}  // namespace PasswordHash

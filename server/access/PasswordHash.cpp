#include "server/access/PasswordHash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Runs crypt_r with the stored hash as setting and compares the whole result
// with it in constant time. crypt_r reports a bad setting with a result that
// starts with '*', which can never equal a well-formed stored hash.
bool hashMatches(const YString& password, const YString& stored)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(static_cast<const char*>(password), static_cast<const char*>(stored), data.get());
    if (result == nullptr || result[0] == '*')
        return false;
    const size_t length = std::strlen(result);
    return length == stored.length() && CRYPTO_memcmp(result, static_cast<const char*>(stored), length) == 0;
}

}  // namespace

namespace PasswordHash {

bool verifyPassword(const YString& password, const YString& stored)
{
    if (!stored.startsWith("$6$"))
        return false;
    return hashMatches(password, stored);
}

bool verifyDesPassword(const YString& password, const YString& stored)
{
    // A traditional DES hash is exactly two salt and eleven digest characters;
    // anything else (including the other crypt schemes) is not checked here.
    if (stored.length() != 13 || stored[0] == '$' || stored[0] == '_')
        return false;
    return hashMatches(password, stored);
}

bool hashPassword(const YString& password, YString& hash)
{
    // Without random bytes of its own, crypt_gensalt_rn takes them from the
    // system's random source.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof(setting)) == nullptr)
        return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(static_cast<const char*>(password), setting, data.get());
    if (result == nullptr || result[0] != '$')
        return false;
    hash = result;
    return true;
}

}  // namespace PasswordHash

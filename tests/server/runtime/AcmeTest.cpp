/*
 * Checks the building blocks of an ACME client without any network: encodings, keys and
 * signatures, JSON, retry and renewal times, HTTPS URLs and responses, pending challenges and the
 * grouping of host names. Server answers are literal texts and the current time is an argument, so
 * those results are repeatable. Keys are made afresh, so what depends on them is checked by round
 * trips, by recomputing it or with OpenSSL directly. AcmeChallenges keeps its entries in shared
 * static state, so its test must remove what it adds.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/AcmeCrypto.h"
#include "server/runtime/AcmeHttps.h"
#include "server/runtime/AcmeJson.h"
#include "server/runtime/AcmeSchedule.h"
#include "server/runtime/AcmeService.h"

namespace {

TEST(AcmeCrypto, Base64urlVectorsAndRejections)
{
    // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, which are "-" and "_" in this
    // alphabet. The row of two zero bytes needs its explicit length, as a plain literal would end
    // at the first zero.
    const struct {
        std::string bytes;
        const char* text;
    } rows[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "-_-_"}, {std::string("\0\0", 2), "AAA"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(AcmeCrypto::base64url(row.bytes), row.text) << row.text;
        std::string decoded;
        EXPECT_TRUE(AcmeCrypto::decodeBase64url(row.text, decoded)) << row.text;
        EXPECT_EQ(decoded, row.bytes) << row.text;
    }
    std::string ignored;
    // "+" and "/" belong to plain base64. A single character left over after groups of four
    // carries 6 bits, too few for a byte, and blanks are not skipped.
    for (const char* bad : {"Zm9v+", "Zm9v/", "Z", "Zm9vY", "Zm 9"})
        EXPECT_FALSE(AcmeCrypto::decodeBase64url(bad, ignored)) << bad;
    // Padding is accepted when decoding although base64url() writes none.
    EXPECT_TRUE(AcmeCrypto::decodeBase64url("Zg==", ignored));
    EXPECT_EQ(ignored, "f");

    // A token becomes part of a URL path and of the key authorization, where a dot separates it
    // from the thumbprint, so dots, slashes and escapes are refused.
    EXPECT_TRUE(AcmeCrypto::isToken("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA"));
    for (const char* bad : {"", "a/b", "..", "a.b", "a%2e", "a b", "a+b"})
        EXPECT_FALSE(AcmeCrypto::isToken(bad)) << bad;
    EXPECT_FALSE(AcmeCrypto::isToken(std::string(AcmeCrypto::MAX_TOKEN + 1, 'a')));
}

TEST(AcmeJson, ParsesAnswersAndRefusesMalformedOrDeepTexts)
{
    const AcmeJson order = AcmeJson::parse(
        R"({"status":"pending","expires":"2030-01-01T00:00:00Z","identifiers":[{"type":"dns","value":"a.test"}],)"
        R"("authorizations":["https://ca/authz/1","https://ca/authz/2"],"n":-1.5e2,"ok":true,"none":null,)"
        R"("text":"\u00e9\ud83d\ude00 \"q\" \\ \/ \n"})");
    ASSERT_TRUE(order.isObject());
    EXPECT_EQ(order.textOf("status"), "pending");
    ASSERT_EQ(order["authorizations"].elements().size(), 2u);
    EXPECT_EQ(order["authorizations"].elements()[1].text(), "https://ca/authz/2");
    EXPECT_EQ(order["identifiers"].elements()[0].textOf("value"), "a.test");
    EXPECT_EQ(order["n"].number(), -150);
    EXPECT_TRUE(order["ok"].boolean());
    // An explicit null has a type of its own, distinct from NONE for a member that is not there.
    EXPECT_EQ(order["none"].type(), AcmeJson::Type::NULL_VALUE);
    EXPECT_EQ(order.textOf("text"), "\xc3\xa9\xf0\x9f\x98\x80 \"q\" \\ / \n");
    // A lookup in a missing member gives NONE again, so callers can chain lookups and check once
    // at the end.
    EXPECT_EQ(order["missing"]["deeper"].type(), AcmeJson::Type::NONE);
    // textOf gives "" for a member that is not a text, here an array.
    EXPECT_EQ(order.textOf("authorizations"), "");

    std::string deep;
    for (int i = 0; i <= AcmeJson::MAX_DEPTH + 1; ++i)
        deep += "[";
    // One error anywhere makes the whole result NONE, with no partial value: text after the value,
    // a missing colon, a trailing comma, a raw newline in a string, an unknown escape, a cut-off
    // word, an empty text and nesting beyond the limit.
    for (const std::string& bad : {std::string("{\"a\":1} x"), std::string("{\"a\" 1}"), std::string("[1,]"),
                                   std::string("\"a\nb\""), std::string("{\"a\":\"\\x\"}"), std::string("tru"),
                                   std::string(""), deep})
        EXPECT_EQ(AcmeJson::parse(bad).type(), AcmeJson::Type::NONE) << bad;

    const std::string quoted = AcmeJson::quote("a\"b\\c\n\x01");
    EXPECT_EQ(quoted, "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(AcmeJson::parse(quoted).text(), "a\"b\\c\n\x01");
}

// The ES256 signature of a JWS, verified as a JWS verifier does.
bool verifyJws(EVP_PKEY* key, const AcmeJson& jws)
{
    // A JWS carries the signature as two 32-byte numbers, r then s, while OpenSSL verifies the DER
    // form. The two halves are therefore put into an ECDSA_SIG and encoded again.
    std::string raw;
    if (!AcmeCrypto::decodeBase64url(jws.textOf("signature"), raw) || raw.size() != 64)
        return false;
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    // What is signed is the encoded text of both parts joined by a dot, not the decoded bytes.
    const std::string input = jws.textOf("protected") + "." + jws.textOf("payload");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Only 1 means success; other results, negative ones included, are a mismatch or an error, so
    // they must not be used as a plain truth value.
    const bool valid = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
                       && EVP_DigestVerify(context, der, static_cast<size_t>(length),
                                           reinterpret_cast<const unsigned char*>(input.data()), input.size())
                              == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    return valid;
}

TEST(AcmeCrypto, SignsJwsWithTheAccountKeyAndDerivesTheKeyAuthorization)
{
    AcmeCrypto::Key key = AcmeCrypto::newAccountKey();
    ASSERT_TRUE(key);
    const std::string jwk = AcmeCrypto::jwk(key.get());
    const AcmeJson parsed = AcmeJson::parse(jwk);
    // The members in the order of the thumbprint's input, coordinates of 32 bytes.
    EXPECT_EQ(jwk.rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);
    // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. A coordinate with
    // leading zero bytes must still be written in full length.
    EXPECT_EQ(parsed.textOf("x").size(), 43u);
    EXPECT_EQ(parsed.textOf("y").size(), 43u);
    const std::string thumbprint = AcmeCrypto::thumbprint(key.get());
    // The hash is taken over the exact text of jwk(), so another member order or an added space
    // there would change the thumbprint and with it every key authorization.
    EXPECT_EQ(thumbprint, AcmeCrypto::base64url(AcmeCrypto::sha256(jwk)));
    EXPECT_EQ(AcmeCrypto::keyAuthorization("tok-EN_1", key.get()), "tok-EN_1." + thumbprint);

    const std::string header = R"({"alg":"ES256","kid":"https://ca/acct/1","nonce":"n1","url":"https://ca/new"})";
    // The empty payload is a case of its own: ACME uses it to fetch a resource with a signed
    // request. The signed text then ends with the dot.
    for (const std::string& payload : {std::string("{\"a\":1}"), std::string()}) {
        const AcmeJson jws = AcmeJson::parse(AcmeCrypto::signJws(key.get(), header, payload));
        ASSERT_TRUE(jws.isObject());
        std::string decoded;
        ASSERT_TRUE(AcmeCrypto::decodeBase64url(jws.textOf("protected"), decoded));
        EXPECT_EQ(decoded, header);
        ASSERT_TRUE(AcmeCrypto::decodeBase64url(jws.textOf("payload"), decoded));
        EXPECT_EQ(decoded, payload);
        EXPECT_TRUE(verifyJws(key.get(), jws));
    }
    // The key survives its PEM form.
    AcmeCrypto::Key again = AcmeCrypto::readPrivateKeyPem(AcmeCrypto::privateKeyPem(key.get()));
    ASSERT_TRUE(again);
    // The thumbprint covers the public coordinates, so equal thumbprints show that the same public
    // key came back.
    EXPECT_EQ(AcmeCrypto::thumbprint(again.get()), thumbprint);
}

TEST(AcmeCrypto, ChallengeCertificateCarriesTheCriticalAcmeIdentifier)
{
    AcmeCrypto::Key key;
    const std::string keyAuthorization = "token.thumb";
    // The key is an output: the call creates the pair for the certificate and hands it over in
    // key, which the next check confirms.
    AcmeCrypto::Certificate certificate = AcmeCrypto::challengeCertificate("a.test", keyAuthorization, key);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    // X509_check_host returns 1 for a match, 0 for none and a negative value on errors, hence the
    // comparisons with 1.
    EXPECT_EQ(X509_check_host(certificate.get(), "a.test", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(certificate.get(), "b.test", 0, 0, nullptr), 1);
    ASN1_OBJECT* oid = OBJ_txt2obj(AcmeCrypto::ACME_IDENTIFIER_OID, 1);
    // -1 starts the search at the first extension; a negative result means that none was found.
    const int at = X509_get_ext_by_OBJ(certificate.get(), oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(at, 0);
    // The extension and its data still belong to the certificate, so neither is freed here.
    X509_EXTENSION* extension = X509_get_ext(certificate.get(), at);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                            static_cast<size_t>(ASN1_STRING_length(value)));
    // The extension holds a DER octet string: tag 04, length 20 hex (32), then the SHA-256 digest,
    // 34 bytes in all.
    EXPECT_EQ(bytes, std::string("\x04\x20", 2) + AcmeCrypto::sha256(keyAuthorization));
}

TEST(AcmeCrypto, CertificateRequestNamesEveryHost)
{
    AcmeCrypto::Key key = AcmeCrypto::newServerKey();
    ASSERT_TRUE(key);
    const std::string der = AcmeCrypto::certificateRequest(key.get(), {"a.test", "www.a.test"});
    ASSERT_FALSE(der.empty());
    // d2i_X509_REQ moves the pointer it is given past the bytes read, so it gets a separate
    // variable.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* request = d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size()));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_verify(request, key.get()), 1);
    // The extension list and the names decoded from it are separate allocations, so each has its
    // own release below.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
    const ASN1_STRING* second = sk_GENERAL_NAME_value(names, 1)->d.dNSName;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(second))), "www.a.test");
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(request);
    // Without hosts there is no request at all, just an empty string.
    EXPECT_TRUE(AcmeCrypto::certificateRequest(key.get(), {}).empty());
}

TEST(AcmeSchedule, RetriesDoubleFromAMinuteToADayWithJitter)
{
    // The delay is 60 s doubled for each further failure, cut at a day, plus up to a quarter for
    // jitter. 11 failures give 60 * 1024 = 61440 and 12 reach the limit. Jitter is added after the
    // cut, so 86400 can grow to 108000. With 2 failures and fraction 0.5 it is 120 + 15 = 135.
    // Fractions outside 0 to 1 are clamped, and 40 failures must not overflow.
    const struct {
        unsigned failures;
        double fraction;
        int64_t seconds;
    } rows[] = {
        {1, 0, 60}, {2, 0, 120}, {3, 0, 240}, {11, 0, 61440}, {12, 0, 86400}, {40, 0, 86400},
        {1, 1, 75}, {12, 1, 108000}, {2, 0.5, 135}, {1, 7, 75}, {1, -1, 60},
    };
    for (const auto& row : rows)
        EXPECT_EQ(AcmeSchedule::retryDelay(row.failures, row.fraction), row.seconds)
            << row.failures << " failures, fraction " << row.fraction;
}

TEST(AcmeSchedule, RenewsAtTwoThirdsOrEarlierInTheSuggestedWindow)
{
    const int64_t from = 1000000;
    const int64_t to = from + 90 * 86400;
    const int64_t twoThirds = from + 60 * 86400;
    // The result is the earlier of two thirds of the lifetime and the point that fraction picks in
    // the window: days 10 to 12 at 0.5 give day 11. A window of 0, 0 or one that ends before it
    // starts is ignored. A point at or before the start of validity moves to 60 s after it.
    const struct {
        int64_t start;
        int64_t end;
        double fraction;
        int64_t expected;
        const char* what;
    } rows[] = {
        {0, 0, 0.5, twoThirds, "no window"},
        {from + 10 * 86400, from + 12 * 86400, 0.5, from + 11 * 86400, "window before two thirds"},
        {from + 10 * 86400, from + 12 * 86400, 0, from + 10 * 86400, "window start"},
        {from + 70 * 86400, from + 80 * 86400, 0.5, twoThirds, "window after two thirds"},
        {from + 12 * 86400, from + 10 * 86400, 0.5, twoThirds, "end before start"},
        {from - 86400, from + 86400, 1, from + 86400, "window around the start"},
        {from - 86400, from, 1, from + 60, "window before the start: a minute after it"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(AcmeSchedule::renewalTime(from, to, row.start, row.end, row.fraction), row.expected) << row.what;
}

TEST(AcmeSchedule, ReadsTimestampsAndRetryAfter)
{
    // All four texts name the same instant. Fractions of a second are dropped, and an offset is
    // subtracted: 22:30 at -01:30 is 24:00 UTC, the next midnight.
    EXPECT_EQ(AcmeSchedule::parseTimestamp("2021-01-03T00:00:00Z"), 1609632000);
    EXPECT_EQ(AcmeSchedule::parseTimestamp("2021-01-03T00:00:00.123456Z"), 1609632000);
    EXPECT_EQ(AcmeSchedule::parseTimestamp("2021-01-03T02:00:00+02:00"), 1609632000);
    EXPECT_EQ(AcmeSchedule::parseTimestamp("2021-01-02T22:30:00-01:30"), 1609632000);
    // 0 reports a text that cannot be read. A zone is required, a dot needs digits after it, and
    // nothing may follow the zone.
    for (const char* bad : {"", "2021-01-03", "2021-01-03T00:00:00", "2021-13-03T00:00:00Z", "2021-01-03T00:00:00Zx",
                            "2021-01-03T00:00:00.Z", "x021-01-03T00:00:00Z"})
        EXPECT_EQ(AcmeSchedule::parseTimestamp(bad), 0) << bad;

    const int64_t now = 1609632000;
    // The value is either a number of seconds or an HTTP date, which is turned into the distance
    // from now: 00:10:00 is 600 s ahead. A past date gives 0, and a number too large for the type
    // is cut to the maximum.
    EXPECT_EQ(AcmeSchedule::parseRetryAfter("120", now), 120);
    EXPECT_EQ(AcmeSchedule::parseRetryAfter(" 0 ", now), 0);
    EXPECT_EQ(AcmeSchedule::parseRetryAfter("Sun, 03 Jan 2021 00:10:00 GMT", now), 600);
    EXPECT_EQ(AcmeSchedule::parseRetryAfter("Sat, 02 Jan 2021 00:10:00 GMT", now), 0);
    EXPECT_EQ(AcmeSchedule::parseRetryAfter("99999999999999999999", now), AcmeSchedule::MAX_RETRY_AFTER_SECONDS);
    // -1 marks an unusable value, since 0 is a valid answer that means no wait.
    for (const char* bad : {"", "soon", "-5", "12s"})
        EXPECT_EQ(AcmeSchedule::parseRetryAfter(bad, now), -1) << bad;
}

TEST(AcmeHttps, SplitsHttpsUrlsOnly)
{
    // A missing port becomes 443, a missing path "/", and the brackets of an IPv6 address are
    // removed. Line breaks are refused in host and path because they would end the request line or
    // a header early and start another.
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {"https://ca.test/dir", true, "ca.test", 443, "/dir"},
        {"HTTPS://ca.test:14000", true, "ca.test", 14000, "/"},
        {"https://127.0.0.1:14000/acme/order/1?x=y", true, "127.0.0.1", 14000, "/acme/order/1?x=y"},
        {"https://[::1]:8443/d", true, "::1", 8443, "/d"},
        {"http://ca.test/dir", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"https://ca.test:0/", false, "", 0, ""},
        {"https://ca.test:99999/", false, "", 0, ""},
        {"https://ca.test:80x/", false, "", 0, ""},
        {"https://user@ca.test/", false, "", 0, ""},
        {"https://ca.test/a b", false, "", 0, ""},
        {"https://ca.test/a\r\nX: y", false, "", 0, ""},
        {"https://ca.test\r\nX: y/a", false, "", 0, ""},
        {"https://ca.test\t/a", false, "", 0, ""},
    };
    for (const auto& row : rows) {
        std::string host;
        std::string path;
        int port = 0;
        // A wrong verdict stops the test, as the outputs mean something only after a success. In
        // refused rows they are fillers.
        ASSERT_EQ(AcmeHttps::splitUrl(row.url, host, port, path), row.ok) << row.url;
        if (row.ok) {
            EXPECT_EQ(host, row.host) << row.url;
            EXPECT_EQ(port, row.port) << row.url;
            EXPECT_EQ(path, row.path) << row.url;
        }
    }
}

TEST(AcmeHttps, ParsesAnswersWithLengthOrChunks)
{
    AcmeHttps::Response response;
    // Header names match in any case, and a repeated header is joined with ", " in the order
    // received.
    ASSERT_TRUE(AcmeHttps::parseResponse("HTTP/1.1 201 Created\r\nReplay-Nonce: abc\r\nLink: <a>\r\nlink: <b>\r\n"
                                         "Content-Length: 2\r\n\r\n{}",
                                         response));
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.header("replay-nonce"), "abc");
    EXPECT_EQ(response.header("link"), "<a>, <b>");
    EXPECT_EQ(response.body, "{}");
    // Chunks of 5 and 3 bytes are joined to "-----BEG", and the extension after ";" is ignored.
    // The reused response must not keep the body "{}" of the answer before.
    ASSERT_TRUE(AcmeHttps::parseResponse(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n-----\r\n3;x=y\r\nBEG\r\n0\r\n\r\n", response));
    EXPECT_EQ(response.body, "-----BEG");
    // The size says 4 but 5 bytes follow, so the line break is not where the chunk should end.
    EXPECT_FALSE(AcmeHttps::parseResponse(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n-----\r\n0\r\n\r\n", response));
    // A chunk of 9 bytes is announced and the text ends earlier, so a cut-off body is not taken
    // for a complete one.
    EXPECT_FALSE(AcmeHttps::parseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nshort", response));
    EXPECT_FALSE(AcmeHttps::parseResponse("SSH-2.0\r\n\r\n", response));
    EXPECT_FALSE(AcmeHttps::parseResponse("HTTP/1.1 200 OK\r\n", response));
}

TEST(AcmeChallenges, AnswersOnlyPendingTokens)
{
    AcmeChallenges::addToken("tok_1-A", "tok_1-A.thumb");
    std::string answer;
    EXPECT_TRUE(AcmeChallenges::httpAnswer("/.well-known/acme-challenge/tok_1-A", answer));
    EXPECT_EQ(answer, "tok_1-A.thumb");
    // Only the exact prefix followed by a pending token is answered. A trailing slash, a longer
    // name or a prefix deeper in the path does not count.
    for (const char* other : {"/.well-known/acme-challenge/other", "/.well-known/acme-challenge/",
                              "/.well-known/acme-challenge/tok_1-A/", "/.well-known/acme-challenge/../tok_1-A",
                              "/x/.well-known/acme-challenge/tok_1-A", "/.well-known/acme-challenge/tok_1-A.x"})
        EXPECT_FALSE(AcmeChallenges::httpAnswer(other, answer)) << other;
    AcmeChallenges::removeToken("tok_1-A");
    EXPECT_FALSE(AcmeChallenges::httpAnswer("/.well-known/acme-challenge/tok_1-A", answer));

    std::string error;
    ASSERT_TRUE(AcmeChallenges::addTlsName("a.test", "t.thumb", error)) << error;
    // Host names are looked up without regard to case. The caller gets a reference of its own and
    // must release it with SSL_CTX_free; the entry itself stays until clear().
    SSL_CTX* context = AcmeChallenges::acquireTlsContext("A.Test");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(X509_check_host(SSL_CTX_get0_certificate(context), "a.test", 0, 0, nullptr), 1);
    SSL_CTX_free(context);
    EXPECT_EQ(AcmeChallenges::acquireTlsContext("b.test"), nullptr);
    AcmeChallenges::clear();
    EXPECT_EQ(AcmeChallenges::acquireTlsContext("a.test"), nullptr);
}

TEST(AcmeService, GroupsWwwTwinsAndRejectsWhatCannotBeOrdered)
{
    std::vector<std::string> rejected;
    const std::vector<AcmeService::Group> groups =
        AcmeService::groupNames("www.A.test, a.test  b.test,,www.c.test *.d.test localhost b.test x/y", rejected);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].pair, "a.test");
    EXPECT_EQ(groups[0].names, (std::vector<std::string>{"a.test", "www.a.test"}));
    EXPECT_EQ(groups[1].pair, "b.test");
    EXPECT_EQ(groups[1].names, (std::vector<std::string>{"b.test"}));
    EXPECT_EQ(groups[2].pair, "www.c.test");
    // A wildcard, a name without a dot and a name with a slash are handed back in input order
    // instead of failing the whole list.
    EXPECT_EQ(rejected, (std::vector<std::string>{"*.d.test", "localhost", "x/y"}));
}

} // namespace

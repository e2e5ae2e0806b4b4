/*
 * Checks the FastCGI encoding helpers against bytes written out by hand: record headers, the
 * begin-request record, name-value pairs and the splitting of parameters into records. The tests
 * build on one another, from single headers and pairs up to a complete request head, which is
 * decoded again record by record. Sizes are chosen around the limits of the format, 128 for a
 * short length and 65535 for the content of a record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/scripts/FCGIRecord.h"

namespace {

YString pair(const char* name, const YString& value)
{
    YString out;
    FCGIRecord::appendNameValue(out, name, strlen(name), value, value.length());
    return out;
}

}  // namespace

TEST(FCGIRecordTest, HeaderRoundTripsWithRequestIdOneAndNoPadding)
{
    unsigned char head[FCGIRecord::HEADER_SIZE];
    FCGIRecord::encodeHeader(head, FCGIRecord::STDIN, 65535);
    // In order: version 1, type 5, the request id in two bytes, the content length in two bytes,
    // the padding length and a reserved byte.
    const unsigned char expected[] = {1, 5, 0, 1, 0xFF, 0xFF, 0, 0};
    EXPECT_EQ(0, memcmp(head, expected, sizeof expected));

    // Two-byte numbers have the high byte first, so 0x01 0x02 is a content length of 258.
    const unsigned char received[] = {1, 6, 0, 1, 0x01, 0x02, 7, 0};
    FCGIRecord::Header header = FCGIRecord::decodeHeader(received);
    EXPECT_EQ(1, header.version);
    EXPECT_EQ(FCGIRecord::STDOUT, header.type);
    EXPECT_EQ(1u, header.requestId);
    EXPECT_EQ(0x0102u, header.contentLength);
    EXPECT_EQ(7u, header.paddingLength);
}

TEST(FCGIRecordTest, BeginRequestAsksForTheResponderRoleWithoutKeepingTheConnection)
{
    unsigned char record[16];
    FCGIRecord::encodeBeginRequest(record);
    // Eight header bytes announce 8 bytes of content. That content starts with the role, 1 in two
    // bytes, followed by the flags, where 0 means the connection is not kept.
    const unsigned char expected[] = {1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(record, expected, sizeof expected));
}

TEST(FCGIRecordTest, NameLengthIsShortBelow128AndValueLengthAlwaysLong)
{
    YString shortPair = pair("AB", "xyz");
    // The value length takes four bytes with the top bit set, even for 3. The pair is 1 + 4 + 2 +
    // 3 = 10 bytes.
    const unsigned char expectedShort[] = {2, 0x80, 0, 0, 3, 'A', 'B', 'x', 'y', 'z'};
    ASSERT_EQ(sizeof expectedShort, shortPair.length());
    EXPECT_EQ(0, memcmp(shortPair.getBuf(), expectedShort, sizeof expectedShort));
    EXPECT_EQ(shortPair.length(), FCGIRecord::nameValueSize(2, 3));

    YString longName(128);
    for (int i = 0; i < 128; ++i)
        longName.append('N');
    YString longPair = pair(longName, "");
    // 128 does not fit in the seven bits of a short length, so the name switches to the four-byte
    // form as well, giving 8 length bytes before the name.
    const unsigned char expectedLong[] = {0x80, 0, 0, 128, 0x80, 0, 0, 0};
    ASSERT_EQ(8u + 128u, longPair.length());
    EXPECT_EQ(0, memcmp(longPair.getBuf(), expectedLong, sizeof expectedLong));
    EXPECT_EQ(longPair.length(), FCGIRecord::nameValueSize(128, 0));
}

TEST(FCGIRecordTest, PairSizeNeedsTheWholePair)
{
    YString p = pair("NAME", "value");
    EXPECT_EQ(p.length(), FCGIRecord::pairSizeAt(p.getBuf(), p.length()));
    // A result of 0 means the pair is not complete yet. That holds for cuts inside the length
    // bytes as well as inside the name or value.
    for (unsigned long cut = 0; cut < p.length(); ++cut)
        EXPECT_EQ(0u, FCGIRecord::pairSizeAt(p.getBuf(), cut)) << "cut at " << cut;
}

TEST(FCGIRecordTest, ParamsAreCutIntoRecordsAtPairBoundariesAndNothingIsLost)
{
    YString params;
    YString big(5000);
    for (int i = 0; i < 5000; ++i)
        big.append('q');
    for (int i = 0; i < 40; ++i)
        FCGIRecord::appendNameValue(params, "QUERY_STRING", 12, big, big.length());
    // 1 + 4 + 12 + 5000 = 5017 bytes.
    const unsigned long pairSize = FCGIRecord::nameValueSize(12, 5000);

    unsigned long offset = 0;
    int records = 0;
    while (offset < params.length()) {
        unsigned long chunk = FCGIRecord::nextParamsChunk(params, offset);
        // A chunk of 0 would keep this loop running forever, so the test stops here instead.
        ASSERT_GT(chunk, 0u);
        ASSERT_LE(chunk, FCGIRecord::MAX_CONTENT);
        // 13 pairs take 65221 bytes and a 14th would bring 70238, over the limit. Three records
        // carry 39 pairs and the fourth carries the last one.
        EXPECT_EQ(0u, chunk % pairSize) << "a record ends inside a pair";
        offset += chunk;
        ++records;
    }
    EXPECT_EQ(params.length(), offset);
    EXPECT_EQ(4, records);  // 40 pairs of 5017 bytes, 13 per record
}

TEST(FCGIRecordTest, APairLargerThanARecordIsCutAtTheLimit)
{
    YString params;
    YString huge(70000);
    for (int i = 0; i < 70000; ++i)
        huge.append('h');
    FCGIRecord::appendNameValue(params, "HTTP_COOKIE", 11, huge, huge.length());
    // The pair is 1 + 4 + 11 + 70000 = 70016 bytes, so no pair boundary lies within the limit and
    // the first chunk takes 65535.
    EXPECT_EQ(FCGIRecord::MAX_CONTENT, FCGIRecord::nextParamsChunk(params, 0));
    // This offset lies inside the pair, where no lengths can be read. The remaining 4481 bytes
    // still have to come out as one chunk.
    EXPECT_EQ(params.length() - FCGIRecord::MAX_CONTENT,
              FCGIRecord::nextParamsChunk(params, FCGIRecord::MAX_CONTENT));
}

TEST(FCGIRecordTest, RequestHeadIsBeginParamsAndTheEmptyParamsRecordInOneBuffer)
{
    YString big(70000);
    for (int i = 0; i < 70000; ++i)
        big.append('c');
    YString params = pair("REQUEST_METHOD", "GET");
    params.append(pair("HTTP_COOKIE", big));

    YString out;
    FCGIRecord::appendRequestHead(out, params);
    // The size computed beforehand must match what is written exactly.
    EXPECT_EQ(FCGIRecord::requestHeadSize(params), out.length());

    // Walk the records: begin-request, parameters carrying every byte, empty parameters.
    std::vector<FCGIRecord::Header> records;
    YString carried;
    for (unsigned long at = 0; at < out.length();) {
        ASSERT_LE(at + FCGIRecord::HEADER_SIZE, out.length());
        FCGIRecord::Header header = FCGIRecord::decodeHeader(out.getBuf() + at);
        at += FCGIRecord::HEADER_SIZE;
        // A wrong length would send the walk past the buffer, so it is checked before the content
        // is touched.
        ASSERT_LE(at + header.contentLength + header.paddingLength, out.length());
        if (header.type == FCGIRecord::PARAMS)
            carried.append(out.getBuf() + at, header.contentLength);
        at += header.contentLength + header.paddingLength;
        records.push_back(header);
    }
    // The begin record, three parameter records and the empty one. The 22-byte method pair goes
    // alone because the cookie pair does not fit behind it, and the cookie is cut into 65535 and
    // 4481 bytes.
    ASSERT_EQ(5u, records.size());
    EXPECT_EQ(FCGIRecord::BEGIN_REQUEST, records[0].type);
    EXPECT_EQ(8u, records[0].contentLength);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(FCGIRecord::PARAMS, records[i].type);
    EXPECT_EQ(FCGIRecord::PARAMS, records[4].type);
    EXPECT_EQ(0u, records[4].contentLength);
    EXPECT_EQ(params.length(), carried.length());
    EXPECT_EQ(0, memcmp(params.getBuf(), carried.getBuf(), params.length()));
}

/*
 * Checks the exception family: the text built from class name, message, id and system error code,
 * and what of this survives copying, assignment and chaining. Several subclasses take the code
 * from errno when they are constructed, so the tests set errno shortly before building them. The
 * class name is carried as data, which lets a copy cut down to the base class still tell where it
 * came from.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "ybase/except/YDateException.h"
#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/except/YMemoryException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/except/YSystemException.h"
#include "ybase/except/YThreadException.h"
#include "ybase/except/YUnknownHostException.h"

// These pairs are siblings, not parent and child. A handler for YFileException does not see a
// missing file or an end of file, and one for YSocketException does not see a failed host lookup;
// code that wants both must name both or catch YException.
static_assert(!std::is_base_of_v<YSocketException, YUnknownHostException>);
static_assert(!std::is_base_of_v<YFileException, YFileNotFoundException>);
static_assert(!std::is_base_of_v<YFileException, YEOFException>);

TEST(YException, ToStringForm)
{
    // The id is printed in decimal and the system error code as eight hex digits. errno is not
    // cleared beforehand, so the expected zeros require that the base class does not pick it up.
    EXPECT_STREQ(YException("x", 5).toString(), "YException: x (id=5, syserr=00000000h)");
    EXPECT_STREQ(YException().toString(), "YException:  (id=0, syserr=00000000h)");
    EXPECT_STREQ(YException("m").toString(), "YException: m (id=0, syserr=00000000h)");
    EXPECT_STREQ(YException("m").what(), "m");
}

TEST(YException, EverySubclassNamesItselfAndTakesErrno)
{
    // Storing each subclass as a plain YException lets one loop check them all. A class name
    // supplied by an overridden method would come out as YException here.
    struct Row
    {
        YException exception;
        const char* className;
        int id;
    };
    errno = 0x2A;
    // Rows built without an id expect the default of -1; the others expect the id they pass.
    Row rows[] = {
        {YMemoryException("t"), "YMemoryException", -1},
        {YMemoryException("t", -2), "YMemoryException", -2},
        {YSystemException("t"), "YSystemException", -1},
        {YSystemException("t", -2), "YSystemException", -2},
        {YFileException("t", -3), "YFileException", -3},
        {YEOFException("t"), "YEOFException", -1},
        {YFileNotFoundException("t"), "YFileNotFoundException", -1},
        {YDateException("t", -1), "YDateException", -1},
        {YThreadException("t", -2), "YThreadException", -2},
        {YSocketException("t", -5), "YSocketException", -5},
        {YUnknownHostException("t", -1), "YUnknownHostException", -1},
    };
    for (Row& row : rows) {
        // The rows hold base copies, which keep class name and id.
        EXPECT_STREQ(row.exception.getClassName(), row.className);
        EXPECT_EQ(row.exception.getId(), row.id) << row.className;
    }
    // errno is set again because calls made since the first assignment may have changed it. The
    // value 0x2A shows up as 0000002Ah in the text.
    errno = 0x2A;
    EXPECT_EQ(YThreadException("t", -1).getSysErrCode(), 0x2Au);
    EXPECT_STREQ(YSocketException("Read timeout", -5).toString(),
                 "YSocketException: Read timeout (id=-5, syserr=0000002Ah)");
    // A third argument sets the code directly, so 7 is expected whatever errno holds.
    EXPECT_EQ(YFileException("t", -2, 7).getSysErrCode(), 7u);
}

TEST(YException, CopyDropsTheSystemErrorCodeAssignmentKeepsIt)
{
    errno = 5;
    YFileException original("Cannot open file: cfg/init.txt", -2);
    EXPECT_STREQ(original.toString(), "YFileException: Cannot open file: cfg/init.txt (id=-2, syserr=00000005h)");

    // Copy construction keeps name, message and id but zeroes the code, while the assignment below
    // carries 5 over. Catching by value is a copy construction too, so a handler that needs the
    // code must catch by reference.
    YFileException copy(original);
    EXPECT_STREQ(copy.toString(), "YFileException: Cannot open file: cfg/init.txt (id=-2, syserr=00000000h)");

    YFileException assigned("other", -3);
    assigned = original;
    EXPECT_STREQ(assigned.toString(), "YFileException: Cannot open file: cfg/init.txt (id=-2, syserr=00000005h)");

    // The assigned text buffer is only as long as the copied text; the next
    // text still gets its full room.
    YSystemException shortText("s", -1, 0);
    // This call puts a text into the buffer, so that the assignment below has one to copy before
    // toString writes its own.
    shortText.getUserMessage();
    YSystemException target("t", -1, 0);
    target = shortText;
    EXPECT_STREQ(target.toString(), "YSystemException: s (id=-1, syserr=00000000h)");

    // Cutting down to the base class is again a copy construction: the name stays YFileException
    // and the code becomes 0.
    YException base(original);
    EXPECT_STREQ(base.getClassName(), "YFileException");
    EXPECT_EQ(base.getSysErrCode(), 0u);
}

TEST(YException, ChainingPrefixesTheCause)
{
    errno = 2;
    YFileNotFoundException cause("File not found: a");
    // The cause's whole toString text goes in front of the new message, so its id -1 survives only
    // as text. The new exception has its own id and class name but reports the cause's code 2.
    YException chained(cause, "while loading", -7);
    EXPECT_EQ(std::string(chained.getMessage()),
              "YFileNotFoundException: File not found: a (id=-1, syserr=00000002h)\r\n   ->while loading");
    EXPECT_EQ(chained.getId(), -7);
    EXPECT_EQ(chained.getSysErrCode(), 2u);
    EXPECT_STREQ(chained.getClassName(), "YException");
}

TEST(YException, ToStringIsCutAt1024Bytes)
{
    std::string longMessage(3000, 'm');
    YException e(longMessage.c_str(), 1);
    // The limit counts the whole formatted text. "YException: " takes 12 bytes, which leaves room
    // for 1012 of the 3000 letters, so the id and code at the end are lost. The message itself
    // stays uncut.
    EXPECT_EQ(e.toString().length(), 1024u);
    EXPECT_EQ(e.getMessage().length(), 3000u);
}

TEST(YException, UserMessageNeverFails)
{
    // The codes include the largest 32-bit int and a value that turns into -1 when narrowed to
    // int. For these too, a text of bounded length must come back instead of an exception.
    for (unsigned long code : {0UL, 2UL, 0x7FFFFFFFUL, 0xFFFFFFFFUL}) {
        YSystemException e("x", -1, code);
        const YString& text = e.getUserMessage();
        EXPECT_LE(text.length(), 1024u) << code;
    }
    YSystemException notFound("x", -1, ENOENT);
    EXPECT_GT(notFound.getUserMessage().length(), 0u);
    // toString and getUserMessage share one buffer
    const YString& shared = notFound.toString();
    // From here on shared no longer shows the toString text. A caller that needs both texts must
    // copy the first before asking for the second.
    notFound.getUserMessage();
    EXPECT_EQ(&shared, &notFound.getUserMessage());
}

TEST(YException, CaughtByTheFamilyBase)
{
    try {
        // The YSocketException handler stands first on purpose: if the thrown class derived from
        // it, that handler would win and fail the test.
        throw YUnknownHostException("Unknown host: x", -1);
    } catch (const YSocketException&) {
        FAIL() << "a failed resolution is not a socket failure";
    } catch (const YException& e) {
        EXPECT_STREQ(e.getClassName(), "YUnknownHostException");
    }
}

/*
 * Checks reading and editing of the user file, a text file with name, password hash and home
 * directory separated by semicolons. Tests create a RuntimeTestDirectory, write the file into it,
 * call UserFile and then compare either the parsed users or the raw bytes. The raw comparison
 * matters because edits must keep comments, blanks and line endings that an operator has typed.
 */
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/access/PasswordHash.h"
#include "server/access/UserFile.h"
#include "server/runtime/RuntimeTestDirectory.h"

namespace {

// The path is relative and is used both by UserFile and by the test directory, so a
// RuntimeTestDirectory has to exist before UserFile is called.
const char* const FILE_NAME = "cfg/ftpuser.txt";

// A file with everything an operator may write: comments, CRLF endings,
// blanks around fields, extra fields, and a last line without its ending.
const std::string ORIGINAL =
    "# users; name;hash;home\r\n"
    "\r\n"
    "  alice ; $6$a$old ; /srv/alice  \r\n"
    "bob;$6$b$h;;extra\r\n"
    "carol;only two\r\n"
    "dave;$6$d$h;/srv/dave";

std::vector<User> readUsers()
{
    std::vector<User> users;
    UserFile::read(FILE_NAME, users);
    return users;
}

// The pointer returned leads into the vector, so it must not be used after the vector is filled
// again.
const User* find(const std::vector<User>& users, const char* name)
{
    for (const User& user : users) {
        if (user.name.equals(name)) return &user;
    }
    return nullptr;
}

unsigned modeOf(const RuntimeTestDirectory& dir)
{
    // The structure starts zeroed, so if stat fails the mode is 0 and the comparison with 0600
    // fails. The mask drops the file type and keeps the permission bits.
    struct stat info{};
    stat((dir.path / FILE_NAME).c_str(), &info);
    return info.st_mode & 07777;
}

}  // namespace

TEST(UserFile, ReadsOneSetOfRules)
{
    RuntimeTestDirectory dir;
    // ORIGINAL has no final line ending, so the addition starts with one. Three users remain:
    // carol's line has two fields, one line has no name and eve has no hash. The backslash in
    // dave's home directory is turned into a slash.
    dir.write(FILE_NAME, ORIGINAL + "\r\n\tdave;$6$second$h;home\\dave\r\n;$6$x$y;/srv/nobody\r\neve;;/srv/eve\r\n");
    std::vector<User> users = readUsers();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_STREQ(users[0].name, "alice");
    EXPECT_STREQ(users[0].passwordHash, "$6$a$old");
    EXPECT_STREQ(users[0].homeDirectory, "/srv/alice");
    EXPECT_STREQ(users[1].homeDirectory, "");  // empty: each reader has its own default
    // A name given twice: the later line wins.
    EXPECT_STREQ(users[2].name, "dave");
    EXPECT_STREQ(users[2].passwordHash, "$6$second$h");
    EXPECT_STREQ(users[2].homeDirectory, "home/dave");

    // A missing file reads as no users, and the users already in the vector are removed.
    UserFile::read("cfg/missing.txt", users);
    EXPECT_TRUE(users.empty());
}

TEST(UserFile, EditsTouchOnlyTheirUsersLines)
{
    RuntimeTestDirectory dir;
    dir.write(FILE_NAME, ORIGINAL);
    // The mode is set explicitly so that the check at the end shows whether the edits preserve it.
    chmod((dir.path / FILE_NAME).c_str(), 0600);

    ASSERT_EQ(UserFile::addUser(FILE_NAME, "erin", "erin-pw", dir.path.c_str()), UserFile::Result::Done);
    std::string added = dir.read(FILE_NAME);
    // The last line had no ending, so addUser must supply one first, or erin would become part of
    // dave's line.
    ASSERT_EQ(added.compare(0, ORIGINAL.size() + 2, ORIGINAL + "\r\n"), 0) << added;
    EXPECT_EQ(added.substr(added.size() - 2), "\r\n");
    std::vector<User> users = readUsers();
    const User* erin = find(users, "erin");
    ASSERT_NE(erin, nullptr);
    EXPECT_TRUE(PasswordHash::verifyPassword("erin-pw", erin->passwordHash));
    EXPECT_STREQ(erin->homeDirectory, dir.path.c_str());

    ASSERT_EQ(UserFile::setPassword(FILE_NAME, "alice", "new-pw"), UserFile::Result::Done);
    std::string changed = dir.read(FILE_NAME);
    users = readUsers();
    const User* alice = find(users, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(PasswordHash::verifyPassword("new-pw", alice->passwordHash));
    // Just the hash field is replaced, together with the blanks around it; those around name and
    // home directory stay.
    std::string aliceLine = std::string("  alice ;") + static_cast<const char*>(alice->passwordHash) + "; /srv/alice  \r\n";
    EXPECT_NE(changed.find(aliceLine), std::string::npos) << changed;
    // Every other line stays as it was.
    std::string withoutAlice = changed;
    withoutAlice.erase(withoutAlice.find(aliceLine), aliceLine.size());
    std::string addedWithoutAlice = added;
    // With alice's line cut out of both texts, the rest must match byte for byte.
    addedWithoutAlice.erase(addedWithoutAlice.find("  alice ;"), std::string("  alice ; $6$a$old ; /srv/alice  \r\n").size());
    EXPECT_EQ(withoutAlice, addedWithoutAlice);

    ASSERT_EQ(UserFile::removeUser(FILE_NAME, "bob"), UserFile::Result::Done);
    std::string removed = dir.read(FILE_NAME);
    std::string expected = changed;
    expected.erase(expected.find("bob;$6$b$h;;extra\r\n"), std::string("bob;$6$b$h;;extra\r\n").size());
    EXPECT_EQ(removed, expected);

    EXPECT_EQ(modeOf(dir), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path / "cfg"), {}), 2) << "no temporary file left";
}

TEST(UserFile, RefusesWhatCannotBeWrittenSafely)
{
    RuntimeTestDirectory dir;
    dir.write(FILE_NAME, ORIGINAL);
    // A home directory must be absolute, free of semicolons and present on disk. An empty one is
    // not refused, so the name rows and the dave row fail for their own reason.
    struct Case {
        const char* name;
        const char* password;
        const char* home;
        UserFile::Result add;
    } cases[] = {
        {"../up", "pw", "", UserFile::Result::BadName},
        {"a;b", "pw", "", UserFile::Result::BadName},
        {"a\r\nb", "pw", "", UserFile::Result::BadName},
        {"", "pw", "", UserFile::Result::BadName},
        {".hidden", "pw", "", UserFile::Result::BadName},
        {"ok", "", "", UserFile::Result::BadPassword},
        {"ok", "pw", "relative/home", UserFile::Result::BadHome},
        {"ok", "pw", "/tmp;x", UserFile::Result::BadHome},
        {"ok", "pw", "/no/such/folder", UserFile::Result::BadHome},
        {"dave", "pw", "", UserFile::Result::Exists},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserFile::addUser(FILE_NAME, c.name, c.password, c.home), c.add) << c.name << " " << c.home;
    }
    EXPECT_EQ(UserFile::setPassword(FILE_NAME, "nobody", "pw"), UserFile::Result::NotFound);
    EXPECT_EQ(UserFile::removeUser(FILE_NAME, "carol"), UserFile::Result::NotFound);  // a line without a user
    // After all these refusals the file is still identical, so a refused edit writes nothing to
    // it.
    EXPECT_EQ(dir.read(FILE_NAME), ORIGINAL);
}

TEST(UserFile, NewFileIsPrivateAndConcurrentEditsAllLand)
{
    RuntimeTestDirectory dir;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The loop variable is captured by value, since it changes while the threads run.
        threads.emplace_back([i] {
            std::string name = "user" + std::to_string(i);
            EXPECT_EQ(UserFile::addUser(FILE_NAME, name.c_str(), "pw", ""), UserFile::Result::Done);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The file does not exist at first, so the threads also compete to create it. An edit based on
    // a stale copy would drop another thread's user and leave fewer than eight.
    EXPECT_EQ(readUsers().size(), 8u);
    EXPECT_EQ(modeOf(dir), 0600u);
}

// User and group ids by name, from the system databases and from a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tavix_PDC.h"

namespace {

// Looks names up in the system databases and in a passwd-format file, expecting -1 for an unknown
// or null name, which stays distinct from root's valid id 0. The file tests go through a fixture
// that gives each test its own temporary file, so their results do not depend on the machine's
// accounts.
TEST(SystemLookups, KnownAndMissingNames) {
    EXPECT_EQ(get_uid_by_name("root"), 0);
    EXPECT_EQ(get_gid_by_name("root"), 0);
    EXPECT_EQ(get_uid_by_name("no-such-user-zq"), -1);
    EXPECT_EQ(get_gid_by_name("no-such-group-zq"), -1);
    EXPECT_EQ(get_uid_by_name(nullptr), -1);
    EXPECT_EQ(get_gid_by_name(nullptr), -1);
}

class PasswdFile : public testing::Test {
protected:
    void SetUp() override {
        path_ = testing::TempDir() + "pdc_passwd_XXXXXX";
        // mkstemp overwrites the six X's inside path_, which from then on holds the real file
        // name.
        int fd = mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { unlink(path_.c_str()); }
    void write(const char *text) {
        FILE *fp = std::fopen(path_.c_str(), "we");
        ASSERT_NE(fp, nullptr);
        std::fputs(text, fp);
        std::fclose(fp);
    }
    std::string path_;
};

TEST_F(PasswdFile, MatchesIgnoringCaseFirstEntryWins) {
    write("root:x:0:0:root:/root:/bin/sh\n"
          "alice:x:1001:100::/home/alice:/bin/sh\n"
          "Bob:x:1002:100::/home/Bob:/bin/sh\n"
          "bob:x:1003:100::/home/bob:/bin/sh\n");
    // "bob" and "BOB" both give 1002, since Bob's line precedes bob's 1003; "ali" must not match
    // as a prefix of alice.
    const struct {
        const char *name;
        int uid;
    } cases[] = {{"alice", 1001}, {"ALICE", 1001}, {"bob", 1002}, {"BOB", 1002},
                 {"root", 0},     {"carol", -1},   {"ali", -1},   {"", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(get_uid_by_name_from_file(c.name, path_.c_str()), c.uid) << c.name;
    }
}

TEST_F(PasswdFile, EmptyMissingOrNullGiveMinusOne) {
    // Leaves an existing file with no entries, unlike the missing path below.
    write("");
    EXPECT_EQ(get_uid_by_name_from_file("root", path_.c_str()), -1);
    EXPECT_EQ(get_uid_by_name_from_file("root", (path_ + ".missing").c_str()), -1);
    EXPECT_EQ(get_uid_by_name_from_file(nullptr, path_.c_str()), -1);
    EXPECT_EQ(get_uid_by_name_from_file("root", nullptr), -1);
}

}  // namespace

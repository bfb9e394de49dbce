// Look-ups in local account files, on temporary files in passwd and group format.
#include "accounts/accounts.h"
#include "accounts/local_accounts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        passwd_ = write("root:x:0:0:root:/root:/bin/sh\n"
                        "admin:x:1000:100:local:/home/admin:/bin/sh\n"
                        "broken line without fields\n"
                        "EXAMPLE\\alice:x:10001:100:pdc:/home/alice:/bin/false\n"
                        "|:x:10002:100:pdc:/:/bin/false\n");
        group_ = write("root:x:0:\n"
                       "everyone:x:100:admin," + std::string(20000, 'm') + "\n"
                       "EXAMPLE\\nas admins:x:10003:\n");
    }
    void TearDown() override {
        unlink(passwd_.c_str());
        unlink(group_.c_str());
    }
    static std::string write(const std::string &text) {
        char path[] = "/tmp/pdc-local-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return path;
    }
    std::string passwd_, group_;
};

TEST_F(LocalFiles, SnapshotHoldsEveryEntryInOrder) {
    pdc::LocalNames users = pdc::read_local_users(passwd_.c_str());
    ASSERT_TRUE(users.readable());
    ASSERT_EQ(users.size(), 4u);
    EXPECT_STREQ(users.name(2), "EXAMPLE\\alice");
    EXPECT_EQ(users.contains("EXAMPLE\\alice"), 1);
    EXPECT_EQ(users.contains("|"), 1);
    EXPECT_EQ(users.contains("alice"), 0);
    EXPECT_EQ(users.contains(nullptr), 0);

    // A group line longer than the first parse buffer is still read.
    pdc::LocalNames groups = pdc::read_local_groups(group_.c_str());
    ASSERT_TRUE(groups.readable());
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups.contains("EXAMPLE\\nas admins"), 1);
    EXPECT_EQ(groups.contains("EXAMPLE\\nas"), 0);
}

TEST_F(LocalFiles, UnreadableFileIsItsOwnState) {
    pdc::LocalNames none = pdc::read_local_users("/tmp/pdc-no-such-dir/passwd");
    EXPECT_EQ(none.state(), pdc::ReadState::kUnreadable);
    EXPECT_EQ(none.contains("root"), 0);
    EXPECT_EQ(pdc::is_local_name(pdc::AccountFile::kUsers, "/tmp/pdc-no-such-dir/passwd", "root"), 0);
}

// A file that opens but fails on reading (here a directory: EISDIR) is not
// an empty file. Taken for one, the sweeps would judge every name foreign.
TEST_F(LocalFiles, ReadErrorIsNoEndOfFile) {
    char dir[] = "/tmp/pdc-local-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string type_file = write("EXAMPLE\\staff = 2\n");
    EXPECT_EQ(pdc::read_local_users(dir).state(), pdc::ReadState::kUnreadable);
    EXPECT_EQ(pdc::read_local_groups(dir).state(), pdc::ReadState::kUnreadable);
    std::vector<pdc::UserEntry> entries;
    EXPECT_EQ(pdc::read_user_entries(dir, entries), pdc::ReadState::kUnreadable);
    EXPECT_EQ(pdc::remove_all_domain_users(dir), -1);
    EXPECT_EQ(pdc::remove_all_domain_groups(dir, type_file.c_str()), -1);
    EXPECT_EQ(access(type_file.c_str(), F_OK), 0);
    // remove_user can't tell whether the user is there: nothing is run.
    EXPECT_EQ(pdc::remove_user_account_in(dir, "admin"), -1);
    EXPECT_EQ(pdc::remove_user_account_in("/tmp/pdc-no-such-dir/passwd", "admin"), -1);
    unlink(type_file.c_str());
    rmdir(dir);
}

TEST_F(LocalFiles, IsLocalNameReadsTheFileItself) {
    using pdc::AccountFile;
    EXPECT_EQ(pdc::is_local_name(AccountFile::kUsers, passwd_.c_str(), "EXAMPLE\\alice"), 1);
    EXPECT_EQ(pdc::is_local_name(AccountFile::kUsers, passwd_.c_str(), "nobody-here"), 0);
    EXPECT_EQ(pdc::is_local_name(AccountFile::kGroups, group_.c_str(), "everyone"), 1);
    EXPECT_EQ(pdc::is_local_name(AccountFile::kGroups, group_.c_str(), "admin"), 0);
}

TEST_F(LocalFiles, NameCheckFlagsFirstCopyOnlyAndNeverClears) {
    char names[4][PDC_USER_NAME_SIZE] = {"admin", "ghost", "admin", "root"};
    int found[4] = {0, 1, 0, 0};
    PDC_Name_Check check{names, found, 4};
    pdc::check_local_users(passwd_.c_str(), &check);
    EXPECT_EQ(found[0], 1);
    EXPECT_EQ(found[1], 1);  // set by the caller, kept
    EXPECT_EQ(found[2], 0);  // the entry flagged the first copy only
    EXPECT_EQ(found[3], 1);

    int untouched[1] = {0};
    PDC_Name_Check empty{names, untouched, 0};
    pdc::check_local_users(passwd_.c_str(), &empty);
    EXPECT_EQ(untouched[0], 0);
    PDC_Name_Check unreadable{names, untouched, 1};
    pdc::check_local_users("/tmp/pdc-no-such-dir/passwd", &unreadable);
    EXPECT_EQ(untouched[0], 0);
    pdc::check_local_users(passwd_.c_str(), nullptr);
}

// Walking no group must not delete the type file: that would turn every
// domain group local without removing it.
TEST_F(LocalFiles, SweepsStopWhenTheirFileCantBeRead) {
    std::string type_file = write("EXAMPLE\\staff = 2\n");
    EXPECT_EQ(pdc::remove_all_domain_groups("/tmp/pdc-no-such-dir/group", type_file.c_str()), -1);
    EXPECT_EQ(access(type_file.c_str(), F_OK), 0);
    EXPECT_EQ(pdc::remove_all_domain_users("/tmp/pdc-no-such-dir/passwd"), -1);
    unlink(type_file.c_str());
}

}  // namespace

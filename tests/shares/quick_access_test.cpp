// The quick-access pruning core on lists and account files in a private
// temporary directory, moved with the real /bin/mv.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "launch/leak_check.h"
#include "pdcsim.h"
#include "shares/shares.h"

namespace {

using namespace std::string_literals;
using pdc::testing::read_file;
using pdc::testing::write_file;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const std::string kLongA(1023, 'a');
const std::string kLongB(477, 'b');
const std::string kLongC(1500, 'c');

class QuickAccess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-quick-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        users_ = dir_ + "/users";
        groups_ = dir_ + "/groups";
        passwd_ = dir_ + "/passwd";
        group_ = dir_ + "/group";
        write_file(passwd_, "root:x:0:0::/root:/bin/sh\nanna:x:1001:100::/home/anna:/bin/sh\n"
                            "ben:x:1002:100::/home/ben:/bin/sh\n" +
                                kLongA + ":x:1003:100::/:/bin/sh\n" + kLongB + ":x:1004:100::/:/bin/sh\n" +
                                kLongC + ":x:1005:100::/:/bin/sh\n");
        write_file(group_, "users:x:100:anna,ben\nprojects:x:1001:anna\n@odd:x:1002:\n");
        files_ = {users_.c_str(), groups_.c_str(), passwd_.c_str(), group_.c_str(), "/bin/mv"};
        pdcsim_fault_clear_all();
        ASSERT_EQ(pdcsim_fault_set("Refresh_Samba", 5), 0);
    }
    void TearDown() override {
        pdcsim_fault_clear_all();
        if (!dir_.empty()) std::system(("rm -rf -- '" + dir_ + "'").c_str());
    }
    int prune() { return pdc::prune_quick_access(files_, pdc::appliance_share_deps()); }

    std::string dir_, users_, groups_, passwd_, group_;
    pdc::QuickAccessFiles files_{};
};

struct ListCase {
    const char *label;
    std::string before;
    std::string after;
};
const ListCase kUserCases[] = {
    {"local_unknown_and_empty_line", "anna\nnosuch\n\n", "anna\n"},
    {"carriage_return_and_blanks_are_part_of_the_name", "anna\r\nben \n ben\nben\n", "ben\n"},
    {"last_line_without_line_end", "nosuch\nben", "ben\n"},
    {"duplicates_and_order_kept", "ben\nanna\nnosuch\nben\n", "ben\nanna\nben\n"},
    {"no_local_name_leaves_an_empty_list", "nosuch\nEXAMPLE\\carl\n", ""},
    // Two local names end to end, or a long name ending in one, are one name
    // that no account bears: no piece of the line survives.
    {"long_line_is_one_name", kLongA + kLongB + "\n" + "EXAMPLE\\" + std::string(1015, 'x') + "anna\n" + kLongA + "x\n",
     ""},
    {"long_local_name_survives_whole", kLongC + "\n" + kLongA + "\n", kLongC + "\n" + kLongA + "\n"},
    // Read as a C string: the NUL ends the name, and what follows it counts
    // for nothing.
    {"nul_byte_ends_the_name", "anna\0ben\nEXAMPLE\\carl\0anna\n\0ben\nben\n"s,
     "anna\nben\n"},
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.label; }

class UserListCases : public QuickAccess, public ::testing::WithParamInterface<ListCase> {};

TEST_P(UserListCases, OnlyLocalNamesSurvive) {
    write_file(users_, GetParam().before);
    EXPECT_EQ(prune(), 5);
    EXPECT_EQ(read_file(users_), GetParam().after);
    EXPECT_FALSE(exists(users_ + "_t"));
}

INSTANTIATE_TEST_SUITE_P(Lines, UserListCases, ::testing::ValuesIn(kUserCases),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(QuickAccess, GroupLinesAreLookedUpWithTheirAt) {
    write_file(groups_, "@projects\nprojects\n@odd\nanna\n");
    write_file(users_, "anna\nprojects\n");
    EXPECT_EQ(prune(), 5);
    EXPECT_EQ(read_file(groups_), "projects\n@odd\n");
    EXPECT_EQ(read_file(users_), "anna\n");
}

TEST_F(QuickAccess, MissingListsAreNotCreated) {
    EXPECT_EQ(prune(), 5);
    EXPECT_FALSE(exists(users_));
    EXPECT_FALSE(exists(groups_));
    EXPECT_FALSE(exists(users_ + "_t"));
    EXPECT_FALSE(exists(groups_ + "_t"));
}

TEST_F(QuickAccess, ListKeepsItsMode) {
    write_file(users_, "anna\nnosuch\n");
    ASSERT_EQ(chmod(users_.c_str(), 0640), 0);
    prune();
    struct stat st;
    ASSERT_EQ(stat(users_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(QuickAccess, OldTemporaryListIsReplacedNotFollowed) {
    const std::string victim = dir_ + "/victim";
    write_file(victim, "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), (users_ + "_t").c_str()), 0);
    write_file(users_, "anna\nnosuch\n");
    prune();
    EXPECT_EQ(read_file(users_), "anna\n");
    EXPECT_EQ(read_file(victim), "keep me\n");
}

// Each failure leaves that list as it was, and the other list is pruned.
TEST_F(QuickAccess, TemporaryListThatCannotBeCreatedLeavesTheList) {
    ASSERT_EQ(mkdir((users_ + "_t").c_str(), 0700), 0);
    write_file(users_ + "_t/x", "");
    write_file(users_, "anna\nnosuch\n");
    write_file(groups_, "projects\nnosuch\n");
    EXPECT_EQ(prune(), 5);
    EXPECT_EQ(read_file(users_), "anna\nnosuch\n");
    EXPECT_EQ(read_file(groups_), "projects\n");
}

TEST_F(QuickAccess, ListThatCannotBeReadIsNotReplaced) {
    ASSERT_EQ(mkdir(users_.c_str(), 0700), 0);  // opens, but reading fails
    write_file(groups_, "projects\nnosuch\n");
    EXPECT_EQ(prune(), 5);
    struct stat st;
    ASSERT_EQ(stat(users_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(users_ + "_t"));
    EXPECT_FALSE(exists(users_ + "/users_t"));  // nothing was moved into it
    EXPECT_EQ(read_file(groups_), "projects\n");
}

// Missing, or opened but failing on its first read (a directory): either
// way no name can be judged, and the list stays whole.
TEST_F(QuickAccess, UnreadableAccountFileLeavesItsList) {
    for (const std::string &passwd : {std::string("/nonexistent/passwd"), dir_}) {
        files_.passwd = passwd.c_str();
        write_file(users_, "anna\nnosuch\n");
        write_file(groups_, "projects\nnosuch\n");
        EXPECT_EQ(prune(), 5);
        EXPECT_EQ(read_file(users_), "anna\nnosuch\n") << passwd;
        EXPECT_FALSE(exists(users_ + "_t"));
        EXPECT_EQ(read_file(groups_), "projects\n");
    }
}

}  // namespace

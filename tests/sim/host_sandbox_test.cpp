// The stand-in host on the appliance's fixed paths, inside the sandbox:
// accounts through the real tools, types, settings, Samba's configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "pdcsim.h"
#include "support/sim_tools.h"

namespace {

using Strings = std::vector<std::string>;

// Runs the host calls against the account files and settings at their fixed system paths, then
// checks the outcome through the calls themselves, through libc and by reading the files. SetUp
// skips the test body outside the sandbox, so nothing below touches a normal machine's accounts,
// and it empties the journal so that counts cover one test only. The helpers turn the raw lists
// and settings values into strings that are easy to compare. Tests leave edits behind, such as a
// deleted smb.conf, and some expect counters or files in their initial state, so they need a fresh
// set of files.
class Appliance : public testing::Test {
protected:
    void SetUp() override {
        if (!pdcsim_in_sandbox()) GTEST_SKIP() << "needs the simulated appliance (pdc-sandbox)";
        pdcsim_journal_clear();
    }
};

// Takes ownership of list, a single block of n fixed-size cells with a NUL-terminated name in
// each, and frees it after copying. Cell i starts at i * cell, so with 33-byte cells the third
// name is at offset 66. A negative n copies nothing.
Strings cells(char *list, int n, size_t cell) {
    Strings out;
    for (int i = 0; i < n; ++i) out.emplace_back(list + static_cast<size_t>(i) * cell);
    std::free(list);
    return out;
}

Strings users() {
    // Starts as null so that a call which fails without setting it leaves cells() a pointer that
    // free() accepts.
    char *list = nullptr;
    int n = Get_NAS_User_List_Ex(&list);
    EXPECT_GE(n, 0);
    return cells(list, n, NAS_USER_CELL_SIZE);
}

Strings groups() {
    char *list = nullptr;
    int n = Get_NAS_Group_List_Ex(&list);
    EXPECT_GE(n, 0);
    return cells(list, n, NAS_GROUP_CELL_SIZE);
}

bool has(const Strings &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Asks for the size first, then fetches the value into a string of that size. The size counts the
// terminating NUL, which pop_back drops, so even an empty value has n = 1. Any negative code
// becomes "<missing>", so an absent file and an absent key look the same here.
std::string field(const char *file, const char *section, const char *key) {
    int n = Conf_Get_Field(file, section, key, nullptr, 0);
    if (n < 0) return "<missing>";
    std::string v(static_cast<size_t>(n), '\0');
    Conf_Get_Field(file, section, key, v.data(), n);
    v.pop_back();
    return v;
}

TEST_F(Appliance, DomainUserWithBackslashAndBlankLivesAndGoesWithItsTraces) {
    char name[] = "EXAMPLE\\ann smith";
    char group[] = "everyone";
    nas_user_info u{name, nullptr, group, nullptr, 2};
    ASSERT_EQ(Create_System_User_Ex_2(&u, 1), 0);
    struct passwd *pw = ::getpwnam(name);
    ASSERT_NE(pw, nullptr);
    // Copied now because getpwnam returns storage that later lookups reuse, and the account is
    // gone by the time the uid is needed.
    unsigned uid = pw->pw_uid;
    EXPECT_STREQ(pw->pw_gecos, "pdc");
    EXPECT_EQ(pw->pw_gid, ::getgrnam("everyone")->gr_gid);
    EXPECT_EQ(NAS_Get_User_Type(name), 2);
    EXPECT_TRUE(has(users(), name));
    EXPECT_EQ(Create_System_User_Ex_2(&u, 1), -4);  // exists

    // Leaves one trace of the user in each place that removal has to clean: two share lists, the
    // quota file and the NFS user file.
    ASSERT_EQ(pdcsim_share_add_entry("Public", 'R', name), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Web", 'I', name), 0);
    ASSERT_EQ(Set_One_User_Quota(name, 1024, 0, 0), 0);
    // Opening the stream truncates the file, and the temporary closes at the end of the statement,
    // so both lines are on disk before the removal. The anna line is the control: it must survive.
    std::ofstream("/etc/config/nfs_users.conf") << name << " = rw\nanna = ro\n";
    EXPECT_EQ(Remove_NAS_User(name), 0);
    EXPECT_EQ(::getpwnam(name), nullptr);
    EXPECT_FALSE(has(users(), name));
    EXPECT_EQ(pdcsim::share_list("Public", 'R'), Strings{});
    EXPECT_EQ(pdcsim::share_list("Web", 'I'), Strings{});
    EXPECT_EQ(field("/etc/config/user_quota.conf", nullptr, name), "<missing>");
    EXPECT_EQ(field("/etc/config/nfs_users.conf", nullptr, name), "<missing>");
    EXPECT_EQ(field("/etc/config/nfs_users.conf", nullptr, "anna"), "ro");
    // The handover file is keyed by the old numeric uid, since files on disk carry the number and
    // not the name.
    EXPECT_EQ(field("/etc/config/file_owner_handover.conf", nullptr, std::to_string(uid).c_str()), "admin");
    EXPECT_EQ(NAS_Get_User_Type(name), -12);
    EXPECT_EQ(Remove_NAS_User(name), -12);

    // The journal is a file that other processes can read too.
    struct stat st;
    EXPECT_EQ(::stat("/run/pdcsim/host-journal", &st), 0);
    // Both removals count, the one that worked and the one that returned -12.
    EXPECT_EQ(pdcsim::journal("Remove_NAS_User").size(), 2u);
}

TEST_F(Appliance, UserNamesTheListsCannotHoldAreRefused) {
    // 33 characters need 34 bytes with the NUL, one more than a list cell holds, so 32 is the
    // longest name that fits. The other names fail for their characters: a colon separates the
    // fields of an account line and a comma the members of a group line.
    std::string long_name(33, 'u');
    for (std::string n : {long_name, std::string("a:b"), std::string("a,b"), std::string("")}) {
        nas_user_info u{n.data(), nullptr, nullptr, nullptr, 2};
        EXPECT_EQ(Create_System_User_Ex_2(&u, 1), -2) << n;
    }
    EXPECT_EQ(Create_System_User_Ex_2(nullptr, 1), -2);
}

struct GroupCase {
    // Becomes the suffix of the test's name, where gtest allows no backslash or blank, so it is
    // kept apart from the group name.
    const char *name;
    const char *group;
    int type;
};

class DomainGroup : public Appliance, public testing::WithParamInterface<GroupCase> {};

// groupadd takes the first; it refuses blanks, so the second is written as
// groupadd would write it; groupdel must handle both.
TEST_P(DomainGroup, CreatedTypedListedAndRemoved) {
    // The struct takes a non-const pointer, but this one points at a string literal, so the calls
    // must not write through it.
    char *name = const_cast<char *>(GetParam().group);
    nas_group_info g{name, GetParam().type, 7};
    ASSERT_EQ(Create_System_Group_Ex(&g, 1), 0);
    EXPECT_NE(::getgrnam(name), nullptr);
    EXPECT_NE(Is_System_Group(name), 0);
    EXPECT_EQ(NAS_Get_Group_Type(name), GetParam().type);
    EXPECT_TRUE(has(groups(), name));
    EXPECT_EQ(Create_System_Group_Ex(&g, 1), -4);

    // Share lists mark a group with a leading @, which keeps it distinct from a user of the same
    // name.
    std::string entry = std::string("@") + name;
    ASSERT_EQ(pdcsim_share_add_entry("Public", 'W', entry.c_str()), 0);
    EXPECT_EQ(Remove_NAS_Group(name), 0);
    EXPECT_EQ(::getgrnam(name), nullptr);
    EXPECT_EQ(Is_System_Group(name), 0);
    EXPECT_FALSE(has(groups(), name));
    // The @everyone entry was there before the test, so this shows that only the removed group's
    // entry was taken out.
    EXPECT_EQ(pdcsim::share_list("Public", 'W'), Strings{"@everyone"});
    EXPECT_EQ(field("/etc/config/pdcgroup", nullptr, name), "<missing>");
    EXPECT_EQ(NAS_Get_Group_Type(name), -12);
}

INSTANTIATE_TEST_SUITE_P(Names, DomainGroup,
                         testing::Values(GroupCase{"plain", "EXAMPLE\\staff", 2},
                                         GroupCase{"blank", "EXAMPLE\\nas admins", 3},
                                         GroupCase{"long", "EXAMPLE\\a-group-name-longer-than-groupadd-takes", 2}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(Appliance, TypesComeFromCommentTagsAndTheGroupTypeFile) {
    struct {
        const char *tag;
        // The whole comment must equal pdc or both, in lower case. Anything else, including
        // "pdc,extra" and an empty comment, makes the user local, type 1.
        int type;
    } tags[] = {{"pdc", 2}, {"both", 3}, {"local", 1}, {"", 1}, {"pdc,extra", 1}, {"PDC", 1}};
    for (auto &t : tags) {
        // The single quotes let the empty tag reach usermod as an empty argument instead of
        // vanishing from the command line.
        std::string cmd = std::string("/usr/sbin/usermod -c '") + t.tag + "' anna";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(NAS_Get_User_Type("anna"), t.type) << t.tag;
    }
    EXPECT_EQ(NAS_Get_User_Type("nosuch"), -12);

    struct stat st;
    // Without the file an existing group must count as local, so the next check means something
    // only while the file is absent.
    ASSERT_NE(::stat("/etc/config/pdcgroup", &st), 0) << "the fixture has no group type file";
    EXPECT_EQ(NAS_Get_Group_Type("projects"), 1);
    // The 9 is not a known type, so users falls back to 1, just as a group without an entry does.
    std::ofstream("/etc/config/pdcgroup") << "projects = 3\nsales = 2\nusers = 9\n";
    EXPECT_EQ(NAS_Get_Group_Type("projects"), 3);
    EXPECT_EQ(NAS_Get_Group_Type("sales"), 2);
    EXPECT_EQ(NAS_Get_Group_Type("users"), 1);
    EXPECT_EQ(NAS_Get_Group_Type("nosuch"), -12);
}

// The type queries answer from an index of each file; every kind of change
// (an edit in place of the same size, an append, a rewrite under a new
// inode, the file gone) is seen by the next query.
TEST_F(Appliance, TypeIndexFollowsEveryChangeOfTheFiles) {
    // Replaces the first match of from and writes the text back over the same inode. Opening with
    // in and out does not truncate, so a shorter text would leave the old tail behind; the size
    // check cuts it off. A failed ASSERT leaves only the lambda, not the test.
    auto rewrite = [](const char *path, const std::string &from, const std::string &to) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::fstream out(path, std::ios::in | std::ios::out);  // in place: same inode
        out << text;
        out.close();
        if (text.size() < static_cast<size_t>(std::ifstream(path, std::ios::ate).tellg())) {
            ASSERT_EQ(::truncate(path, static_cast<off_t>(text.size())), 0);
        }
    };
    ASSERT_EQ(std::system("/usr/sbin/usermod -c pdc anna"), 0);
    EXPECT_EQ(NAS_Get_User_Type("anna"), 2);
    // Size and inode both stay the same, so an index that compared only those would still answer
    // 2. The tag bth is unknown, hence type 1.
    rewrite("/etc/passwd", "anna:x:1001:100:pdc:", "anna:x:1001:100:bth:");  // same size
    EXPECT_EQ(NAS_Get_User_Type("anna"), 1);
    rewrite("/etc/passwd", "anna:x:1001:100:bth:", "anna:x:1001:100:both:");
    EXPECT_EQ(NAS_Get_User_Type("anna"), 3);
    std::ofstream("/etc/passwd", std::ios::app) << "EXAMPLE\\new:x:21900:100:pdc:/nonexistent:/bin/false\n";
    EXPECT_EQ(NAS_Get_User_Type("EXAMPLE\\new"), 2);
    // The result of userdel is ignored. The copy, sed and mv run either way, so the line is gone
    // and the file has a new inode even if userdel did nothing. Four backslashes in the source
    // reach sed as two, which match one.
    ASSERT_EQ(std::system("/usr/sbin/userdel 'EXAMPLE\\new' 2>/dev/null; cp -p /etc/passwd /etc/passwd.t && "
                          "sed -i '/^EXAMPLE\\\\new:/d' /etc/passwd.t && mv /etc/passwd.t /etc/passwd"),
              0);
    EXPECT_EQ(NAS_Get_User_Type("EXAMPLE\\new"), -12);

    std::ofstream("/etc/config/pdcgroup") << "projects = 3\n";
    EXPECT_EQ(NAS_Get_Group_Type("projects"), 3);
    rewrite("/etc/config/pdcgroup", "projects = 3", "projects = 2");
    EXPECT_EQ(NAS_Get_Group_Type("projects"), 2);
    ASSERT_EQ(::unlink("/etc/config/pdcgroup"), 0);
    EXPECT_EQ(NAS_Get_Group_Type("projects"), 1);
    ASSERT_EQ(std::system("/usr/sbin/groupdel sales"), 0);
    EXPECT_EQ(NAS_Get_Group_Type("sales"), -12);
}

TEST_F(Appliance, LocalListsFollowTheAccountFilesInOrder) {
    Strings u = users();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.front(), "root");
    EXPECT_TRUE(has(u, "admin"));
    EXPECT_TRUE(has(groups(), "everyone"));
    // A name that does not fit a 33-byte cell is left out, not cut.
    std::ofstream("/etc/passwd", std::ios::app) << std::string(40, 'x') << ":x:5000:100::/:/bin/false\n";
    Strings after = users();
    // An equal count shows that the 40-character name was neither listed whole nor cut to a
    // shorter one.
    EXPECT_EQ(after.size(), u.size());
}

// A file that opens but fails to read (a directory in its place) gives no
// list rather than an empty one.
TEST_F(Appliance, LocalListOfAnUnreadableAccountFileIsNoList) {
    PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
    // A directory opens for reading but fails on the first read, which is the case wanted here.
    // The checks before the restore are EXPECTs, so a failure there still reaches the lines that
    // put the real file back.
    ASSERT_EQ(::rename("/etc/group", "/etc/group.real"), 0);
    ASSERT_EQ(::mkdir("/etc/group", 0755), 0);
    // A non-null marker: finding null afterwards proves that the failing call set the pointer
    // itself.
    char *list = reinterpret_cast<char *>(1);
    EXPECT_EQ(Get_NAS_Group_List_Ex(&list), -1);
    EXPECT_EQ(list, nullptr);
    ::rmdir("/etc/group");
    ASSERT_EQ(::rename("/etc/group.real", "/etc/group"), 0);
}

TEST_F(Appliance, SettingsOfTheApplianceAndItsSamba) {
    // The default passed is the opposite of the expected answer, so the result has to come from
    // the stored setting. Only the Missing key returns its default.
    EXPECT_EQ(Get_Profile_Boolean("Samba", "Enable", 0), 1);
    ASSERT_EQ(pdcsim_set_samba_enabled(0), 0);
    EXPECT_EQ(Get_Profile_Boolean("Samba", "Enable", 1), 0);
    EXPECT_EQ(Get_Profile_Boolean("Samba", "Missing", 1), 1);

    EXPECT_EQ(Is_Home_Folder_Enabled(), 0);
    ASSERT_EQ(pdcsim_set_home_folders(1), 0);
    EXPECT_NE(Is_Home_Folder_Enabled(), 0);

    // The 99 shows that the size is overwritten with 0 even while quotas are off.
    uint64_t size = 99;
    EXPECT_EQ(Is_User_Quota_Enabled(&size), 0);
    EXPECT_EQ(size, 0u);
    // 5 GiB does not fit in 32 bits, so a size narrowed anywhere on the way would come back wrong.
    ASSERT_EQ(pdcsim_set_quota(1, 5368709120ull), 0);
    EXPECT_NE(Is_User_Quota_Enabled(&size), 0);
    EXPECT_EQ(size, 5368709120ull);
    EXPECT_EQ(Get_System_Codepage(), 65001);

    char wg[272], sep[272];
    EXPECT_EQ(Get_Samba3_Workgroup_Name(wg), 0);
    EXPECT_STREQ(wg, "EXAMPLE");
    EXPECT_EQ(Get_Samba3_Winbind_Separator_Name(sep), 0);
    EXPECT_STREQ(sep, "\\");
    // Changed between two queries to show that the second reads the new value.
    ASSERT_EQ(Conf_Set_Field("/etc/config/smb.conf", "global", "winbind separator", "+"), 0);
    Get_Samba3_Winbind_Separator_Name(sep);
    EXPECT_STREQ(sep, "+");
    // 300 characters do not fit the 272-byte buffer. The call still returns 0 and leaves 271
    // characters plus the NUL, so a caller is not told about the cut.
    ASSERT_EQ(Conf_Set_Field("/etc/config/smb.conf", "global", "workgroup", std::string(300, 'W').c_str()), 0);
    EXPECT_EQ(Get_Samba3_Workgroup_Name(wg), 0);
    EXPECT_EQ(std::strlen(wg), 271u);
    ASSERT_EQ(Conf_Remove_Field("/etc/config/smb.conf", "global", "workgroup"), 0);
    EXPECT_LT(Get_Samba3_Workgroup_Name(wg), 0);
    ASSERT_EQ(std::remove("/etc/config/smb.conf"), 0);
    EXPECT_LT(Get_Samba3_Workgroup_Name(wg), 0);
}

TEST_F(Appliance, RefreshSambaWritesEachSharesValidUsers) {
    ASSERT_EQ(pdcsim_share_add("Projects"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Projects", 'R', "anna"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Projects", 'W', "@EXAMPLE\\nas admins"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Projects", 'W', "root"), 0);
    EXPECT_EQ(Refresh_Samba(), 0);
    // Entries from the read and write lists end up in one line. The group name contains a blank
    // and is quoted, so that it stays a single entry.
    EXPECT_EQ(field("/etc/smb.conf", "Projects", "valid users"), "anna, \"@EXAMPLE\\nas admins\", root");
    EXPECT_EQ(field("/etc/smb.conf", "global", "security"), "ads");
    EXPECT_EQ(field("/etc/smb.conf", "Web", "write list"), "admin");

    EXPECT_EQ(FTP_Create_Conf(), 0);
    EXPECT_EQ(FTP_Create_Conf(), 0);
    EXPECT_EQ(Reconfig_AFP(), 0);
    EXPECT_EQ(field("/etc/config/services.conf", nullptr, "FTP rebuilds"), "2");
    EXPECT_EQ(field("/etc/config/services.conf", nullptr, "AFP rebuilds"), "1");
    // Reads are left out because field() makes them itself. What remains shows the order of the
    // service calls, and that the pdcsim_ setup calls are not journaled.
    Strings calls;
    for (auto &f : pdcsim::journal_funcs())
        if (f != "Conf_Get_Field") calls.push_back(f);
    EXPECT_EQ(calls, (Strings{"Refresh_Samba", "FTP_Create_Conf", "FTP_Create_Conf", "Reconfig_AFP"}));
}

}  // namespace

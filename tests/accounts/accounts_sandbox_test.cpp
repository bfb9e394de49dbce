// Account types, single removals, creation and the bulk sweeps, run inside
// the simulated appliance against its own /etc with the real usermod,
// userdel and groupdel; the host calls are read back from its journal.
#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "support/sim_tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/account_files.h"

namespace {

using pdc::test::read_file;
using pdc::test::append;
using pdc::test::exists;
using pdc::test::comment_of;

std::vector<std::string> calls_of(const char *func) {
    std::vector<std::string> out;
    for (const auto &c : pdcsim::journal(func)) {
        std::string line;
        for (const auto &a : c.args) line += (line.empty() ? "" : "|") + a;
        out.push_back(line);
    }
    return out;
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything here writes /etc: never outside the simulated appliance.
        ASSERT_TRUE(pdc::test::in_sandbox()) << "must run inside pdc-sandbox";
        ASSERT_NE(pdcsim_in_sandbox(), 0);
        pdcsim_fault_clear_all();
        pdcsim_journal_clear();
        pdcsim_events_clear();
    }

    // A local user with the given comment, written straight into the files
    // so that any name (also "|" or "-x") can be made.
    static void add_user(const std::string &name, unsigned uid, const std::string &comment,
                         unsigned gid = 100) {
        append("/etc/passwd", name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                  ":" + comment + ":/nonexistent:/bin/false");
        append("/etc/shadow", name + ":*:19000:0:99999:7:::");
    }
    static void add_group(const std::string &name, unsigned gid) {
        append("/etc/group", name + ":x:" + std::to_string(gid) + ":");
        append("/etc/gshadow", name + ":!::");
    }
    static void set_group_field(const std::string &group, int type) {
        ASSERT_EQ(write_group_type(group.c_str(), type), 0);
    }
    static bool has_user(const std::string &name) {
        return read_file("/etc/passwd").find("\n" + name + ":") != std::string::npos ||
               read_file("/etc/passwd").rfind(name + ":", 0) == 0;
    }
    static bool has_group(const std::string &name) {
        return read_file("/etc/group").find("\n" + name + ":") != std::string::npos ||
               read_file("/etc/group").rfind(name + ":", 0) == 0;
    }
};

// ---- account types ----

TEST_F(Sandbox, UserTypeTagsAndRefusedCodes) {
    add_user("EXAMPLE\\tagme", 20001, "");
    struct Case {
        int type, result;
        const char *tag;
    } cases[] = {{2, 0, "pdc"}, {3, 0, "both"}, {1, 0, "local"}, {0, -2, "local"},
                 {4, -2, "local"}, {3, 0, "both"}, {3, 0, "both"}};
    for (const Case &c : cases) {
        EXPECT_EQ(Set_NAS_User_Type("EXAMPLE\\tagme", c.type), c.result) << c.type;
        EXPECT_EQ(comment_of("EXAMPLE\\tagme"), c.tag) << c.type;
    }
    EXPECT_EQ(Set_NAS_User_Type("EXAMPLE\\nobody", 2), -7);
    EXPECT_EQ(Set_NAS_User_Type(nullptr, 2), -2);
}

// Names reach the tools unchanged, as one argument, whatever they hold.
TEST_F(Sandbox, AnyNameReachesTheToolsAsOneArgument) {
    const std::vector<std::string> names = {"EXAMPLE\\a b",   "q'\"uote", "semi;colon", "dollar$HOME",
                                            "back\\slash", "|",        "&"};
    unsigned uid = 20100;
    for (const auto &n : names) add_user(n, uid++, "local");
    for (const auto &n : names) {
        EXPECT_EQ(Set_NAS_User_Type(n.c_str(), 2), 0) << n;
        EXPECT_EQ(comment_of(n), "pdc") << n;
    }
    for (const auto &n : names) {
        EXPECT_EQ(remove_user(n.c_str()), 0) << n;
        EXPECT_FALSE(has_user(n)) << n;
    }
    EXPECT_TRUE(has_user("root"));

    unsigned gid = 20100;
    for (const auto &n : names) add_group(n, gid++);
    for (const auto &n : names) {
        EXPECT_EQ(remove_group(n.c_str()), 0) << n;
        EXPECT_FALSE(has_group(n)) << n;
    }
    EXPECT_TRUE(has_group("root"));
}

// A name that begins with a dash is an account name, never an option. The
// tools' name service skips such entries (they are NIS compat lines), so
// they answer "no such account" instead of running, say, "groupdel -f" or
// "usermod --help" (which prints its help and exits 0); remove_user knows
// them for compat lines itself and hands nothing over.
TEST_F(Sandbox, DashNamesAreNotOptions) {
    unsigned id = 20150;
    for (const char *name : {"-f", "--help"}) {
        SCOPED_TRACE(name);
        const std::string uid = std::to_string(id);
        add_user(name, id, "local");
        add_group(name, id++);
        const std::string passwd = read_file("/etc/passwd"), group = read_file("/etc/group");
        pdcsim_journal_clear();
        EXPECT_EQ(Set_NAS_User_Type(name, 2), -7);
        EXPECT_EQ(remove_user(name), -12);
        EXPECT_EQ(remove_group(name), 6);  // groupdel: no such group (a usage error would be 2)
        EXPECT_EQ(read_file("/etc/passwd"), passwd);
        EXPECT_EQ(read_file("/etc/group"), group);
        EXPECT_TRUE(calls_of("change_user_owned_files_to_admin").empty());
    }
}

TEST_F(Sandbox, GroupTypeTransitions) {
    struct Case {
        const char *label;
        int from, to, result, after;
    } cases[] = {
        {"local_to_domain", 1, 2, 0, 2}, {"local_to_both", 1, 3, 0, 3},
        {"domain_to_local", 2, 1, 0, 1}, {"both_to_local", 3, 1, 0, 1},
        {"local_to_local", 1, 1, -2, 1}, {"domain_to_both", 2, 3, -2, 2},
        {"both_to_domain", 3, 2, -2, 3}, {"domain_to_domain", 2, 2, -2, 2},
        {"local_to_code_4", 1, 4, -2, 1},
    };
    unsigned gid = 20200;
    for (const Case &c : cases) {
        std::string g = std::string("EXAMPLE\\") + c.label;
        add_group(g, gid++);
        if (c.from != 1) set_group_field(g, c.from);
        EXPECT_EQ(Set_NAS_Group_Type(g.c_str(), c.to), c.result) << c.label;
        EXPECT_EQ(NAS_Get_Group_Type(g.c_str()), c.after) << c.label;
    }
    std::string file = read_file("/etc/config/pdcgroup");
    EXPECT_NE(file.find("EXAMPLE\\local_to_both"), std::string::npos);
    EXPECT_EQ(file.find("EXAMPLE\\both_to_local"), std::string::npos);

    pdcsim_journal_clear();
    EXPECT_EQ(Set_NAS_Group_Type("EXAMPLE\\no such group", 2), -12);
    EXPECT_TRUE(calls_of("Conf_Set_Field").empty());
    EXPECT_TRUE(calls_of("NAS_Get_Group_Type").empty());
}

TEST_F(Sandbox, GroupTypeFileIsCreatedWhenMissing) {
    unlink("/etc/config/pdcgroup");
    ASSERT_FALSE(exists("/etc/config/pdcgroup"));
    add_group("EXAMPLE\\fresh", 20300);
    EXPECT_EQ(write_group_type("EXAMPLE\\fresh", 3), 0);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\fresh"), 3);
    EXPECT_EQ(Set_NAS_Group_Type("EXAMPLE\\fresh", 1), 0);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\fresh"), 1);
}

// ---- single removals ----

TEST_F(Sandbox, RemoveUnknownUserDoesNothing) {
    EXPECT_EQ(remove_user("EXAMPLE\\never-was"), -12);
    EXPECT_TRUE(calls_of("Remove_NFS_User_Config").empty());
    EXPECT_TRUE(calls_of("change_user_owned_files_to_admin").empty());
}

TEST_F(Sandbox, FailedUserDeletionStillDropsNfsAndFiles) {
    add_user("EXAMPLE\\locked", 20400, "pdc");
    // userdel can't lock the user file while this lock exists.
    append("/etc/passwd.lock", "1");
    int rc = remove_user("EXAMPLE\\locked");
    unlink("/etc/passwd.lock");
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(has_user("EXAMPLE\\locked"));
    EXPECT_EQ(calls_of("Remove_NFS_User_Config"), std::vector<std::string>{"EXAMPLE\\locked"});
    EXPECT_EQ(calls_of("change_user_owned_files_to_admin"), std::vector<std::string>{"20400"});
}

// Puts a recorder in front of the real userdel: each run appends its
// arguments to kUserdelRuns, then the real tool runs.
constexpr char kUserdelRuns[] = "/run/pdcsim/userdel-runs";

std::vector<std::string> userdel_runs() {
    std::vector<std::string> out;
    std::istringstream in(read_file(kUserdelRuns));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class UserRemoval : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
        const char *real = "/usr/sbin/userdel.real";
        if (!exists(real)) {
            ASSERT_EQ(rename("/usr/sbin/userdel", real), 0);
        }
        std::ofstream("/usr/sbin/userdel", std::ios::trunc)
            << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << kUserdelRuns << "\nexec " << real
            << " \"$@\"\n";
        ASSERT_EQ(chmod("/usr/sbin/userdel", 0755), 0);
        unlink(kUserdelRuns);
    }
};

// NIS compat lines in /etc/passwd are no accounts, whatever uid their line
// gives (the entry parser makes it 0 when the line has none); uid 0's files
// stay root's under any name. bob is a real user beside "+bob" and "-bob".
struct RemovalCase {
    const char *label;
    const char *name;
    const char *line;  // added to /etc/passwd, with a shadow entry
    int result;        // INT_MIN: whatever userdel gave, which ran once
    const char *handed_over;  // the uid handed to the administrator, or null
};

class UserRemovalCases : public UserRemoval, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(UserRemovalCases, OnlyRealAccountsAndNeverUid0) {
    const RemovalCase &c = GetParam();
    add_user("bob", 20700, "local");
    if (c.line[0] != '\0') {
        append("/etc/passwd", c.line);
        append("/etc/shadow", std::string(c.name) + ":*:19000:0:99999:7:::");
    }
    const std::string passwd = read_file("/etc/passwd");

    const int rc = remove_user(c.name);
    if (c.result != INT_MIN) {
        EXPECT_EQ(rc, c.result);
    }
    if (c.result == -12) {
        EXPECT_TRUE(userdel_runs().empty());
        EXPECT_TRUE(calls_of("Remove_NFS_User_Config").empty());
        EXPECT_EQ(read_file("/etc/passwd"), passwd);
    } else {
        EXPECT_EQ(userdel_runs(), std::vector<std::string>{std::string("-- ") + c.name});
        EXPECT_EQ(calls_of("Remove_NFS_User_Config"), std::vector<std::string>{c.name});
    }
    EXPECT_EQ(calls_of("change_user_owned_files_to_admin"),
              c.handed_over != nullptr ? std::vector<std::string>{c.handed_over}
                                       : std::vector<std::string>{});
    EXPECT_TRUE(has_user("root"));
    if (std::strcmp(c.name, "bob") != 0) {
        EXPECT_TRUE(has_user("bob"));
    }
}

void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.label; }

INSTANTIATE_TEST_SUITE_P(
    Names, UserRemovalCases,
    ::testing::Values(
        RemovalCase{"plus", "+", "+", -12, nullptr},
        RemovalCase{"plus_with_fields", "+", "+::::::", -12, nullptr},
        RemovalCase{"plus_name", "+bob", "+bob::::::", -12, nullptr},
        RemovalCase{"minus_name", "-bob", "-bob::::::", -12, nullptr},
        RemovalCase{"plus_netgroup", "+@ng", "+@ng", -12, nullptr},
        RemovalCase{"minus_netgroup", "-@ng", "-@ng::::::", -12, nullptr},
        RemovalCase{"minus_name_with_a_uid", "-f", "-f:x:1500:100:pdc:/nonexistent:/bin/false", -12,
                    nullptr},
        RemovalCase{"real_user", "bob", "", 0, "20700"},
        // userdel refuses a uid that processes run under (this one among
        // them); whatever it does, nothing of uid 0 is handed over.
        RemovalCase{"second_uid_0_account", "toor", "toor:x:0:0:pdc:/root:/bin/sh", INT_MIN, nullptr},
        RemovalCase{"root", "root", "", INT_MIN, nullptr}),
    [](const auto &p) { return std::string(p.param.label); });

// The bulk sweep removes through remove_user: a compat line tagged "pdc" is
// reported as not removed (-12), and nothing of uid 0 or 1500 is handed over.
TEST_F(UserRemoval, BulkSweepHandsOverNothingOfCompatLinesOrUid0) {
    add_user("EXAMPLE\\gone", 20710, "pdc");
    append("/etc/passwd", "+@ng::::pdc::");
    append("/etc/passwd", "-f:x:1500:100:pdc:/nonexistent:/bin/false");
    append("/etc/passwd", "toor:x:0:0:pdc:/root:/bin/sh");
    append("/etc/shadow", "toor:*:19000:0:99999:7:::");
    Remove_All_PDC_Users();
    EXPECT_EQ(calls_of("change_user_owned_files_to_admin"), std::vector<std::string>{"20710"});
    EXPECT_EQ(userdel_runs(), (std::vector<std::string>{"-- EXAMPLE\\gone", "-- toor"}));
    std::vector<std::string> reported;
    for (const auto &e : pdcsim::events()) reported.push_back(e.message);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_NE(reported[0].find("\"+@ng\" while cleaning all domain accounts (errcode = -12)"),
              std::string::npos);
    EXPECT_NE(reported[1].find("\"-f\" while cleaning all domain accounts (errcode = -12)"),
              std::string::npos);
    EXPECT_NE(reported[2].find("\"toor\""), std::string::npos);
}

// groupdel asks the name service, which skips compat lines: a compat line
// in /etc/group is never deleted, and remove_group hands nothing over.
TEST_F(Sandbox, CompatGroupLinesAreNotDeleted) {
    for (const char *line : {"+", "+@ng", "-@ng:::", "-f:x:1500:"}) {
        SCOPED_TRACE(line);
        append("/etc/group", line);
        const std::string group = read_file("/etc/group");
        const std::string name(line, std::strcspn(line, ":"));
        EXPECT_EQ(remove_group(name.c_str()), 6);  // groupdel: no such group
        EXPECT_EQ(read_file("/etc/group"), group);
    }
    EXPECT_TRUE(calls_of("change_user_owned_files_to_admin").empty());
}

TEST_F(Sandbox, RemoveGroupKeepsItsTypeField) {
    add_group("EXAMPLE\\typed", 20500);
    set_group_field("EXAMPLE\\typed", 2);
    EXPECT_EQ(remove_group("EXAMPLE\\typed"), 0);
    EXPECT_FALSE(has_group("EXAMPLE\\typed"));
    EXPECT_NE(read_file("/etc/config/pdcgroup").find("EXAMPLE\\typed"), std::string::npos);
    EXPECT_NE(remove_group("EXAMPLE\\typed"), 0);
}

TEST_F(Sandbox, LocalLookUpsOnPrefixedNames) {
    add_user("EXAMPLE\\alice", 20600, "pdc");
    add_group("EXAMPLE\\staff", 20600);
    EXPECT_EQ(IsLocalUser("EXAMPLE\\alice"), 1);
    EXPECT_EQ(IsLocalUser("alice"), 0);
    EXPECT_EQ(IsLocalUser("root"), 1);
    EXPECT_EQ(IsLocalGroup("EXAMPLE\\staff"), 1);
    EXPECT_EQ(IsLocalGroup("EXAMPLE\\alice"), 0);
    EXPECT_EQ(IsLocalUser(nullptr), 0);

    char names[2][PDC_USER_NAME_SIZE] = {"EXAMPLE\\alice", "EXAMPLE\\bob"};
    int found[2] = {0, 0};
    PDC_Name_Check check{names, found, 2};
    EXPECT_EQ(IsLocalUserEx(&check), 0);
    EXPECT_EQ(found[0], 1);
    EXPECT_EQ(found[1], 0);
}

// ---- creation ----

struct CreateCase {
    const char *label, *given, *created;
};

class CreateUser : public Sandbox, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateUser, PrefixRules) {
    const CreateCase &c = GetParam();
    char name[64];
    std::strcpy(name, c.given);
    char password[] = "Secret#1";
    nas_user_info user{};
    user.name = name;
    user.password = password;
    user.extra = reinterpret_cast<void *>(0x1);
    ASSERT_EQ(Create_NAS_ADS_User(&user), 0);
    EXPECT_TRUE(has_user(c.created)) << c.created;
    // The record gives back the caller's own name; the rest as set.
    EXPECT_EQ(user.name, name);
    EXPECT_STREQ(name, c.given);
    EXPECT_STREQ(user.group, "everyone");
    EXPECT_EQ(user.extra, nullptr);
    EXPECT_EQ(user.type, 2);
    EXPECT_EQ(user.password, password);
    auto created = pdcsim::journal("Create_System_User_Ex_2");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(std::find(created[0].args.begin(), created[0].args.end(), c.created),
              created[0].args.end());
}

INSTANTIATE_TEST_SUITE_P(
    Names, CreateUser,
    ::testing::Values(CreateCase{"bare", "carol", "EXAMPLE\\carol"},
                      CreateCase{"prefixed_other_case", "example\\Dave", "example\\Dave"},
                      CreateCase{"workgroup_without_backslash", "EXAMPLEerin", "EXAMPLE\\EXAMPLEerin"}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(Sandbox, QuotaFollowsOnlyASuccessfulCreation) {
    char name[] = "quota1";
    nas_user_info user{};
    user.name = name;
    ASSERT_EQ(pdcsim_set_quota(0, 0), 0);
    ASSERT_EQ(Create_NAS_ADS_User(&user), 0);
    ASSERT_EQ(pdcsim_set_quota(1, 5368709120ull), 0);
    char name2[] = "quota2";
    user.name = name2;
    ASSERT_EQ(Create_NAS_ADS_User(&user), 0);
    EXPECT_EQ(calls_of("Set_One_User_Quota"),
              (std::vector<std::string>{"EXAMPLE\\quota1|0|0|0", "EXAMPLE\\quota2|5368709120|0|0"}));

    pdcsim_journal_clear();
    ASSERT_EQ(pdcsim_fault_set("Create_System_User_Ex_2", -6), 0);
    char name3[] = "quota3";
    user.name = name3;
    EXPECT_EQ(Create_NAS_ADS_User(&user), -6);
    EXPECT_TRUE(calls_of("Set_One_User_Quota").empty());
    EXPECT_TRUE(calls_of("Is_User_Quota_Enabled").empty());
}

TEST_F(Sandbox, CreationStopsWhenTheWorkgroupCantBeRead) {
    ASSERT_EQ(pdcsim_fault_set("Get_Samba3_Workgroup_Name", -4), 0);
    char name[] = "nowg";
    nas_user_info user{};
    user.name = name;
    user.type = 7;
    EXPECT_EQ(Create_NAS_ADS_User(&user), -4);
    EXPECT_EQ(user.type, 7);
    EXPECT_EQ(user.group, nullptr);
    EXPECT_EQ(Create_NAS_ADS_Group("nowg", 0), -4);
    EXPECT_TRUE(calls_of("Create_System_User_Ex_2").empty());
    EXPECT_TRUE(calls_of("Create_System_Group_Ex").empty());
}

TEST_F(Sandbox, GroupNamesAreAlwaysPrefixed) {
    EXPECT_EQ(Create_NAS_ADS_Group("staff", 5), 0);
    EXPECT_EQ(Create_NAS_ADS_Group("EXAMPLE\\staff", 5), 0);
    EXPECT_TRUE(has_group("EXAMPLE\\staff"));
    EXPECT_TRUE(has_group("EXAMPLE\\EXAMPLE\\staff"));
    auto created = pdcsim::journal("Create_System_Group_Ex");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_TRUE(calls_of("Set_One_User_Quota").empty());
}

TEST_F(Sandbox, NullArgumentsAreRefusedBeforeAnythingRuns) {
    EXPECT_EQ(Set_NAS_Group_Type(nullptr, 2), -2);
    EXPECT_EQ(write_group_type(nullptr, 2), -2);
    EXPECT_EQ(remove_user(nullptr), -2);
    EXPECT_EQ(remove_group(nullptr), -2);
    EXPECT_EQ(IsLocalGroup(nullptr), 0);
    EXPECT_EQ(IsLocalUserEx(nullptr), 0);
    EXPECT_EQ(Create_NAS_ADS_User(nullptr), -2);
    nas_user_info unnamed{};
    EXPECT_EQ(Create_NAS_ADS_User(&unnamed), -2);
    EXPECT_EQ(Create_NAS_ADS_Group(nullptr, 0), -2);
    EXPECT_TRUE(pdcsim::journal().empty());
}

// ---- bulk sweeps ----

// A process running as uid keeps userdel from removing that user. Returns
// once the process runs as uid, however slowly it was scheduled.
pid_t hold_user_busy(uid_t uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setuid(uid) == 0 && write(ready[1], "r", 1) == 1) pause();
        _exit(1);
    }
    close(ready[1]);
    char byte;
    const bool running = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(running) << "the process holding uid " << uid << " did not start";
    return pid;
}

TEST_F(Sandbox, UserSweepByTag) {
    PDC_REQUIRE_PRIVILEGED_SANDBOX();  // a process of another user holds one account busy
    add_user("EXAMPLE\\d1", 20701, "pdc");
    add_user("EXAMPLE\\d2", 20702, "pdc");
    add_user("EXAMPLE\\busy", 20703, "pdc");
    add_user("EXAMPLE\\b1", 20704, "both");
    add_user("plain", 20705, "local");
    add_user("EXAMPLE\\x", 20706, "pdc user");
    add_user("EXAMPLE\\y", 20707, "PDC");
    pdcsim_journal_clear();
    pid_t busy = hold_user_busy(20703);
    ASSERT_GT(busy, 0);
    int removed = Remove_All_PDC_Users();
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);

    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(has_user("EXAMPLE\\d1"));
    EXPECT_FALSE(has_user("EXAMPLE\\d2"));
    EXPECT_TRUE(has_user("EXAMPLE\\busy"));
    EXPECT_EQ(comment_of("EXAMPLE\\b1"), "local");
    EXPECT_EQ(comment_of("plain"), "local");
    EXPECT_EQ(comment_of("EXAMPLE\\x"), "pdc user");
    EXPECT_EQ(comment_of("EXAMPLE\\y"), "PDC");
    // Share entries go first, for every domain user, also the one that stays.
    EXPECT_EQ(calls_of("Remove_User_Share_Privilege"),
              (std::vector<std::string>{"EXAMPLE\\d1", "EXAMPLE\\d2", "EXAMPLE\\busy"}));
    auto events = pdcsim::events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 1);
    EXPECT_EQ(events[0].message.rfind(
                  "Failed to remove remote account \"EXAMPLE\\busy\" while cleaning all domain "
                  "accounts (errcode = ",
                  0),
              0u)
        << events[0].message;
}

TEST_F(Sandbox, GroupSweepByTypeDeletesTheTypeFile) {
    add_group("EXAMPLE\\g2a", 20801);
    add_group("EXAMPLE\\g2b", 20802);
    add_group("EXAMPLE\\g2primary", 20803);
    add_group("EXAMPLE\\g3", 20804);
    add_group("g1", 20805);
    add_user("EXAMPLE\\member", 20806, "pdc", 20803);  // groupdel refuses a primary group
    for (const char *g : {"EXAMPLE\\g2a", "EXAMPLE\\g2b", "EXAMPLE\\g2primary"}) set_group_field(g, 2);
    set_group_field("EXAMPLE\\g3", 3);
    pdcsim_journal_clear();

    EXPECT_EQ(Remove_All_PDC_Groups(), 2);
    EXPECT_FALSE(has_group("EXAMPLE\\g2a"));
    EXPECT_FALSE(has_group("EXAMPLE\\g2b"));
    EXPECT_TRUE(has_group("EXAMPLE\\g2primary"));
    EXPECT_TRUE(has_group("EXAMPLE\\g3"));
    EXPECT_TRUE(has_group("g1"));
    EXPECT_FALSE(exists("/etc/config/pdcgroup"));
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\g3"), 1);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\g2primary"), 1);
    EXPECT_EQ(calls_of("Remove_Group_Share_Privilege"),
              (std::vector<std::string>{"EXAMPLE\\g2a", "EXAMPLE\\g2b", "EXAMPLE\\g2primary"}));
    auto events = pdcsim::events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].message.find("\"EXAMPLE\\g2primary\" while cleaning all domain accounts"),
              std::string::npos);
}

TEST_F(Sandbox, BothSweepsReturnZeroDespiteFailures) {
    PDC_REQUIRE_PRIVILEGED_SANDBOX();  // a process of another user holds one account busy
    add_user("EXAMPLE\\gone", 20901, "pdc");
    add_user("EXAMPLE\\stays", 20902, "pdc");
    add_group("EXAMPLE\\gone", 20901);
    set_group_field("EXAMPLE\\gone", 2);
    pid_t busy = hold_user_busy(20902);
    ASSERT_GT(busy, 0);
    EXPECT_EQ(Remove_All_ADS_Remote_Accounts(), 0);
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
    EXPECT_FALSE(has_user("EXAMPLE\\gone"));
    EXPECT_FALSE(has_group("EXAMPLE\\gone"));
    EXPECT_EQ(pdcsim::events().size(), 1u);
}

}  // namespace

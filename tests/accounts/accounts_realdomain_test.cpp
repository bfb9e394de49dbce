// Local entries of domain accounts against the private Samba domain: made by
// the creation operations, reconciled with what the real wbinfo lists, and
// left alone while the controller is stopped.
#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "support/realdomain.h"
#include "support/sim_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

#include "support/account_files.h"

namespace {

using pdc::test::comment_of;

using pdc::test::samba_tool;

int create_user(const char *name) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", name);
    char password[] = "";
    nas_user_info user{};
    user.name = buf;
    user.password = password;
    return Create_NAS_ADS_User(&user);
}

bool listed(int kind, const char *slot_text) {
    char *list = nullptr;
    int n = get_all_remote_accounts(&list, kind);
    bool found = false;
    for (int i = 0; i < n; ++i)
        found = found || strcasecmp(list + static_cast<size_t>(i) * PDC_ACCOUNT_SLOT_SIZE, slot_text) == 0;
    std::free(list);
    return found;
}

class DomainAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_REAL_DOMAIN();
        ASSERT_TRUE(pdc::test::in_sandbox());
        local_names_from_files_only();
    }

    // The member resolves domain accounts through winbind, and the stand-in
    // host makes local users with useradd, which refuses a name that the
    // name service already knows ("EXAMPLE\alice"). The sandbox's own
    // nsswitch.conf is narrowed to the files for this test's processes.
    static void local_names_from_files_only() { set_name_service("files"); }
    static void set_name_service(const std::string &sources) {
        std::ifstream in("/etc/nsswitch.conf");
        std::string text, line;
        while (std::getline(in, line)) {
            if (line.rfind("passwd:", 0) == 0) line = "passwd: " + sources;
            if (line.rfind("group:", 0) == 0) line = "group: " + sources;
            text += line + "\n";
        }
        in.close();
        std::ofstream("/etc/nsswitch.conf", std::ios::trunc) << text;
    }
};

// With winbind in the name service, as on the appliance, a domain user
// without a local entry still resolves (to the domain's uid): removing it
// must neither run userdel nor hand that uid's files over.
TEST_F(DomainAccounts, RemoveUserWantsALocalEntryNotTheNameService) {
    set_name_service("files winbind");
    const struct passwd *pw = getpwnam("EXAMPLE\\alice");
    ASSERT_NE(pw, nullptr) << "winbind does not resolve EXAMPLE\\alice";
    ASSERT_EQ(comment_of("EXAMPLE\\alice"), "(none)");
    pdcsim_journal_clear();
    EXPECT_EQ(remove_user("EXAMPLE\\alice"), PDC_E_NO_SUCH);
    EXPECT_TRUE(pdcsim::journal("change_user_owned_files_to_admin").empty());
    EXPECT_TRUE(pdcsim::journal("Remove_NFS_User_Config").empty());
    local_names_from_files_only();
}

TEST_F(DomainAccounts, LocalEntriesForDomainAccounts) {
    ASSERT_EQ(create_user("alice"), 0);
    ASSERT_EQ(Create_NAS_ADS_Group("staff", 0), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
    EXPECT_EQ(IsLocalGroup("EXAMPLE\\staff"), 1);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\staff"), 2);
    // The listing names them as their local entries do.
    EXPECT_TRUE(listed(0, "EXAMPLE\\alice"));
    EXPECT_TRUE(listed(1, "EXAMPLE\\staff"));
    EXPECT_FALSE(listed(0, "EXAMPLE\\nosuchuser"));
    // A reconciliation now keeps them.
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
    EXPECT_EQ(IsLocalGroup("EXAMPLE\\staff"), 1);
}

class DomainAccountsDeleted : public DomainAccounts {
protected:
    void TearDown() override {
        // The domain outlives this test: leave it as seeded.
        if (!IsSkipped()) {
            samba_tool({"user", "delete", "zed"});
            samba_tool({"user", "delete", "yves"});
        }
    }
};

// winbind's cache still resolves an account deleted on the controller (a
// listing cached its name), while the listing, after winbindd's restart, is
// current: the directory's word removes it in the same run. The cache is
// made certain first, so that the run does not depend on what winbindd
// happened to hold.
TEST_F(DomainAccountsDeleted, AreReconciled) {
    ASSERT_EQ(samba_tool({"user", "create", "zed", "Zed#2026pw"}).status, 0);
    ASSERT_EQ(samba_tool({"user", "create", "yves", "Yves#2026pw"}).status, 0);
    ASSERT_TRUE(pdc::test::refresh_member());
    ASSERT_EQ(create_user("zed"), 0);
    ASSERT_EQ(create_user("yves"), 0);
    ASSERT_EQ(create_user("bob"), 0);
    ASSERT_EQ(Set_NAS_User_Type("EXAMPLE\\yves", PDC_TYPE_BOTH), 0);
    ASSERT_TRUE(listed(0, "EXAMPLE\\zed"));  // winbind caches the listed names

    EXPECT_EQ(samba_tool({"user", "delete", "zed"}).status, 0);
    EXPECT_EQ(samba_tool({"user", "delete", "yves"}).status, 0);
    ASSERT_TRUE(pdc::test::refresh_member());
    ASSERT_FALSE(listed(0, "EXAMPLE\\zed"));
    ASSERT_TRUE(listed(0, "EXAMPLE\\bob"));
    ASSERT_EQ(pdc::test::run_program({pdc::test::kRealWbinfo, "-n", "EXAMPLE\\zed"}).status, 0)
        << "winbind no longer resolves the deleted zed: the row tests nothing";

    pdc::test::DirectorySearches searches;
    ASSERT_TRUE(searches.installed());
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");   // domain account: removed
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");   // both: now local
    EXPECT_EQ(comment_of("EXAMPLE\\bob"), "pdc");      // still listed: kept
    EXPECT_EQ(searches.filters(),
              std::vector<std::string>{"(|(sAMAccountName=zed)(sAMAccountName=yves))"});
}

TEST_F(DomainAccounts, NothingChangesWhileTheControllerIsStopped) {
    ASSERT_EQ(create_user("alice"), 0);
    ASSERT_EQ(create_user("ghost"), 0);  // the domain has no ghost
    ASSERT_EQ(create_user("casper"), 0);
    ASSERT_EQ(Set_NAS_User_Type("EXAMPLE\\casper", PDC_TYPE_BOTH), 0);
    ASSERT_TRUE(listed(0, "EXAMPLE\\alice"));  // winbindd holds a listing now
    {
        pdc::test::ControllerStopped stopped;
        ASSERT_TRUE(stopped.stopped());
        EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), -1);
        EXPECT_EQ(comment_of("EXAMPLE\\ghost"), "pdc");
        EXPECT_EQ(comment_of("EXAMPLE\\casper"), "both");
        EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
    }
    // With the controller back the same reconciliation does act.
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\ghost"), "(none)");
    EXPECT_EQ(comment_of("EXAMPLE\\casper"), "local");
    EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
}

// ---- the listing as a weak witness: real winbind, incomplete listings ----

// Local entries for accounts the controller still has, whose lines a listing
// tool leaves out, and for two it deleted; the fault rows strike between the
// listings and the directory's searches.
class IncompleteListing : public DomainAccounts {
protected:
    static constexpr char kQuoted[] = "o'neil & co";
    void SetUp() override {
        DomainAccounts::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(samba_tool({"user", "create", kQuoted, "Oneil#2026pw"}).status, 0);
        ASSERT_EQ(samba_tool({"user", "create", "zed", "Zed#2026pw"}).status, 0);
        ASSERT_EQ(samba_tool({"user", "create", "yves", "Yves#2026pw"}).status, 0);
        ASSERT_EQ(samba_tool({"user", "delete", "zed"}).status, 0);
        ASSERT_EQ(samba_tool({"user", "delete", "yves"}).status, 0);
        // A deleted account is known to a winbindd that cached it until its
        // cache goes: start from a clean one.
        ASSERT_TRUE(pdc::test::refresh_member_listed());
    }
    void TearDown() override {
        if (IsSkipped()) return;
        samba_tool({"user", "delete", kQuoted});
    }

    // Type 2 for alice, the quoted user, zed, staff and "nas admins"; 3 for bob and yves.
    void make_local_entries() {
        for (const char *u : {"alice", "bob", kQuoted, "zed", "yves"}) {
            const std::string full = std::string("EXAMPLE\\") + u;
            if (comment_of(full) == "(none)") {
                ASSERT_EQ(create_user(u), 0) << u;
            }
            ASSERT_EQ(Set_NAS_User_Type(full.c_str(), PDC_TYPE_DOMAIN), 0);
        }
        ASSERT_EQ(Set_NAS_User_Type("EXAMPLE\\bob", PDC_TYPE_BOTH), 0);
        ASSERT_EQ(Set_NAS_User_Type("EXAMPLE\\yves", PDC_TYPE_BOTH), 0);
        for (const char *g : {"staff", "nas admins"}) {
            const std::string full = std::string("EXAMPLE\\") + g;
            if (IsLocalGroup(full.c_str()) != 1) {
                ASSERT_EQ(Create_NAS_ADS_Group(g, 0), 0) << g;
            }
            ASSERT_EQ(write_group_type(full.c_str(), PDC_TYPE_DOMAIN), 0);
        }
        pdcsim_events_clear();
    }

    // Nothing the controller has was removed or retyped.
    void expect_domain_accounts_kept() {
        EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
        EXPECT_EQ(comment_of("EXAMPLE\\bob"), "both");
        EXPECT_EQ(comment_of(std::string("EXAMPLE\\") + kQuoted), "pdc");
        EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\staff"), 2);
        EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\nas admins"), 2);
    }

    static std::vector<std::string> kept_reasons() {
        std::vector<std::string> out;
        for (const auto &e : pdcsim::events()) out.push_back(e.message);
        return out;
    }

    const std::vector<std::string> hidden_ = {"EXAMPLE\\alice", "EXAMPLE\\bob",
                                              std::string("EXAMPLE\\") + kQuoted,
                                              "EXAMPLE\\staff", "EXAMPLE\\nas admins"};
};

TEST_F(IncompleteListing, RemovesOnlyWhatTheControllerDeleted) {
    pdc::test::ListingLeavesOut wrapper(hidden_);
    ASSERT_TRUE(wrapper.installed());
    pdc::test::DirectorySearches searches;
    ASSERT_TRUE(searches.installed());
    make_local_entries();
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    expect_domain_accounts_kept();
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");   // deleted on the controller
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");   // type 3, deleted: now local
    const auto events = kept_reasons();
    for (const std::string &h : hidden_) {
        const std::string want = "Kept remote account \"" + h +
                                 "\" while synchronizing with domain controller: the domain still has it.";
        EXPECT_EQ(std::count(events.begin(), events.end(), want), 1) << want;
    }
    EXPECT_EQ(events.size(), hidden_.size());
    // One search a side.
    EXPECT_EQ(searches.filters().size(), 2u);
}

// The controller stops right after the listings, before the users' or the
// groups' search, and is back before the next reconciliation's ping:
// nothing the controller still has is removed or retyped; the next run acts.
TEST_F(IncompleteListing, ControllerStoppedAfterTheListings) {
    for (int held : {1, 2}) {
        SCOPED_TRACE("controller stopped before search " + std::to_string(held));
        pdc::test::ListingLeavesOut wrapper(hidden_);
        ASSERT_TRUE(wrapper.installed());
        pdc::test::DirectorySearches searches;
        ASSERT_TRUE(searches.installed());
        make_local_entries();
        searches.hold_search(held);
        bool stopped = false;
        std::thread fault([&] {
            if (!searches.wait_for_search()) return;
            stopped = pdc::test::stop_controller();
            searches.go();
        });
        EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
        fault.join();
        ASSERT_TRUE(stopped);
        searches.no_hold();
        expect_domain_accounts_kept();
        const auto events = kept_reasons();
        const std::string failed =
            " while synchronizing with domain controller: the directory search failed (no controller "
            "answered, or net failed).";
        if (held == 1) {
            // Both searches ran against the stopped controller: all kept.
            EXPECT_EQ(comment_of("EXAMPLE\\zed"), "pdc");
            EXPECT_EQ(comment_of("EXAMPLE\\yves"), "both");
            EXPECT_EQ(events.size(), hidden_.size() + 2);
            EXPECT_EQ(std::count(events.begin(), events.end(), "Kept remote account \"EXAMPLE\\zed\"" + failed), 1);
        } else {
            // The users' search answered before the stop: zed and yves went;
            // the groups' search failed and kept the groups.
            EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");
            EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");
            EXPECT_EQ(std::count(events.begin(), events.end(), "Kept remote account \"EXAMPLE\\staff\"" + failed),
                      1);
        }
        ASSERT_TRUE(pdc::test::start_controller());
        // With the controller back the same reconciliation acts.
        EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
        expect_domain_accounts_kept();
        EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");
        EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");
    }
}

// winbindd restarts while the directory is searched: the directory does not
// go through winbindd, so the answer is the same.
TEST_F(IncompleteListing, WinbindRestartedMidWalk) {
    pdc::test::ListingLeavesOut wrapper(hidden_);
    ASSERT_TRUE(wrapper.installed());
    pdc::test::DirectorySearches searches;
    ASSERT_TRUE(searches.installed());
    make_local_entries();
    searches.hold_search(1);
    bool refreshed = false;
    std::thread fault([&] {
        if (!searches.wait_for_search()) return;
        refreshed = pdc::test::refresh_member();
        searches.go();
    });
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    fault.join();
    EXPECT_TRUE(refreshed);
    expect_domain_accounts_kept();
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");
}

// ---- names as the directory holds them ----

// Local entries written straight into the account files: the names hold
// bytes that useradd would refuse.
void add_local_user(const std::string &name, unsigned uid) {
    pdc::test::append("/etc/passwd", name + ":x:" + std::to_string(uid) + ":100:pdc:/nonexistent:/bin/false");
    pdc::test::append("/etc/shadow", name + ":*:19000:0:99999:7:::");
}
void add_local_group(const std::string &name, unsigned gid) {
    pdc::test::append("/etc/group", name + ":x:" + std::to_string(gid) + ":");
    pdc::test::append("/etc/gshadow", name + ":!::");
    ASSERT_EQ(write_group_type(name.c_str(), PDC_TYPE_DOMAIN), 0);
}

class OddNames : public DomainAccounts {
protected:
    void TearDown() override {
        if (IsSkipped()) return;
        for (const char *u : kUsers) samba_tool({"user", "delete", u});
        samba_tool({"group", "delete", kGroup});
    }
    // A space, an apostrophe, parentheses and a dot; non-ASCII letters; a
    // 20-character sAMAccountName; a group with spaces.
    static constexpr const char *kUsers[] = {"o'neil (x).y", "zo\xc3\xab", "twentycharsxxxxxxxxx"};
    static constexpr char kGroup[] = "my crew.x";
};

TEST_F(OddNames, KeptWhileTheyExistRemovedOnceDeleted) {
    for (const char *u : kUsers) ASSERT_EQ(samba_tool({"user", "create", u, "Odd#2026pwX"}).status, 0) << u;
    ASSERT_EQ(samba_tool({"group", "add", kGroup}).status, 0);
    ASSERT_TRUE(pdc::test::refresh_member());
    std::vector<std::string> hidden;
    unsigned id = 22000;
    for (const char *u : kUsers) {
        add_local_user(std::string("EXAMPLE\\") + u, id++);
        hidden.push_back(std::string("EXAMPLE\\") + u);
    }
    // Local names that no directory entry can hold: escaped, they match nothing.
    for (const char *u : {"EXAMPLE\\a*", "EXAMPLE\\x)(sAMAccountName=*", "EXAMPLE\\al\\ice"})
        add_local_user(u, id++);
    add_local_user("EXAMPLE\\alice", id++);
    hidden.push_back("EXAMPLE\\alice");
    for (const char *g : {kGroup, "domain users", "domain admins"}) {
        add_local_group(std::string("EXAMPLE\\") + g, id++);
        hidden.push_back(std::string("EXAMPLE\\") + g);
    }
    pdc::test::ListingLeavesOut wrapper(hidden);
    ASSERT_TRUE(wrapper.installed());

    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    for (const char *u : kUsers) EXPECT_EQ(comment_of(std::string("EXAMPLE\\") + u), "pdc") << u;
    EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
    for (const char *u : {"EXAMPLE\\a*", "EXAMPLE\\x)(sAMAccountName=*", "EXAMPLE\\al\\ice"})
        EXPECT_EQ(comment_of(u), "(none)") << u;
    for (const char *g : {kGroup, "domain users", "domain admins"})
        EXPECT_EQ(NAS_Get_Group_Type((std::string("EXAMPLE\\") + g).c_str()), 2) << g;

    for (const char *u : kUsers) EXPECT_EQ(samba_tool({"user", "delete", u}).status, 0) << u;
    EXPECT_EQ(samba_tool({"group", "delete", kGroup}).status, 0);
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    for (const char *u : kUsers) EXPECT_EQ(comment_of(std::string("EXAMPLE\\") + u), "(none)") << u;
    EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc");
    EXPECT_EQ(IsLocalGroup((std::string("EXAMPLE\\") + kGroup).c_str()), 0);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\domain users"), 2);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\domain admins"), 2);
}

}  // namespace

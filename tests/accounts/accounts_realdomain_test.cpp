// Local entries of domain accounts against the private Samba domain: made by
// the creation operations, reconciled with what the real wbinfo lists, and
// left alone while the controller is stopped.
#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "support/realdomain.h"
#include "support/sim_tools.h"

#include <gtest/gtest.h>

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

TEST_F(DomainAccountsDeleted, AreReconciled) {
    ASSERT_EQ(samba_tool({"user", "create", "zed", "Zed#2026pw"}).status, 0);
    ASSERT_EQ(samba_tool({"user", "create", "yves", "Yves#2026pw"}).status, 0);
    ASSERT_TRUE(pdc::test::refresh_member());
    ASSERT_EQ(create_user("zed"), 0);
    ASSERT_EQ(create_user("yves"), 0);
    ASSERT_EQ(create_user("bob"), 0);
    ASSERT_EQ(Set_NAS_User_Type("EXAMPLE\\yves", PDC_TYPE_BOTH), 0);

    EXPECT_EQ(samba_tool({"user", "delete", "zed"}).status, 0);
    EXPECT_EQ(samba_tool({"user", "delete", "yves"}).status, 0);
    ASSERT_TRUE(pdc::test::refresh_member());
    ASSERT_FALSE(listed(0, "EXAMPLE\\zed"));
    ASSERT_TRUE(listed(0, "EXAMPLE\\bob"));

    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");   // domain account: removed
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");   // both: now local
    EXPECT_EQ(comment_of("EXAMPLE\\bob"), "pdc");      // still listed: kept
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
// listings and the questions.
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
        ASSERT_TRUE(pdc::test::refresh_member(true));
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
}

TEST_F(IncompleteListing, ControllerStoppedBetweenTheListingAndTheQuestions) {
    pdc::test::ListingLeavesOut wrapper(hidden_);
    ASSERT_TRUE(wrapper.installed());
    make_local_entries();
    wrapper.pause_at_question();
    bool stopped = false;
    std::thread fault([&] {
        if (!wrapper.wait_for_question()) return;
        stopped = pdc::test::stop_controller();
        wrapper.go();
    });
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    fault.join();
    ASSERT_TRUE(stopped);
    wrapper.no_pause();
    // winbind says "not found" for zed and yves as for any name it cannot
    // look up now; the failed ping after the questions keeps them.
    expect_domain_accounts_kept();
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "both");
    const auto events = kept_reasons();
    EXPECT_EQ(events.size(), hidden_.size() + 2);
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "Kept remote account \"EXAMPLE\\zed\" while synchronizing with domain "
                         "controller: the domain controller did not answer around the question."),
              1);
    ASSERT_TRUE(pdc::test::start_controller());
    // With the controller back the same reconciliation acts.
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    expect_domain_accounts_kept();
    EXPECT_EQ(comment_of("EXAMPLE\\zed"), "(none)");
    EXPECT_EQ(comment_of("EXAMPLE\\yves"), "local");
}

// winbindd restarts while the questions run: whatever each question gets,
// nothing the controller has is removed.
TEST_F(IncompleteListing, WinbindRestartedMidWalk) {
    pdc::test::ListingLeavesOut wrapper(hidden_);
    ASSERT_TRUE(wrapper.installed());
    make_local_entries();
    wrapper.pause_at_question();
    bool refreshed = false;
    std::thread fault([&] {
        if (!wrapper.wait_for_question()) return;
        wrapper.go();
        refreshed = pdc::test::refresh_member();
    });
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    fault.join();
    EXPECT_TRUE(refreshed);
    expect_domain_accounts_kept();
    for (const char *gone : {"EXAMPLE\\zed", "EXAMPLE\\yves"}) {
        const std::string c = comment_of(gone);
        EXPECT_TRUE(c == "(none)" || c == "local" || c == "pdc" || c == "both") << gone << ": " << c;
    }
}

}  // namespace

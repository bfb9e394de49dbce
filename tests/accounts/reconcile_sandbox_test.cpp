// The listing and the reconciliation inside the simulated appliance, with
// the stand-in wbinfo scripted per option, the stand-in net answering from
// the stand-in domain's directory, and the host's journal read back.
#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "support/sim_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <unistd.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "support/account_files.h"

namespace {

using pdc::test::append;
using pdc::test::comment_of;

std::vector<std::string> first_args(const char *func) {
    std::vector<std::string> out;
    for (const auto &c : pdcsim::journal(func)) out.push_back(c.args.empty() ? "" : c.args[0]);
    return out;
}

// The arguments of each wbinfo run, in the order the runs started.
std::vector<std::string> wbinfo_runs() {
    std::vector<std::string> out;
    for (const auto &c : pdc::test::tool_calls("wbinfo")) {
        std::string args;
        for (size_t i = 1; i < c.argv.size(); ++i) args += (i > 1 ? " " : "") + c.argv[i];
        out.push_back(args);
    }
    return out;
}

// The filter of each directory search (net ads search -P FILTER sAMAccountName).
std::vector<std::string> net_filters() {
    std::vector<std::string> out;
    for (const auto &c : pdc::test::tool_calls("net")) {
        EXPECT_EQ(c.argv.size(), 6u);
        if (c.argv.size() != 6) continue;
        EXPECT_EQ(c.argv[0], "/usr/bin/net");
        EXPECT_EQ(c.argv[1] + " " + c.argv[2] + " " + c.argv[3] + " " + c.argv[5], "ads search -P sAMAccountName");
        out.push_back(c.argv[4]);
    }
    return out;
}

std::vector<std::string> event_messages() {
    std::vector<std::string> messages;
    for (const auto &e : pdcsim::events()) messages.push_back(e.message);
    return messages;
}

std::vector<std::string> kept_messages(const std::vector<const char *> &names, const std::string &why) {
    std::vector<std::string> want;
    for (const char *n : names)
        want.push_back(std::string("Kept remote account \"") + n +
                       "\" while synchronizing with domain controller: " + why + ".");
    return want;
}

// Scratch files of the listing left in /tmp.
int listing_leftovers() {
    int n = 0;
    DIR *d = opendir("/tmp");
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "tmp", 3) == 0 && std::strlen(e->d_name) == 9) ++n;
    closedir(d);
    return n;
}

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pdc::test::in_sandbox()) << "must run inside pdc-sandbox";
        ASSERT_NE(pdcsim_in_sandbox(), 0);
        pdcsim_fault_clear_all();
        pdc::test::reset_tools();
        // Local entries of domain accounts, tagged as the creation leaves them.
        add_user("EXAMPLE\\keep", 21001, "pdc");
        add_user("EXAMPLE\\gone1", 21002, "pdc");
        add_user("EXAMPLE\\gone2", 21003, "pdc");
        add_user("EXAMPLE\\both", 21004, "both");
        add_user("EXAMPLE\\bothkept", 21005, "both");
        add_user("EXAMPLE\\unlisted-local", 21006, "local");
        add_group("EXAMPLE\\gkeep", 21001, 2);
        add_group("EXAMPLE\\ggone", 21002, 2);
        add_group("EXAMPLE\\gboth", 21003, 3);
        users_ = "EXAMPLE\\KEEP\nexample\\bothkept\nOTHER\\gone1\nEXAMPLE\\administrator\n";
        groups_ = "EXAMPLE\\gkeep\nEXAMPLE\\domain users\n";
        pdcsim_journal_clear();
        pdcsim_events_clear();
    }

    void script(int users_status = 0, int groups_status = 0) {
        pdc::test::script_tool("wbinfo", "u", users_, users_status);
        pdc::test::script_tool("wbinfo", "g", groups_, groups_status);
    }

    static void add_user(const std::string &name, unsigned uid, const std::string &tag) {
        append("/etc/passwd", name + ":x:" + std::to_string(uid) + ":100:" + tag +
                                  ":/nonexistent:/bin/false");
        append("/etc/shadow", name + ":*:19000:0:99999:7:::");
    }
    static void add_group(const std::string &name, unsigned gid, int type) {
        append("/etc/group", name + ":x:" + std::to_string(gid) + ":");
        append("/etc/gshadow", name + ":!::");
        ASSERT_EQ(write_group_type(name.c_str(), type), 0);
    }

    std::string users_, groups_;
};

TEST_F(Reconcile, ListingUsesTheToolAndLeavesNoScratchFile) {
    script();
    char *list = nullptr;
    ASSERT_EQ(get_all_remote_accounts(&list, 0), 3);
    EXPECT_STREQ(list, "EXAMPLE\\KEEP");
    EXPECT_STREQ(list + 2 * PDC_ACCOUNT_SLOT_SIZE, "EXAMPLE\\administrator");
    std::free(list);
    ASSERT_EQ(get_all_remote_accounts(&list, 7), 2);
    EXPECT_STREQ(list + PDC_ACCOUNT_SLOT_SIZE, "EXAMPLE\\domain users");
    std::free(list);
    auto calls = pdc::test::tool_calls("wbinfo");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/wbinfo", "-u"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/bin/wbinfo", "-g"}));
    EXPECT_EQ(listing_leftovers(), 0);

    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\a\n", 1);
    list = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(get_all_remote_accounts(&list, 0), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(listing_leftovers(), 0);
    EXPECT_EQ(get_all_remote_accounts(nullptr, 0), -2);
}

TEST_F(Reconcile, RemovesAndRetypesWhatTheDomainNoLongerLists) {
    script();
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    // The listings are trusted only between two answers of the controller (a
    // ping after them alone cannot tell listings taken while it was away);
    // the names they lack are asked about in the controller's directory, one
    // search a side, and its answer alone decides.
    EXPECT_EQ(wbinfo_runs(), (std::vector<std::string>{"-P", "-u", "-g", "-P"}));
    EXPECT_EQ(net_filters(),
              (std::vector<std::string>{
                  "(|(sAMAccountName=gone1)(sAMAccountName=gone2)(sAMAccountName=both))",
                  "(|(sAMAccountName=ggone)(sAMAccountName=gboth))"}));

    EXPECT_EQ(first_args("Remove_NAS_User"),
              (std::vector<std::string>{"EXAMPLE\\gone1", "EXAMPLE\\gone2"}));
    EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "(none)");
    EXPECT_EQ(comment_of("EXAMPLE\\keep"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\both"), "local");
    EXPECT_EQ(comment_of("EXAMPLE\\bothkept"), "both");
    EXPECT_EQ(comment_of("EXAMPLE\\unlisted-local"), "local");
    EXPECT_EQ(first_args("Remove_NAS_Group"), std::vector<std::string>{"EXAMPLE\\ggone"});
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 1);
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gkeep"), 2);
    EXPECT_TRUE(pdcsim::events().empty());

    // Users first: every user removal comes before the group listing.
    auto funcs = pdcsim::journal_funcs();
    auto last_user = std::find(funcs.rbegin(), funcs.rend(), "Remove_NAS_User");
    auto first_group = std::find(funcs.begin(), funcs.end(), "Get_NAS_Group_List_Ex");
    ASSERT_NE(first_group, funcs.end());
    EXPECT_LT(funcs.rend() - last_user - 1, first_group - funcs.begin());
}

TEST_F(Reconcile, FailedRemovalIsReportedAndTheWalkGoesOn) {
    script();
    ASSERT_EQ(pdcsim_fault_set_ex("Remove_NAS_User", "EXAMPLE\\gone1", -4, 0, 1), 0);
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    auto events = pdcsim::events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 1);
    EXPECT_EQ(events[0].message,
              "Failed to remove remote account \"EXAMPLE\\gone1\" while synchronizing with domain "
              "controller (errcode = -4).");
    EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\gone2"), "(none)");
    EXPECT_EQ(first_args("Remove_NAS_Group"), std::vector<std::string>{"EXAMPLE\\ggone"});
}

TEST_F(Reconcile, EmptyGroupSideEndsWithRangeAfterTheUsers) {
    groups_ = "OTHER\\staff\n";
    script();
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), -2);
    EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "(none)");
    EXPECT_TRUE(first_args("Remove_NAS_Group").empty());
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 3);
}

TEST_F(Reconcile, GroupListingFailureKeepsTheGroupsAndReturnsZero) {
    script(0, 1);
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "(none)");
    EXPECT_TRUE(first_args("Remove_NAS_Group").empty());
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 3);
}

// An unreachable controller may leave winbind listing nothing, a cached or a
// partial set: nothing may change then. The controller is asked first, so
// that no listing is even taken while it does not answer; a ping that gives
// no answer (killed, over its cap, past its deadline) is no answer, before
// the listings or after them. One row a test: each starts from the fixture.
struct SilentCase {
    const char *label;
    pdc::test::DomainState state;
    int users_status;
    int answered;        // pings that succeed before the wrapped one; -1: none wrapped
    const char *action;  // what the wrapped ping does
    std::vector<std::string> runs;
};

void PrintTo(const SilentCase &c, std::ostream *os) { *os << c.label; }

class ControllerSilent : public Reconcile, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(ControllerSilent, NothingChanges) {
    const SilentCase &c = GetParam();
    script(c.users_status, 0);
    pdc::test::set_domain_state(c.state);
    ::unlink("/run/pdc-pings");
    if (c.answered >= 0)
        pdc::test::wrap_system_tool("/usr/bin/wbinfo", "-P",
                                    "n=$(cat /run/pdc-pings 2>/dev/null || echo 0); echo $((n + 1)) >/run/pdc-pings; "
                                    "if ((n >= " + std::to_string(c.answered) + ")); then " + c.action + "; fi");
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), -1);
    if (c.answered >= 0) pdc::test::unwrap_system_tool("/usr/bin/wbinfo");
    EXPECT_EQ(wbinfo_runs(), c.runs);
    EXPECT_TRUE(pdc::test::tool_calls("net").empty());
    EXPECT_TRUE(first_args("Remove_NAS_User").empty());
    EXPECT_TRUE(first_args("Remove_NAS_Group").empty());
    EXPECT_TRUE(first_args("Set_NAS_User_Type").empty());
    EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\both"), "both");
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 3);
}

constexpr char kSegv[] = "kill -SEGV $$";
constexpr char kOverCap[] = "head -c 70000 /dev/zero | tr '\\0' x; echo ' succeeded'; exit 0";
constexpr auto kUp = pdc::test::DomainState::kUp;

INSTANTIATE_TEST_SUITE_P(
    Rows, ControllerSilent,
    ::testing::Values(
        // with a listing as a cache might still give it
        SilentCase{"controller_down", pdc::test::DomainState::kControllerDown, 0, -1, "", {"-P"}},
        SilentCase{"user_listing_fails", kUp, 1, -1, "", {"-P", "-u"}},
        SilentCase{"opening_ping_killed", kUp, 0, 0, kSegv, {}},
        SilentCase{"closing_ping_killed", kUp, 0, 1, kSegv, {"-P", "-u", "-g"}},
        SilentCase{"opening_ping_over_its_cap", kUp, 0, 0, kOverCap, {}},
        SilentCase{"closing_ping_over_its_cap", kUp, 0, 1, kOverCap, {"-P", "-u", "-g"}},
        SilentCase{"closing_ping_past_its_deadline", kUp, 0, 1, "exec sleep 40", {"-P", "-u", "-g"}}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(Reconcile, WalkArgumentChecksTouchNothing) {
    char remote[PDC_ACCOUNT_SLOT_SIZE] = "EXAMPLE\\x";
    char local[PDC_GROUP_NAME_SIZE] = "EXAMPLE\\gone1";
    struct Case {
        const char *remote;
        int remote_count;
        const char *local;
        int local_count, kind;
    } cases[] = {{nullptr, 1, local, 1, 0}, {remote, 0, local, 1, 0}, {remote, -1, local, 1, 0},
                 {remote, 1, nullptr, 1, 0}, {remote, 1, local, 0, 0}, {remote, 1, local, 1, 2},
                 {remote, 1, local, 1, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(sync_pdc_acc_list(c.remote, c.remote_count, c.local, c.local_count, c.kind), -2);
    EXPECT_TRUE(pdcsim::journal().empty());
    EXPECT_EQ(sync_pdc_acc_list(remote, 1, local, 1, 0), 0);
    EXPECT_EQ(first_args("Remove_NAS_User"), std::vector<std::string>{"EXAMPLE\\gone1"});
}

// The listing is the weakest witness: an account it lacks is removed (or
// made local) only when the controller's directory holds no such account;
// the directory still holding it keeps it, with one event.
TEST_F(Reconcile, AsksBeforeRemovingAndKeepsWhatTheDomainStillHas) {
    script();
    pdc::test::domain_has("users", {"EXAMPLE\\gone2", "EXAMPLE\\both"});
    pdc::test::domain_has("groups", {"EXAMPLE\\gboth"});
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(first_args("Remove_NAS_User"), std::vector<std::string>{"EXAMPLE\\gone1"});
    EXPECT_EQ(comment_of("EXAMPLE\\gone2"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\both"), "both");
    EXPECT_EQ(first_args("Remove_NAS_Group"), std::vector<std::string>{"EXAMPLE\\ggone"});
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 3);
    EXPECT_EQ(event_messages(), kept_messages({"EXAMPLE\\gone2", "EXAMPLE\\both", "EXAMPLE\\gboth"},
                                              "the domain still has it"));
}

// Anything but the directory's readable answer keeps every name it was asked
// about: no controller (the one after the listings went away), a net that
// hangs past its deadline, is killed, or is missing.
TEST_F(Reconcile, NoDirectoryAnswerKeepsEverything) {
    struct Case {
        const char *label;
        int pings_left;       // successful pings before the controller goes down; -1: stays up
        const char *fault;    // "hang", "segv", "missing" or ""
        std::string why;
    } cases[] = {
        {"controller_stops_after_the_listing", 2, "", "the directory search failed (no controller answered, or net failed)"},
        {"net_killed", -1, "segv", "the domain controller's directory gave no answer"},
        {"net_missing", -1, "missing", "net is missing or cannot be run"},
        {"net_hangs", -1, "hang", "the domain controller's directory gave no answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        pdc::test::reset_tools();
        pdcsim_journal_clear();
        pdcsim_events_clear();
        script();
        if (c.pings_left >= 0) pdc::test::controller_down_after_pings(c.pings_left);
        const std::string fault = c.fault;
        if (fault == "hang") std::ofstream("/run/pdcsim/tools/net-hangs");
        if (fault == "segv") pdc::test::wrap_system_tool("/usr/bin/net", "ads", "kill -SEGV $$");
        if (fault == "missing") {
            ASSERT_EQ(::rename("/usr/bin/net", "/usr/bin/net.aside"), 0);
        }
        EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
        if (fault == "hang") ::unlink("/run/pdcsim/tools/net-hangs");
        if (fault == "segv") pdc::test::unwrap_system_tool("/usr/bin/net");
        if (fault == "missing") {
            ASSERT_EQ(::rename("/usr/bin/net.aside", "/usr/bin/net"), 0);
        }
        EXPECT_EQ(wbinfo_runs(), (std::vector<std::string>{"-P", "-u", "-g", "-P"}));
        EXPECT_TRUE(first_args("Remove_NAS_User").empty());
        EXPECT_TRUE(first_args("Remove_NAS_Group").empty());
        EXPECT_EQ(comment_of("EXAMPLE\\gone1"), "pdc");
        EXPECT_EQ(comment_of("EXAMPLE\\both"), "both");
        EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\gboth"), 3);
        EXPECT_EQ(event_messages(),
                  kept_messages({"EXAMPLE\\gone1", "EXAMPLE\\gone2", "EXAMPLE\\both", "EXAMPLE\\ggone",
                                 "EXAMPLE\\gboth"},
                                c.why));
    }
}

// A listed line is a C string: a NUL byte ends the name, it does not drop
// the account, whatever follows it (here past a slot and past 4 KiB). A
// name travels whole in one argument, whatever it holds.
TEST_F(Reconcile, NulEndsTheListedNameAndOddNamesAreAskedWhole) {
    add_user("EXAMPLE\\o'neil \"x\" | & $(id)", 21010, "pdc");
    add_group("EXAMPLE\\nas admins", 21010, 2);
    pdc::test::domain_has("users", {"EXAMPLE\\o'neil \"x\" | & $(id)"});
    users_ = std::string("EXAMPLE\\keep\0", 13) + std::string(300, 'x') +
             std::string("\nEXAMPLE\\bothkept\0", 18) + std::string(5000, 'x') +
             "\nEXAMPLE\\administrator\n";
    script();
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\keep"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\bothkept"), "both");
    EXPECT_EQ(comment_of("EXAMPLE\\o'neil \"x\" | & $(id)"), "pdc");
    EXPECT_EQ(first_args("Remove_NAS_User"),
              (std::vector<std::string>{"EXAMPLE\\gone1", "EXAMPLE\\gone2"}));
    // The listing lacks "nas admins", which the domain has: asked, kept.
    EXPECT_EQ(first_args("Remove_NAS_Group"), std::vector<std::string>{"EXAMPLE\\ggone"});
    EXPECT_EQ(NAS_Get_Group_Type("EXAMPLE\\nas admins"), 2);
    // Each name travels escaped inside the one filter argument of its side.
    EXPECT_EQ(net_filters(),
              (std::vector<std::string>{
                  "(|(sAMAccountName=gone1)(sAMAccountName=gone2)(sAMAccountName=both)"
                  "(sAMAccountName=o'neil \"x\" | & $\\28id\\29))",
                  "(|(sAMAccountName=ggone)(sAMAccountName=gboth)(sAMAccountName=nas admins))"}));
}

// The exported walk asks the directory too; the listing's pings are the
// reconciliation's, not the walk's.
TEST_F(Reconcile, ExportedWalkAsksTheDirectory) {
    char remote[PDC_ACCOUNT_SLOT_SIZE] = "EXAMPLE\\keep";
    std::vector<char> local(3 * PDC_USER_NAME_SIZE, '\0');
    std::strcpy(&local[0], "EXAMPLE\\keep");
    std::strcpy(&local[PDC_USER_NAME_SIZE], "EXAMPLE\\gone1");
    std::strcpy(&local[2 * PDC_USER_NAME_SIZE], "EXAMPLE\\gone2");
    pdc::test::domain_has("users", {"EXAMPLE\\gone2"});
    EXPECT_EQ(sync_pdc_acc_list(remote, 1, local.data(), 3, 0), 0);
    EXPECT_TRUE(wbinfo_runs().empty());
    EXPECT_EQ(net_filters(), std::vector<std::string>{"(|(sAMAccountName=gone1)(sAMAccountName=gone2))"});
    EXPECT_EQ(first_args("Remove_NAS_User"), std::vector<std::string>{"EXAMPLE\\gone1"});
    EXPECT_EQ(event_messages(), kept_messages({"EXAMPLE\\gone2"}, "the domain still has it"));
}

}  // namespace

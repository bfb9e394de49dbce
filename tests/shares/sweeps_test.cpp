// The share sweeps, "valid users" and the quick-access pruning inside the
// simulated appliance: the stand-in host's shares, the sandbox's own
// /etc/passwd and /etc/group, the stand-in appriv; host calls are read back
// from the host's journal.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "shares/shares.h"
#include "support/sim_tools.h"

namespace {

using Lists = std::map<char, std::vector<std::string>>;

// One name per line. Names that the pruning finds in the sandbox's account file stay, and domain
// names go. The group list below works the same way and holds group names without the leading "@".
constexpr char kUserList[] = "/etc/config/USB_QUICK_SHARE_USER";
constexpr char kGroupList[] = "/etc/config/USB_QUICK_SHARE_GROUP";

// Pairs the function a caller would use with the core's name for the same sweep. The tests start
// the sweep through run and look at kind only to choose the result they expect.
struct Sweep {
    const char *name;
    int (*run)();
    pdc::SweepKind kind;
};

const Sweep kLocal{"local", Remove_Local_User_Share_Privilege, pdc::SweepKind::kLocal};
const Sweep kDomain{"domain", Remove_Domain_User_Share_Privilege, pdc::SweepKind::kDomain};
const Sweep kDomainDc{"domain_dc", Remove_Domain_User_Share_Privilege_DC, pdc::SweepKind::kDomainDc};
const Sweep kTrusted{"trusted", Remove_Trusted_Domain_User_Share_Privilege, pdc::SweepKind::kTrusted};
// Holds copies, so the four constants must be defined above it in this file. Each suite built on
// this table runs once per sweep.
const Sweep kAllSweeps[] = {kLocal, kDomain, kDomainDc, kTrusted};

// Test listings show the case's name rather than its bytes.
void PrintTo(const Sweep &s, std::ostream *os) { *os << s.name; }

// A file that cannot be opened reads as an empty string, the same as an empty file. A test that
// cares about the difference must ask exists() as well.
std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The unnamed stream closes at the end of the statement, so the text is in the file before the
// next host call reads it. Old content is dropped, and a failed open or write is not reported
// here.
void write_file(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Asks for the count first and then fills that many records. A count of zero or below gives an
// empty result without a second call. Both calls go through the host, so they appear in the
// journal and obey the fault switches.
std::vector<std::string> share_names() {
    const int n = Get_NAS_Share_List(nullptr, 0);
    std::vector<nas_share_info> v(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) Get_NAS_Share_List(v.data(), n);
    std::vector<std::string> out;
    for (const auto &s : v) out.emplace_back(s.name);
    return out;
}

// A failed assertion returns from this helper and not from the calling test, which goes on with
// the failure recorded. Kinds missing from the map leave that list of the share empty.
void add_share(const char *share, const Lists &lists) {
    ASSERT_EQ(pdcsim_share_add(share), 0) << share;
    for (const auto &[kind, entries] : lists)
        for (const auto &e : entries) ASSERT_EQ(pdcsim_share_add_entry(share, kind, e.c_str()), 0) << e;
}

// Gives all three kinds even when a list is empty. A map compared with this result must therefore
// carry 'R', 'W' and 'I' too, with empty vectors where nothing is expected.
Lists lists_of(const char *share) {
    return {{'R', pdcsim::share_list(share, 'R')},
            {'W', pdcsim::share_list(share, 'W')},
            {'I', pdcsim::share_list(share, 'I')}};
}

// The host calls that only a closing step makes, in order.
std::vector<std::string> closing_calls() {
    std::vector<std::string> out;
    // Keeps the journal's order, so comparing the result with a list checks the sequence as well
    // as the presence of the calls.
    for (const auto &f : pdcsim::journal_funcs())
        if (f == "Refresh_Samba" || f == "FTP_Create_Conf" || f == "Reconfig_AFP") out.push_back(f);
    return out;
}

// Counts from the last clearing of the journal, and includes calls the test itself has made since
// then.
size_t calls_of(const char *func) { return pdcsim::journal(func).size(); }

class SharesSandbox : public ::testing::Test {
protected:
    // The order matters: faults are cleared before the share list is read, since a switch left on
    // would falsify it, and the journal is cleared last so that the calls made here do not count
    // in the test.
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
        pdcsim_fault_clear_all();
        // share_names() returns copies taken before the first removal, so deleting shares does not
        // disturb the loop.
        for (const auto &s : share_names()) ASSERT_EQ(pdcsim_share_remove(s.c_str()), 0);
        for (const char *p : {kUserList, kGroupList}) {
            unlink(p);
            // The pruning's "_t" names go too, because a later test takes their absence as proof
            // that no working file was left. A missing file is no error here, so the result of
            // unlink is ignored.
            unlink((std::string(p) + "_t").c_str());
        }
        pdcsim_journal_clear();
    }
};

// ---- one mixed list through every sweep ---------------------------------

// anna and @projects are local (the sandbox's /etc/passwd and /etc/group),
// root too; the workgroup is EXAMPLE and the separator "\".
struct MixedRow {
    const char *entry;
    // True where the entry must still be in the list after that sweep. The three flags are
    // independent: "root" leaves in the local sweep and stays in the other two.
    bool stays_local, stays_domain, stays_trusted;  // the DC sweep judges as the domain sweep
};
// The local sweep drops exact matches only: "anna" goes but "ROOT" stays, and "@anna" stays
// because anna is a user and not a group. The domain sweep keeps local names and the exact text
// "%D%w%U", so "%d%W%u" goes. The trusted sweep keeps local names and whatever belongs to EXAMPLE
// in any letter case, with or without "@".
const MixedRow kMixed[] = {
    {"%D%w%U", true, true, false},
    {"%d%W%u", true, false, false},
    {"root", false, true, true},
    {"ROOT", true, false, false},
    {"anna", false, true, true},
    {"EXAMPLE\\carl", true, false, true},
    {"example\\Erin", true, false, true},
    {"OTHER\\dora", true, false, false},
    {"stranger", true, false, false},
    {"@projects", false, true, true},
    {"@EXAMPLE\\staff", true, false, true},
    {"@Example\\nas admins", true, false, true},
    {"@OTHER\\team", true, false, false},
    {"@anna", true, false, false},
};

class MixedList : public SharesSandbox, public ::testing::WithParamInterface<Sweep> {};

// The expected list is built in table order, so the comparison also proves that a removal leaves
// the order of the remaining entries alone.
TEST_P(MixedList, EachEntryStaysOrGoesByTheSweepsTest) {
    const Sweep &sweep = GetParam();
    std::vector<std::string> all, kept;
    for (const auto &row : kMixed) {
        all.push_back(row.entry);
        // Both domain kinds fall through to the last column, since the DC sweep differs in the
        // shares it visits and not in how it judges an entry.
        const bool stays = sweep.kind == pdc::SweepKind::kLocal     ? row.stays_local
                           : sweep.kind == pdc::SweepKind::kTrusted ? row.stays_trusted
                                                                    : row.stays_domain;
        if (stays) kept.push_back(row.entry);
    }
    // The same 14 entries stand in all three lists. The domain sweep keeps 4 of them, so it must
    // make 10 removals per list, 30 in all; the local sweep makes 3 per list, 9 in all, and the
    // trusted one 7 per list, 21 in all.
    add_share("Mixed", {{'R', all}, {'W', all}, {'I', all}});

    ASSERT_EQ(sweep.run(), 0);
    const Lists expected{{'R', kept}, {'W', kept}, {'I', kept}};
    EXPECT_EQ(lists_of("Mixed"), expected);
    // Each entry that goes is handed to the host once per list, as it stood.
    EXPECT_EQ(calls_of("Remove_NAS_User_For_Share"), 3 * (all.size() - kept.size()));
}

// The name becomes part of the test's name, so it must be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sweeps, MixedList, ::testing::ValuesIn(kAllSweeps),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- which shares are visited --------------------------------------------

struct VisitCase {
    const char *label;
    Sweep sweep;
    const char *share;
    // Whether the home folder service is on during the sweep. The trusted sweep leaves "home"
    // alone while it is on.
    bool home_folders;
    // Speaks of the named share only; the second share, "Data", is swept in every case.
    bool swept;
};
// Skipping goes by the exact share name: "netlogon" is skipped and "NetLogon" is not. It also
// belongs to one sweep each, so the domain sweep visits "netlogon", and "home" even while home
// folders are on.
const VisitCase kVisits[] = {
    {"dc_skips_netlogon", kDomainDc, "netlogon", false, false},
    {"dc_skips_sysvol", kDomainDc, "sysvol", false, false},
    {"dc_sweeps_NetLogon", kDomainDc, "NetLogon", false, true},
    {"domain_sweeps_netlogon", kDomain, "netlogon", false, true},
    {"trusted_skips_home_while_on", kTrusted, "home", true, false},
    {"trusted_sweeps_home_while_off", kTrusted, "home", false, true},
    {"trusted_sweeps_Home_while_on", kTrusted, "Home", true, true},
    {"domain_sweeps_home_while_on", kDomain, "home", true, true},
};

void PrintTo(const VisitCase &c, std::ostream *os) { *os << c.label; }

class Visits : public SharesSandbox, public ::testing::WithParamInterface<VisitCase> {};

// "Data" is the control. Without it, a sweep that did nothing at all would look the same as one
// that rightly skipped the share.
TEST_P(Visits, ShareIsSweptOrLeftAlone) {
    const VisitCase &c = GetParam();
    // Set in both directions, so that a case does not depend on the value an earlier one left
    // behind.
    ASSERT_EQ(pdcsim_set_home_folders(c.home_folders ? 1 : 0), 0);
    // Every sweep in the table keeps the local "anna" and drops "OTHER\dora", so one pair of
    // expected lists serves all cases.
    add_share(c.share, {{'W', {"anna", "OTHER\\dora"}}});
    add_share("Data", {{'W', {"anna", "OTHER\\dora"}}});

    ASSERT_EQ(c.sweep.run(), 0);
    const std::vector<std::string> swept{"anna"}, untouched{"anna", "OTHER\\dora"};
    EXPECT_EQ(pdcsim::share_list(c.share, 'W'), c.swept ? swept : untouched);
    EXPECT_EQ(pdcsim::share_list("Data", 'W'), swept);
}

INSTANTIATE_TEST_SUITE_P(Shares, Visits, ::testing::ValuesIn(kVisits),
                         [](const auto &p) { return std::string(p.param.label); });

// ---- a list that shrinks between the count and the fill ------------------

class ShrinkingList : public SharesSandbox, public ::testing::WithParamInterface<Sweep> {};

// The count says 3, then two entries vanish before the fill. The snapshot therefore holds "anna"
// and two empty slots, and the test watches what each sweep does with those two.
TEST_P(ShrinkingList, EmptySlotsAreJudgedAsUsersExceptByTheTrustedSweep) {
    const Sweep &sweep = GetParam();
    add_share("Data", {{'W', {"anna", "guest", "ben"}}});
    ASSERT_EQ(pdcsim_shrink_share_list("Data", 'W', 2), 0);

    ASSERT_EQ(sweep.run(), 0);
    size_t empty_removals = 0;
    // The journaled arguments are share, kind and entry, so index 2 is the name handed over for
    // removal. The size is checked first because the index would otherwise run past a shorter
    // record.
    for (const auto &c : pdcsim::journal("Remove_NAS_User_For_Share"))
        if (c.args.size() == 3 && c.args[2].empty()) ++empty_removals;
    // An empty name is no local user: the domain sweeps hand it on.
    const bool domain = sweep.kind == pdc::SweepKind::kDomain || sweep.kind == pdc::SweepKind::kDomainDc;
    EXPECT_EQ(empty_removals, domain ? 2u : 0u);
    const std::vector<std::string> anna{"anna"}, none{};
    // The local sweep removes "anna" as a local user, which empties the list. For the others she
    // is a name to keep, and the removals of empty names must not touch her.
    EXPECT_EQ(pdcsim::share_list("Data", 'W'), sweep.kind == pdc::SweepKind::kLocal ? none : anna);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, ShrinkingList, ::testing::ValuesIn(kAllSweeps),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- the trusted sweep's domain prefix -----------------------------------

TEST_F(SharesSandbox, TrustedSweepWithEmptyPrefixRemovesNothing) {
    // With the usual prefix the trusted sweep drops each of these four entries, as the mixed list
    // shows. An empty prefix must not be taken as "nothing matches", or the whole list would be
    // lost.
    const std::vector<std::string> entries{"OTHER\\dora", "%D%w%U", "@OTHER\\team", "stranger"};
    add_share("Data", {{'W', entries}});
    // A switched call does nothing and clears its output, so a forced 0 plays a host that reports
    // success but delivers an empty name.
    ASSERT_EQ(pdcsim_fault_set("Get_Samba3_Workgroup_Name", 0), 0);
    ASSERT_EQ(pdcsim_fault_set("Get_Samba3_Winbind_Separator_Name", 0), 0);

    EXPECT_EQ(Remove_Trusted_Domain_User_Share_Privilege(), 0);
    EXPECT_EQ(pdcsim::share_list("Data", 'W'), entries);
}

TEST_F(SharesSandbox, TrustedSweepStopsBeforeAnyShareWhenTheWorkgroupCannotBeRead) {
    add_share("Data", {{'W', {"OTHER\\dora"}}});
    ASSERT_EQ(pdcsim_fault_set("Get_Samba3_Workgroup_Name", -3), 0);

    // The host's own code comes back unchanged rather than being turned into a general -1.
    EXPECT_EQ(Remove_Trusted_Domain_User_Share_Privilege(), -3);
    EXPECT_EQ(pdcsim::share_list("Data", 'W'), std::vector<std::string>{"OTHER\\dora"});
    // The list itself would also be unchanged if the sweep had read it and then given up. The zero
    // count shows that the workgroup is asked for before any access list is touched.
    EXPECT_EQ(calls_of("Get_NAS_User_List_For_Share"), 0u);
    EXPECT_EQ(calls_of("Get_Samba3_Winbind_Separator_Name"), 0u);
    EXPECT_TRUE(closing_calls().empty());
}

// ---- results and closing steps -------------------------------------------

class Results : public SharesSandbox, public ::testing::WithParamInterface<Sweep> {
protected:
    // Seeds the user list with one local and one domain name, so that a pruning run shows in the
    // file: it would shrink to "anna" alone.
    void SetUp() override {
        SharesSandbox::SetUp();
        // A skip inside the base SetUp ends only that function. Without this check the next line
        // would write below /etc/config outside the sandbox.
        if (IsSkipped()) return;
        write_file(kUserList, "anna\nEXAMPLE\\carl\n");
    }
    // Looks at three separate traces: the host journal, the record of tool runs and the file
    // itself. The unchanged user list shows that the pruning did not run either.
    void expect_nothing_closed() {
        EXPECT_TRUE(closing_calls().empty());
        EXPECT_TRUE(pdc::test::tool_calls("appriv").empty());
        EXPECT_EQ(read_file(kUserList), "anna\nEXAMPLE\\carl\n");
    }
};

// With no share to visit, even the sweeps that normally prune, refresh and reconfigure end early
// with success.
TEST_P(Results, NoSharesGivesZeroAndNoClosingStep) {
    EXPECT_EQ(GetParam().run(), 0);
    expect_nothing_closed();
}

TEST_P(Results, NegativeShareCountIsHandedOn) {
    // Switches the counting call alone; a filling call would still work. The single journaled call
    // at the end of the test proves that no fill is tried after a failed count.
    ASSERT_EQ(pdcsim_fault_set("Get_NAS_Share_List:count", -4), 0);
    EXPECT_EQ(GetParam().run(), -4);
    expect_nothing_closed();
    EXPECT_EQ(calls_of("Get_NAS_Share_List"), 1u);
}

// One share with one local entry is enough to get past the early return for an empty share list.
// The steps are then checked per kind, because each sweep closes differently.
TEST_P(Results, ClosingStepsRunInOrder) {
    const Sweep &sweep = GetParam();
    add_share("Data", {{'W', {"anna"}}});
    ASSERT_EQ(sweep.run(), 0);

    using V = std::vector<std::string>;
    // Tool runs are recorded apart from host calls, so this test does not check where appriv falls
    // among them.
    const auto appriv = pdc::test::tool_calls("appriv");
    switch (sweep.kind) {
    case pdc::SweepKind::kLocal:
        expect_nothing_closed();
        break;
    case pdc::SweepKind::kDomain:
        // The pruning's own Refresh_Samba comes first.
        EXPECT_EQ(closing_calls(), (V{"Refresh_Samba", "FTP_Create_Conf"}));
        EXPECT_EQ(read_file(kUserList), "anna\n");
        // Must be an assertion that stops the test, since the next line reads element 0.
        ASSERT_EQ(appriv.size(), 1u);
        EXPECT_EQ(appriv[0].argv, (V{"/sbin/appriv", "--remove_domain"}));
        break;
    // Closes like the domain sweep, pruning included, but without running appriv.
    case pdc::SweepKind::kDomainDc:
        EXPECT_EQ(closing_calls(), (V{"Refresh_Samba", "FTP_Create_Conf"}));
        EXPECT_EQ(read_file(kUserList), "anna\n");
        EXPECT_TRUE(appriv.empty());
        break;
    // The trusted sweep does not prune: "EXAMPLE\carl" is still in the file, so the refresh seen
    // here is the sweep's own. It is also the one sweep that reconfigures AFP.
    case pdc::SweepKind::kTrusted:
        EXPECT_EQ(closing_calls(), (V{"Refresh_Samba", "FTP_Create_Conf", "Reconfig_AFP"}));
        EXPECT_EQ(read_file(kUserList), "anna\nEXAMPLE\\carl\n");
        EXPECT_TRUE(appriv.empty());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, Results, ::testing::ValuesIn(kAllSweeps),
                         [](const auto &p) { return std::string(p.param.name); });

// Allocations of a sweep: the share snapshot first, then one list snapshot
// for each non-empty list in share and kind order.
int g_alloc_calls = 0;
// Number of the allocation to fail, counted from 1. The counter is raised before it is compared,
// so 0 lets every allocation through.
int g_alloc_fail_at = 0;
// Takes the place of the sweep's allocator and hands out zeroed memory as calloc does. The
// counters are globals because the function receives nothing but the two sizes.
void *failing_calloc(size_t n, size_t size) {
    return ++g_alloc_calls == g_alloc_fail_at ? nullptr : std::calloc(n, size);
}

struct AllocCase {
    const char *label;
    int fail_at;
    // What must be left in shares A and B. Kinds not named here are expected to be empty.
    Lists a_after, b_after;
};
// With A holding a W list and B an R and a W list, the allocations are: 1 the share snapshot, 2
// A's W, 3 B's R, 4 B's W. Failing the 4th leaves the first three lists swept and B's W list
// untouched; failing the 1st changes nothing.
const AllocCase kAllocCases[] = {
    {"share_snapshot", 1, {{'W', {"OTHER\\x"}}}, {{'R', {"OTHER\\y"}}, {'W', {"OTHER\\z"}}}},
    {"second_share_W_list", 4, {{'W', {}}}, {{'R', {}}, {'W', {"OTHER\\z"}}}},
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.label; }

class OutOfMemory : public SharesSandbox, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(OutOfMemory, EarlierSharesStayChangedAndNothingCloses) {
    const AllocCase &c = GetParam();
    add_share("A", {{'W', {"OTHER\\x"}}});
    add_share("B", {{'R', {"OTHER\\y"}}, {'W', {"OTHER\\z"}}});
    write_file(kUserList, "anna\nEXAMPLE\\carl\n");
    // The counter outlives a test case, so it has to start again from 0 or the failure would hit a
    // different allocation.
    g_alloc_calls = 0;
    g_alloc_fail_at = c.fail_at;
    pdc::ShareDeps deps = pdc::appliance_share_deps();
    deps.zero_alloc = failing_calloc;

    // Goes to the core directly, because the exported function takes no dependencies and so no
    // other allocator. The result for failed memory is -10, and changes already made are not
    // rolled back.
    EXPECT_EQ(pdc::sweep_shares(pdc::SweepKind::kDomain, pdc::appliance_share_files(), deps), -10);
    auto lists = [](const char *share, const Lists &l) {
        // Starts from three empty lists and overlays the expected ones, since lists_of() reports
        // every kind.
        Lists want = {{'R', {}}, {'W', {}}, {'I', {}}};
        for (const auto &[k, v] : l) want[k] = v;
        EXPECT_EQ(lists_of(share), want) << share;
    };
    lists("A", c.a_after);
    lists("B", c.b_after);
    EXPECT_TRUE(closing_calls().empty());
    EXPECT_TRUE(pdc::test::tool_calls("appriv").empty());
    EXPECT_EQ(read_file(kUserList), "anna\nEXAMPLE\\carl\n");
}

INSTANTIATE_TEST_SUITE_P(Allocations, OutOfMemory, ::testing::ValuesIn(kAllocCases),
                         [](const auto &p) { return std::string(p.param.label); });

// ---- "valid users" ---------------------------------------------------------

struct ValidUsersCase {
    const char *label;
    const char *value;  // null: the share has no "valid users"
    // An empty string differs from null: it means the key is written back with an empty value,
    // which happens when root was the sole user.
    const char *after;  // null: nothing is written
};
// One root per call goes: of "admin, root, @everyone, root" the second root survives. Quotes and
// letter case do not hide the name, but it must match as a whole, so "rooter" stays.
const ValidUsersCase kValidUsers[] = {
    {"just_root", "root", ""},
    {"root_first", "root, admin", "admin"},
    {"two_roots_first_goes", "admin, root, @everyone, root", "admin, @everyone, root"},
    {"quoted_root", "admin, \"root\"", "admin"},
    {"other_case", "Root, admin", "admin"},
    {"no_root", "admin, @everyone, rooter", nullptr},
    {"no_key", nullptr, nullptr},
};

void PrintTo(const ValidUsersCase &c, std::ostream *os) { *os << c.label; }

class ValidUsers : public SharesSandbox, public ::testing::WithParamInterface<ValidUsersCase> {};

std::string valid_users_of(const char *share) {
    char buf[512] = {};
    // A negative result means there is no such key, and "(none)" keeps that apart from a key with
    // an empty value. This read is a host call too, so count Conf_Get_Field before using this
    // helper.
    if (Conf_Get_Field("/etc/smb.conf", share, "valid users", buf, sizeof buf) < 0) return "(none)";
    return buf;
}

TEST_P(ValidUsers, FirstRootFieldGoes) {
    const ValidUsersCase &c = GetParam();
    std::string conf = "[global]\n\tworkgroup = EXAMPLE\n\n[Data]\n\tpath = /share/Data\n";
    // For a null value the key is left out altogether rather than written empty.
    if (c.value != nullptr) conf += std::string("\tvalid users = ") + c.value + "\n";
    write_file("/etc/smb.conf", conf);
    pdcsim_journal_clear();

    remove_valid_root("Data");
    EXPECT_EQ(calls_of("Conf_Set_Field"), c.after != nullptr ? 1u : 0u);
    // Reads as: the new value if one is written, otherwise the old value, otherwise "(none)" for a
    // share that had no key.
    EXPECT_EQ(valid_users_of("Data"), c.after != nullptr ? c.after : c.value != nullptr ? c.value : "(none)");
}

INSTANTIATE_TEST_SUITE_P(Values, ValidUsers, ::testing::ValuesIn(kValidUsers),
                         [](const auto &p) { return std::string(p.param.label); });

TEST_F(SharesSandbox, ValidUsersOfSizeZeroIsNotRead) {
    // The size query answers 0, as if there were no value. One journaled read then means the query
    // alone was made, with no fetch of the value and no write.
    ASSERT_EQ(pdcsim_fault_set("Conf_Get_Field:count", 0), 0);
    remove_valid_root("Public");
    EXPECT_EQ(calls_of("Conf_Get_Field"), 1u);
    EXPECT_EQ(calls_of("Conf_Set_Field"), 0u);
    // No result to check: the call with a null share just has to return.
    remove_valid_root(nullptr);
}

TEST_F(SharesSandbox, LocalSweepTakesRootOutOfEachSharesValidUsers) {
    add_share("Data", {{'W', {"stranger"}}});
    // "Web" has no entries in any access list, so this also shows that "valid users" is handled
    // even where the sweep finds nothing to remove.
    add_share("Web", {});
    write_file("/etc/smb.conf",
               "[Data]\n\tvalid users = root, stranger\n[Web]\n\tvalid users = admin,ROOT\n");
    ASSERT_EQ(Remove_Local_User_Share_Privilege(), 0);
    EXPECT_EQ(valid_users_of("Data"), "stranger");
    EXPECT_EQ(valid_users_of("Web"), "admin");
}

// A share record holds 71 characters and the NUL. A name cut short would
// sweep the share that bears the cut name instead.
TEST_F(SharesSandbox, ShareNamesFillTheWholeRecord) {
    // The longest name a record can hold, and a shorter one made of the same letter, so that a
    // copy cut to 64 characters would name a real share.
    const std::string longest(71, 'L'), cut(64, 'L');
    add_share(longest.c_str(), {{'W', {"anna", "OTHER\\dora"}}});
    // This share must exist, because otherwise a cut name would merely fail instead of hitting the
    // wrong share.
    add_share(cut.c_str(), {{'W', {"anna"}}});
    ASSERT_EQ(Remove_Domain_User_Share_Privilege(), 0);
    EXPECT_EQ(pdcsim::share_list(longest.c_str(), 'W'), std::vector<std::string>{"anna"});

    // The second half repeats the check for the configuration section: a shortened name would
    // strip root from the wrong section twice and leave "root, anna" as it was.
    write_file("/etc/smb.conf", "[" + longest + "]\n\tvalid users = root, anna\n[" + cut +
                                    "]\n\tvalid users = root\n");
    ASSERT_EQ(Remove_Local_User_Share_Privilege(), 0);
    EXPECT_EQ(valid_users_of(longest.c_str()), "anna");
    EXPECT_EQ(valid_users_of(cut.c_str()), "");
}

// ---- the quick-access pruning on the appliance's lists ---------------------

TEST_F(SharesSandbox, PruningKeepsLocalNamesAndReturnsTheRefreshResult) {
    // The blank line between the names is dropped along with the domain user, leaving just the two
    // local names.
    write_file(kUserList, "anna\nEXAMPLE\\carl\n\nben\n");
    // Names in the group list are compared as they stand: "projects" is a local group, while
    // "@projects" is not the name of one and goes.
    write_file(kGroupList, "projects\n@projects\nEXAMPLE\\staff\n");
    // 7 is an arbitrary value that can only come from the refresh, so getting it back shows whose
    // result the pruning returns.
    ASSERT_EQ(pdcsim_fault_set("Refresh_Samba", 7), 0);

    EXPECT_EQ(Remove_USB_Quick_Access_Domain_User_Group_v2(), 7);
    EXPECT_EQ(read_file(kUserList), "anna\nben\n");
    EXPECT_EQ(read_file(kGroupList), "projects\n");
}

// A line is read as a C string: a NUL byte ends its name, and whatever
// follows the NUL is neither a name of its own nor part of one.
TEST_F(SharesSandbox, NulByteEndsAQuickAccessName) {
    using namespace std::string_literals;
    write_file(kUserList, "anna\0EXAMPLE\\carl\nEXAMPLE\\carl\0ben\nben\0\nchris\n"s);
    // The third line begins with a NUL, so its name is empty and it is dropped. The "sales" in the
    // result comes from the fourth line.
    write_file(kGroupList, "projects\0\nEXAMPLE\\staff\0projects\n\0sales\nsales\n"s);
    EXPECT_EQ(Remove_USB_Quick_Access_Domain_User_Group_v2(), 0);
    EXPECT_EQ(read_file(kUserList), "anna\nben\nchris\n");
    EXPECT_EQ(read_file(kGroupList), "projects\nsales\n");
}

TEST_F(SharesSandbox, PruningWithoutListsWritesNothingAndStillRefreshes) {
    // Makes sure the starting point is right; a list left from another test would make the checks
    // below meaningless.
    ASSERT_FALSE(exists(kUserList));
    EXPECT_EQ(Remove_USB_Quick_Access_Domain_User_Group_v2(), 0);
    EXPECT_FALSE(exists(kUserList));
    EXPECT_FALSE(exists(kGroupList));
    // A leftover file with the "_t" ending would mean that an output file was begun although there
    // was no list to read.
    EXPECT_FALSE(exists("/etc/config/USB_QUICK_SHARE_USER_t"));
    EXPECT_FALSE(exists("/etc/config/USB_QUICK_SHARE_GROUP_t"));
    EXPECT_EQ(calls_of("Refresh_Samba"), 1u);
}

// ---- account files that cannot be read ------------------------------------

// Runs body in a child that can open no further descriptor, the shares held
// in the child's memory (so the host needs no file); the child's exit status
// is the number of failed checks.
int run_without_descriptors(int (*body)()) {
    // The limit is set in a child because it would also cripple the test program itself. Checks
    // made in the child cannot report to the parent's test, so body counts its failures and
    // returns the number.
    pid_t pid = fork();
    if (pid == 0) {
        if (pdcsim_shares_in_memory(1) != 0) _exit(100);
        // dup returns the lowest free number, so every descriptor below it is in use. If it
        // returns 5, then 0 to 4 are open and a limit of 5 refuses the next one.
        int probe = dup(0);
        if (probe < 0) _exit(101);
        close(probe);
        struct rlimit lim{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(102);
        // Proves that the limit really holds before body runs; otherwise the test could pass
        // without testing anything.
        if (dup(0) >= 0) _exit(103);
        // Leaves at once, without the exit handlers and buffered output inherited from the parent.
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A count from body stays well below the setup codes 100 to 103; 200 stands for a child that
    // did not exit by itself. Every one of them differs from the 0 the caller expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

const std::vector<std::string> kUnreadableEntries{"root", "anna", "OTHER\\dora", "@projects", "@OTHER\\team"};

// Runs in the child. Each sweep must return -1 and leave the list whole, so up to six failures can
// add up. The result of the pruning is ignored here; the parent checks the user list afterwards.
int domain_sweeps_change_nothing() {
    int failed = 0;
    for (const Sweep &s : {kDomain, kDomainDc, kTrusted}) {
        failed += s.run() != -1;
        failed += pdcsim::share_list("Data", 'W') != kUnreadableEntries;
    }
    (void)Remove_USB_Quick_Access_Domain_User_Group_v2();
    return failed;
}

// Root is recognised without an account file. "anna" and "@projects" stay, because nothing tells
// the sweep that they are local.
int local_sweep_still_removes_root() {
    int failed = Remove_Local_User_Share_Privilege() != 0;
    failed += pdcsim::share_list("Data", 'W') !=
              std::vector<std::string>{"anna", "OTHER\\dora", "@projects", "@OTHER\\team"};
    return failed;
}

TEST_F(SharesSandbox, WithoutAccountFilesNoDomainEntryIsRemoved) {
    add_share("Data", {{'W', kUnreadableEntries}});
    write_file(kUserList, "anna\nEXAMPLE\\carl\n");
    // The child changes its own memory, so the second run starts again from the full list and the
    // parent's shares stay as they were.
    EXPECT_EQ(run_without_descriptors(domain_sweeps_change_nothing), 0);
    EXPECT_EQ(run_without_descriptors(local_sweep_still_removes_root), 0);
    EXPECT_EQ(read_file(kUserList), "anna\nEXAMPLE\\carl\n");
}

// The same through the cores with one account file or both missing, or
// opening but failing on their first read (a directory): the domain and
// trusted sweeps need both whole.
constexpr char kMissingFile[] = "/etc/no-such-file";
constexpr char kFailingFile[] = "/etc/config";
struct MissingFileCase {
    const char *label;
    // Both members pick a path for one case; null in either leaves that file readable, so the
    // effect of each can be seen alone.
    const char *passwd;  // null: the appliance's own
    const char *group;
};
const MissingFileCase kMissing[] = {
    {"passwd", kMissingFile, nullptr},
    {"group", nullptr, kMissingFile},
    {"both", kMissingFile, kMissingFile},
    {"passwd_read_fails", kFailingFile, nullptr},
    {"group_read_fails", nullptr, kFailingFile},
};

void PrintTo(const MissingFileCase &c, std::ostream *os) { *os << c.label; }

class MissingAccountFile : public SharesSandbox, public ::testing::WithParamInterface<MissingFileCase> {};

TEST_P(MissingAccountFile, DomainSweepsReturnMinusOneBeforeAnyChange) {
    const MissingFileCase &c = GetParam();
    add_share("Data", {{'W', kUnreadableEntries}});
    write_file(kUserList, "anna\nEXAMPLE\\carl\n");
    write_file(kGroupList, "projects\nEXAMPLE\\staff\n");
    pdc::ShareFiles files = pdc::appliance_share_files();
    // The path is held twice, once for the sweep and once for the pruning. Both must be replaced,
    // or the pruning at the end would still read the real file.
    if (c.passwd != nullptr) files.passwd = files.quick.passwd = c.passwd;
    if (c.group != nullptr) files.group = files.quick.group = c.group;

    // All three sweeps can use the same share because none of them may change it; a change by one
    // would also show in the next round.
    for (const Sweep &s : {kDomain, kDomainDc, kTrusted}) {
        EXPECT_EQ(pdc::sweep_shares(s.kind, files, pdc::appliance_share_deps()), -1) << s.name;
        EXPECT_EQ(pdcsim::share_list("Data", 'W'), kUnreadableEntries) << s.name;
    }
    EXPECT_TRUE(closing_calls().empty());
    EXPECT_TRUE(pdc::test::tool_calls("appriv").empty());

    // The pruning prunes only the list whose account file it could read.
    EXPECT_EQ(pdc::prune_quick_access(files.quick, pdc::appliance_share_deps()), 0);
    // Each list depends on its own account file. With passwd unreadable the user list stays whole
    // while the group list still loses "EXAMPLE\staff", and the other way round.
    EXPECT_EQ(read_file(kUserList), c.passwd != nullptr ? "anna\nEXAMPLE\\carl\n" : "anna\n");
    EXPECT_EQ(read_file(kGroupList), c.group != nullptr ? "projects\nEXAMPLE\\staff\n" : "projects\n");
}

INSTANTIATE_TEST_SUITE_P(Files, MissingAccountFile, ::testing::ValuesIn(kMissing),
                         [](const auto &p) { return std::string(p.param.label); });

}  // namespace

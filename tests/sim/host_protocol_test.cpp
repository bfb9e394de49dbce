// The share store's list protocols, the fault switches, the journal and the
// Samba configuration made from the shares; on a temporary share store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "pdcsim.h"
#include "settings.h"
#include "shares.h"

namespace {

using Strings = std::vector<std::string>;

// A file that cannot be read gives an empty string, so a comparison with non-empty text fails
// instead of passing unnoticed.
std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives each test its own store in a fresh directory, with three shares and a four-entry W list on
// "Public". Most numbers in the tests below follow from these.
class Store : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/pdcsim-store-XXXXXX";
        dir_ = ::mkdtemp(t);
        path_ = dir_ + "/shares.conf";
        std::ofstream(path_) << "";
        // Must come before the first host call, or the shares below would be added to the default
        // store.
        pdcsim::set_shares_path(path_.c_str());
        ::setenv("PDCSIM_STATE_DIR", dir_.c_str(), 1);
        pdcsim_fault_clear_all();
        for (const char *s : {"Public", "Web", "home"}) ASSERT_EQ(pdcsim_share_add(s), 0);
        for (const char *e : {"alice", "@staff", "%D%w%U", "root"}) ASSERT_EQ(pdcsim_share_add_entry("Public", 'W', e), 0);
        // Drops whatever the preparation recorded, so the tests can count journal entries from
        // zero.
        pdcsim_journal_clear();
    }
    void TearDown() override {
        // The default path is put back before the directory goes, so that nothing later points to
        // a deleted store.
        pdcsim::set_shares_path(nullptr);
        ::unsetenv("PDCSIM_STATE_DIR");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    static Strings fill_shares(int count) {
        // One record more than asked for, all filled with 0x5a. The spare one must still hold that
        // byte afterwards, which shows that the fill respects the count.
        std::vector<nas_share_info> buf(static_cast<size_t>(count) + 1);
        std::memset(buf.data(), 0x5a, buf.size() * sizeof buf[0]);
        int n = Get_NAS_Share_List(buf.data(), count);
        Strings out;
        for (int i = 0; i < n; ++i) out.push_back(buf[static_cast<size_t>(i)].name);
        EXPECT_EQ(static_cast<unsigned char>(buf[static_cast<size_t>(count)].name[0]), 0x5a) << "written past count";
        return out;
    }

    // Fills `count` zeroed slots, with a sentinel slot behind them: the text
    // of each slot ("" where the fill left it empty).
    static Strings fill_list(const char *share, char kind, int count, int *filled) {
        std::vector<nas_account_slot> buf(static_cast<size_t>(count) + 1);
        std::memset(buf.data(), 0, buf.size() * sizeof buf[0]);
        // The slot behind the last one carries a mark instead of zeros, because an empty name
        // written there would not show against zeroed memory.
        buf[static_cast<size_t>(count)].name[0] = 'Z';
        *filled = Get_NAS_User_List_For_Share(share, kind, buf.data(), count);
        Strings out;
        // Goes over all requested slots and not just the filled ones, so that slots left empty
        // appear as "" in the result.
        for (int i = 0; i < count; ++i) out.push_back(buf[static_cast<size_t>(i)].name);
        EXPECT_EQ(buf[static_cast<size_t>(count)].name[0], 'Z') << "written past count";
        return out;
    }

    std::string dir_, path_;
};

TEST_F(Store, ShareListCountThenFill) {
    // A null buffer with size 0 asks for the number of shares. Null with any other size is refused
    // with a negative result, as checked below.
    EXPECT_EQ(Get_NAS_Share_List(nullptr, 0), 3);
    EXPECT_EQ(fill_shares(3), (Strings{"Public", "Web", "home"}));
    // A buffer smaller than the list is filled with the first shares and is no error.
    EXPECT_EQ(fill_shares(2), (Strings{"Public", "Web"}));
    EXPECT_LT(Get_NAS_Share_List(nullptr, 5), 0);
    EXPECT_LT(Get_NAS_Share_List(nullptr, -1), 0);
}

TEST_F(Store, AccessListCountThenFillAndItsErrors) {
    int filled = 0;
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), 4);
    EXPECT_EQ(fill_list("Public", 'W', 4, &filled), (Strings{"alice", "@staff", "%D%w%U", "root"}));
    EXPECT_EQ(filled, 4);
    EXPECT_EQ(Get_NAS_User_List_For_Share("public", 'W', nullptr, 0), 4);  // share names without case
    // An existing but empty list answers 0. A missing share gives -1, and a bad kind or a null
    // share name -2, so a caller can tell the three apart.
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'R', nullptr, 0), 0);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Nosuch", 'R', nullptr, 0), -1);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'X', nullptr, 0), -2);
    EXPECT_EQ(Get_NAS_User_List_For_Share(nullptr, 'R', nullptr, 0), -2);
}

TEST_F(Store, HandEditedOverlongEntryIsCutToItsSlot) {
    // Written straight into the file, because the helper that adds entries refuses names this
    // long.
    std::ofstream(path_) << "[Big]\nW = " << std::string(300, 'u') << ",bob\n";
    int filled = 0;
    // A slot takes 261 characters and the NUL, so 300 become 261. The rest is dropped and does not
    // spill into the slot of "bob".
    EXPECT_EQ(fill_list("Big", 'W', 2, &filled), (Strings{std::string(261, 'u'), "bob"}));
    EXPECT_EQ(filled, 2);
}

TEST_F(Store, ListShrinkingBetweenCountAndFillLeavesEmptySlotsOnce) {
    ASSERT_EQ(pdcsim_shrink_share_list("Public", 'W', 2), 0);
    // Asking for another list of the same share must not use up the shrink that was set for 'W'.
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'R', nullptr, 0), 0);
    int n = Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0);
    // The count still reports the old size; the two entries disappear at the fill that follows.
    ASSERT_EQ(n, 4);
    int filled = 0;
    EXPECT_EQ(fill_list("Public", 'W', n, &filled), (Strings{"alice", "@staff", "", ""}));
    EXPECT_EQ(filled, 2);
    // The entries are really gone, and the shrink happened once.
    EXPECT_EQ(pdcsim::share_list("Public", 'W'), (Strings{"alice", "@staff"}));
    EXPECT_EQ(fill_list("Public", 'W', 2, &filled), (Strings{"alice", "@staff"}));
}

TEST_F(Store, ShareListShrinkDeletesTheLastShares) {
    // A null share name aims the shrink at the list of shares itself.
    ASSERT_EQ(pdcsim_shrink_share_list(nullptr, 0, 1), 0);
    ASSERT_EQ(Get_NAS_Share_List(nullptr, 0), 3);
    std::vector<nas_share_info> buf(3);
    // Zeroed so that the third record, which the shortened fill does not reach, reads as an empty
    // name.
    std::memset(buf.data(), 0, sizeof(nas_share_info) * 3);
    EXPECT_EQ(Get_NAS_Share_List(buf.data(), 3), 2);
    EXPECT_STREQ(buf[2].name, "");
    EXPECT_EQ(Get_NAS_Share_List(nullptr, 0), 2);
}

TEST_F(Store, RemovalsAreExactAndReachEveryShare) {
    // Sets up near misses for the removals below: the same name in another share and kind, in
    // another letter case, and as a group.
    ASSERT_EQ(pdcsim_share_add_entry("Public", 'R', "alice"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Web", 'I', "alice"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Web", 'I', "Alice"), 0);
    ASSERT_EQ(pdcsim_share_add_entry("Web", 'R', "@alice"), 0);

    // Removing an entry that is not in the list counts as success, so the result alone does not
    // tell whether anything was removed.
    EXPECT_EQ(Remove_NAS_User_For_Share("Public", 'W', "%d%w%u"), 0);  // other case: stays
    EXPECT_EQ(Remove_NAS_User_For_Share("Public", 'W', "%D%w%U"), 0);
    EXPECT_EQ(pdcsim::share_list("Public", 'W'), (Strings{"alice", "@staff", "root"}));
    EXPECT_EQ(Remove_NAS_User_For_Share("Nosuch", 'W', "alice"), -1);

    // Takes the user out of every share and every kind at once, but leaves "Alice" and the group
    // "@alice".
    EXPECT_EQ(Remove_User_Share_Privilege("alice"), 0);
    EXPECT_EQ(pdcsim::share_list("Public", 'W'), (Strings{"@staff", "root"}));
    EXPECT_EQ(pdcsim::share_list("Public", 'R'), Strings{});
    EXPECT_EQ(pdcsim::share_list("Web", 'I'), (Strings{"Alice"}));
    EXPECT_EQ(pdcsim::share_list("Web", 'R'), (Strings{"@alice"}));
    // The group is named without its "@", and the entry that goes is "@alice".
    EXPECT_EQ(Remove_Group_Share_Privilege("alice"), 0);
    EXPECT_EQ(pdcsim::share_list("Web", 'R'), Strings{});
}

TEST_F(Store, FixtureHelpersRefuseWhatTheStoreCannotHold) {
    EXPECT_EQ(pdcsim_share_add("public"), -2);  // exists, other case
    EXPECT_EQ(pdcsim_share_add(std::string(72, 's').c_str()), -2);  // no room for its NUL
    EXPECT_EQ(pdcsim_share_add(std::string(71, 's').c_str()), 0);
    // A comma separates entries in the store's file, so this name would be read back as two.
    EXPECT_EQ(pdcsim_share_add_entry("Public", 'W', "a,b"), -2);
    EXPECT_EQ(pdcsim_share_add_entry("Public", 'W', " x"), -2);
    // The limit matches the slot: 261 characters fit beside the NUL and 262 do not. The helper
    // refuses the longer name rather than cutting it.
    EXPECT_EQ(pdcsim_share_add_entry("Public", 'W', std::string(262, 'u').c_str()), -2);
    EXPECT_EQ(pdcsim_share_add_entry("Public", 'W', std::string(261, 'u').c_str()), 0);
    EXPECT_EQ(pdcsim_share_add_entry("Nosuch", 'W', "x"), -1);
}

TEST_F(Store, FaultSwitchesByFunctionPhaseArgumentAndCount) {
    // A name with a phase after the colon switches that phase alone; the fill below still delivers
    // all four entries.
    ASSERT_EQ(pdcsim_fault_set("Get_NAS_User_List_For_Share:count", -7), 0);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), -7);
    int filled = 0;
    fill_list("Public", 'W', 4, &filled);
    EXPECT_EQ(filled, 4);  // the fill phase is not switched
    pdcsim_fault_clear_all();
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), 4);

    // Only "Web", after one good call, twice.
    ASSERT_EQ(pdcsim_fault_set_ex("Get_NAS_User_List_For_Share", "Web", 1000000000, 1, 2), 0);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), 4);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Web", 'W', nullptr, 0), 0);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Web", 'W', nullptr, 0), 1000000000);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Web", 'R', nullptr, 0), 1000000000);
    EXPECT_EQ(Get_NAS_User_List_For_Share("Web", 'W', nullptr, 0), 0);

    // Names no call bears are refused rather than never firing.
    for (const char *bad : {"Remove_NAS_Users", "Refresh_Samba:count", "Conf_Get_Field:fil", "", "Get_NAS_Share_List:"})
        EXPECT_EQ(pdcsim_fault_set(bad, -1), -2) << bad;
    EXPECT_EQ(pdcsim_fault_set_ex("Remove_NAS_User", nullptr, -1, 0, 0), -2);

    // A switched call does nothing and clears its out parameters.
    ASSERT_EQ(pdcsim_fault_set("Remove_NAS_User_For_Share", -1), 0);
    EXPECT_EQ(Remove_NAS_User_For_Share("Public", 'W', "alice"), -1);
    // Still four entries: the forced call reported an error and did not do its work in secret.
    EXPECT_EQ(pdcsim::share_list("Public", 'W').size(), 4u);
    ASSERT_EQ(pdcsim_fault_set("Get_Samba3_Workgroup_Name", -3), 0);
    // Starts with text in it, so an empty string afterwards shows that the switched call cleared
    // it.
    char wg[272] = "junk";
    EXPECT_EQ(Get_Samba3_Workgroup_Name(wg), -3);
    EXPECT_STREQ(wg, "");
    ASSERT_EQ(pdcsim_fault_set("Get_NAS_User_List_Ex", -10), 0);
    // An invalid but non-null value, never followed; it is there so that the reset to null can be
    // seen.
    char *list = reinterpret_cast<char *>(1);
    EXPECT_EQ(Get_NAS_User_List_Ex(&list), -10);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Store, JournalRecordsCallsInOrderWithArgumentsAndForcedResults) {
    pdcsim_fault_set("Refresh_Samba", -4);
    // The backslash and the tab check that an argument comes back from the journal exactly as it
    // was passed.
    Remove_NAS_User_For_Share("Public", 'W', "EXAMPLE\\bob\tx");
    Refresh_Samba();
    compare_case_string("EXAMPLE\\A", nullptr);
    auto j = pdcsim::journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].func, "Remove_NAS_User_For_Share");
    EXPECT_EQ(j[0].args, (Strings{"Public", "W", "EXAMPLE\\bob\tx"}));
    EXPECT_FALSE(j[0].faulted);
    EXPECT_EQ(j[1].func, "Refresh_Samba");
    EXPECT_EQ(j[1].result, -4);
    EXPECT_TRUE(j[1].faulted);
    // A null argument is recorded as the text "(null)" and so stays distinct from an empty one.
    EXPECT_EQ(j[2].args, (Strings{"EXAMPLE\\A", "(null)"}));
    pdcsim_journal_clear();
    EXPECT_TRUE(pdcsim::journal().empty());
}

TEST_F(Store, HostCallingItselfIsOneJournalEntry) {
    // This call has to take the name out of several lists inside the host. None of that inner work
    // may show, or tests that count calls would count the host's own.
    Remove_User_Share_Privilege("alice");
    EXPECT_EQ(pdcsim::journal_funcs(), Strings{"Remove_User_Share_Privilege"});
}

// Child processes (a command-line front end) share the journal and obey the
// same switches.
TEST_F(Store, ChildProcessesShareJournalAndSwitches) {
    pdcsim_fault_set("Is_Home_Folder_Enabled", 7);
    pid_t pid = ::fork();
    // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
    // fixture's clean-up. Its exit status tells whether it saw the forced 7.
    if (pid == 0) ::_exit(Is_Home_Folder_Enabled() == 7 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Read by the parent: the entry was made in the child, so the journal does not live in one
    // process's memory.
    EXPECT_EQ(pdcsim::journal_funcs(), Strings{"Is_Home_Folder_Enabled"});
}

TEST_F(Store, PassthroughIgnoresSwitchesAndJournalsNothing) {
    pdcsim_fault_set("compare_case_string", 5);
    pdcsim_fault_set("Get_NAS_Share_List", -1);
    pdcsim_passthrough(1);
    // With the switch ignored the function really compares and finds the names equal. The last
    // check of this test shows that the switch was merely suspended and not cleared.
    EXPECT_EQ(compare_case_string("EXAMPLE\\A", "example\\a"), 0);
    EXPECT_EQ(Get_NAS_Share_List(nullptr, 0), 3);
    EXPECT_TRUE(pdcsim::journal().empty());
    pdcsim_passthrough(0);
    EXPECT_EQ(compare_case_string("a", "a"), 5);
}

TEST_F(Store, InMemoryStoreLeavesTheFileAlone) {
    std::string before = slurp(path_);
    ASSERT_EQ(pdcsim_shares_in_memory(1), 0);
    EXPECT_EQ(Remove_NAS_User_For_Share("Public", 'W', "alice"), 0);
    // The change shows in memory, three entries instead of four, while the file keeps its text.
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), 3);
    EXPECT_EQ(slurp(path_), before);
    ASSERT_EQ(pdcsim_shares_in_memory(0), 0);
    // Turning the mode off goes back to the file, and the removal made in memory is gone.
    EXPECT_EQ(Get_NAS_User_List_For_Share("Public", 'W', nullptr, 0), 4);
}

// The in-memory store finds shares through its index; the same calls must
// answer as the file does: sections in two blocks, names in other case, a
// section name no share record can hold, keys added, shares added and gone.
TEST_F(Store, InMemoryStoreAnswersAsTheFileDoes) {
    // "Data" and "data" are one share in two blocks. Its W list comes from the first block, a and
    // b, and not z from the second, while R comes from the second. The 72-letter section is one
    // longer than a share name may be.
    const std::string text = "[Data]\nW = a,b\n[Other]\nW = a\n[data]\nR = a,c\nW = z\n[" +
                             std::string(72, 'n') + "]\nW = a\n";
    // Runs a fixed series of calls and writes down every answer, with all lists before and after,
    // so the two stores can be compared as text.
    auto transcript = [] {
        std::ostringstream out;
        auto lists = [&out] {
            for (const std::string &share : fill_shares(Get_NAS_Share_List(nullptr, 0))) {
                out << share << ":";
                for (char kind : {'R', 'W', 'I'}) {
                    for (const auto &e : pdcsim::share_list(share.c_str(), kind)) out << " " << kind << e;
                }
                out << "\n";
            }
        };
        lists();
        // The calls change the store, so they must run from left to right; C++17 guarantees that
        // order for chained << operators.
        out << Get_NAS_User_List_For_Share("DATA", 'R', nullptr, 0) << Remove_NAS_User_For_Share("dAtA", 'W', "b")
            << Remove_NAS_User_For_Share("Nosuch", 'W', "a") << pdcsim_share_add_entry("data", 'I', "i1")
            << pdcsim_share_add("Fresh") << pdcsim_share_add_entry("Fresh", 'W', "a")
            << pdcsim_share_remove("OTHER") << Remove_User_Share_Privilege("a") << "\n";
        lists();
        return out.str();
    };
    std::ofstream(path_) << text;
    const std::string from_file = transcript();
    // The first run has altered the file, so the same text is written again before it is loaded
    // into memory.
    std::ofstream(path_) << text;
    ASSERT_EQ(pdcsim_shares_in_memory(1), 0);
    EXPECT_EQ(transcript(), from_file);
    ASSERT_EQ(pdcsim_shares_in_memory(0), 0);
    // Equal transcripts could both be wrong. This line ties them to the known right answer for the
    // share split over two blocks.
    EXPECT_NE(from_file.find("Data: Ra Rc Wa Wb"), std::string::npos) << from_file;
}

// Composes the configuration and parses it again, so the checks go by section and key and do not
// depend on the layout of the text.
TEST(SmbConf, SharesBecomeSectionsWithTheirLists) {
    std::string samba = "[global]\nworkgroup = EXAMPLE\n[Web]\npath = /old\n";
    std::string shares =
        "[Web]\npath = /share/Web\nR = alice,@EXAMPLE\\nas admins\nW = bob,alice\nI = eve\n[Empty]\npath = /share/Empty\n";
    auto out = pdcsim::compose_smb_conf(pdcsim::parse_settings(samba.data(), samba.size()),
                                        pdcsim::parse_settings(shares.data(), shares.size()));
    auto s = pdcsim::parse_settings(out.data(), out.size());
    EXPECT_EQ(*s.get("global", "workgroup"), "EXAMPLE");
    EXPECT_EQ(*s.get("Web", "path"), "/share/Web");  // the share store wins
    // Readers come first, then writers not named yet: alice is in both lists and appears once. A
    // name with a blank in it is put in quotes.
    EXPECT_EQ(*s.get("Web", "valid users"), "alice, \"@EXAMPLE\\nas admins\", bob");
    EXPECT_EQ(*s.get("Web", "write list"), "bob, alice");
    EXPECT_EQ(*s.get("Web", "invalid users"), "eve");
    // A share with empty lists gets no "valid users" key at all, and the store's own keys such as
    // "R" are not carried over.
    EXPECT_EQ(s.get("Empty", "valid users"), nullptr);
    EXPECT_EQ(s.get("Web", "R"), nullptr);
}

// Ties three fixture files together: whoever edits one of the two under config must also renew the
// composed smb.conf, byte for byte.
TEST(SmbConf, FixtureMatchesWhatARefreshWrites) {
    std::string dir = std::string(PDC_SOURCE_DIR) + "/sim/fixture/etc";
    pdcsim::Settings samba, shares;
    ASSERT_EQ(pdcsim::load_settings((dir + "/config/smb.conf").c_str(), &samba), 0);
    ASSERT_EQ(pdcsim::load_settings((dir + "/config/shares.conf").c_str(), &shares), 0);
    EXPECT_EQ(slurp(dir + "/smb.conf"), pdcsim::compose_smb_conf(samba, shares));
}

TEST(Events, KindAndMessageOneLineEach) {
    pdcsim_events_clear();  // the log outside the sandbox lives in memory, for the whole program
    nas_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = 1;
    // The newline at the end is not part of the stored message, while the quotes and the backslash
    // come back unchanged.
    std::snprintf(ev.message, sizeof ev.message, "Failed to remove \"EXAMPLE\\x\"\n");
    EXPECT_EQ(naslog_event_add(&ev), 0);
    std::memset(ev.message, 'm', sizeof ev.message);  // no NUL: read to the field's end only
    EXPECT_EQ(naslog_event_add(&ev), 0);
    // A null event is refused and adds nothing, which is why two events are expected below.
    EXPECT_LT(naslog_event_add(nullptr), 0);
    auto e = pdcsim::events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, 1);
    EXPECT_EQ(e[0].message, "Failed to remove \"EXAMPLE\\x\"");
    // The whole field is used when no NUL ends it, and reading stops at the field's size.
    EXPECT_EQ(e[1].message, std::string(NAS_EVENT_MESSAGE_SIZE, 'm'));
}

}  // namespace

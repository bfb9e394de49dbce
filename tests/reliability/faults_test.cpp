// Faults inside the simulated appliance: allocation failures at each
// allocation the library makes, a full /tmp, the open-file limit reached, a
// tool that hangs until it is killed and one killed by a signal. Each gives
// the promised status and loses nothing: no listed account removed, no
// local share entry dropped, nothing left in /tmp.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "reliability/child_run.h"
#include "support/account_files.h"
#include "host/host.h"
#include "launch/leak_check.h"
#include "pdcsim.h"
#include "reliability/alloc_fault.h"
#include "support/sim_tools.h"

namespace {

using pdc::test::comment_of;
using pdc::test::in_child;
using pdc::test::has_group;
using pdc::test::add_user;
using pdc::test::add_group;

using pdc::testing::open_fds;
using pdc::testing::read_file;
using pdc::testing::write_file;

// Gives the names in a directory as a set, so two snapshots compare equal whatever order readdir
// returns them in. A directory that cannot be opened gives an empty set, just as an empty one
// does.
std::set<std::string> dir_entries(const char *dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Fails the library's 1st, 2nd, ... allocation during `run` (after `setup`,
// which runs unarmed), each in a child of its own, until a run makes no
// failed allocation. `run` returns the number of broken promises, and must
// leave no descriptor open. Returns how many allocations were failed.
int fail_each_allocation(const char *what, const std::function<void()> &setup,
                         const std::function<int()> &run) {
    // Each n gets a fresh child, so a crash or a damaged heap at one allocation cannot affect the
    // next attempt. The bound ends the search if the run never gets through without a failure.
    for (long n = 1; n <= 400; ++n) {
        const int status = in_child([&] {
            setup();
            // Taken after the setup and before the fault is armed, so a descriptor that the setup
            // opened is not blamed on the run.
            const auto fds = open_fds();
            pdc::faults::fail_library_allocation(n);
            int broken = run();
            // Asked before the fault is disarmed on the next line, because the answer decides
            // whether the search goes on to n + 1.
            const bool failed = pdc::faults::allocation_failed();
            pdc::faults::fail_library_allocation(0);
            if (open_fds() != fds) {
                std::fprintf(stderr, "%s: allocation %ld: a descriptor was left open\n", what, n);
                ++broken;
            }
            // Packs two answers into the exit status: bit 0 for a broken promise, bit 1 for an
            // allocation that really failed. A status of 2 is a failure handled well, 3 a failure
            // handled badly, and 0 a good run that ended before it reached allocation n.
            return (broken != 0 ? 1 : 0) | (failed ? 2 : 0);
        });
        // The child's own results go no higher than 3, so a status of 200 or more is taken as its
        // death. The search stops here, as a crash says nothing about how many allocations remain.
        if (status >= 200) {
            ADD_FAILURE() << what << ": died (status " << status << ") when allocation " << n
                          << " failed";
            return static_cast<int>(n);
        }
        EXPECT_EQ(status & 1, 0) << what << ": allocation " << n << " failed";
        // With bit 1 clear the run finished without meeting allocation n, so all of them have been
        // tried. A call that makes 5 allocations has failures for n from 1 to 5, and n = 6 meets
        // none and returns 5.
        if ((status & 2) == 0) {
            std::printf("faults: %s: %ld allocations failed one at a time\n", what, n - 1);
            return static_cast<int>(n - 1);
        }
    }
    // Reached when 400 attempts in a row each had an allocation fail, which may mean a call that
    // retries without end.
    ADD_FAILURE() << what << ": more than 400 allocations";
    return 400;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdcsim_fault_clear_all();
        pdc::test::reset_tools();
    }
    void TearDown() override {
        // Frees what a test stored in the two fields, even when an assertion left the test early.
        // For tests that never set them they are still null, which free ignores.
        std::free(h0_);
        std::free(s0_);
    }
    char *h0_ = nullptr, *s0_ = nullptr;
};

// ---- allocation failures ---------------------------------------------------

TEST_F(Faults, ControllerListingOutOfMemoryKeepsPointersAndMap) {
    // An unarmed call first: it writes the controller map whose text the failing runs are then
    // compared with.
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts, &shorts), 2);
    std::free(hosts);
    std::free(shorts);
    const std::string map = read_file("/tmp/dcip_mapping");
    ASSERT_EQ(map, "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n");
    // Taken once the map exists, so the map belongs to the expected content and anything beyond it
    // is a leftover.
    const auto tmp = dir_entries("/tmp");

    // Each child starts from the same whole map, so a run that damaged it cannot make a later one
    // fail or pass by accident.
    auto setup = [&] { write_file("/tmp/dcip_mapping", map); };
    const int failed = fail_each_allocation("Get_Domain_Controller", setup, [&] {
        int broken = 0;
        char sentinel = 0;
        // Both pointers start at a local variable's address, which the library could not hand
        // back. That tells an output left alone from one set to null or to a list. It must not be
        // freed, so only the branch for 2 controllers calls free.
        char *h = &sentinel, *s = &sentinel;
        const int rc = Get_Domain_Controller("EXAMPLE", &h, &s);
        if (rc == 2) {
            // A list returned with status 2 must be complete. The strings compare equal to the
            // first name alone, because the first slot ends with its own terminator.
            PROMISE(std::strcmp(h, "dc1.example.test") == 0 && std::strcmp(s, "dc1") == 0);
            std::free(h);
            std::free(s);
            PROMISE(read_file("/tmp/dcip_mapping") == map);
        } else if (rc == 0) {
            // The tool could not be started: no controllers, the old map.
            PROMISE(h == &sentinel && s == &sentinel);
            PROMISE(read_file("/tmp/dcip_mapping") == map);
        } else {
            // Out of memory has to be reported as such, with neither output touched. One list set
            // and the other not would leave the caller unsure what to free.
            PROMISE(rc == PDC_E_NOMEM_DC);
            PROMISE(h == &sentinel && s == &sentinel);
            PROMISE(read_file("/tmp/dcip_mapping") == map);
        }
        // Checked in all three outcomes, since a half-written temporary file is most likely to
        // stay behind on the failing paths.
        PROMISE(dir_entries("/tmp") == tmp);
        return broken;
    });
    EXPECT_GE(failed, 5);  // the capture, then two slots for each list
}

TEST_F(Faults, DomainListingOutOfMemoryGivesNoList) {
    std::string users;
    for (int i = 0; i < 150; ++i) users += "EXAMPLE\\user" + std::to_string(i) + "\n";
    pdc::test::script_tool("wbinfo", "u", users, 0);
    const auto tmp = dir_entries("/tmp");
    const int failed = fail_each_allocation("get_all_remote_accounts", [] {}, [&] {
        int broken = 0;
        // Starts as a non-null value that is no real pointer, so a null found afterwards proves
        // that the call itself cleared it.
        char *list = reinterpret_cast<char *>(1);
        const int rc = get_all_remote_accounts(&list, 0);
        if (rc == 150) {
            // The accounts lie in one block of equal slots, so number i starts at i *
            // PDC_ACCOUNT_SLOT_SIZE. Looking at number 149, the last, shows that the names
            // survived each growth of the list.
            PROMISE(std::strcmp(list + 149 * PDC_ACCOUNT_SLOT_SIZE, "EXAMPLE\\user149") == 0);
        } else {
            PROMISE(rc == PDC_E_NOMEM);
            PROMISE(list == nullptr);
        }
        // One free serves both outcomes: the filled block on success and null on failure.
        std::free(list);
        PROMISE(dir_entries("/tmp") == tmp);
        return broken;
    });
    EXPECT_GE(failed, 2);  // the list grows twice for 150 accounts
}

TEST_F(Faults, ReconciliationOutOfMemoryRemovesNoListedAccount) {
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\nEXAMPLE\\bothkept\n", 0);
    pdc::test::script_tool("wbinfo", "g", "EXAMPLE\\gkeep\n", 0);
    // Holds a listed and an unlisted account of each kind, plus one typed "both". Keeping the
    // listed ones is required whatever happens, while the unlisted ones may go.
    auto setup = [] {
        add_user("EXAMPLE\\keep", 21001, "pdc");
        add_user("EXAMPLE\\gone", 21002, "pdc");
        add_user("EXAMPLE\\bothkept", 21003, "both");
        add_group("EXAMPLE\\gkeep", 21001, 2);
        add_group("EXAMPLE\\ggone", 21002, 2);
        // Cleared after the accounts are added, so the search through the events below sees what
        // the reconciliation reported.
        pdcsim_events_clear();
    };
    const int failed = fail_each_allocation("Remove_Redundant_ADS_Remote_Accounts", setup, [] {
        int broken = 0;
        const int rc = Remove_Redundant_ADS_Remote_Accounts();
        // Four outcomes are allowed because the failed allocation can fall in different steps:
        // starting a tool, reading its list or working on a file. Another status would be an error
        // that the caller has no name for.
        PROMISE(rc == 0 || rc == PDC_E_NOMEM || rc == PDC_E_LAUNCH || rc == PDC_E_FILE);
        // These three hold whatever the status. A listing cut short by lack of memory must not
        // make listed accounts look absent and so be removed.
        PROMISE(comment_of("EXAMPLE\\keep") == "pdc");
        PROMISE(comment_of("EXAMPLE\\bothkept") == "both");
        PROMISE(has_group("EXAMPLE\\gkeep"));
        // Without memory for its question an unlisted account is kept, and
        // says so in one event.
        bool kept_with_event = false;
        for (const auto &e : pdcsim::events())
            if (e.message.find("Kept remote account \"EXAMPLE\\gone\"") == 0) kept_with_event = true;
        // Success may leave the unlisted user in place only if an event says so. Of the two
        // permitted endings, one is the account gone, the other the account unchanged with its
        // "Kept remote account" event.
        if (rc == 0)
            PROMISE(comment_of("EXAMPLE\\gone") == "(none)" ||
                    (comment_of("EXAMPLE\\gone") == "pdc" && kept_with_event));
        return broken;
    });
    EXPECT_GE(failed, 2);  // both listings
}

TEST_F(Faults, ShareSweepOutOfMemoryKeepsLocalEntriesAndSkipsClosing) {
    // A leading @ marks a group and a backslash a domain name, so the list holds a local and a
    // domain entry of each kind.
    const std::vector<std::string> entries{"anna", "EXAMPLE\\alice", "@projects", "@EXAMPLE\\team"};
    auto setup = [&] {
        // The share is removed and added again so that each child begins with exactly these four
        // entries, not with what an earlier sweep left or with duplicates.
        pdcsim_share_remove("Data");
        pdcsim_share_add("Data");
        for (const auto &e : entries) pdcsim_share_add_entry("Data", 'W', e.c_str());
        pdcsim_journal_clear();
    };
    const int failed = fail_each_allocation("Remove_Domain_User_Share_Privilege", setup, [] {
        int broken = 0;
        const int rc = Remove_Domain_User_Share_Privilege();
        char *list = pdcsim_share_list_read("Data", 'W');
        // A missing list becomes an empty string, which then fails the comparisons below instead
        // of crashing the child.
        const std::string w = list != nullptr ? list : "";
        std::free(list);
        char *journal = pdcsim_journal_read();
        // Refresh_Samba in the journal stands for the closing step of the sweep. The journal was
        // cleared in the setup, so a hit belongs to this run.
        const bool closed = journal != nullptr && std::strstr(journal, "Refresh_Samba") != nullptr;
        std::free(journal);
        if (rc == 0) {
            // A complete sweep leaves exactly the two local entries in their old order, and then
            // it must also have closed.
            PROMISE(w == "anna\n@projects\n");
            PROMISE(closed);
        } else {
            PROMISE(rc == PDC_E_NOMEM || rc == PDC_E_LAUNCH);
            // A sweep that gave up may have dropped none, one or both of the domain entries, so
            // only the local ones are looked for. The closing step must not have run on such a
            // half-done list.
            PROMISE(w.find("anna\n") != std::string::npos && w.find("@projects\n") != std::string::npos);
            PROMISE(!closed);
        }
        return broken;
    });
    EXPECT_GE(failed, 1);
}

TEST_F(Faults, AccountCreationOutOfMemoryCreatesNothing) {
    const int failed = fail_each_allocation("Create_NAS_ADS_User", [] {}, [] {
        int broken = 0;
        // Writable arrays rather than literals, because the structure takes non-const pointers and
        // the test checks them for changes afterwards.
        char name[] = "carl";
        char password[] = "Carl#2026pw";
        nas_user_info user{};
        user.name = name;
        user.password = password;
        const int rc = Create_NAS_ADS_User(&user);
        // The account is created as EXAMPLE\carl from the plain name "carl". Whatever longer name
        // the library builds for that must not stay in the caller's structure, neither as a new
        // pointer nor as changed text.
        PROMISE(user.name == name && std::strcmp(name, "carl") == 0);
        if (rc == 0) {
            PROMISE(comment_of("EXAMPLE\\carl") == "pdc");
        } else {
            PROMISE(rc == PDC_E_NOMEM);
            // After a failure no account may be there, so the caller can simply try again with the
            // same structure.
            PROMISE(comment_of("EXAMPLE\\carl") == "(none)");
        }
        return broken;
    });
    EXPECT_GE(failed, 1);
}

TEST_F(Faults, LaunchersStreamsAndTextOutOfMemory) {
    const std::string out = "/tmp/faults-out";
    // Long enough that the line reader has to grow its buffer more than once, which gives the
    // fault several places to strike.
    const std::string long_line(10000, 'x');
    const std::string text_path = "/tmp/faults-lines";
    write_file(text_path, long_line + "\nnext\n");
    // The output file is removed before each run, so text left by an earlier child cannot pass for
    // the output of this one.
    const int failed = fail_each_allocation("launch family", [&] { unlink(out.c_str()); }, [&] {
        int broken = 0;
        const int rc = duvo_exec(out.c_str(), nullptr, nullptr, "/bin/echo", "x", nullptr);
        // Either the tool ran and its output is complete, or the launch reports -1. Status 0 with
        // missing output would be a silent loss.
        PROMISE((rc == 0 && read_file(out) == "x\n") || rc == -1);
        if (FILE *f = duvo_popen("r", "/bin/echo", "y", nullptr)) {
            // Without memory for the line the reader gives null. The stream still has to be closed
            // afterwards, so the result is checked but does not end the run.
            const char *line = get_one_line_of_string(f);
            PROMISE(line == nullptr || std::strcmp(line, "y") == 0);
            PROMISE(duvo_pclose(f) == 256);
        }
        char *joined = combine_string("ab", "cd");
        PROMISE(joined == nullptr || std::strcmp(joined, "abcd") == 0);
        std::free(joined);
        FILE *lines = std::fopen(text_path.c_str(), "re");
        const char *first = get_one_line_of_string(lines);
        const size_t len = first != nullptr ? std::strlen(first) : 0;
        // The long line comes back whole or, when the buffer cannot grow, cut at a multiple of
        // 4095 characters: 4095 or 8190 here. An empty or null first line is not accepted.
        PROMISE(first != nullptr && (len == 10000 || (len > 0 && len % 4095 == 0)));
        const char *second = get_one_line_of_string(lines);
        // Even after a cut the next call must give "next". The rest of the long line has to be
        // consumed, or its tail would be taken for a line of its own.
        PROMISE(second != nullptr && std::strcmp(second, "next") == 0);
        std::fclose(lines);
        return broken;
    });
    EXPECT_GE(failed, 3);
}

// ---- a full /tmp -----------------------------------------------------------

// In this (child) process's own mount namespace: a tmpfs of `size` over
// /tmp, filled when `fill`. False when it cannot be set up.
bool small_tmp(const char *size, bool fill) {
    // The new mount namespace belongs to this process and its children, so the small /tmp
    // disappears when the child exits and needs no unmounting.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Makes all mounts private first. On a system whose root mount is shared, the tmpfs would
    // otherwise spread back and cover the parent's /tmp too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = std::string("mode=1777,size=") + size;
    if (mount("pdc-faults", "/tmp", "tmpfs", 0, options.c_str()) != 0) return false;
    if (!fill) return true;
    const int fd = open("/tmp/.fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    // Writes until the tmpfs refuses. A short write still counts as progress, so the loop goes on
    // until no further byte fits.
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    return true;
}

TEST_F(Faults, FullTmpChangesNoAnswerOfThePasswordCheck) {
    const int status = in_child([] {
        // 99 is far above the number of promises below, so the parent can tell a /tmp that could
        // not be set up from broken promises.
        if (!small_tmp("64k", true)) return 99;
        int broken = 0;
        PROMISE(PDC_Check_User_Password("alice", "wrong", 0) == PDC_E_AUTH_FAILED);
        // Both the user name and the password hold words of success. An answer found by searching
        // for such words in text that repeats the input would accept this login.
        PROMISE(PDC_Check_User_Password("nobody succeeded", "Success", 0) == PDC_E_AUTH_FAILED);
        PROMISE(PDC_Check_User_Password("dave", "Dave#2026pw", 0) == PDC_E_AUTH_FAILED);
        // The status for a password that has to be changed must stay distinct from a plain refusal
        // even when no temporary file can be written.
        PROMISE(PDC_Check_User_Password("carol", "Carol#2026pw", 0) == PDC_E_MUST_CHANGE);
        const int right = PDC_Check_User_Password("alice", "Alice#2026pw", 0);
        // The right password must still pass, otherwise a check that refuses everything once /tmp
        // is full would satisfy the lines above.
        PROMISE(right == 0);
        std::printf("faults: full /tmp: right password gives %d\n", right);
        // The fill file alone remains, so the checks left no empty or partial file behind.
        PROMISE(dir_entries("/tmp") == std::set<std::string>{".fill"});
        return broken;
    });
    ASSERT_NE(status, 99) << "no tmpfs over /tmp";
    EXPECT_EQ(status, 0);
}

TEST_F(Faults, FullTmpLeavesTheListingWhole) {
    // 3,000 listed accounts (about 60 KB) and a /tmp of 16 KB, filled: the
    // listing never passes through /tmp, so all of it counts.
    std::string users;
    for (int i = 0; i < 3000; ++i) users += "EXAMPLE\\user" + std::to_string(i) + "\n";
    pdc::test::script_tool("wbinfo", "u", users, 0);
    pdc::test::script_tool("wbinfo", "g", "EXAMPLE\\gkeep\n", 0);
    // One account from the head of the listing and two from its very end. A listing cut at any
    // point would leave the last two out, and they would then look redundant.
    add_user("EXAMPLE\\user1", 22001, "pdc");
    add_user("EXAMPLE\\user2999", 22002, "pdc");
    add_user("EXAMPLE\\user2998", 22003, "both");
    add_user("EXAMPLE\\gone", 22004, "pdc");
    const int status = in_child([] {
        if (!small_tmp("16k", true)) return 99;
        int broken = 0;
        const int rc = Remove_Redundant_ADS_Remote_Accounts();
        std::printf("faults: full /tmp: reconciliation gives %d\n", rc);
        PROMISE(rc == 0);
        PROMISE(comment_of("EXAMPLE\\user1") == "pdc");
        PROMISE(comment_of("EXAMPLE\\user2999") == "pdc");
        PROMISE(comment_of("EXAMPLE\\user2998") == "both");
        // The one account absent from the listing does go, which shows that the reconciliation did
        // its work and did not merely keep everything.
        PROMISE(comment_of("EXAMPLE\\gone") == "(none)");
        char *list = nullptr;
        // Counts the accounts directly as well, since the reconciliation above depends on just a
        // few of the 3,000 names.
        PROMISE(get_all_remote_accounts(&list, 0) == 3000);
        std::free(list);
        PROMISE(dir_entries("/tmp") == std::set<std::string>{".fill"});
        return broken;
    });
    ASSERT_NE(status, 99) << "no tmpfs over /tmp";
    EXPECT_EQ(status, 0);
}

TEST_F(Faults, FullTmpKeepsTheControllerMap) {
    const int status = in_child([] {
        // Mounted without filling, because the first listing needs room to write its map. The fill
        // follows once that map exists.
        if (!small_tmp("64k", false)) return 99;
        int broken = 0;
        char *h = nullptr, *s = nullptr;
        PROMISE(Get_Domain_Controller("EXAMPLE", &h, &s) == 2);
        std::free(h);
        std::free(s);
        const std::string map = read_file("/tmp/dcip_mapping");
        const int fd = open("/tmp/.fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        // The second listing meets a full /tmp with the first map in place, which is when a
        // rewrite in place would cut the old map to nothing.
        const int rc = Get_Domain_Controller("EXAMPLE", &h, &s);
        // The list is captured in memory; only the map cannot be rebuilt,
        // so the old one stays, whole.
        PROMISE(rc == 2);
        PROMISE(h != nullptr && std::strcmp(h, "dc1.example.test") == 0);
        std::free(h);
        std::free(s);
        PROMISE(read_file("/tmp/dcip_mapping") == map);
        // Starts with a text that no lookup would give, so a call that reports 0 without writing
        // an address is noticed.
        char address[16] = "unchanged";
        // The name is asked for with capitals while the map holds dc2.example.test, so the lookup
        // has to ignore case to find 127.0.0.2.
        PROMISE(get_dc_ip_mapping("DC2.example.test", address, sizeof address) == 0);
        PROMISE(std::strcmp(address, "127.0.0.2") == 0);
        PROMISE(dir_entries("/tmp") == (std::set<std::string>{".fill", "dcip_mapping"}));
        std::printf("faults: full /tmp: controller listing gives %d, the old map answers\n", rc);
        return broken;
    });
    ASSERT_NE(status, 99) << "no tmpfs over /tmp";
    EXPECT_EQ(status, 0);
}

// ---- the open-file limit -----------------------------------------------------

TEST_F(Faults, OpenFileLimitReachedRefusesAndChangesNothing) {
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\n", 0);
    pdc::test::script_tool("wbinfo", "g", "EXAMPLE\\gkeep\n", 0);
    add_user("EXAMPLE\\keep", 21001, "pdc");
    add_user("EXAMPLE\\gone", 21002, "pdc");
    // This listing and the password check below run without the limit and before the snapshot of
    // /tmp, so files they create count as already there.
    char *h = nullptr, *s = nullptr;
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &h, &s), 2);
    std::free(h);
    std::free(s);
    const std::string map = read_file("/tmp/dcip_mapping");
    PDC_Check_User_Password("alice", "wrong", 0);
    const auto tmp = dir_entries("/tmp");
    const int status = in_child([&] {
        // The limit is the lowest free descriptor: nothing more can be opened.
        const int next = dup(0);
        if (next < 0) return 99;
        close(next);
        // The limit is one above the highest number allowed. If dup gave 7, a limit of 7 leaves 0
        // to 6, all taken, and refuses 7 itself.
        rlimit lim{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
        // The second dup has to fail; if it succeeds, the limit has no effect and the promises
        // below would prove nothing.
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || dup(0) >= 0) return 99;
        const auto fds = open_fds();
        int broken = 0;
        // Even the right password is refused here: no tool can be asked, and without an answer
        // nobody is let in.
        PROMISE(PDC_Check_User_Password("alice", "Alice#2026pw", 0) == PDC_E_AUTH_FAILED);
        PROMISE(PDC_Check_User_Password("alice", "wrong", 0) == PDC_E_AUTH_FAILED);
        char *list = reinterpret_cast<char *>(1);
        // A listing that could not start must say so. Zero accounts would mean that the domain is
        // empty, and each domain account would then look redundant.
        PROMISE(get_all_remote_accounts(&list, 0) == PDC_E_LAUNCH && list == nullptr);
        PROMISE(Remove_Redundant_ADS_Remote_Accounts() < 0);
        char sentinel = 0;
        char *hh = &sentinel, *ss = &sentinel;
        PROMISE(Get_Domain_Controller("EXAMPLE", &hh, &ss) == 0);
        // Zero controllers leaves the outputs untouched, so the caller has nothing to free.
        PROMISE(hh == &sentinel && ss == &sentinel);
        PROMISE(duvo_popen("r", "/bin/echo", "x", nullptr) == nullptr);
        const int rc = duvo_exec(nullptr, nullptr, nullptr, "/bin/true", nullptr);
        PROMISE(rc == 0 || rc == -1 || rc == 1);
        // Each call that gave up part way must have closed what it had opened, or a long-running
        // process would stay at its limit.
        PROMISE(open_fds() == fds);
        std::printf("faults: no descriptor free: checks -503, listing -1, reconciliation < 0, "
                    "controllers 0 (nothing written), popen NULL\n");
        return broken;
    });
    ASSERT_NE(status, 99) << "the open-file limit could not be set";
    EXPECT_EQ(status, 0);
    // Compared in the parent, which never had the limit and can open files. Both accounts are
    // expected, as a failed listing is no reason to remove even the unlisted one.
    EXPECT_EQ(comment_of("EXAMPLE\\keep"), "pdc");
    EXPECT_EQ(comment_of("EXAMPLE\\gone"), "pdc");
    EXPECT_EQ(read_file("/tmp/dcip_mapping"), map);
    EXPECT_EQ(dir_entries("/tmp"), tmp);
}

// ---- tools that hang or die ------------------------------------------------

// Puts a script in place of a stand-in tool: for the runs whose first
// argument is `key`, `action` (shell text) runs; every other run goes to
// the stand-in, kept under the same name elsewhere.
// Kills with SIGKILL every process whose command line holds `needle`,
// `delay` after the first of them runs; returns how many it killed.
int kill_when_running(const std::string &needle, std::chrono::milliseconds delay) {
    // Walks the numeric names in /proc and signals each process whose command line holds the
    // needle. With signal 0 nothing is delivered and kill only tells whether the process exists,
    // so the same walk can also count.
    auto signal_all = [&](int sig) {
        int sent = 0;
        for (const auto &pid : dir_entries("/proc")) {
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = read_file("/proc/" + pid + "/cmdline");
            // The kernel separates the arguments with null bytes. Spaces in their place let a
            // needle span several arguments.
            for (char &c : cmdline)
                if (c == '\0') c = ' ';
            // A process that ends between the listing and the signal makes kill fail and is not
            // counted.
            if (cmdline.find(needle) != std::string::npos && kill(std::stoi(pid), sig) == 0) ++sent;
        }
        return sent;
    };
    // A loaded machine may start the tool late.
    for (int i = 0; i < 6000 && signal_all(0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(delay);
    // Searches afresh after the delay, so the count covers the processes alive now and not those
    // first seen.
    return signal_all(SIGKILL);
}

TEST_F(Faults, PasswordCheckToolThatHangsUntilKilled) {
    // One process that hangs under the tool's name: a loop of sleeps would
    // fork children that carry the tool's command line until they execute.
    pdc::test::wrap_system_tool("/usr/local/samba/bin/ntlm_auth", "--username=*",
              "exec -a /usr/local/samba/bin/ntlm_auth sleep 1000");
    // Both passwords are tried, since a killed tool must neither turn the right one into a refusal
    // nor let the wrong one in.
    for (const char *password : {"wrong", "Alice#2026pw"}) {
        // Cleared for each password, so the count of wbinfo calls below belongs to one check.
        pdc::test::clear_tool_calls();
        int killed = 0;
        // The kill comes from a second thread because the check blocks this one until the tool
        // ends. The variable it writes is read only after the join.
        std::thread killer([&] { killed = kill_when_running("/usr/local/samba/bin/ntlm_auth", std::chrono::milliseconds(300)); });
        const auto start = std::chrono::steady_clock::now();
        const int rc = PDC_Check_User_Password("EXAMPLE\\alice", password, 0);
        killer.join();
        EXPECT_EQ(killed, 1);
        // The tool would sleep for 1000 seconds. Less than 5 shows that the check went on as soon
        // as the tool died.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Killed, ntlm_auth gave no answer: wbinfo decides.
        const bool right = std::strcmp(password, "wrong") != 0;
        EXPECT_EQ(rc, right ? 0 : PDC_E_AUTH_FAILED) << password;
        // Exactly one question to wbinfo: none would mean that the answer came from somewhere
        // else, and two that the password was tried twice.
        EXPECT_EQ(pdc::test::tool_calls("wbinfo").size(), 1u);
        std::printf("faults: ntlm_auth killed after 300 ms, %s password gives %d\n",
                    right ? "right" : "wrong", rc);
    }
}

TEST_F(Faults, ToolsKilledBySignalGiveNoAnswerAndRemoveNothing) {
    // The shell kills itself, so the tool ends by a signal and not with an exit status.
    pdc::test::wrap_system_tool("/usr/local/samba/bin/ntlm_auth", "--username=*", "kill -KILL $$");
    // What wbinfo printed before its signal counts for nothing.
    pdc::test::wrap_system_tool("/usr/bin/wbinfo", "-a",
                                "echo 'plaintext password authentication succeeded';"
                                " echo NT_STATUS_PASSWORD_MUST_CHANGE; kill -SEGV $$");
    // The right password is refused although wbinfo printed its success line, because the signal
    // voids that output. For carol below, the printed NT_STATUS_PASSWORD_MUST_CHANGE must likewise
    // not turn into a status of its own.
    EXPECT_EQ(PDC_Check_User_Password("alice", "Alice#2026pw", 0), PDC_E_AUTH_FAILED);
    EXPECT_EQ(PDC_Check_User_Password("carol", "Carol#2026pw", 0), PDC_E_AUTH_FAILED);
    EXPECT_EQ(PDC_Check_User_Password("nobody", "Success", 0), PDC_E_AUTH_FAILED);

    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\n", 0);
    add_user("EXAMPLE\\keep", 21001, "pdc");
    add_user("EXAMPLE\\gone", 21002, "pdc");
    // The listing prints one complete line and then dies. Taken at face value it would make
    // EXAMPLE\gone redundant, so the account's survival below shows that the partial list was
    // thrown away.
    pdc::test::wrap_system_tool("/usr/bin/wbinfo", "-u", "echo 'EXAMPLE\\keep'; kill -KILL $$");
    char *list = reinterpret_cast<char *>(1);
    EXPECT_EQ(get_all_remote_accounts(&list, 0), PDC_E_LAUNCH);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), PDC_E_LAUNCH);
    EXPECT_EQ(comment_of("EXAMPLE\\gone"), "pdc");
    std::printf("faults: ntlm_auth SIGKILL, wbinfo -a SIGSEGV: -503; wbinfo -u SIGKILL: listing -1, "
                "nothing removed\n");

    // Stored in the fixture's fields, so TearDown frees both lists whichever way the test ends.
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &h0_, &s0_), 2);
    const std::string map = read_file("/tmp/dcip_mapping");
    // The output names a controller that is not in the map before the signal comes. Using it would
    // give one controller and replace the map.
    pdc::test::wrap_system_tool("/usr/bin/getDomainServers", "k", "printf 'x\\ntarget=dc9.example.test\\n'; kill -KILL $$");
    char sentinel = 0;
    char *h = &sentinel, *s = &sentinel;
    // A killed tool counts as no controllers, with the outputs and the map left as they were.
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &h, &s), 0);
    EXPECT_TRUE(h == &sentinel && s == &sentinel);
    EXPECT_EQ(read_file("/tmp/dcip_mapping"), map);
    std::printf("faults: getDomainServers SIGKILL after a line: 0 controllers, the old map kept\n");
}

}  // namespace

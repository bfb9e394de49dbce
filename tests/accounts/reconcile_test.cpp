// The domain listing and the walk of local accounts against it, with a
// stand-in wbinfo under short limits and the host's account calls replaced
// by a recorder.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Distance in bytes between neighbouring names in the block a listing returns: name i starts at i
// * kSlot.
constexpr size_t kSlot = PDC_ACCOUNT_SLOT_SIZE;

// Copies the slots of a listing into strings so that a whole list can be compared at once. The
// strnlen bound keeps a slot without a terminating NUL from running into the next one. With a
// count of 0 the pointer is not touched, so the null list of an empty result may be passed in.
std::vector<std::string> slots_of(const char *list, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const char *slot = list + static_cast<size_t>(i) * kSlot;
        out.emplace_back(slot, strnlen(slot, kSlot));
    }
    return out;
}

// Walks names packed back to back, each closed by a NUL: after "ab" the next name starts 3 bytes
// further on. The count ends the walk, not the size, so a default-built LongNames with a null text
// gives an empty vector as long as its count is 0.
std::vector<std::string> names_of(const pdc::LongNames &names) {
    std::vector<std::string> out;
    const char *p = names.text.get();
    for (int i = 0; i < names.count; ++i, p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// One input of the listing parser and what it must give. The text is a std::string because some
// rows hold NUL bytes, and the expected names are compared byte for byte, so letter case and a
// carriage return count.
struct ListingCase {
    const char *label;
    std::string text;
    const char *workgroup;
    std::vector<std::string> want;
    std::vector<std::string> long_names = {};
    // GoogleTest finds this through the argument's type and prints the label; without it a failing
    // row would be shown as a dump of the struct's bytes.
    friend void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.label; }
};

class ListingLines : public ::testing::TestWithParam<ListingCase> {};

// Parses each row twice, without and with a collector for names too long for a slot. The slots
// must be the same both times; the collector just adds the long names and must not change what the
// list holds.
TEST_P(ListingLines, TakesTheWorkgroupsLines) {
    const ListingCase &c = GetParam();
    for (const bool keep_long : {false, true}) {
        // A junk address, so that the null check below proves that the parser itself writes the
        // pointer when nothing matches.
        char *list = reinterpret_cast<char *>(0x1);
        pdc::LongNames long_names;
        int n = pdc::parse_remote_listing(c.text.data(), c.text.size(), c.workgroup, &list,
                                          keep_long ? &long_names : nullptr);
        // Fatal on purpose: the lines below read n slots, and a wrong count would take them past
        // the block.
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        if (n == 0) {
            EXPECT_EQ(list, nullptr);
        }
        EXPECT_EQ(slots_of(list, n), c.want);
        // In the pass without a collector the local object was not handed over, so it must still
        // be empty.
        EXPECT_EQ(names_of(long_names), keep_long ? c.long_names : std::vector<std::string>{});
        // The caller owns the list and releases it with free; for a row without matches this is
        // free(nullptr), which does nothing.
        std::free(list);
    }
}

// 8 bytes of "EXAMPLE\" and 248 letters make 256 characters. One more, as in the row that appends
// "x", is already too long for a slot.
const std::string k256 = "EXAMPLE\\" + std::string(248, 'a');  // the longest a slot takes
// 8 + 292 = 300 characters, 44 more than the longest name that gets a slot.
const std::string k300 = "EXAMPLE\\" + std::string(292, 'a');

// Rows with a NUL byte pass an explicit length, since a string built from a bare literal would end
// at the NUL: 10 bytes of name, the NUL, "cd", a line end, 10 bytes of name and a line end make
// 25. Change the length together with the text. The label becomes part of the test name, so it
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingLines,
    ::testing::Values(
        ListingCase{"no_backslash", "alice\nbob\n\n", "EXAMPLE", {}},
        ListingCase{"other_domains_skipped",
                    "EXAMPLE\\alice\nTRUSTED\\bob\nEXAMPLE\\nas admins\n",
                    "EXAMPLE",
                    {"EXAMPLE\\alice", "EXAMPLE\\nas admins"}},
        ListingCase{"domain_case_ignored_slot_as_printed", "example\\Alice\n", "EXAMPLE",
                    {"example\\Alice"}},
        ListingCase{"longer_domain_part", "EXAMPLEX\\alice\nEXAMPLE.TEST\\bob\n", "EXAMPLE", {}},
        ListingCase{"first_backslash_decides", "EXAMPLE\\a\\b\nX\\EXAMPLE\\c\n", "EXAMPLE",
                    {"EXAMPLE\\a\\b"}},
        ListingCase{"last_line_without_line_end", "EXAMPLE\\alice\nEXAMPLE\\bob", "EXAMPLE",
                    {"EXAMPLE\\alice", "EXAMPLE\\bob"}},
        // One line is one name: a line too long for a slot gives no slot,
        // and none of its pieces does.
        ListingCase{"longest_name_a_slot_takes", k256 + "\n", "EXAMPLE", {k256}},
        ListingCase{"long_line_left_out_whole", k300 + "\nEXAMPLE\\bob\n", "EXAMPLE",
                    {"EXAMPLE\\bob"}, {k300}},
        ListingCase{"no_piece_of_a_long_line_is_a_name",
                    k256 + "EXAMPLE\\ghost\n" + k256 + "x", "EXAMPLE", {},
                    {k256 + "EXAMPLE\\ghost", k256 + "x"}},
        ListingCase{"long_lines_of_other_domains_are_not_kept",
                    "OTHER\\" + std::string(300, 'o') + "\n", "EXAMPLE", {}},
        // A name ends at its first NUL byte, as a C string does.
        ListingCase{"line_with_a_nul_byte", std::string("EXAMPLE\\ab\0cd\nEXAMPLE\\ef\n", 25),
                    "EXAMPLE", {"EXAMPLE\\ab", "EXAMPLE\\ef"}},
        ListingCase{"nul_before_the_backslash", std::string("EXAMPLE\0\\x\n", 11), "EXAMPLE", {}},
        // What follows the NUL byte never counts, however long: past a slot
        // (262 bytes), past 4,095 (where a reader of 4 KiB chunks cuts), or
        // looking like a name.
        ListingCase{"nul_then_a_tail_past_a_slot",
                    std::string("EXAMPLE\\ab\0", 11) + std::string(300, 'x') + "\nEXAMPLE\\ef\n",
                    "EXAMPLE", {"EXAMPLE\\ab", "EXAMPLE\\ef"}},
        ListingCase{"nul_then_a_tail_past_4095_bytes",
                    std::string("EXAMPLE\\ab\0", 11) + std::string(5000, 'x') + "\n", "EXAMPLE",
                    {"EXAMPLE\\ab"}},
        ListingCase{"nul_then_a_listed_looking_tail",
                    std::string("EXAMPLE\\ab\0", 11) + "EXAMPLE\\ghost" + std::string(300, 'x'),
                    "EXAMPLE", {"EXAMPLE\\ab"}},
        ListingCase{"longest_slot_name_then_nul_and_a_long_tail",
                    k256 + '\0' + std::string(4100, 'x') + "\n", "EXAMPLE", {k256}},
        ListingCase{"carriage_return_stays", "EXAMPLE\\alice\r\n", "EXAMPLE", {"EXAMPLE\\alice\r"}}),
    [](const auto &p) { return std::string(p.param.label); });

// A plain TEST beside the parameter rows: those run under the prefix "Cases/", so the two suites
// don't clash. Checking the last slot, at 4999 * kSlot, shows that the order is kept and that the
// stride still holds after the list has grown.
TEST(ListingLines, ManyLinesGrowTheList) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "EXAMPLE\\user" + std::to_string(i) + "\n";
    char *list = nullptr;
    ASSERT_EQ(pdc::parse_remote_listing(text.data(), text.size(), "EXAMPLE", &list), 5000);
    EXPECT_STREQ(list + 4999 * kSlot, "EXAMPLE\\user4999");
    std::free(list);
}

// ---- the listing with its tool ----

class ListingRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-listing-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // GoogleTest runs this even when SetUp failed. The directory name is then still empty, and rm
    // -rf '' removes nothing.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A stand-in wbinfo that prints `out` for -u and -g, noise on stderr,
    // runs `then` (shell text) and exits `status`.
    std::string tool(const std::string &out, int status, const std::string &then = "") {
        // The path is the same at each call, so a second call in one test replaces the script. The
        // text to print is put between single quotes in the script and must not hold a single
        // quote itself; backslashes and line ends pass through unchanged.
        std::string path = dir_ + "/wbinfo";
        std::FILE *fp = std::fopen(path.c_str(), "w");
        // The doubled percent sign leaves a %s for the shell's printf, which prints its argument
        // without reading backslashes as escapes. An option other than -u or -g exits 9, so a
        // wrong call shows up as a failed listing. The extra shell text comes after the output and
        // the log line: a script that sleeps or kills itself has already printed everything.
        std::fprintf(fp,
                     "#!/bin/sh\n[ \"$1\" = -u ] || [ \"$1\" = -g ] || exit 9\n"
                     "printf '%%s' '%s'\necho 'wbinfo: noise' >&2\necho \"$1\" >> '%s/args'\n"
                     "%s\nexit %d\n",
                     out.c_str(), dir_.c_str(), then.c_str(), status);
        // The script has to be closed before it is run: the text may still be buffered until then,
        // and Linux refuses to execute a file that is open for writing.
        std::fclose(fp);
        // fopen creates the file without execute permission.
        chmod(path.c_str(), 0755);
        return path;
    }

    // The count includes ".", ".." and the descriptor opendir itself holds. These are the same at
    // each call, so two counts can be compared, but a single one is not the number of open files.
    static int open_fds() {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr) ++n;
        closedir(d);
        return n;
    }

    // Runs the listing with fd 2 caught in a file; returns what reached it.
    // Every path must close what it opened and leave no child.
    std::string run(int kind, const std::string &wbinfo, pdc::WorkgroupReader wg, int &rc,
                    char **list) {
        // Taken before the redirection below. The second count comes after both helper descriptors
        // are closed, so any difference is due to the listing.
        const int fds_before = open_fds();
        std::string caught = dir_ + "/stderr";
        // Keeps the real error output under another number, so that it can be put back after the
        // run.
        int saved = dup(2);
        int fd = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Descriptor 2 now refers to the file by itself; leaving this one open would spoil the
        // count compared below.
        close(fd);
        // The limits are read here, at the time of the run, so a test may change them in the
        // fixture beforehand.
        const pdc::ListingTool listing{wbinfo.c_str(), limits_};
        rc = pdc::list_remote_accounts(list, kind, listing, wg);
        // Puts the real error output back, which also closes the last descriptor on the caught
        // file, before anything is counted or read.
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(open_fds(), fds_before);
        // With WNOHANG, waitpid gives 0 while a child still runs and a process id for one that
        // ended unreaped. It gives -1 when there is no child at all, which is the wanted state.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        std::string text;
        if (std::FILE *fp = std::fopen(caught.c_str(), "r")) {
            char buf[256];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
            std::fclose(fp);
        }
        return text;
    }

    std::string dir_;
    // Defaults for the tests: a deadline long enough for a slow machine, and an output cap of 4096
    // bytes, small enough to be passed with a few hundred names.
    pdc::RunLimits limits_{std::chrono::seconds(20), 4096};
};

// Stands in for the reader of the workgroup name: 0 means that the buffer was filled. It writes 8
// bytes, the NUL included.
int example_workgroup(char *buf) {
    std::strcpy(buf, "EXAMPLE");
    return 0;
}
// Leaves the buffer unwritten; its distinct code lets a test see that the listing hands this error
// on instead of its own -1.
int failing_workgroup(char *) { return -5; }

// Runs the same script twice, for kind 0 and kind 1. The script appends its option to one log, so
// the two words read back at the end show both the options and the order of the runs.
TEST_F(ListingRun, ListsWhatTheToolPrints) {
    std::string wb = tool("EXAMPLE\\alice\nEXAMPLE\\bob\nOTHER\\carol\n", 0);
    char *list = nullptr;
    int rc;
    std::string err = run(0, wb, example_workgroup, rc, &list);
    ASSERT_EQ(rc, 2);
    EXPECT_EQ(slots_of(list, rc), (std::vector<std::string>{"EXAMPLE\\alice", "EXAMPLE\\bob"}));
    EXPECT_EQ(err, "");  // the tool's error output is discarded
    std::free(list);

    run(1, wb, example_workgroup, rc, &list);  // any other kind lists groups
    std::free(list);
    std::FILE *fp = std::fopen((dir_ + "/args").c_str(), "r");
    char a[8] = {}, b[8] = {};
    // The width of 7 leaves room for the NUL in the 8-byte arrays.
    ASSERT_EQ(std::fscanf(fp, "%7s %7s", a, b), 2);
    std::fclose(fp);
    EXPECT_STREQ(a, "-u");
    EXPECT_STREQ(b, "-g");
}

// A listing is taken only when the tool exited 0 within its deadline and all
// of its output was read within the cap: anything else may be cut short.
struct UntrustedCase {
    // One way for a run to go wrong. The output is made of well-formed lines that would be listed
    // after a good run, so the row turns on how the run ended or on the amount of output.
    const char *label;
    std::string out;
    int status;
    std::string then;
};

class UntrustedListing : public ListingRun, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedListing, GivesMinus1AndNoList) {
    // Shortened for the row that sleeps 30 seconds, which would otherwise use up the fixture's 20.
    // GoogleTest builds a new fixture for each row, so the change stays here.
    limits_.deadline = std::chrono::milliseconds(1500);
    // Not null to begin with: the run has to clear it, or a caller could free a stale pointer
    // after a failure.
    char *list = reinterpret_cast<char *>(0x1);
    int rc;
    run(0, tool(GetParam().out, GetParam().status, GetParam().then), example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
}

// A line takes 13 bytes plus the digits of its number, so 400 lines are 10 * 14 + 90 * 15 + 300 *
// 16 = 6,290 bytes, past the fixture's cap of 4096.
std::string many_names(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "EXAMPLE\\user" + std::to_string(i) + "\n";
    return out;
}

// In the last row $$ is the process id of the script's own shell, so the tool dies by a signal
// after printing its line, and there is no exit status to go by.
INSTANTIATE_TEST_SUITE_P(
    Runs, UntrustedListing,
    ::testing::Values(UntrustedCase{"exit_status_1", "EXAMPLE\\alice\n", 1, ""},
                      UntrustedCase{"past_the_deadline", "EXAMPLE\\alice\n", 0, "sleep 30"},
                      UntrustedCase{"past_the_cap", many_names(400), 0, ""},
                      UntrustedCase{"killed_by_a_signal", "EXAMPLE\\alice\n", 0, "kill -KILL $$"}),
    [](const auto &p) { return std::string(p.param.label); });

// Two failures with different results: the workgroup reader's code comes back as it is, while a
// tool that can't be started gives -1. Both must leave the list null.
TEST_F(ListingRun, FailuresLeaveNoList) {
    char *list = reinterpret_cast<char *>(0x1);
    int rc;
    run(0, tool("EXAMPLE\\alice\n", 0), failing_workgroup, rc, &list);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(list, nullptr);

    // The run above has cleared the pointer, so it is set to junk again for the second check to
    // mean anything.
    list = reinterpret_cast<char *>(0x1);
    run(0, dir_ + "/no-such-tool", example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
}

// ---- the walk ----

pdc::CapturedText text_of(const std::string &s) {
    // Builds captured output as a run would leave it. The size leaves out the closing NUL but
    // counts NUL bytes inside the text, which memcpy carries over; the row "nul_inside" depends on
    // that with its 16 bytes.
    pdc::CapturedText t;
    // An empty text stays default-built, with nothing allocated, so readers of it also meet that
    // case.
    if (s.empty()) return t;
    t.data.reset(static_cast<char *>(std::malloc(s.size() + 1)));
    std::memcpy(t.data.get(), s.data(), s.size());
    t.data.get()[s.size()] = '\0';
    t.size = s.size();
    return t;
}

// Folds ASCII letters by adding 32 ('A' is 65, 'a' is 97). Bytes of a UTF-8 character lie outside
// A to Z and stay as they are.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// The values of a filter's (sAMAccountName=...) items, unescaped.
std::vector<std::string> filter_values(const std::string &filter) {
    // Reads the filter back independently of the code that wrote it. A raw ")" ends a value, since
    // one that belongs to the name arrives as \29. If escaping were dropped, a name holding ")"
    // would come out as a different list of values.
    std::vector<std::string> out;
    const std::string open = "(sAMAccountName=";
    for (size_t at = filter.find(open); at != std::string::npos; at = filter.find(open, at)) {
        at += open.size();
        std::string v;
        for (; at < filter.size() && filter[at] != ')'; ++at) {
            if (filter[at] == '\\' && at + 2 < filter.size()) {
                // The two digits after a backslash are hexadecimal: "5c" gives 92, the backslash
                // itself. Skipping 2 here and 1 in the loop header passes the whole three-byte
                // escape.
                v.push_back(static_cast<char>(std::stoi(filter.substr(at + 1, 2), nullptr, 16)));
                at += 2;
            } else {
                v.push_back(filter[at]);
            }
        }
        out.push_back(v);
    }
    return out;
}

struct Recorder {
    std::map<std::string, int> types;
    std::map<std::string, int> remove_results;
    // One log for the calls that matter, so tests can check the order between different kinds of
    // call, such as all types before the search.
    std::vector<std::string> calls;
    // Comparisons are logged apart from the other calls: their number depends on how names are
    // looked up, and mixing them in would tie the tests to that.
    std::vector<std::string> compared;
    // True compares with strcasecmp; false also ignores blanks at the end of both names, so
    // "alice" equals "alice ".
    bool blanks_at_end_count = true;
    // The directory: lower-cased name -> the name as stored. Unscripted, the
    // search answers from it as net does.
    std::map<std::string, std::string> directory;
    bool scripted = false;
    pdc::RunOutcome outcome = pdc::RunOutcome::kExited;
    int exit_code = 0;
    std::string out;
    int workgroup_rc = 0;
    int searches = 0;
};
// The operations below capture nothing, so they reach their state through this pointer. The Walk
// fixture points it at its own recorder and clears it afterwards; calling the operations outside
// that fixture would follow a null pointer.
Recorder *rec;

// Logs the filter, then answers in one of two ways: with the scripted outcome whatever was asked,
// or with a successful run whose text is made from the names the directory holds.
pdc::CapturedRun fake_search(const char *filter) {
    rec->calls.push_back(std::string("search ") + filter);
    ++rec->searches;
    pdc::CapturedRun run;
    if (rec->scripted) {
        run.outcome = rec->outcome;
        run.exit_code = rec->exit_code;
        run.out = text_of(rec->out);
        return run;
    }
    std::vector<std::string> replies;
    for (const std::string &v : filter_values(filter)) {
        auto it = rec->directory.find(lower(v));
        // Two asked values that differ in case, such as "alice" and "Alice", find the same entry.
        // It is replied once, as a directory returns an entry once however many items of the
        // filter match it.
        if (it != rec->directory.end() &&
            std::find(replies.begin(), replies.end(), it->second) == replies.end())
            replies.push_back(it->second);
    }
    // The count has to agree with the number of value lines that follow, because the reader takes
    // a mismatch for an unreadable answer.
    std::string text = "Got " + std::to_string(replies.size()) + " replies\n\n";
    for (const std::string &r : replies) text += "sAMAccountName: " + r + "\n\n";
    run.outcome = pdc::RunOutcome::kExited;
    run.exit_code = 0;
    run.out = text_of(text);
    return run;
}

// The host as the walk sees it, in the order of the operation table: type, remove, make local,
// compare, report a failed removal, read the workgroup, search, report a kept account. Their place
// in this list decides their role, so a new entry must go where the table has it.
const pdc::WalkOps kRecordingOps = {
    [](const char *n) {
        rec->calls.push_back(std::string("type ") + n);
        auto it = rec->types.find(n);
        // A name without an entry counts as local, type 1, so tests need to enter just the
        // accounts the walk should act on.
        return it == rec->types.end() ? 1 : it->second;
    },
    [](const char *n) {
        rec->calls.push_back(std::string("remove ") + n);
        // Looks first, so that asking about an unknown name doesn't add it to the map; without an
        // entry the removal succeeds.
        return rec->remove_results.count(n) ? rec->remove_results[n] : 0;
    },
    [](const char *n) {
        rec->calls.push_back(std::string("local ") + n);
        return 0;
    },
    [](const char *slot, const char *n) {
        rec->compared.push_back(n);
        if (!rec->blanks_at_end_count) {
            // As some hosts compare: blanks at the end do not count.
            std::string a = slot, b = n;
            // For a name made of blanks alone find_last_not_of gives npos, and npos + 1 wraps to
            // 0, so the whole string is erased.
            a.erase(a.find_last_not_of(' ') + 1);
            b.erase(b.find_last_not_of(' ') + 1);
            return strcasecmp(a.c_str(), b.c_str());
        }
        return strcasecmp(slot, n);
    },
    [](const char *n, int code) {
        rec->calls.push_back(std::string("report ") + n + " " + std::to_string(code));
    },
    [](char *buf) {
        // The name is written even when the code says failure, so a walk that ignored the code
        // would go on with a usable workgroup and be found out.
        std::strcpy(buf, "EXAMPLE");
        return rec->workgroup_rc;
    },
    fake_search,
    [](const char *n, pdc::DirectoryAnswer why) {
        rec->calls.push_back(std::string("kept ") + n + ": " + pdc::kept_reason(why));
    },
};

// Lays names out in cells of equal size, zero-filled so that a shorter name ends in a NUL. Nothing
// limits the copy: a name must be shorter than its cell, as 256 characters are in a cell of 257.
std::vector<char> cells(const std::vector<std::string> &names, size_t size) {
    std::vector<char> block(names.size() * size, '\0');
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&block[i * size], names[i].data(), names[i].size());
    return block;
}

// Runs the walk on lists written as plain strings and leaves the trace in a recorder that is new
// for each test.
class Walk : public ::testing::Test {
protected:
    void SetUp() override { rec = &r; }
    void TearDown() override { rec = nullptr; }
    void walk(const std::vector<std::string> &remote, const std::vector<std::string> &local,
              size_t stride, const std::vector<std::string> &long_remote = {}) {
        // Remote names lie a fixed slot apart, while the local stride is the caller's, because
        // user and group cells differ in size.
        auto rb = cells(remote, kSlot), lb = cells(local, stride);
        std::string packed;
        for (const std::string &n : long_remote) packed += n + '\0';
        pdc::LongNames long_names;
        // The extra byte keeps the request above zero when there are no long names, as malloc(0)
        // may return null.
        long_names.text.reset(static_cast<char *>(std::malloc(packed.size() + 1)));
        std::memcpy(long_names.text.get(), packed.data(), packed.size());
        long_names.size = packed.size();
        long_names.count = static_cast<int>(long_remote.size());
        pdc::walk_local_accounts(rb.data(), static_cast<int>(remote.size()), lb.data(),
                                 static_cast<int>(local.size()), stride, kRecordingOps,
                                 &long_names);
    }
    Recorder r;
};

TEST_F(Walk, ActsByTypeOnAccountsTheDomainNoLongerLists) {
    // Covers the type branches: 2 leads to removal, 3 to a local account, while a local name and
    // the error code -7 lead to no change. The listed names differ from the local ones in letter
    // case and must still count as listed.
    r.types = {{"EXAMPLE\\gone", 2}, {"EXAMPLE\\kept", 2}, {"EXAMPLE\\both", 3},
               {"EXAMPLE\\bothkept", 3}, {"EXAMPLE\\odd", -7}};
    walk({"EXAMPLE\\KEPT", "example\\BothKept"},
         {"localuser", "EXAMPLE\\gone", "EXAMPLE\\kept", "EXAMPLE\\both", "EXAMPLE\\bothkept",
          "EXAMPLE\\odd"},
         PDC_USER_NAME_SIZE);
    // Types first, then one search for every name the listing lacks, then
    // the changes, in list order.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "type localuser", "type EXAMPLE\\gone", "type EXAMPLE\\kept",
                           "type EXAMPLE\\both", "type EXAMPLE\\bothkept", "type EXAMPLE\\odd",
                           "search (|(sAMAccountName=gone)(sAMAccountName=both))",
                           "remove EXAMPLE\\gone", "local EXAMPLE\\both"}));
    // A local account is never looked for in the remote list.
    for (const std::string &n : r.compared) EXPECT_NE(n, "localuser");
}

// What the directory still holds stays, whatever the listing lacks; the
// directory's stored case pairs with the local name's.
TEST_F(Walk, WhatTheDirectoryStillHoldsStays) {
    r.types = {{"EXAMPLE\\domain users", 2}, {"EXAMPLE\\gone", 2}, {"EXAMPLE\\Alice", 3}};
    r.directory = {{"domain users", "Domain Users"}, {"alice", "alice"}};
    walk({"EXAMPLE\\listed"}, {"EXAMPLE\\domain users", "EXAMPLE\\gone", "EXAMPLE\\Alice"},
         PDC_GROUP_NAME_SIZE);
    // Skips the three type look-ups, one for each local name, so that the comparison starts at the
    // search.
    EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 3, r.calls.end()),
              (std::vector<std::string>{
                  "search (|(sAMAccountName=domain users)(sAMAccountName=gone)(sAMAccountName=Alice))",
                  "kept EXAMPLE\\domain users: the domain still has it", "remove EXAMPLE\\gone",
                  "kept EXAMPLE\\Alice: the domain still has it"}));
}

// On a host where blanks at the end do not count, the directory's "alice"
// is also the local "alice ": a reply is paired with every name the host
// calls equal to it, not only with those ASCII folding does.
TEST_F(Walk, ARepliedNameHoldsEveryNameTheHostCallsEqual) {
    r.blanks_at_end_count = false;
    r.types = {{"EXAMPLE\\alice", 2}, {"EXAMPLE\\alice ", 3}};
    r.directory = {{"alice", "alice"}};
    walk({"EXAMPLE\\listed"}, {"EXAMPLE\\alice", "EXAMPLE\\alice "}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 3, r.calls.end()),
              (std::vector<std::string>{"kept EXAMPLE\\alice: the domain still has it",
                                        "kept EXAMPLE\\alice : the domain still has it"}));
}

TEST_F(Walk, FailedRemovalIsReportedOnceAndTheWalkGoesOn) {
    r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\b", 2}};
    // The error code must turn up unchanged in the report, directly after the failed removal and
    // before the next account is handled.
    r.remove_results = {{"EXAMPLE\\a", -4}};
    walk({"EXAMPLE\\other"}, {"EXAMPLE\\a", "EXAMPLE\\b"}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type EXAMPLE\\a", "type EXAMPLE\\b",
                                                 "search (|(sAMAccountName=a)(sAMAccountName=b))",
                                                 "remove EXAMPLE\\a", "report EXAMPLE\\a -4",
                                                 "remove EXAMPLE\\b"}));
}

// A listed name too long for a slot is compared whole: it protects the
// local name that the host's comparison calls equal to all of it, and no
// local name that is only a piece of it.
TEST_F(Walk, LongListedNamesProtectOnlyThemselves) {
    const std::string piece = "EXAMPLE\\" + std::string(248, 'g');  // 256 characters
    // 11 characters and 300 blanks, 311 in all: too long for a slot, yet equal to the local
    // "EXAMPLE\pad" once blanks at the end don't count.
    const std::string padded = "EXAMPLE\\pad" + std::string(300, ' ');
    r.blanks_at_end_count = false;
    r.types = {{piece, 2}, {"EXAMPLE\\ghost", 2}, {"EXAMPLE\\pad", 2}, {"EXAMPLE\\kept", 3}};
    // The first long name is the 256-character name with "EXAMPLE\ghost" behind it. Cut at a
    // slot's length it would yield exactly the two local names that must not be protected by it.
    walk({"EXAMPLE\\kept"}, {piece, "EXAMPLE\\ghost", "EXAMPLE\\pad", "EXAMPLE\\kept"},
         PDC_GROUP_NAME_SIZE, {piece + "EXAMPLE\\ghost", padded});
    // The padded name and the listed one are absent from the search, as both were found in the
    // listing. substr(8) takes "EXAMPLE\" off, since the directory is asked for the account
    // without its domain.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "type " + piece, "type EXAMPLE\\ghost", "type EXAMPLE\\pad",
                           "type EXAMPLE\\kept",
                           "search (|(sAMAccountName=" + piece.substr(8) + ")(sAMAccountName=ghost))",
                           "remove " + piece, "remove EXAMPLE\\ghost"}));
}

// Group cells are 257 bytes apart: a long group name is read whole.
TEST_F(Walk, GroupCellsHoldLongNames) {
    std::string long_name = "EXAMPLE\\" + std::string(200, 'g');
    r.types = {{long_name, 2}};
    walk({long_name}, {long_name, "EXAMPLE\\x"}, PDC_GROUP_NAME_SIZE);
    // No search follows the types: the name of 208 characters was found in the listing, and the
    // other is local. Had the cell been read short, the name would have looked unlisted and a
    // search would show here.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type " + long_name, "type EXAMPLE\\x"}));
}

// Every value travels escaped (RFC 4515), so that no local name can widen
// the filter: names no directory entry can hold match nothing and go, and
// what the directory does hold stays.
TEST_F(Walk, FilterValuesAreEscaped) {
    // Each name tests the filter in its own way: a wildcard, a closing bracket with a second
    // condition behind it, a backslash after the prefix, brackets in an ordinary name, and bytes
    // outside ASCII without a prefix.
    const std::vector<std::string> odd = {"EXAMPLE\\a*", "EXAMPLE\\x)(sAMAccountName=*",
                                          "EXAMPLE\\a\\b", "EXAMPLE\\o'neil (x)", "zo\xc3\xab"};
    for (const std::string &n : odd) r.types[n] = 2;
    r.types["EXAMPLE\\alice"] = 2;
    r.directory = {{"alice", "alice"}, {"o'neil (x)", "o'neil (x)"}, {"zo\xc3\xab", "zo\xc3\xab"}};
    std::vector<std::string> local = odd;
    local.push_back("EXAMPLE\\alice");
    walk({"EXAMPLE\\listed"}, local, PDC_GROUP_NAME_SIZE);
    // Six type look-ups come first, five for the odd names and one for alice. In the filter each
    // name is still one item, and the name with a second condition in it has not matched alice on
    // its own behalf.
    EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 6, r.calls.end()),
              (std::vector<std::string>{
                  "search (|(sAMAccountName=a\\2a)(sAMAccountName=x\\29\\28sAMAccountName=\\2a)"
                  "(sAMAccountName=a\\5cb)(sAMAccountName=o'neil \\28x\\29)"
                  "(sAMAccountName=zo\xc3\xab)(sAMAccountName=alice))",
                  "remove EXAMPLE\\a*", "remove EXAMPLE\\x)(sAMAccountName=*", "remove EXAMPLE\\a\\b",
                  "kept EXAMPLE\\o'neil (x): the domain still has it",
                  "kept zo\xc3\xab: the domain still has it",
                  "kept EXAMPLE\\alice: the domain still has it"}));
}

// Another domain's account is not this directory's to answer; a name without
// a prefix is the workgroup's own, and the prefix is read as the listing
// reads it, letter case aside.
TEST_F(Walk, OtherDomainsAreKeptUnasked) {
    // "EXAMPLEX" begins with the workgroup's name but is another domain, so the whole prefix has
    // to match and not just its start.
    r.types = {{"OTHER\\x", 2}, {"EXAMPLEX\\y", 2}, {"example\\z", 2}, {"plain", 3}};
    walk({"EXAMPLE\\listed"}, {"OTHER\\x", "EXAMPLEX\\y", "example\\z", "plain"}, PDC_USER_NAME_SIZE);
    const char *other = "it belongs to another domain, whose directory is not asked";
    EXPECT_EQ(std::vector<std::string>(r.calls.begin() + 4, r.calls.end()),
              (std::vector<std::string>{"search (|(sAMAccountName=z)(sAMAccountName=plain))",
                                        std::string("kept OTHER\\x: ") + other,
                                        std::string("kept EXAMPLEX\\y: ") + other,
                                        "remove example\\z", "local plain"}));
    r.calls.clear();
    // Without the workgroup the walk can't tell whose account this is, so it must keep the name
    // and make no search, although the prefix would have matched.
    r.workgroup_rc = -5;
    walk({"EXAMPLE\\listed"}, {"example\\z"}, PDC_USER_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "type example\\z", "kept example\\z: the workgroup name could not be read"}));
}

// Anything but a readable answer of a search that exited 0 keeps every name
// that search asked about, with the reason.
TEST_F(Walk, OnlyTheDirectorysAnswerChangesAnAccount) {
    struct Case {
        const char *label;
        pdc::RunOutcome outcome;
        int exit_code;
        std::string out;
        const char *why;
    } cases[] = {
        {"no_controller", pdc::RunOutcome::kExited, 255, "",
         "the directory search failed (no controller answered, or net failed)"},
        {"not_executable", pdc::RunOutcome::kExited, 126, "", "net is missing or cannot be run"},
        {"missing", pdc::RunOutcome::kNotStarted, -1, "", "net is missing or cannot be run"},
        {"deadline", pdc::RunOutcome::kTimedOut, -1, "Got 0 replies\n\n",
         "the domain controller's directory gave no answer"},
        {"killed_or_over_cap", pdc::RunOutcome::kNoAnswer, -1, "Got 0 replies\n\n",
         "the domain controller's directory gave no answer"},
        {"no_memory", pdc::RunOutcome::kNoMemory, -1, "", "out of memory"},
        {"cut_short", pdc::RunOutcome::kExited, 0, "Got 1 replies\n\n",
         "the directory's answer could not be read"},
        {"a_name_not_asked", pdc::RunOutcome::kExited, 0, "Got 1 replies\n\nsAMAccountName: c\n\n",
         "the directory's answer could not be read"},
    };
    // Several rows carry "Got 0 replies" or an empty text with a bad outcome. Read without regard
    // to the outcome, the former would say that both accounts are gone, so the rows also fix the
    // order of the checks: how the run ended comes before what it printed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Assigning a new recorder clears the log of the row before; the global pointer stays
        // valid because the object keeps its address.
        r = Recorder{};
        r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\b", 3}};
        r.scripted = true;
        r.outcome = c.outcome;
        r.exit_code = c.exit_code;
        r.out = c.out;
        walk({"EXAMPLE\\listed"}, {"EXAMPLE\\a", "EXAMPLE\\b"}, PDC_USER_NAME_SIZE);
        EXPECT_EQ(r.calls, (std::vector<std::string>{
                               "type EXAMPLE\\a", "type EXAMPLE\\b",
                               "search (|(sAMAccountName=a)(sAMAccountName=b))",
                               std::string("kept EXAMPLE\\a: ") + c.why,
                               std::string("kept EXAMPLE\\b: ") + c.why}));
    }
}

// Thousands of unlisted names cost a few searches, each within the
// argument's limits; a search that fails keeps only its own names.
TEST_F(Walk, ManyNamesAFewSearches) {
    std::vector<std::string> local;
    for (int i = 0; i < 2500; ++i) {
        local.push_back("EXAMPLE\\u" + std::to_string(i));
        r.types[local.back()] = 2;
    }
    walk({"EXAMPLE\\listed"}, local, PDC_USER_NAME_SIZE);
    // As one filter these names would take 53,893 bytes, counting 17 bytes around each name, which
    // is within the size limit. The split into three therefore comes from a limit on the number of
    // names in one search.
    EXPECT_EQ(r.searches, 3);
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const std::string &c) { return c.rfind("remove ", 0) == 0; }),
              2500);
    for (const std::string &c : r.calls)
        if (c.rfind("search ", 0) == 0) {
            // The 7 characters taken off are "search ", which the recorder puts before the filter.
            EXPECT_LE(c.size() - 7, pdc::kMaxFilterSize);
        }

    // Names near a group cell's size: the filter's size, not the count, cuts.
    r = Recorder{};
    local.clear();
    for (int i = 0; i < 400; ++i) {
        // Each asterisk grows to three bytes when escaped, so a name gives an item of 738 to 740
        // bytes and the 400 of them about 296,000, far more than one filter holds. The name itself
        // has at most 251 characters and fits its cell.
        local.push_back("EXAMPLE\\" + std::string(240, '*') + std::to_string(i));
        r.types[local.back()] = 2;
    }
    walk({"EXAMPLE\\listed"}, local, PDC_GROUP_NAME_SIZE);
    EXPECT_GT(r.searches, 1);
    for (const std::string &c : r.calls)
        if (c.rfind("search ", 0) == 0) {
            EXPECT_LE(c.size() - 7, pdc::kMaxFilterSize);
        }
    // Splitting must lose no name: each of the 400 was asked about in some search, found absent
    // and removed.
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const std::string &c) { return c.rfind("remove ", 0) == 0; }),
              400);
}

// A filter that ends right at its limit: 923 items of 71 bytes after "(|"
// fill 65,535 bytes, which leave room for the closing ")" but not for the
// NUL after it; that item goes to the next search (an ASan build sees a byte
// written past the buffer otherwise).
TEST_F(Walk, FiltersEndWithinTheirLimit) {
    std::vector<std::string> local;
    for (int i = 0; i < 1000; ++i) {
        char account[64];
        // "u" and 53 digits make 54 bytes; "(sAMAccountName=" adds 16 and ")" one more.
        std::snprintf(account, sizeof account, "u%053d", i);  // 54 bytes: an item of 71
        local.push_back(std::string("EXAMPLE\\") + account);
        r.types[local.back()] = 2;
    }
    walk({"EXAMPLE\\listed"}, local, PDC_GROUP_NAME_SIZE);
    std::vector<size_t> sizes;
    for (const std::string &c : r.calls)
        if (c.rfind("search ", 0) == 0) sizes.push_back(c.size() - 7);
    // Exact sizes, with 2 bytes for "(|" and 1 for the last ")": 65,465 and 5,541. 922 + 78 = 1000
    // shows that the item that did not fit opened the next search instead of being dropped.
    EXPECT_EQ(sizes, (std::vector<size_t>{2 + 922 * 71 + 1, 2 + 78 * 71 + 1}));
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const std::string &c) { return c.rfind("remove ", 0) == 0; }),
              1000);
}

// ---- reading the directory's replies ----

struct ReplyCase {
    // One finished run of the search and how it must be read. In the expected answer
    // kNoSuchAccount stands for a text that was read in full, even if all names were found; which
    // names exist is told by the flags alone.
    const char *label;
    pdc::RunOutcome outcome;
    int exit_code;
    std::string out;
    pdc::DirectoryAnswer want;
    // Looked at just for rows with a readable answer; the others leave it empty.
    std::vector<bool> present;  // of "alice", "zo\xc3\xab", "domain users"
};

class DirectoryReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DirectoryReplies, ReadAsNetPrintsThem) {
    const ReplyCase &c = GetParam();
    pdc::CapturedRun run;
    run.outcome = c.outcome;
    run.exit_code = c.exit_code;
    run.out = text_of(c.out);
    const char *names[] = {"alice", "zo\xc3\xab", "domain users"};
    // Starts as true, so that a row expecting false proves that the reader clears the flags of
    // names without a reply.
    bool present[3] = {true, true, true};
    // The names are compared with strcasecmp, so a reply in the directory's stored case, such as
    // "Domain Users", still sets the flag of "domain users".
    EXPECT_EQ(pdc::read_search_run(run, names, 3, strcasecmp, present), c.want);
    if (c.want == pdc::DirectoryAnswer::kNoSuchAccount) {
        EXPECT_EQ(std::vector<bool>(present, present + 3), c.present);
    }
}

constexpr auto kExited = pdc::RunOutcome::kExited;
using DA = pdc::DirectoryAnswer;

// The rows hold the reader to a strict form: one count line, then exactly that many values of the
// asked attribute, each on a complete line and naming something that was asked. A double colon
// marks a base64 value, as in LDIF, and a broken one spoils the whole answer. Being strict matters
// because a missing name leads to a removal: a text cut short must not pass for an absence.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryReplies,
    ::testing::Values(
        ReplyCase{"none", kExited, 0, "Got 0 replies\n\n", DA::kNoSuchAccount, {false, false, false}},
        ReplyCase{"one", kExited, 0, "Got 1 replies\n\nsAMAccountName: alice\n\n", DA::kNoSuchAccount,
                  {true, false, false}},
        ReplyCase{"many_in_the_stored_case", kExited, 0,
                  "Got 3 replies\n\nsAMAccountName: Domain Users\n\nsAMAccountName: zo\xc3\xab\n\n"
                  "sAMAccountName: ALICE\n\n",
                  DA::kNoSuchAccount, {true, true, true}},
        ReplyCase{"encoded", kExited, 0, "Got 1 replies\n\nsAMAccountName:: em/Dqw==\n\n",
                  DA::kNoSuchAccount, {false, true, false}},
        ReplyCase{"bad_base64", kExited, 0, "Got 1 replies\n\nsAMAccountName:: em/Dq\n\n",
                  DA::kUnreadable, {}},
        ReplyCase{"fewer_values_than_replies", kExited, 0, "Got 2 replies\n\nsAMAccountName: alice\n\n",
                  DA::kUnreadable, {}},
        ReplyCase{"more_values_than_replies", kExited, 0,
                  "Got 0 replies\n\nsAMAccountName: alice\n\n", DA::kUnreadable, {}},
        ReplyCase{"cut_in_a_line", kExited, 0, "Got 1 replies\n\nsAMAccountName: ali",
                  DA::kUnreadable, {}},
        ReplyCase{"empty", kExited, 0, "", DA::kUnreadable, {}},
        ReplyCase{"no_count", kExited, 0, "sAMAccountName: alice\n\n", DA::kUnreadable, {}},
        ReplyCase{"count_with_more", kExited, 0, "Got 0 replies here\n\n", DA::kUnreadable, {}},
        ReplyCase{"not_asked", kExited, 0, "Got 1 replies\n\nsAMAccountName: bob\n\n",
                  DA::kUnreadable, {}},
        ReplyCase{"another_attribute", kExited, 0,
                  "Got 1 replies\n\nsAMAccountName: alice\ndn: CN=alice\n\n", DA::kUnreadable, {}},
        ReplyCase{"nul_inside", kExited, 0, std::string("Got 0 replies\n\0\n", 16), DA::kUnreadable, {}},
        ReplyCase{"no_controller", kExited, 255, "", DA::kFailed, {}},
        ReplyCase{"zero_replies_but_failed", kExited, 1, "Got 0 replies\n\n", DA::kFailed, {}},
        ReplyCase{"deadline", pdc::RunOutcome::kTimedOut, -1, "Got 0 replies\n\n", DA::kNoAnswer, {}},
        ReplyCase{"killed", pdc::RunOutcome::kNoAnswer, -1, "Got 0 replies\n\n", DA::kNoAnswer, {}},
        ReplyCase{"not_started", pdc::RunOutcome::kNotStarted, -1, "", DA::kNotRun, {}},
        ReplyCase{"no_memory", pdc::RunOutcome::kNoMemory, -1, "", DA::kNoMemory, {}}),
    [](const auto &p) { return std::string(p.param.label); });

// The length of 13 is given because the input holds a NUL. Five of its bytes are special and grow
// from one to three, so the result has 13 + 5 * 2 = 23 bytes; the two bytes outside ASCII are
// copied as they are.
TEST(FilterValues, EscapedAsLdapFiltersRequire) {
    char out[64];
    const std::string in("a(b)c*d\\e\0f\xc3\xab", 13);
    const size_t n = pdc::escape_filter_value(in.data(), in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), "a\\28b\\29c\\2ad\\5ce\\00f\xc3\xab");
    // What does not fit is not cut: nothing is written.
    EXPECT_EQ(pdc::escape_filter_value("ab(", 3, out, 4), 0u);
    // "ab(" becomes 5 bytes, 2 plain ones and an escape of 3. A room of exactly 5 is enough, so no
    // closing NUL is counted and callers must go by the returned length.
    EXPECT_EQ(pdc::escape_filter_value("ab(", 3, out, 5), 5u);
}

}  // namespace

// The domain listing and the walk of local accounts against it, with a
// stand-in wbinfo under short limits and the host's account calls replaced
// by a recorder.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kSlot = PDC_ACCOUNT_SLOT_SIZE;

std::vector<std::string> slots_of(const char *list, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const char *slot = list + static_cast<size_t>(i) * kSlot;
        out.emplace_back(slot, strnlen(slot, kSlot));
    }
    return out;
}

std::vector<std::string> names_of(const pdc::LongNames &names) {
    std::vector<std::string> out;
    const char *p = names.text.get();
    for (int i = 0; i < names.count; ++i, p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

struct ListingCase {
    const char *label;
    std::string text;
    const char *workgroup;
    std::vector<std::string> want;
    std::vector<std::string> long_names = {};
    friend void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.label; }
};

class ListingLines : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingLines, TakesTheWorkgroupsLines) {
    const ListingCase &c = GetParam();
    for (const bool keep_long : {false, true}) {
        char *list = reinterpret_cast<char *>(0x1);
        pdc::LongNames long_names;
        int n = pdc::parse_remote_listing(c.text.data(), c.text.size(), c.workgroup, &list,
                                          keep_long ? &long_names : nullptr);
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        if (n == 0) {
            EXPECT_EQ(list, nullptr);
        }
        EXPECT_EQ(slots_of(list, n), c.want);
        EXPECT_EQ(names_of(long_names), keep_long ? c.long_names : std::vector<std::string>{});
        std::free(list);
    }
}

const std::string k256 = "EXAMPLE\\" + std::string(248, 'a');  // the longest a slot takes
const std::string k300 = "EXAMPLE\\" + std::string(292, 'a');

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
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A stand-in wbinfo that prints `out` for -u and -g, noise on stderr,
    // runs `then` (shell text) and exits `status`.
    std::string tool(const std::string &out, int status, const std::string &then = "") {
        std::string path = dir_ + "/wbinfo";
        std::FILE *fp = std::fopen(path.c_str(), "w");
        std::fprintf(fp,
                     "#!/bin/sh\n[ \"$1\" = -u ] || [ \"$1\" = -g ] || exit 9\n"
                     "printf '%%s' '%s'\necho 'wbinfo: noise' >&2\necho \"$1\" >> '%s/args'\n"
                     "%s\nexit %d\n",
                     out.c_str(), dir_.c_str(), then.c_str(), status);
        std::fclose(fp);
        chmod(path.c_str(), 0755);
        return path;
    }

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
        const int fds_before = open_fds();
        std::string caught = dir_ + "/stderr";
        int saved = dup(2);
        int fd = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        const pdc::ListingTool listing{wbinfo.c_str(), limits_};
        rc = pdc::list_remote_accounts(list, kind, listing, wg);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(open_fds(), fds_before);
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
    pdc::RunLimits limits_{std::chrono::seconds(20), 4096};
};

int example_workgroup(char *buf) {
    std::strcpy(buf, "EXAMPLE");
    return 0;
}
int failing_workgroup(char *) { return -5; }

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
    ASSERT_EQ(std::fscanf(fp, "%7s %7s", a, b), 2);
    std::fclose(fp);
    EXPECT_STREQ(a, "-u");
    EXPECT_STREQ(b, "-g");
}

// A listing is taken only when the tool exited 0 within its deadline and all
// of its output was read within the cap: anything else may be cut short.
struct UntrustedCase {
    const char *label;
    std::string out;
    int status;
    std::string then;
};

class UntrustedListing : public ListingRun, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedListing, GivesMinus1AndNoList) {
    limits_.deadline = std::chrono::milliseconds(1500);
    char *list = reinterpret_cast<char *>(0x1);
    int rc;
    run(0, tool(GetParam().out, GetParam().status, GetParam().then), example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
}

std::string many_names(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "EXAMPLE\\user" + std::to_string(i) + "\n";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UntrustedListing,
    ::testing::Values(UntrustedCase{"exit_status_1", "EXAMPLE\\alice\n", 1, ""},
                      UntrustedCase{"past_the_deadline", "EXAMPLE\\alice\n", 0, "sleep 30"},
                      UntrustedCase{"past_the_cap", many_names(400), 0, ""},
                      UntrustedCase{"killed_by_a_signal", "EXAMPLE\\alice\n", 0, "kill -KILL $$"}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(ListingRun, FailuresLeaveNoList) {
    char *list = reinterpret_cast<char *>(0x1);
    int rc;
    run(0, tool("EXAMPLE\\alice\n", 0), failing_workgroup, rc, &list);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(list, nullptr);

    list = reinterpret_cast<char *>(0x1);
    run(0, dir_ + "/no-such-tool", example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
}

// ---- the walk ----

struct Recorder {
    std::map<std::string, int> types;
    std::map<std::string, int> remove_results;
    std::vector<std::string> calls;
    std::vector<std::string> compared;
    bool blanks_at_end_count = true;
    std::map<std::string, pdc::DomainAnswer> answers;  // unlisted: no such account
    std::vector<bool> pings;                            // in turn; then true
};
Recorder *rec;

const pdc::WalkOps kRecordingOps = {
    [](const char *n) {
        rec->calls.push_back(std::string("type ") + n);
        auto it = rec->types.find(n);
        return it == rec->types.end() ? 1 : it->second;
    },
    [](const char *n) {
        rec->calls.push_back(std::string("remove ") + n);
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
            a.erase(a.find_last_not_of(' ') + 1);
            b.erase(b.find_last_not_of(' ') + 1);
            return strcasecmp(a.c_str(), b.c_str());
        }
        return strcasecmp(slot, n);
    },
    [](const char *n, int code) {
        rec->calls.push_back(std::string("report ") + n + " " + std::to_string(code));
    },
    [](const char *n) {
        rec->calls.push_back(std::string("ask ") + n);
        auto it = rec->answers.find(n);
        return it == rec->answers.end() ? pdc::DomainAnswer::kNoSuchAccount : it->second;
    },
    [] {
        rec->calls.push_back("ping");
        if (rec->pings.empty()) return true;
        const bool ok = rec->pings.front();
        rec->pings.erase(rec->pings.begin());
        return ok;
    },
    [](const char *n, pdc::DomainAnswer why) {
        rec->calls.push_back(std::string("kept ") + n + ": " + pdc::kept_reason(why));
    },
};

std::vector<char> cells(const std::vector<std::string> &names, size_t size) {
    std::vector<char> block(names.size() * size, '\0');
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&block[i * size], names[i].data(), names[i].size());
    return block;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override { rec = &r; }
    void TearDown() override { rec = nullptr; }
    void walk(const std::vector<std::string> &remote, const std::vector<std::string> &local,
              size_t stride, const std::vector<std::string> &long_remote = {},
              pdc::ControllerState *controller = nullptr) {
        auto rb = cells(remote, kSlot), lb = cells(local, stride);
        std::string packed;
        for (const std::string &n : long_remote) packed += n + '\0';
        pdc::LongNames long_names;
        long_names.text.reset(static_cast<char *>(std::malloc(packed.size() + 1)));
        std::memcpy(long_names.text.get(), packed.data(), packed.size());
        long_names.size = packed.size();
        long_names.count = static_cast<int>(long_remote.size());
        pdc::walk_local_accounts(rb.data(), static_cast<int>(remote.size()), lb.data(),
                                 static_cast<int>(local.size()), stride, kRecordingOps,
                                 &long_names, controller);
    }
    Recorder r;
};

TEST_F(Walk, ActsByTypeOnAccountsTheDomainNoLongerLists) {
    r.types = {{"EXAMPLE\\gone", 2}, {"EXAMPLE\\kept", 2}, {"EXAMPLE\\both", 3},
               {"EXAMPLE\\bothkept", 3}, {"EXAMPLE\\odd", -7}};
    walk({"EXAMPLE\\KEPT", "example\\BothKept"},
         {"localuser", "EXAMPLE\\gone", "EXAMPLE\\kept", "EXAMPLE\\both", "EXAMPLE\\bothkept",
          "EXAMPLE\\odd"},
         PDC_USER_NAME_SIZE);
    // Types first, then one question a name the listing lacks between two
    // pings, then the changes, in list order.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "type localuser", "type EXAMPLE\\gone", "type EXAMPLE\\kept",
                           "type EXAMPLE\\both", "type EXAMPLE\\bothkept", "type EXAMPLE\\odd",
                           "ping", "ask EXAMPLE\\gone", "ask EXAMPLE\\both", "ping",
                           "remove EXAMPLE\\gone", "local EXAMPLE\\both"}));
    // A local account is never looked for in the remote list.
    for (const std::string &n : r.compared) EXPECT_NE(n, "localuser");
}

TEST_F(Walk, FailedRemovalIsReportedOnceAndTheWalkGoesOn) {
    r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\b", 2}};
    r.remove_results = {{"EXAMPLE\\a", -4}};
    walk({"EXAMPLE\\other"}, {"EXAMPLE\\a", "EXAMPLE\\b"}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type EXAMPLE\\a", "type EXAMPLE\\b", "ping",
                                                 "ask EXAMPLE\\a", "ask EXAMPLE\\b", "ping",
                                                 "remove EXAMPLE\\a", "report EXAMPLE\\a -4",
                                                 "remove EXAMPLE\\b"}));
}

// A listed name too long for a slot is compared whole: it protects the
// local name that the host's comparison calls equal to all of it, and no
// local name that is only a piece of it.
TEST_F(Walk, LongListedNamesProtectOnlyThemselves) {
    const std::string piece = "EXAMPLE\\" + std::string(248, 'g');  // 256 characters
    const std::string padded = "EXAMPLE\\pad" + std::string(300, ' ');
    r.blanks_at_end_count = false;
    r.types = {{piece, 2}, {"EXAMPLE\\ghost", 2}, {"EXAMPLE\\pad", 2}, {"EXAMPLE\\kept", 3}};
    walk({"EXAMPLE\\kept"}, {piece, "EXAMPLE\\ghost", "EXAMPLE\\pad", "EXAMPLE\\kept"},
         PDC_GROUP_NAME_SIZE, {piece + "EXAMPLE\\ghost", padded});
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type " + piece, "type EXAMPLE\\ghost",
                                                 "type EXAMPLE\\pad", "type EXAMPLE\\kept", "ping",
                                                 "ask " + piece, "ask EXAMPLE\\ghost", "ping",
                                                 "remove " + piece, "remove EXAMPLE\\ghost"}));
}

// Group cells are 257 bytes apart: a long group name is read whole.
TEST_F(Walk, GroupCellsHoldLongNames) {
    std::string long_name = "EXAMPLE\\" + std::string(200, 'g');
    r.types = {{long_name, 2}};
    walk({long_name}, {long_name, "EXAMPLE\\x"}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type " + long_name, "type EXAMPLE\\x"}));
}

}  // namespace

namespace {

using pdc::DomainAnswer;

// Only the domain's "no such account", between two pings that succeed,
// changes an account; every other answer keeps it with one report, and the
// walk goes on.
TEST_F(Walk, OnlyTheDomainsNoSuchAccountChangesAnAccount) {
    r.types = {{"EXAMPLE\\there", 2}, {"EXAMPLE\\silent", 2}, {"EXAMPLE\\odd", 3},
               {"EXAMPLE\\err", 2}, {"EXAMPLE\\gone", 2}};
    r.answers = {{"EXAMPLE\\there", DomainAnswer::kStillThere},
                 {"EXAMPLE\\silent", DomainAnswer::kNoAnswer},
                 {"EXAMPLE\\odd", DomainAnswer::kUnreadable},
                 {"EXAMPLE\\err", DomainAnswer::kError}};
    walk({"EXAMPLE\\listed"},
         {"EXAMPLE\\there", "EXAMPLE\\silent", "EXAMPLE\\odd", "EXAMPLE\\err", "EXAMPLE\\gone"},
         PDC_USER_NAME_SIZE);
    const std::vector<std::string> tail(r.calls.end() - 5, r.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "kept EXAMPLE\\there: the domain still has it",
                        "kept EXAMPLE\\silent: the domain gave no answer",
                        "kept EXAMPLE\\odd: the domain's answer could not be read",
                        "kept EXAMPLE\\err: winbind reported an error",
                        "remove EXAMPLE\\gone"}));
}

// A "not found" while the controller does not answer is the same text as for
// a deleted account: a failed ping on either side keeps everything, and no
// question is asked again.
TEST_F(Walk, AFailedPingOnEitherSideKeepsEverything) {
    struct Case {
        const char *label;
        pdc::ControllerState start;
        std::vector<bool> pings;
        std::vector<std::string> want;
    } cases[] = {
        {"opening_ping_fails", pdc::ControllerState::kUnknown, {false},
         {"type EXAMPLE\\a", "type EXAMPLE\\b", "ping",
          "kept EXAMPLE\\a: the domain controller did not answer around the question",
          "kept EXAMPLE\\b: the domain controller did not answer around the question"}},
        {"closing_ping_fails", pdc::ControllerState::kUnknown, {true, false},
         {"type EXAMPLE\\a", "type EXAMPLE\\b", "ping", "ask EXAMPLE\\a", "ask EXAMPLE\\b", "ping",
          "kept EXAMPLE\\a: the domain controller did not answer around the question",
          "kept EXAMPLE\\b: the domain controller did not answer around the question"}},
        {"silent_before_the_walk", pdc::ControllerState::kSilent, {},
         {"type EXAMPLE\\a", "type EXAMPLE\\b",
          "kept EXAMPLE\\a: the domain controller did not answer around the question",
          "kept EXAMPLE\\b: the domain controller did not answer around the question"}},
        // The listing's closing ping opens the questions.
        {"answered_before_the_walk", pdc::ControllerState::kAnswered, {},
         {"type EXAMPLE\\a", "type EXAMPLE\\b", "ask EXAMPLE\\a", "ask EXAMPLE\\b", "ping",
          "remove EXAMPLE\\a", "local EXAMPLE\\b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        r = Recorder{};
        r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\b", 3}};
        r.pings = c.pings;
        pdc::ControllerState state = c.start;
        walk({"EXAMPLE\\listed"}, {"EXAMPLE\\a", "EXAMPLE\\b"}, PDC_USER_NAME_SIZE, {}, &state);
        EXPECT_EQ(r.calls, c.want);
    }
}

// Nothing unlisted, or nothing said to be gone: no closing ping.
TEST_F(Walk, NoClosingPingWithoutANoSuchAccount) {
    r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\listed", 2}};
    r.answers = {{"EXAMPLE\\a", DomainAnswer::kStillThere}};
    pdc::ControllerState state = pdc::ControllerState::kAnswered;
    walk({"EXAMPLE\\listed"}, {"EXAMPLE\\listed"}, PDC_USER_NAME_SIZE, {}, &state);
    EXPECT_EQ(r.calls, std::vector<std::string>{"type EXAMPLE\\listed"});
    r.calls.clear();
    walk({"EXAMPLE\\listed"}, {"EXAMPLE\\a"}, PDC_USER_NAME_SIZE, {}, &state);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type EXAMPLE\\a", "ask EXAMPLE\\a",
                                                 "kept EXAMPLE\\a: the domain still has it"}));
}

// ---- what winbind's answer about one name means ----

pdc::CapturedText text_of(const std::string &s) {
    pdc::CapturedText t;
    if (s.empty()) return t;
    t.data.reset(static_cast<char *>(std::malloc(s.size() + 1)));
    std::memcpy(t.data.get(), s.data(), s.size());
    t.data.get()[s.size()] = '\0';
    t.size = s.size();
    return t;
}

struct AnswerCase {
    const char *label;
    pdc::RunOutcome outcome;
    int exit_code;
    std::string out, err;
    DomainAnswer want;
};

class NameAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(NameAnswer, ReadsAsRealWinbindAnswers) {
    const AnswerCase &c = GetParam();
    pdc::CapturedRun run;
    run.outcome = c.outcome;
    run.exit_code = c.exit_code;
    run.out = text_of(c.out);
    run.err = text_of(c.err);
    EXPECT_EQ(pdc::read_name_answer(run), c.want);
}

const std::string kNotFound =
    "failed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUND\nCould not lookup name EXAMPLE\\x\n";
constexpr auto kExited = pdc::RunOutcome::kExited;

INSTANTIATE_TEST_SUITE_P(
    Cases, NameAnswer,
    ::testing::Values(
        AnswerCase{"user", kExited, 0, "S-1-5-21-1-2-3-1104 SID_USER (1)\n", "",
                   DomainAnswer::kStillThere},
        AnswerCase{"group", kExited, 0, "S-1-5-21-1-2-3-1105 SID_DOM_GROUP (2)\n", "",
                   DomainAnswer::kStillThere},
        AnswerCase{"not_found", kExited, 1, "", kNotFound, DomainAnswer::kNoSuchAccount},
        AnswerCase{"not_found_without_line_end", kExited, 1, "",
                   "failed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUND",
                   DomainAnswer::kNoSuchAccount},
        AnswerCase{"winbind_down", kExited, 1, "",
                   "failed to call wbcLookupName: WBC_ERR_WINBIND_NOT_AVAILABLE\n"
                   "Could not lookup name EXAMPLE\\x\n",
                   DomainAnswer::kError},
        // The echoed name cannot pass for winbind's word.
        AnswerCase{"name_holds_the_word", kExited, 1, "",
                   "failed to call wbcLookupName: WBC_ERR_WINBIND_NOT_AVAILABLE\n"
                   "Could not lookup name EXAMPLE\\failed to call wbcLookupName: "
                   "WBC_ERR_DOMAIN_NOT_FOUND\n",
                   DomainAnswer::kError},
        AnswerCase{"word_not_first", kExited, 1, "",
                   "warning\nfailed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUND\n",
                   DomainAnswer::kUnreadable},
        AnswerCase{"word_with_more_on_its_line", kExited, 1, "",
                   "failed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUNDX\n",
                   DomainAnswer::kError},
        AnswerCase{"not_found_but_output", kExited, 1, "S-1-5-21-1-2-3-1104 SID_USER (1)\n",
                   kNotFound, DomainAnswer::kUnreadable},
        AnswerCase{"success_without_a_sid", kExited, 0, "", "", DomainAnswer::kUnreadable},
        AnswerCase{"success_with_other_text", kExited, 0, "EXAMPLE\\x\n", "",
                   DomainAnswer::kUnreadable},
        AnswerCase{"other_exit_code", kExited, 2, "", kNotFound, DomainAnswer::kError},
        AnswerCase{"timed_out", pdc::RunOutcome::kTimedOut, -1, "", kNotFound,
                   DomainAnswer::kNoAnswer},
        AnswerCase{"killed", pdc::RunOutcome::kNoAnswer, -1, "", kNotFound,
                   DomainAnswer::kNoAnswer},
        AnswerCase{"not_started", pdc::RunOutcome::kNotStarted, -1, "", "",
                   DomainAnswer::kNoAnswer},
        AnswerCase{"no_memory", pdc::RunOutcome::kNoMemory, -1, "", "", DomainAnswer::kNoMemory}),
    [](const auto &p) { return std::string(p.param.label); });

}  // namespace

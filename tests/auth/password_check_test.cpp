// The password check's decisions, with scripted stand-ins for ntlm_auth and
// wbinfo and short run limits: what each combination of tool text and exit
// status yields, what a tool that gives no answer yields, what the tools are
// handed, and what is refused before any tool runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOk = pdc::kAuthAccepted;
constexpr int kRefused = pdc::kAuthRefused;
constexpr int kMustChange = pdc::kAuthMustChange;

// One script serves as both tools: it records each call (one line of
// arguments, its standard input, its own command line) and prints what the
// test put in <state>/<tool>.out and .err, exiting with <tool>.rc; shell
// text in <state>/<tool>.then runs after the output.
constexpr char kToolScript[] = R"sh(#!/bin/sh
name=${0##*/}
state=${0%/bin/*}/state
printf '%s\n' "$*" >> "$state/$name.calls"
tr '\0' ' ' < /proc/$$/cmdline >> "$state/$name.cmdline"
echo >> "$state/$name.cmdline"
cat >> "$state/$name.stdin"
[ -f "$state/$name.out" ] && cat "$state/$name.out"
[ -f "$state/$name.then" ] && . "$state/$name.then"
[ -f "$state/$name.err" ] && cat "$state/$name.err" >&2
exit "$(cat "$state/$name.rc" 2>/dev/null || echo 1)"
)sh";

// Short enough for a test; ample for a shell script under heavy load.
constexpr pdc::RunLimits kLimits{std::chrono::seconds(20), 4096};

// The count includes the descriptor that the iteration itself holds open. That is the same one
// extra in each call, so two counts can be compared, but a single one is too high by one.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A missing file reads as an empty string. The fixture relies on this: a tool that never ran has
// no record files, and its call list comes out empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PasswordCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-auth-check-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ + "/bin");
        fs::create_directories(base_ + "/state");
        // The same script is installed under both names; it takes its own name from $0 and so
        // picks the right files in state/.
        for (const char *tool : {"ntlm_auth", "wbinfo"}) {
            const std::string path = base_ + "/bin/" + tool;
            std::ofstream(path) << kToolScript;
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        ntlm_ = base_ + "/bin/ntlm_auth";
        wbinfo_ = base_ + "/bin/wbinfo";
        // The paths are kept in members so that the pointers from c_str() stay valid for the whole
        // test. ntlm_ and wbinfo_ must not be changed after this.
        tools_ = {ntlm_.c_str(), wbinfo_.c_str(), kLimits};
    }
    void TearDown() override {
        // With an error_code a failed removal is passed over instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Sets what a tool prints, runs and exits with from its next run on. All four files are
    // rewritten each time, so a second call leaves nothing of the first, but the records of
    // earlier runs stay. The text in then runs after the standard output and before the error
    // output and the exit, so a kill there means that rc is never reached.
    void script(const std::string &tool, const std::string &out, int rc,
                const std::string &err = "", const std::string &then = "") {
        std::ofstream(state(tool + ".out")) << out;
        std::ofstream(state(tool + ".then")) << then;
        std::ofstream(state(tool + ".err")) << err;
        std::ofstream(state(tool + ".rc")) << rc;
    }
    // One line for each run, with the arguments joined by single spaces, as in "-a alice". The
    // number of lines is the number of runs only as long as no argument holds a line feed.
    std::vector<std::string> calls(const std::string &tool) const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(state(tool + ".calls")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string stdin_of(const std::string &tool) const { return read_file(state(tool + ".stdin")); }
    // The command line as the kernel shows it in /proc, with the NUL separators turned into
    // spaces.
    std::string cmdline_of(const std::string &tool) const {
        return read_file(state(tool + ".cmdline"));
    }
    std::string state(const std::string &name) const { return base_ + "/state/" + name; }

    std::string base_, ntlm_, wbinfo_;
    pdc::AuthTools tools_{};
};

// One row of the decision table: what each tool prints and exits with, and the result that must
// follow. ntlm_out is a std::string because one row holds a NUL byte, at which a C string would
// end.
struct DecisionCase {
    const char *name;
    std::string ntlm_out;
    int ntlm_rc;
    const char *wbinfo_out;  // nullptr: wbinfo must not run
    int wbinfo_rc;
    int expected;
    const char *user = "alice";
    const char *password = "Alice#2026pw";
    friend void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }
};

class Decision : public PasswordCheckTest, public ::testing::WithParamInterface<DecisionCase> {};

// The call counts are checked along with the result, because a right result could also come from
// asking wbinfo when ntlm_auth had already settled the matter.
TEST_P(Decision, FollowsTheRulesInOrder) {
    const DecisionCase &c = GetParam();
    script("ntlm_auth", c.ntlm_out, c.ntlm_rc);
    script("wbinfo", c.wbinfo_out != nullptr ? c.wbinfo_out : "", c.wbinfo_rc);

    EXPECT_EQ(pdc::authenticate(tools_, c.user, c.password), c.expected);
    EXPECT_EQ(calls("ntlm_auth").size(), 1u);
    EXPECT_EQ(calls("wbinfo").size(), c.wbinfo_out != nullptr ? 1u : 0u);
}

// Accepted with exit status 0, but no answer with status 1, since none of the words the check
// looks for stand in it.
constexpr char kOkLine[] = "Password: :  (0x0)\n";
constexpr char kMustChange_[] =
    "NT_STATUS_PASSWORD_MUST_CHANGE: The user password must be changed (0xc0000224)\n";
constexpr char kWrong[] = "NT_STATUS_WRONG_PASSWORD: Wrong Password (0xc000006a)\n";
// Neither a forced change nor a wrong password, so ntlm_auth's text settles nothing and wbinfo is
// asked. Tests that need the fall-back use it for that.
constexpr char kNoSuchUser[] = "NT_STATUS_NO_SUCH_USER: No such user (0xc0000064)\n";
constexpr char kWbOk[] =
    "plaintext password authentication succeeded\n"
    "challenge/response password authentication succeeded\n";
constexpr char kWbFailed[] =
    "plaintext password authentication failed\n"
    "challenge/response password authentication failed\n";

// ntlm_auth's exit status 0 accepts whatever the text says; otherwise a forced change is looked
// for first, then a wrong password, and anything else goes to wbinfo. wbinfo accepts only with
// status 0 and its success text together: the half-succeeded row fails on status 1, the empty text
// on status 0 fails for lack of words. The NUL row needs its explicit length, 1 + 1 + 30 + 1 = 33
// bytes, or the string would end after the x.
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"NtlmExit0Accepts", kOkLine, 0, nullptr, 1, kOk},
        DecisionCase{"NtlmExit0WithSuccessAndMustChangeAccepts",
                     "Success\nNT_STATUS_PASSWORD_MUST_CHANGE\n", 0, nullptr, 1, kOk},
        DecisionCase{"NtlmMustChange", kMustChange_, 1, nullptr, 1, kMustChange},
        DecisionCase{"NtlmSuccessTextWithFailureStatusAndMustChange",
                     "Success\nNT_STATUS_PASSWORD_MUST_CHANGE\n", 1, nullptr, 1, kMustChange},
        DecisionCase{"NtlmMustChangeBeforeWrongPassword",
                     "NT_STATUS_WRONG_PASSWORD\nNT_STATUS_PASSWORD_MUST_CHANGE\n", 1, nullptr, 1,
                     kMustChange},
        DecisionCase{"NtlmWrongPassword", kWrong, 1, nullptr, 1, kRefused},
        // From here on ntlm_auth gave no answer and wbinfo decides.
        DecisionCase{"NtlmSuccessTextWithFailureStatusIsNoAnswer", "Success\n", 1, kWbFailed, 1,
                     kRefused},
        DecisionCase{"NtlmLowerCaseSuccessIsNoAnswer", "success\n", 1, kWbFailed, 1, kRefused},
        DecisionCase{"WinbindUnreachableThenWbinfoSucceeds", kOkLine, 1, kWbOk, 0, kOk},
        DecisionCase{"WbinfoSucceededWinsOverMustChange", kNoSuchUser, 1,
                     "plaintext password authentication succeeded\n"
                     "NT_STATUS_PASSWORD_MUST_CHANGE\n",
                     0, kOk},
        DecisionCase{"WbinfoMustChange", kNoSuchUser, 1, kMustChange_, 1, kMustChange},
        DecisionCase{"WbinfoHalfSucceededWithFailureStatus", kNoSuchUser, 1,
                     "plaintext password authentication failed\n"
                     "challenge/response password authentication succeeded\n",
                     1, kRefused},
        DecisionCase{"WbinfoNeither", kNoSuchUser, 1, kWbFailed, 1, kRefused},
        // The words count wherever they stand, also behind a NUL byte.
        DecisionCase{"MustChangeBehindANulByte", std::string("x\0NT_STATUS_PASSWORD_MUST_CHANGE\n", 33), 1,
                     nullptr, 1, kMustChange},
        // wbinfo's text is judged alone: ntlm_auth's words do not count.
        DecisionCase{"NtlmTextDoesNotCountForWbinfo", "authentication succeeded\n", 1, "", 0,
                     kRefused},
        // Texts the caller typed, echoed back by a failing tool.
        DecisionCase{"EchoedUserNameHoldingSucceeded", kNoSuchUser, 1,
                     "Could not authenticate user xsucceededx with plaintext password\n", 1,
                     kRefused, "xsucceededx"},
        DecisionCase{"EchoedPasswordHoldingSucceeded", kNoSuchUser, 1,
                     "Could not authenticate user nobody%succeeded with plaintext password\n", 1,
                     kRefused, "nobody", "succeeded"},
        DecisionCase{"SucceededOnlyInTheUserNameEvenWithStatus0", kNoSuchUser, 1,
                     "user xsucceededx\n", 0, kRefused, "xsucceededx"},
        DecisionCase{"EchoedUserNameHoldingMustChange", "NT_STATUS_PASSWORD_MUST_CHANGE_x\n", 1,
                     "NT_STATUS_PASSWORD_MUST_CHANGE_x failed\n", 1, kRefused,
                     "NT_STATUS_PASSWORD_MUST_CHANGE_x"},
        DecisionCase{"EchoedUserNameHoldingWrongPasswordFallsBack", "NT_STATUS_WRONG_PASSWORD_x\n",
                     1, kWbOk, 0, kOk, "NT_STATUS_WRONG_PASSWORD_x"}),
    [](const auto &c) { return std::string(c.param.name); });

// Both values have 245 characters, the longest that still reach the tools; the "UserOf246" and
// "PasswordOf246" cases are one longer and are refused. The name ends in a backslash, which must
// arrive unchanged as well.
TEST_F(PasswordCheckTest, PasswordTravelsOnStandardInputOnly) {
    const std::string password = "S3cret-" + std::string(238, 'p');  // 245 characters
    const std::string user = std::string(244, 'u') + "\\";           // 245 characters
    script("ntlm_auth", kNoSuchUser, 1);
    script("wbinfo", kWbFailed, 1);

    EXPECT_EQ(pdc::authenticate(tools_, user.c_str(), password.c_str()), kRefused);

    // Handed over whole, never cut.
    EXPECT_EQ(calls("ntlm_auth"), std::vector<std::string>{"--username=" + user});
    EXPECT_EQ(stdin_of("ntlm_auth"), password + "\n");
    EXPECT_EQ(calls("wbinfo"), std::vector<std::string>{"-a " + user});
    EXPECT_EQ(stdin_of("wbinfo"), password + "\n" + password + "\n");
    for (const char *tool : {"ntlm_auth", "wbinfo"}) {
        // Only the start of the password is searched for, so a shortened copy on the command line
        // would be found too.
        EXPECT_EQ(cmdline_of(tool).find("S3cret"), std::string::npos) << tool;
        // Finding the user name proves that the command line was really recorded; otherwise the
        // missing password would prove nothing.
        EXPECT_NE(cmdline_of(tool).find(user), std::string::npos) << tool;
    }
}

struct RefusedCase {
    const char *name;
    std::string user;
    std::string password;
    friend void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
};

class RefusedBeforeAnyTool : public PasswordCheckTest,
                             public ::testing::WithParamInterface<RefusedCase> {};

// Both tools are scripted to accept, so credentials that got through to either would come back as
// kOk instead of kRefused.
TEST_P(RefusedBeforeAnyTool, RunsNothing) {
    script("ntlm_auth", kOkLine, 0);
    script("wbinfo", kWbOk, 0);
    EXPECT_EQ(pdc::authenticate(tools_, GetParam().user.c_str(), GetParam().password.c_str()),
              kRefused);
    EXPECT_TRUE(calls("ntlm_auth").empty());
    EXPECT_TRUE(calls("wbinfo").empty());
}

// The password travels as a line, so with a line feed in it a tool would read only "right" out of
// "right\nwrong". wbinfo -a takes user%password as one argument, so a percent sign in the name
// would be read as the start of a password.
INSTANTIATE_TEST_SUITE_P(
    Credentials, RefusedBeforeAnyTool,
    ::testing::Values(RefusedCase{"UserOf246", std::string(246, 'u'), "pw"},
                      RefusedCase{"PasswordOf246", "alice", std::string(246, 'p')},
                      RefusedCase{"PasswordWithLineFeed", "alice", "right\nwrong"},
                      RefusedCase{"PasswordEndingInLineFeed", "alice", "Alice#2026pw\n"},
                      RefusedCase{"UserWithPercent", "alice%Alice#2026pw", ""},
                      RefusedCase{"EmptyUser", "", "pw"}),
    [](const auto &c) { return std::string(c.param.name); });

// ntlm_auth would accept here, so the refusal and the empty call list together show that null is
// caught before the tool is started.
TEST_F(PasswordCheckTest, NullArgumentsAreRefused) {
    script("ntlm_auth", kOkLine, 0);
    EXPECT_EQ(pdc::authenticate(tools_, nullptr, "pw"), kRefused);
    EXPECT_EQ(pdc::authenticate(tools_, "alice", nullptr), kRefused);
    EXPECT_TRUE(calls("ntlm_auth").empty());
}

TEST_F(PasswordCheckTest, ToolsThatCannotRunGiveNoAnswer) {
    const std::string missing = base_ + "/bin/missing";
    script("wbinfo", kWbOk, 0);
    // The changes are made to a copy, and missing outlives both copies, so the path stays valid
    // while they are in use.
    pdc::AuthTools no_ntlm = tools_;
    no_ntlm.ntlm_auth = missing.c_str();
    EXPECT_EQ(pdc::authenticate(no_ntlm, "EXAMPLE\\alice", "pw"), kOk);

    pdc::AuthTools none = no_ntlm;
    none.wbinfo = missing.c_str();
    // With neither tool able to run there is no answer at all, and that must end in a refusal.
    EXPECT_EQ(pdc::authenticate(none, "EXAMPLE\\alice", "pw"), kRefused);
}

// An ntlm_auth that ended without exiting (a signal, past its cap) or
// could not be started gave no answer, whatever it printed first: wbinfo
// decides, alone.
struct FallBackCase {
    const char *name;
    std::string ntlm_out;
    int ntlm_rc;
    // Shell text that the tool runs after printing ntlm_out; a kill in it ends the tool before
    // ntlm_rc is used.
    const char *ntlm_then;
    const char *wbinfo_out;
    int wbinfo_rc;
    int expected;
    friend void PrintTo(const FallBackCase &c, std::ostream *os) { *os << c.name; }
};

class FallBack : public PasswordCheckTest, public ::testing::WithParamInterface<FallBackCase> {};

// Checks that ntlm_auth ran once and was not tried again, and that wbinfo then received the full
// name and both password lines, although ntlm_auth had already been given the password.
TEST_P(FallBack, AsksWbinfo) {
    const FallBackCase &c = GetParam();
    script("ntlm_auth", c.ntlm_out, c.ntlm_rc, "", c.ntlm_then);
    script("wbinfo", c.wbinfo_out, c.wbinfo_rc);
    EXPECT_EQ(pdc::authenticate(tools_, "EXAMPLE\\alice", "Alice#2026pw"), c.expected);
    EXPECT_EQ(calls("ntlm_auth").size(), 1u);
    EXPECT_EQ(calls("wbinfo"), std::vector<std::string>{"-a EXAMPLE\\alice"});
    EXPECT_EQ(stdin_of("wbinfo"), "Alice#2026pw\nAlice#2026pw\n");
}

const std::string kFlood(5000, 'x');  // past the 4096-byte cap

// The texts printed before the crash or the overflow would have decided the matter after a normal
// exit. kWrong with status 1 is a refusal in the Decision table, but followed by SIGSEGV it is
// dropped and wbinfo's acceptance stands. Likewise, 5000 bytes go past the cap of 4096, so neither
// exit status 0 nor a forced change printed first is taken.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FallBack,
    ::testing::Values(
        FallBackCase{"NtlmCrashed", "", 0, "kill -SEGV $$", kWbOk, 0, kOk},
        FallBackCase{"NtlmCrashedAfterWrongPassword", kWrong, 1, "kill -SEGV $$", kWbOk, 0, kOk},
        FallBackCase{"NtlmKilledAfterMustChange", kMustChange_, 1, "kill -KILL $$", kWbOk, 0, kOk},
        FallBackCase{"NtlmPastCapThenExit0", kFlood, 0, "", kWbOk, 0, kOk},
        FallBackCase{"NtlmPastCapWithMustChangeFirst", kMustChange_ + kFlood, 1, "", kWbOk, 0, kOk},
        FallBackCase{"NtlmCrashedThenWbinfoMustChange", kOkLine, 0, "kill -SEGV $$", kMustChange_, 1,
                     kMustChange},
        FallBackCase{"NtlmCrashedThenWbinfoFails", kOkLine, 0, "kill -SEGV $$", kWbFailed, 1,
                     kRefused}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(PasswordCheckTest, NtlmAuthThatIsNotExecutableFallsBack) {
    script("ntlm_auth", kOkLine, 0);
    script("wbinfo", kWbOk, 0);
    // Mode 0644 has no execute bit for anyone, so starting the file fails even for root. The empty
    // call list below confirms that the script never ran.
    ASSERT_EQ(chmod(ntlm_.c_str(), 0644), 0);
    EXPECT_EQ(pdc::authenticate(tools_, "EXAMPLE\\alice", "Alice#2026pw"), kOk);
    EXPECT_TRUE(calls("ntlm_auth").empty());
    EXPECT_EQ(calls("wbinfo").size(), 1u);
}

// A tool still running at its deadline is refused at once, whatever it
// printed or would have exited with: wbinfo asks the same winbindd, so it is
// not asked after ntlm_auth. A wbinfo past its deadline or cap, or ended by
// a signal, gives no answer either.
struct NoAnswerCase {
    const char *name;
    const char *tool;  // the one that gives no answer
    std::string out;
    int rc;
    const char *then;
    friend void PrintTo(const NoAnswerCase &c, std::ostream *os) { *os << c.name; }
};

class NoAnswer : public PasswordCheckTest, public ::testing::WithParamInterface<NoAnswerCase> {};

// The tool named in the case gives no answer, and the other is set up so that the case is decided
// by that one. For wbinfo this means an ntlm_auth that settles nothing.
TEST_P(NoAnswer, RefusesTheCheck) {
    const NoAnswerCase &c = GetParam();
    pdc::AuthTools tools = tools_;
    // Shortened in a copy from 20 seconds, so that a "sleep 30" overruns it without holding up the
    // test for long.
    tools.limits.deadline = std::chrono::milliseconds(1500);
    const bool ntlm = std::strcmp(c.tool, "ntlm_auth") == 0;
    if (ntlm) {
        script("ntlm_auth", c.out, c.rc, "", c.then);
        script("wbinfo", kWbOk, 0);  // would accept, if it were asked
    } else {
        script("ntlm_auth", kNoSuchUser, 1);
        script("wbinfo", c.out, c.rc, "", c.then);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pdc::authenticate(tools, "EXAMPLE\\alice", "Alice#2026pw"), kRefused);
    // 15 seconds leaves ample room above the 1.5 second deadline, yet is half of the tool's 30
    // second sleep, so a check that waited for the tool to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // None after an ntlm_auth that ran out of time, though wbinfo would have accepted; one when
    // wbinfo is itself the tool without an answer.
    EXPECT_EQ(calls("wbinfo").size(), ntlm ? 0u : 1u);
}

// Each wbinfo row prints a text that would give kOk or kMustChange after a normal exit. As wbinfo
// is the last tool asked, losing its answer leaves only the refusal.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, NoAnswer,
    ::testing::Values(
        NoAnswerCase{"NtlmPastDeadlineAfterSuccess", "ntlm_auth", kOkLine, 0, "sleep 30"},
        NoAnswerCase{"NtlmPastDeadlineAfterMustChange", "ntlm_auth", kMustChange_, 1, "sleep 30"},
        NoAnswerCase{"NtlmPastDeadlineSilent", "ntlm_auth", "", 0, "sleep 30"},
        NoAnswerCase{"WbinfoPastDeadlineAfterSuccess", "wbinfo", kWbOk, 0, "sleep 30"},
        NoAnswerCase{"WbinfoPastCapThenExit0", "wbinfo", std::string(kWbOk) + kFlood, 0, ""},
        NoAnswerCase{"WbinfoKilledAfterSuccess", "wbinfo", kWbOk, 0, "kill -SEGV $$"},
        // Words a tool printed before it gave no answer count for nothing.
        NoAnswerCase{"WbinfoKilledAfterMustChange", "wbinfo", kMustChange_, 1, "kill -SEGV $$"},
        NoAnswerCase{"WbinfoPastCapAfterMustChange", "wbinfo", kMustChange_ + kFlood, 1, ""},
        NoAnswerCase{"WbinfoPastDeadlineAfterMustChange", "wbinfo", kMustChange_, 1, "sleep 30"}),
    [](const auto &c) { return std::string(c.param.name); });

// Takes the check through three ways out: a full run of both tools, a name refused before any tool
// starts, and a run cut off at its deadline. The count after all three must equal the one before,
// so a pipe end left open on any of them would show.
TEST_F(PasswordCheckTest, LeavesNoDescriptorBehind) {
    script("ntlm_auth", kNoSuchUser, 1);
    script("wbinfo", kWbOk, 0);
    const size_t before = open_descriptors();
    EXPECT_EQ(pdc::authenticate(tools_, "EXAMPLE\\alice", "pw"), kOk);
    EXPECT_EQ(pdc::authenticate(tools_, "alice%x", "pw"), kRefused);
    script("wbinfo", kWbOk, 0, "", "sleep 30");
    pdc::AuthTools quick = tools_;
    // At 300 milliseconds the sleeping wbinfo is cut off. Under heavy load ntlm_auth could run out
    // of time first, but that is a refusal as well.
    quick.limits.deadline = std::chrono::milliseconds(300);
    EXPECT_EQ(pdc::authenticate(quick, "EXAMPLE\\alice", "pw"), kRefused);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PasswordCheckTest, ConcurrentChecksJudgeTheirOwnText) {
    // ntlm_auth gives no answer; wbinfo accepts exactly one password, so a
    // check that read another check's text would get the wrong result.
    const std::string wbinfo = base_ + "/bin/wbinfo";
    // Writing over the file keeps the execute bit set in SetUp. This version records nothing, and
    // reads only the first of the two password lines it is sent.
    std::ofstream(wbinfo) << "#!/bin/sh\nread pw\n"
                             "if [ \"$pw\" = right ]; then echo succeeded; exit 0; fi\n"
                             "echo NT_STATUS_PASSWORD_MUST_CHANGE; exit 1\n";
    script("ntlm_auth", kNoSuchUser, 1);

    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<int> results(16, 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. Odd
        // indexes send "right" and even ones "old", so the two outcomes are mixed among checks
        // running at the same time.
        threads.emplace_back([&, i] {
            results[i] = pdc::authenticate(tools_, "EXAMPLE\\alice", i % 2 ? "right" : "old");
        });
    }
    // All threads must have ended before the results are read, and a thread still joinable when
    // the vector is destroyed would end the program.
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], i % 2 ? kOk : kMustChange) << i;
    }
}

}  // namespace

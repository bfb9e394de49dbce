// The exported domain authentication inside the simulated appliance: the
// stand-in ntlm_auth and wbinfo at their fixed paths (answering as a small
// domain EXAMPLE), the appliance's Samba settings, and what the check leaves
// in /tmp (nothing: an old scratch directory /tmp/ad_auth is left alone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "support/sim_tools.h"

namespace {

namespace fs = std::filesystem;
using pdc::test::DomainState;
using pdc::test::tool_calls;

// ApplianceAuth tests expect nothing to appear at this path. The ScratchDirSquatter cases put
// something here themselves and expect it to stay as it was.
constexpr char kScratchDir[] = "/tmp/ad_auth";

// Returns the whole content. A file that cannot be opened gives an empty string, so a missing file
// and an empty one look the same to the caller.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists the top-level names only, so a changed file or a new entry deeper down does not show. The
// names are sorted because directory iteration has no fixed order and the lists are compared
// element by element.
std::vector<std::string> tmp_entries() {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("/tmp")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test is framed by two listings of /tmp, one taken in SetUp and one in TearDown, which must
// be equal. A test that puts its own entries there has to refresh tmp_before_ before it runs the
// check.
class ApplianceAuth : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdc::test::clear_tool_scripts();
        // Several tests compare exact call counts, so calls recorded by an earlier test must not
        // be carried over.
        pdc::test::clear_tool_calls();
        tmp_before_ = tmp_entries();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp ended early. tmp_before_ may then still be
        // empty, and the comparison would fail for no reason outside the sandbox.
        if (pdc::test::in_sandbox()) {
            EXPECT_EQ(tmp_entries(), tmp_before_) << "the check wrote in /tmp";
        }
    }
    std::vector<std::string> tmp_before_;
};

TEST_F(ApplianceAuth, RightPasswordIsAcceptedByNtlmAuthAlone) {
    for (const char *user : {"alice", "EXAMPLE\\alice"}) {
        // The third argument takes zero, positive, negative and extreme values, and the result has
        // to be 0 for each of them.
        for (int third : {0, 1, -1, INT_MIN}) {
            EXPECT_EQ(PDC_Check_User_Password(user, "Alice#2026pw", third), 0) << user << third;
        }
        EXPECT_EQ(authenticate_remote_user(user, "Alice#2026pw"), 0) << user;
    }
    EXPECT_TRUE(tool_calls("wbinfo").empty());
    // Two spellings of the user, each with four PDC_Check_User_Password calls and one
    // authenticate_remote_user call: 2 * (4 + 1) = 10 runs, one per check.
    EXPECT_EQ(tool_calls("ntlm_auth").size(), 10u);
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kScratchDir)));
}

// One login with the result expected from each entry point. The two report a refusal differently,
// -19 from authenticate_remote_user and -503 from PDC_Check_User_Password, but share -222 for a
// password that must be changed.
struct OutcomeCase {
    const char *name;
    const char *user;
    const char *password;
    DomainState domain;
    int authenticate;
    int check;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the struct.
    friend void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }
};

class Outcome : public ApplianceAuth, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, MapsToTheLibrarysCodes) {
    const OutcomeCase &c = GetParam();
    // The state has to be set before the first call, since both entry points are asked under the
    // same domain condition.
    pdc::test::set_domain_state(c.domain);
    EXPECT_EQ(authenticate_remote_user(c.user, c.password), c.authenticate);
    EXPECT_EQ(PDC_Check_User_Password(c.user, c.password, 7), c.check);
}

// A disabled account, an unknown user and an unreachable domain give the same codes as a wrong
// password, so a caller cannot tell them apart; only the forced change stands out. The lambda
// turns each name into the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    StandInDomain, Outcome,
    ::testing::Values(
        OutcomeCase{"WrongPassword", "alice", "Bob#2026pw", DomainState::kUp, -19, -503},
        OutcomeCase{"MustChange", "carol", "Carol#2026pw", DomainState::kUp, -222, -222},
        OutcomeCase{"MustChangeQualified", "EXAMPLE\\carol", "Carol#2026pw", DomainState::kUp,
                    -222, -222},
        OutcomeCase{"Disabled", "dave", "Dave#2026pw", DomainState::kUp, -19, -503},
        OutcomeCase{"NoSuchUser", "nobody", "Alice#2026pw", DomainState::kUp, -19, -503},
        OutcomeCase{"ControllerDown", "alice", "Alice#2026pw", DomainState::kControllerDown, -19,
                    -503},
        OutcomeCase{"WinbindDown", "EXAMPLE\\alice", "Alice#2026pw", DomainState::kWinbindDown,
                    -19, -503}),
    [](const auto &c) { return std::string(c.param.name); });

// The check searches the tools' text itself: no grep runs for it.
TEST_F(ApplianceAuth, RunsNoSearchProcess) {
    PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
    // The real grep is kept under another name because the wrapper written next hands every call
    // on to it.
    ASSERT_EQ(rename("/usr/bin/grep", "/usr/bin/grep.real"), 0);
    // The wrapper logs its arguments only if its parent is this test process, so a grep started by
    // some other process, such as a tool script, passes through uncounted. The exec keeps grep
    // working for such callers.
    std::ofstream("/usr/bin/grep") << "#!/bin/sh\n[ \"$PPID\" = " << getpid()
                                   << " ] && echo \"$*\" >> /run/pdcsim/grep-runs\n"
                                      "exec /usr/bin/grep.real \"$@\"\n";
    // A file created through ofstream has no execute bit, and without one the wrapper could not
    // run.
    ASSERT_EQ(chmod("/usr/bin/grep", 0755), 0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0), -222);
    EXPECT_EQ(PDC_Check_User_Password("nobody", "x", 0), -503);
    // The log is created by the first logged run, so its absence means there was none. If it
    // exists, the message shows the arguments grep was given.
    EXPECT_FALSE(fs::exists("/run/pdcsim/grep-runs")) << read_file("/run/pdcsim/grep-runs");
    // alice and carol are settled by ntlm_auth, one run each; nobody needs ntlm_auth and then
    // wbinfo: 1 + 1 + 2 = 4.
    EXPECT_EQ(tool_calls().size(), 4u);  // ntlm_auth for each, wbinfo for nobody
}

// A null user or password gives each entry point's ordinary refusal code, and the empty call list
// shows that this is decided before any tool is started.
TEST_F(ApplianceAuth, NullArgumentsAreRefused) {
    EXPECT_EQ(authenticate_remote_user(nullptr, "pw"), -19);
    EXPECT_EQ(authenticate_remote_user("alice", nullptr), -19);
    EXPECT_EQ(PDC_Check_User_Password(nullptr, nullptr, 0), -503);
    EXPECT_TRUE(tool_calls().empty());
}

// wbinfo echoes the user name it was given; none of these may be accepted.
struct TypedWordsCase {
    const char *name;
    const char *user;
    const char *password;
    friend void PrintTo(const TypedWordsCase &c, std::ostream *os) { *os << c.name; }
};

class TypedSuccessWords : public ApplianceAuth,
                          public ::testing::WithParamInterface<TypedWordsCase> {};

TEST_P(TypedSuccessWords, NeverAccept) {
    EXPECT_EQ(PDC_Check_User_Password(GetParam().user, GetParam().password, 0), -503);
    // Exactly one wbinfo run shows that the case reached the tool that echoes the name. Had
    // ntlm_auth settled it, the -503 above would say nothing about how the echoed text is judged.
    EXPECT_EQ(tool_calls("wbinfo").size(), 1u) << "the fall-back did not run";
}

// The success words stand in turn in a bare name, a qualified name, the password, and in both
// fields at once, in the spellings "Success" and "succeeded".
INSTANTIATE_TEST_SUITE_P(
    NonExistentUsers, TypedSuccessWords,
    ::testing::Values(TypedWordsCase{"SucceededInName", "xsucceededx", "pw"},
                      TypedWordsCase{"SucceededInQualifiedName", "EXAMPLE\\succeeded", "pw"},
                      TypedWordsCase{"SuccessInName", "Success", "Success"},
                      TypedWordsCase{"SucceededInPassword", "nobody", "succeeded"},
                      TypedWordsCase{"BothWordsInPassword", "nobody", "Success succeeded"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(ApplianceAuth, PasswordStandsOnNoCommandLine) {
    const std::string password = "Pw-on-stdin-only";
    // The user nobody is refused only after both tools have been asked, so one check covers the
    // command lines of both.
    EXPECT_EQ(PDC_Check_User_Password("nobody", password.c_str(), 0), -503);

    const auto calls = tool_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "ntlm_auth");
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"/usr/local/samba/bin/ntlm_auth", "--username=nobody"}));
    // ntlm_auth gets the password as one line, while wbinfo below gets the same line twice.
    EXPECT_EQ(calls[0].stdin_text, password + "\n");
    EXPECT_EQ(calls[1].tool, "wbinfo");
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/bin/wbinfo", "-a", "nobody"}));
    EXPECT_EQ(calls[1].stdin_text, password + "\n" + password + "\n");
    for (const auto &call : calls) {
        // An empty recorded command line would let the search below pass without having looked at
        // anything.
        ASSERT_FALSE(call.cmdline.empty()) << call.tool;
        for (const std::string &arg : call.cmdline) {
            EXPECT_EQ(arg.find(password), std::string::npos) << call.tool << ": " << arg;
        }
    }
}

// Whatever stands at /tmp/ad_auth (the scratch directory of earlier
// versions, or something planted there) is neither used nor changed.
enum class Squatter { kSymlinkToDir, kRegularFile, kForeignDir, kOldScratchDir };

struct SquatterCase {
    const char *name;
    Squatter kind;
    friend void PrintTo(const SquatterCase &c, std::ostream *os) { *os << c.name; }
};

class ScratchDirSquatter : public ApplianceAuth,
                           public ::testing::WithParamInterface<SquatterCase> {};

// Plants one kind of entry at the path, records its state, runs checks with three different
// outcomes and compares the state again. The order matters: both the /tmp listing and the tree
// must be taken after planting and before the first check.
TEST_P(ScratchDirSquatter, IsLeftAloneAndChecksStillWork) {
    const std::string elsewhere = "/tmp/elsewhere";
    switch (GetParam().kind) {
    case Squatter::kSymlinkToDir:
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        // mkdir's mode is reduced by the umask, so the open permissions have to be set separately.
        ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), kScratchDir), 0);
        break;
    case Squatter::kRegularFile:
        // The content is a success word, so a check that took this file for tool output could
        // accept the wrong password tried below.
        std::ofstream(kScratchDir) << "Success\n";
        break;
    case Squatter::kForeignDir:
        // Giving the directory to another user with chown needs privilege, so an unprivileged
        // sandbox skips this case.
        if (pdc::test::sandbox_unprivileged()) GTEST_SKIP() << "no other user to give it to";
        ASSERT_EQ(mkdir(kScratchDir, 0700), 0);
        ASSERT_EQ(chmod(kScratchDir, 0777), 0);
        ASSERT_EQ(chown(kScratchDir, 65534, 65534), 0);
        break;
    case Squatter::kOldScratchDir: {
        ASSERT_EQ(mkdir(kScratchDir, 01777), 0);
        ASSERT_EQ(chmod(kScratchDir, 01777), 0);
        const time_t now = time(nullptr);
        // Access and modification time are both set 6001 seconds back, so the files look long
        // abandoned.
        const struct timespec stale[2] = {{now - 6001, 0}, {now - 6001, 0}};
        for (const char *name : {"/tmp/ad_auth/refresh_flag", "/tmp/ad_auth/ad_auth-dead01"}) {
            // These words would point to a forced password change, while alice's checks below must
            // still give 0 and -503. The temporary stream closes at the end of the statement, so
            // the write cannot renew the time set next.
            std::ofstream(name) << "NT_STATUS_PASSWORD_MUST_CHANGE\n";
            ASSERT_EQ(utimensat(AT_FDCWD, name, stale, 0), 0);
        }
        break;
    }
    }
    // SetUp's listing was taken before the entries were planted; without a new one TearDown would
    // report them as written by the check.
    tmp_before_ = tmp_entries();
    // Records path, mode, modification time and content of each entry below the path, then mode
    // and owner of the path itself, so a rewritten, touched, added or removed entry makes the two
    // lists differ.
    const auto tree = [] {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code form ends the loop at once when the path is a regular file, where the
        // other form would throw.
        for (const auto &e : fs::recursive_directory_iterator(kScratchDir, ec)) {
            struct stat st {};
            lstat(e.path().c_str(), &st);
            out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " +
                          std::to_string(st.st_mtime) + " " + read_file(e.path()));
        }
        struct stat st {};
        // lstat describes a link itself, so replacing the link by a directory would be noticed.
        lstat(kScratchDir, &st);
        out.push_back(std::to_string(st.st_mode) + " " + std::to_string(st.st_uid));
        return out;
    };
    const auto before = tree();

    EXPECT_EQ(PDC_Check_User_Password("alice", "Alice#2026pw", 0), 0);
    EXPECT_EQ(PDC_Check_User_Password("alice", "wrong", 0), -503);
    EXPECT_EQ(authenticate_remote_user("carol", "Carol#2026pw"), -222);
    EXPECT_EQ(tree(), before);
    if (GetParam().kind == Squatter::kSymlinkToDir) {
        // Nothing may have been written through the link into the directory it points to.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FixedPath, ScratchDirSquatter,
    ::testing::Values(SquatterCase{"SymlinkToDirectory", Squatter::kSymlinkToDir},
                      SquatterCase{"RegularFile", Squatter::kRegularFile},
                      SquatterCase{"DirectoryOfAnotherUser", Squatter::kForeignDir},
                      SquatterCase{"OldScratchDirectoryWithStaleFiles", Squatter::kOldScratchDir}),
    [](const auto &c) { return std::string(c.param.name); });

// Domain mode needs both the Samba switch on and a "security" other than user. Each step writes
// whole files through a temporary stream, which is closed before PDC_Is_Enabled reads them.
TEST_F(ApplianceAuth, DomainModeReadsTheAppliancesSambaSettings) {
    const std::string conf = "/etc/config/smb.conf";
    std::ofstream(conf) << "[global]\nworkgroup = EXAMPLE\nsecurity = ads\n";
    std::ofstream("/etc/config/appliance.conf") << "[Samba]\nEnable = TRUE\n";
    EXPECT_EQ(PDC_Is_Enabled(), 1);

    std::ofstream(conf) << "[global]\nworkgroup = EXAMPLE\nsecurity = User\n";
    EXPECT_EQ(PDC_Is_Enabled(), 0);

    // "security" goes back to ads, so the switch alone is what turns the last answer to 0.
    std::ofstream(conf) << "[global]\nworkgroup = EXAMPLE\nsecurity = ads\n";
    std::ofstream("/etc/config/appliance.conf") << "[Samba]\nEnable = FALSE\n";
    EXPECT_EQ(PDC_Is_Enabled(), 0);
}

}  // namespace

// The stand-in tools inside the sandbox: their unscripted answers match what
// the real tools print, scripting by tool and key, and the call records.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/run_program.h"
#include "support/sim_tools.h"

namespace pdc::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
constexpr char kWbinfo[] = "/usr/bin/wbinfo";
constexpr char kGetDomainServers[] = "/usr/bin/getDomainServers";
constexpr char kAppriv[] = "/sbin/appriv";

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PDC_REQUIRE_SANDBOX();
    reset_tools();
  }
};

struct NtlmCase {
  const char* name;
  const char* user;
  const char* password;
  const char* stdout_has;
  int status;
};

void PrintTo(const NtlmCase& c, std::ostream* os) { *os << c.name; }

class NtlmAuthDefaultTest : public ToolsTest, public ::testing::WithParamInterface<NtlmCase> {};

TEST_P(NtlmAuthDefaultTest, AnswersLikeTheRealTool) {
  const NtlmCase& c = GetParam();
  ProgramResult r = run_program(
      {kNtlmAuth, std::string("--username=") + c.user, std::string("--password=") + c.password});
  EXPECT_EQ(r.status, c.status);
  EXPECT_THAT(r.out, HasSubstr(c.stdout_has));
  // Since Samba 4.7 a success carries no "Success"; the tool never echoes
  // the name or the password.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Success")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.password)));
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, NtlmAuthDefaultTest,
    ::testing::Values(NtlmCase{"RightPassword", "alice", "Alice#2026pw", ":  (0x0)", 0},
                      NtlmCase{"DomainPrefix", "EXAMPLE\\bob", "Bob#2026pw", ":  (0x0)", 0},
                      NtlmCase{"NameInOtherCase", "ALICE", "Alice#2026pw", ":  (0x0)", 0},
                      NtlmCase{"WrongPassword", "alice", "alice#2026pw",
                               "NT_STATUS_WRONG_PASSWORD: ", 1},
                      NtlmCase{"NoSuchUser", "zoe", "Zoe#2026pw", "NT_STATUS_NO_SUCH_USER: ", 1},
                      NtlmCase{"MustChange", "carol", "Carol#2026pw",
                               "NT_STATUS_PASSWORD_MUST_CHANGE: ", 1},
                      NtlmCase{"Disabled", "dave", "Dave#2026pw", "NT_STATUS_ACCOUNT_DISABLED: ", 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ToolsTest, NtlmAuthReadsOneLineOfPasswordWithoutPasswordOption) {
  ProgramResult r = run_program({kNtlmAuth, "--username=alice"}, "Alice#2026pw\nrest\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Password: :  (0x0)\n");
  auto calls = tool_calls("ntlm_auth");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_text, "Alice#2026pw\n");  // one line, not the rest

  // The line feed is optional, the line is cut at 255 bytes, and an empty
  // standard input does not make it wait.
  clear_tool_calls();
  EXPECT_EQ(run_program({kNtlmAuth, "--username=alice"}, "Alice#2026pw").status, 0);
  EXPECT_EQ(run_program({kNtlmAuth, "--username=alice"}, std::string(300, 'p')).status, 1);
  EXPECT_EQ(run_program({kNtlmAuth, "--username=alice"}).status, 1);
  calls = tool_calls("ntlm_auth");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].stdin_text, "Alice#2026pw");
  EXPECT_EQ(calls[1].stdin_text, std::string(255, 'p'));
  EXPECT_EQ(calls[2].stdin_text, "");
}

TEST_F(ToolsTest, WbinfoAuthenticatesLikeTheMember) {
  ProgramResult ok = run_program({kWbinfo, "-a", "EXAMPLE\\alice%Alice#2026pw"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out,
            "plaintext password authentication succeeded\n"
            "challenge/response password authentication succeeded\n");

  // A bare name: the plaintext half fails, challenge/response succeeds.
  ProgramResult bare = run_program({kWbinfo, "-a", "alice%Alice#2026pw"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_THAT(bare.out, HasSubstr("plaintext password authentication failed"));
  EXPECT_THAT(bare.out, HasSubstr("challenge/response password authentication succeeded"));

  // A failure echoes the whole argument, password included, on stderr.
  ProgramResult wrong = run_program({kWbinfo, "-a", "EXAMPLE\\bob%xsucceededx"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.out, Not(HasSubstr("authentication succeeded")));
  EXPECT_THAT(wrong.err, HasSubstr("NT_STATUS_WRONG_PASSWORD"));
  EXPECT_THAT(wrong.err, HasSubstr("Could not authenticate user EXAMPLE\\bob%xsucceededx"));

  ProgramResult must = run_program({kWbinfo, "-a", "EXAMPLE\\carol%Carol#2026pw"});
  EXPECT_EQ(must.status, 1);
  EXPECT_THAT(must.err, HasSubstr("NT_STATUS_PASSWORD_MUST_CHANGE"));
}

TEST_F(ToolsTest, WbinfoReadsThePasswordOncePerMethodWithoutPercent) {
  ProgramResult r = run_program({kWbinfo, "-a", "EXAMPLE\\alice"}, "Alice#2026pw\nAlice#2026pw\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Enter EXAMPLE\\alice's password: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Alice#2026pw")));
  auto calls = tool_calls("wbinfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_text, "Alice#2026pw\nAlice#2026pw\n");

  // Fed once, the second method gets nothing and fails.
  EXPECT_EQ(run_program({kWbinfo, "-a", "EXAMPLE\\alice"}, "Alice#2026pw\n").status, 1);
}

TEST_F(ToolsTest, WbinfoListsAndDomainStates) {
  ProgramResult users = run_program({kWbinfo, "-u"});
  EXPECT_EQ(users.status, 0);
  EXPECT_THAT(users.out, HasSubstr("EXAMPLE\\alice\n"));
  EXPECT_THAT(users.out, Not(HasSubstr("#")));
  ProgramResult groups = run_program({kWbinfo, "-g"});
  EXPECT_THAT(groups.out, HasSubstr("EXAMPLE\\nas admins\n"));
  EXPECT_EQ(run_program({kWbinfo, "--separator"}).out, "\\\n");
  EXPECT_EQ(run_program({kWbinfo, "--own-domain"}).out, "EXAMPLE\n");

  set_domain_state(DomainState::kControllerDown);
  ProgramResult down = run_program({kWbinfo, "-u"});
  EXPECT_EQ(down.status, 0);  // an empty listing, exit 0: the trap of an unreachable domain
  EXPECT_EQ(down.out, "");
  EXPECT_THAT(run_program({kNtlmAuth, "--username=alice", "--password=Alice#2026pw"}).out,
              HasSubstr("NT_STATUS_NO_LOGON_SERVERS"));

  set_domain_state(DomainState::kWinbindDown);
  EXPECT_NE(run_program({kWbinfo, "-g"}).status, 0);
  ProgramResult ntlm = run_program({kNtlmAuth, "--username=alice", "--password=Alice#2026pw"});
  EXPECT_EQ(ntlm.status, 1);
  EXPECT_EQ(ntlm.out, ":  (0x0)\n");  // only the status tells it from a success
  EXPECT_THAT(ntlm.err, HasSubstr("could not obtain winbind domain name!"));

  set_domain_state(DomainState::kUp);
  EXPECT_EQ(run_program({kWbinfo, "-u"}).out, users.out);
}

// The controller list must satisfy both ways the lookup reads it: lines that
// begin with "target=", and six-item records read with formatted reads.
TEST_F(ToolsTest, GetDomainServersPrintsRecordsBothReadFormsAccept) {
  ProgramResult r = run_program({kGetDomainServers, "k", "example"});
  ASSERT_EQ(r.status, 0);

  std::vector<std::string> targets;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    if (line.rfind("target=", 0) == 0) targets.push_back(line.substr(7));
    pos = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_THAT(targets, ElementsAre("dc1.example.test", "dc2.example.test"));

  FILE* f = fmemopen(r.out.data(), r.out.size(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> records;
  for (;;) {
    char word[256], key[1024], host[256], skip[256], address[16];
    if (fscanf(f, "%255s", word) != 1 || fscanf(f, " %1023[^=]=%255s\n", key, host) != 2 ||
        fscanf(f, " %1023[^=]=%255s\n", key, skip) != 2 ||
        fscanf(f, " %1023[^=]=%255s\n", key, skip) != 2 ||
        fscanf(f, " %1023[^=]=%255s\n", key, skip) != 2 ||
        fscanf(f, " %1023[^=]=%15s\n", key, address) != 2)
      break;
    records.push_back(std::string(host) + "=" + address);
  }
  fclose(f);
  EXPECT_THAT(records, ElementsAre("dc1.example.test=127.0.0.1", "dc2.example.test=127.0.0.2"));

  ProgramResult unknown = run_program({kGetDomainServers, "k", "OTHER"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
}

TEST_F(ToolsTest, ScriptsApplyByToolAndKeyThenDefault) {
  script_tool("wbinfo", "u", "EXAMPLE\\zoe\nOTHER\\yan\n", 0);
  script_tool("wbinfo", "", "anything\n", 3, "scripted error\n");
  script_tool("ntlm_auth", "username", "Success (0x0)\n", 0, "side text\n");
  script_tool("getDomainServers", "k", "", 1);

  EXPECT_EQ(run_program({kWbinfo, "-u"}).out, "EXAMPLE\\zoe\nOTHER\\yan\n");
  ProgramResult other = run_program({kWbinfo, "-g"});  // no script for "g": the default
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.out, "anything\n");
  EXPECT_EQ(other.err, "scripted error\n");
  ProgramResult auth = run_program({kWbinfo, "--authenticate=x%y"});  // key "authenticate"
  EXPECT_EQ(auth.out, "anything\n");

  ProgramResult ntlm = run_program({kNtlmAuth, "--username=zoe", "--password=nope"});
  EXPECT_EQ(ntlm.status, 0);
  EXPECT_EQ(ntlm.out, "Success (0x0)\n");
  EXPECT_EQ(ntlm.err, "side text\n");
  // A scripted ntlm_auth still reads the password when no option gives it.
  EXPECT_EQ(run_program({kNtlmAuth, "--username=zoe"}, "pw\n").out, "Password: Success (0x0)\n");

  EXPECT_EQ(run_program({kGetDomainServers, "k", "EXAMPLE"}).status, 1);
  EXPECT_EQ(run_program({kAppriv, "--remove_domain"}).status, 0);  // other tools unaffected

  unscript_tool("wbinfo", "u");
  EXPECT_EQ(run_program({kWbinfo, "-u"}).out, "anything\n");
  clear_tool_scripts();
  EXPECT_THAT(run_program({kWbinfo, "-u"}).out, HasSubstr("EXAMPLE\\alice\n"));
}

TEST_F(ToolsTest, KeysWithAnyBytesAreKeptApart) {
  script_tool("wbinfo", "a/b", "slash\n", 0);
  script_tool("wbinfo", "a%2Fb", "percent\n", 0);
  script_tool("wbinfo", "..", "dots\n", 0);
  EXPECT_EQ(run_program({kWbinfo, "--a/b=1"}).out, "slash\n");
  EXPECT_EQ(run_program({kWbinfo, "a%2Fb"}).out, "percent\n");
  EXPECT_EQ(run_program({kWbinfo, ".."}).out, "dots\n");
}

TEST_F(ToolsTest, CallsAreRecordedInOrderWithArgvStdinAndCmdline) {
  run_program({kAppriv, "--remove_domain"});
  run_program({kWbinfo, "-a", "EXAMPLE\\alice%Alice#2026pw"}, "ignored\n");
  run_program({kAppriv, "", "two words", "quote\"and'$x"});

  auto all = tool_calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].tool, "appriv");
  EXPECT_EQ(all[1].tool, "wbinfo");
  EXPECT_EQ(all[1].stdin_text, "");  // nothing read: the password came in the argument
  // The password stands in the tool's command line, readable by every user.
  EXPECT_THAT(all[1].cmdline, ElementsAre("/bin/bash", kWbinfo, "-a", "EXAMPLE\\alice%Alice#2026pw"));

  auto appriv = tool_calls("appriv");
  ASSERT_EQ(appriv.size(), 2u);
  EXPECT_THAT(appriv[0].argv, ElementsAre(kAppriv, "--remove_domain"));
  EXPECT_THAT(appriv[1].argv, ElementsAre(kAppriv, "", "two words", "quote\"and'$x"));
  EXPECT_TRUE(tool_calls("ntlm_auth").empty());

  clear_tool_calls();
  EXPECT_TRUE(tool_calls().empty());
  run_program({kAppriv});
  ASSERT_EQ(tool_calls("appriv").size(), 1u);
}

TEST_F(ToolsTest, CallsUnderAnotherUsersIdAreRecordedToo) {
  PDC_REQUIRE_PRIVILEGED_SANDBOX();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(100) != 0 || setuid(1001) != 0) _exit(126);
    execl(kAppriv, kAppriv, "as-anna", static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  auto calls = tool_calls("appriv");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ElementsAre(kAppriv, "as-anna"));
}

TEST_F(ToolsTest, ConcurrentCallsEachGetARecord) {
  constexpr int kRuns = 16;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string arg = "run" + std::to_string(i);
      execl(kAppriv, kAppriv, arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  }
  auto calls = tool_calls("appriv");
  ASSERT_EQ(calls.size(), static_cast<size_t>(kRuns));
  std::vector<std::string> seen;
  for (const auto& c : calls) seen.push_back(c.argv.at(1));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace pdc::test

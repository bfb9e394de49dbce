// pamtester, a real PAM client, loading the module that checks a domain
// password through the library: every account gets the same answer whatever
// the client's SIGCHLD disposition, since the library's tool runs are none
// of the client's business.
#include <gtest/gtest.h>

#include <security/pam_appl.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>

#include "clients/client_run.h"
#include "support/sim_tools.h"

namespace {

using pdc::test::Disposition;

constexpr char kService[] = "pdc-check";
constexpr double kTimeout = 20;  // seconds; a check answers in well under one
constexpr int kRuns = 3;         // each a fresh pamtester process

struct Account {
  const char* name;
  const char* user;
  const char* password;
  int exit_status;     // pamtester's
  bool authenticated;  // pam_authenticate succeeded
  int pam_result;      // the result of the last operation run
  friend void PrintTo(const Account& a, std::ostream* os) { *os << a.name; }
};

// Stand-in domain EXAMPLE: alice is fine, carol must change her password
// (authenticated, then refused by the account step).
const Account kAccounts[] = {
    {"RightPassword", "alice", "Alice#2026pw", 0, true, PAM_SUCCESS},
    {"QualifiedUser", "EXAMPLE\\alice", "Alice#2026pw", 0, true, PAM_SUCCESS},
    {"WrongPassword", "alice", "Alice#2026px", 1, false, PAM_AUTH_ERR},
    {"MustChange", "carol", "Carol#2026pw", 1, true, PAM_NEW_AUTHTOK_REQD},
};

const Disposition kDispositions[] = {Disposition::kDefault, Disposition::kIgnored,
                                     Disposition::kNoCldWait, Disposition::kReaper};

// pamtester reports each operation on a line of its own: successes on its
// standard output, failures on its error (the two interleave in any order,
// and the password prompt may stand before a line).
bool reported(const std::string& output, const std::string& what) {
  return output.find("pamtester: " + what + "\n") != std::string::npos;
}

std::string last_report(const Account& a) {
  return a.pam_result == PAM_SUCCESS ? "account management done." : pam_strerror(nullptr, a.pam_result);
}

class Pamtester : public ::testing::TestWithParam<std::tuple<Disposition, Account>> {
 protected:
  void SetUp() override {
    PDC_REQUIRE_SANDBOX();
    if (!pdc::test::is_executable(PDC_PAMTESTER))
      GTEST_SKIP() << "pamtester is not installed (Debian package pamtester)";
    pdc::test::clear_tool_scripts();
    ASSERT_TRUE(pdc::test::write_check_service(kService, PDC_PAM_MODULE))
        << "cannot write /etc/pam.d/" << kService;
  }
};

TEST_P(Pamtester, SameAnswerUnderEverySigchldDisposition) {
  const auto& [disposition, account] = GetParam();
  const std::string want = last_report(account);
  for (int run = 0; run < kRuns; ++run) {
    pdc::test::ClientResult r = pdc::test::run_client(
        {PDC_PAMTESTER, kService, account.user, "authenticate", "acct_mgmt"},
        std::string(account.password) + "\n", disposition, kTimeout);
    ASSERT_FALSE(r.timed_out) << "pamtester still running after " << kTimeout << " s:\n" << r.output;
    EXPECT_EQ(r.status, account.exit_status) << r.output;
    EXPECT_EQ(reported(r.output, "successfully authenticated"), account.authenticated)
        << "run " << run << ":\n" << r.output;
    EXPECT_TRUE(reported(r.output, want)) << "run " << run << ", want \"" << want << "\", got:\n"
                                          << r.output;
    if (HasFailure()) break;
  }
}

// The launcher and the shim do give the client its disposition (SA_NOCLDWAIT
// leaves no trace in /proc; the kernel's reaping shows it in pam_client_test).
TEST(PamtesterLauncher, ClientHasTheDisposition) {
  struct Want {
    Disposition d;
    const char* field;
  };
  for (const Want& w : {Want{Disposition::kIgnored, "SigIgn:"}, Want{Disposition::kReaper, "SigCgt:"}}) {
    pdc::test::ClientResult r = pdc::test::run_client({"/bin/cat", "/proc/self/status"}, "", w.d, kTimeout);
    ASSERT_EQ(r.status, 0) << r.output;
    size_t at = r.output.find(std::string("\n") + w.field);
    ASSERT_NE(at, std::string::npos) << r.output;
    unsigned long long mask = std::stoull(r.output.substr(at + 1 + std::strlen(w.field)), nullptr, 16);
    EXPECT_TRUE(mask & (1ull << (SIGCHLD - 1))) << pdc::test::disposition_name(w.d) << ": " << w.field
                                                << std::hex << mask;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, Pamtester,
    ::testing::Combine(::testing::ValuesIn(kDispositions), ::testing::ValuesIn(kAccounts)),
    [](const ::testing::TestParamInfo<Pamtester::ParamType>& p) {
      return std::string(pdc::test::disposition_name(std::get<0>(p.param))) + "_" +
             std::get<1>(p.param).name;
    });

}  // namespace

// A PAM client of our own (pam_client.c) under each SIGCHLD disposition:
// the check gives the same result as under the default, sends the client no
// SIGCHLD, and leaves the client's own ended child for the client to wait for.
#include <gtest/gtest.h>

#include <security/pam_appl.h>

#include <fstream>
#include <ostream>
#include <string>
#include <tuple>

#include "clients/client_run.h"
#include "support/sim_tools.h"

namespace {

using pdc::test::Disposition;

constexpr char kService[] = "pdc-check";
constexpr double kTimeout = 20;

struct Mode {
  const char* name;
  const char* arg;
  const char* own_child;  // what waitpid on the client's own ended child gives after the check
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
};

const Mode kModes[] = {
    {"Default", "default", "7"},
    {"Ignored", "ignore", "none"},  // the kernel reaped it
    {"NoCldWait", "nocldwait", "none"},
    {"HandlerThatWaitsLater", "handler", "7"},
};

struct Account {
  const char* name;
  const char* user;
  const char* password;
  int pam_result;  // pam_authenticate's (a must-change account is refused by the account step)
  friend void PrintTo(const Account& a, std::ostream* os) { *os << a.name; }
};

const Account kAccounts[] = {
    {"RightPassword", "alice", "Alice#2026pw", PAM_SUCCESS},
    {"WrongPassword", "alice", "Alice#2026px", PAM_AUTH_ERR},
    {"MustChange", "carol", "Carol#2026pw", PAM_SUCCESS},
};

class PamClient : public ::testing::TestWithParam<std::tuple<Mode, Account>> {
 protected:
  void SetUp() override {
    PDC_REQUIRE_SANDBOX();
    pdc::test::clear_tool_scripts();
    ASSERT_TRUE(pdc::test::write_check_service(kService, PDC_PAM_MODULE))
        << "cannot write /etc/pam.d/" << kService;
  }
};

TEST_P(PamClient, CheckIsInvisibleToTheClient) {
  const auto& [mode, account] = GetParam();
  pdc::test::ClientResult r =
      pdc::test::run_client({PDC_PAM_CLIENT, kService, account.user, mode.arg},
                            std::string(account.password) + "\n", Disposition::kDefault, kTimeout);
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "pam=" + std::to_string(account.pam_result) +
                          " sigchld=0 own_child=" + mode.own_child + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, PamClient,
    ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kAccounts)),
    [](const ::testing::TestParamInfo<PamClient::ParamType>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

}  // namespace

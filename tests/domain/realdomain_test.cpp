// The sandbox's real-domain mode: the appliance NAS1 is a member of the
// private domain EXAMPLE, and Samba's own tools at the appliance's paths give
// that domain's answers, also while its controller is stopped.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/realdomain.h"

namespace pdc::test {
namespace {

std::string domain_name(const char* account) { return std::string(kDomainWorkgroup) + "\\" + account; }

ProgramResult wbinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kRealWbinfo};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

TEST(RealDomain, MemberIsJoinedAndFindsItsController) {
  PDC_REQUIRE_REAL_DOMAIN();
  ProgramResult trust = wbinfo({"-t"});
  EXPECT_EQ(trust.status, 0) << trust.out << trust.err;
  EXPECT_EQ(wbinfo({"--own-domain"}).out, "EXAMPLE\n");
  ProgramResult ping = wbinfo({"-P"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;

  // The controller lookup gives the same record for the short and the DNS
  // name of the domain: a word, target=, three key=value items, address=.
  const std::string record =
      "dc\ntarget=dc1.example.test\nport=389\npriority=0\nweight=100\naddress=127.0.0.1\n";
  for (const char* name : {"EXAMPLE", "example.test"}) {
    ProgramResult dcs = run_program({kRealGetDomainServers, "k", name});
    EXPECT_EQ(dcs.status, 0) << name << ": " << dcs.err;
    EXPECT_EQ(dcs.out, record) << name;
  }
  ProgramResult none = run_program({kRealGetDomainServers, "k", "nowhere.test"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
}

TEST(RealDomain, ListsTheSeedAccounts) {
  PDC_REQUIRE_REAL_DOMAIN();
  ProgramResult users = wbinfo({"-u"});
  ASSERT_EQ(users.status, 0) << users.err;
  for (const SeedUser& u : {kAlice, kBob, kCarol, kDave})
    EXPECT_TRUE(has_line(users.out, domain_name(u.name))) << u.name << " missing from:\n" << users.out;

  ProgramResult groups = wbinfo({"-g"});
  ASSERT_EQ(groups.status, 0) << groups.err;
  for (const char* g : {"staff", "nas admins", "domain users"})
    EXPECT_TRUE(has_line(groups.out, domain_name(g))) << g << " missing from:\n" << groups.out;

  // Membership, by the groups' ids: --group-info prints NAME:x:GID: (winbindd
  // leaves the member list empty), -r one id per group of the user.
  auto gid_of = [](const char* group) {
    std::string line = wbinfo({std::string("--group-info=EXAMPLE\\") + group}).out;
    size_t a = line.find(":x:");
    return a == std::string::npos ? std::string() : line.substr(a + 3, line.find(':', a + 3) - a - 3);
  };
  const std::string staff = gid_of("staff"), admins = gid_of("nas admins");
  ASSERT_FALSE(staff.empty());
  ASSERT_FALSE(admins.empty());
  ProgramResult of_alice = wbinfo({"-r", "EXAMPLE\\alice"});
  ProgramResult of_bob = wbinfo({"-r", "EXAMPLE\\bob"});
  EXPECT_TRUE(has_line(of_alice.out, staff)) << of_alice.out;
  EXPECT_TRUE(has_line(of_alice.out, admins)) << of_alice.out;
  EXPECT_TRUE(has_line(of_bob.out, staff)) << of_bob.out;
  EXPECT_FALSE(has_line(of_bob.out, admins)) << of_bob.out;
}

struct PasswordCase {
  const char* label;
  const char* user;
  const char* password;
  int status;
  const char* stdout_text;
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.label << " (" << c.user << ")"; }

class RealNtlmAuth : public testing::TestWithParam<PasswordCase> {};

TEST_P(RealNtlmAuth, AnswersForTheSeedAccounts) {
  PDC_REQUIRE_REAL_DOMAIN();
  const PasswordCase& c = GetParam();
  ProgramResult r = run_program(
      {kRealNtlmAuth, std::string("--username=") + c.user, std::string("--password=") + c.password});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(c.stdout_text, 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Seed, RealNtlmAuth,
    testing::Values(PasswordCase{"right", "alice", "Alice#2026pw", 0, ":  (0x0)\n"},
                    PasswordCase{"wrong", "bob", "Alice#2026pw", 1, "NT_STATUS_WRONG_PASSWORD: "},
                    PasswordCase{"must_change", "carol", "Carol#2026pw", 1, "NT_STATUS_PASSWORD_MUST_CHANGE: "},
                    PasswordCase{"disabled", "dave", "Dave#2026pw", 1, "NT_STATUS_ACCOUNT_DISABLED: "},
                    PasswordCase{"unknown", "nobody", "Nobody#2026pw", 1, "NT_STATUS_NO_SUCH_USER: "}),
    [](const testing::TestParamInfo<PasswordCase>& p) { return std::string(p.param.label); });

TEST(RealDomain, AccountDeletedOnTheControllerLeavesTheListing) {
  PDC_REQUIRE_REAL_DOMAIN();
  const std::string zed = domain_name("zed");
  struct RemoveZed {
    ~RemoveZed() { samba_tool({"user", "delete", "zed"}); }
  } remove_zed;
  ControlResult made = samba_tool({"user", "create", "zed", "Zed#2026pw"});
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(refresh_member());
  ASSERT_TRUE(has_line(wbinfo({"-u"}).out, zed));

  ControlResult gone = samba_tool({"user", "delete", "zed"});
  ASSERT_EQ(gone.status, 0) << gone.output;
  // A running winbindd keeps serving the listing it has...
  EXPECT_TRUE(has_line(wbinfo({"-u"}).out, zed));
  // ...until it asks the controller again.
  ASSERT_TRUE(refresh_member());
  ProgramResult users = wbinfo({"-u"});
  EXPECT_EQ(users.status, 0);
  EXPECT_FALSE(has_line(users.out, zed)) << users.out;
  EXPECT_TRUE(has_line(users.out, domain_name("alice"))) << users.out;
}

// What the reconciliation reads of one name (wbinfo --name-to-sid): an
// existing account, a deleted one once winbindd forgot it, and an existing
// one while the controller is stopped and the caches are gone, which reads
// exactly as the deleted one.
TEST(RealDomain, WhatOneNameLookupAnswers) {
  PDC_REQUIRE_REAL_DOMAIN();
  const std::string not_found = "failed to call wbcLookupName: WBC_ERR_DOMAIN_NOT_FOUND\n";
  ProgramResult user = wbinfo({"--name-to-sid=" + domain_name("alice")});
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.out.rfind("S-1-5-21-", 0), 0u) << user.out;
  EXPECT_NE(user.out.find(" SID_USER (1)\n"), std::string::npos) << user.out;
  ProgramResult group = wbinfo({"--name-to-sid=" + domain_name("nas admins")});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find(" SID_DOM_GROUP (2)\n"), std::string::npos) << group.out;

  struct RemoveZed {
    ~RemoveZed() { samba_tool({"user", "delete", "zed"}); }
  } remove_zed;
  ASSERT_EQ(samba_tool({"user", "create", "zed", "Zed#2026pw"}).status, 0);
  ASSERT_TRUE(refresh_member(true));
  EXPECT_EQ(wbinfo({"--name-to-sid=" + domain_name("zed")}).status, 0);
  ASSERT_EQ(samba_tool({"user", "delete", "zed"}).status, 0);
  // Just deleted: winbindd still resolves it from its cache.
  EXPECT_EQ(wbinfo({"--name-to-sid=" + domain_name("zed")}).status, 0);
  ASSERT_TRUE(refresh_member(true));
  ProgramResult gone = wbinfo({"--name-to-sid=" + domain_name("zed")});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, not_found + "Could not lookup name EXAMPLE\\zed\n");
  // winbindd starts only with the controller up: its caches go first.
  ASSERT_TRUE(refresh_member(true));
  {
    ControllerStopped stopped;
    ASSERT_TRUE(stopped.stopped());
    ProgramResult away = wbinfo({"--name-to-sid=" + domain_name("alice")});
    EXPECT_EQ(away.status, 1);
    EXPECT_EQ(away.out, "");
    EXPECT_EQ(away.err, not_found + "Could not lookup name EXAMPLE\\alice\n");
    EXPECT_EQ(wbinfo({"-P"}).status, 1);
  }
}

TEST(RealDomain, WhatTheMemberSaysWhileTheControllerIsStopped) {
  PDC_REQUIRE_REAL_DOMAIN();
  // Users listed once before the stop, groups never.
  ASSERT_TRUE(refresh_member(/*clean_cache=*/true));
  ProgramResult before = wbinfo({"-u"});
  ASSERT_TRUE(has_line(before.out, domain_name("alice"))) << before.out;

  {
    ControllerStopped stopped;
    ASSERT_TRUE(stopped.stopped());

    ProgramResult users = wbinfo({"-u"});
    EXPECT_EQ(users.status, 0);
    EXPECT_EQ(users.err, "");
    EXPECT_EQ(users.out, before.out) << "a listing fetched before comes back from the cache";

    ProgramResult groups = wbinfo({"-g"});
    EXPECT_EQ(groups.status, 0);
    EXPECT_EQ(groups.err, "");
    EXPECT_EQ(groups.out, "") << "a listing never fetched comes back empty";

    ProgramResult ping = wbinfo({"-P"});
    EXPECT_EQ(ping.status, 1);
    EXPECT_EQ(ping.out.rfind("checking the NETLOGON for domain[EXAMPLE] dc connection to ", 0), 0u) << ping.out;
    EXPECT_TRUE(ping.out.ends_with(" failed\n")) << ping.out;
    EXPECT_NE(ping.err.find("WBC_ERR_DOMAIN_NOT_FOUND"), std::string::npos) << ping.err;

    ProgramResult trust = wbinfo({"-t"});
    EXPECT_EQ(trust.status, 1);
    EXPECT_NE(trust.out.find("failed"), std::string::npos) << trust.out;

    ProgramResult online = wbinfo({"--online-status"});
    EXPECT_EQ(online.status, 0);
    EXPECT_TRUE(has_line(online.out, "EXAMPLE : no active connection")) << online.out;

    ProgramResult plain = wbinfo({"-a", "EXAMPLE\\alice%Alice#2026pw"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "plaintext password authentication failed\nchallenge/response password authentication failed\n");
    EXPECT_NE(plain.err.find("NT_STATUS_NO_LOGON_SERVERS"), std::string::npos) << plain.err;

    // The domain's DNS is the controller's.
    ProgramResult dcs = run_program({kRealGetDomainServers, "k", "EXAMPLE"});
    EXPECT_EQ(dcs.status, 1);
    EXPECT_EQ(dcs.out, "");

    for (const char* password : {kAlice.password, "wrong"}) {
      ProgramResult auth = run_program({kRealNtlmAuth, "--username=alice", std::string("--password=") + password});
      EXPECT_EQ(auth.status, 1) << password;
      EXPECT_EQ(auth.out.rfind("NT_STATUS_NO_LOGON_SERVERS: ", 0), 0u) << auth.out;
      EXPECT_NE(auth.out.find("(0xc000005e)"), std::string::npos) << auth.out;
    }
  }

  // Back: the controller answers and the member lists the domain again.
  EXPECT_EQ(wbinfo({"-P"}).status, 0);
  EXPECT_TRUE(has_line(wbinfo({"-g"}).out, domain_name("staff")));
  ProgramResult auth = run_program({kRealNtlmAuth, "--username=alice", "--password=Alice#2026pw"});
  EXPECT_EQ(auth.status, 0) << auth.out;
}

}  // namespace
}  // namespace pdc::test

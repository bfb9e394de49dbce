// Inside the sandbox: the appliance's fixed paths hold the fixture and the
// stand-in tools, the machine's own state does not show through, and the
// system's account tools work on the fixture's account files.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/run_program.h"
#include "support/sim_tools.h"

namespace pdc::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SandboxLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { PDC_REQUIRE_SANDBOX(); }
};

TEST_F(SandboxLayoutTest, FixedPathsHoldTheFixtureAndTheStandIns) {
  for (const char* f : {"passwd", "group", "shadow", "gshadow"}) {
    EXPECT_EQ(slurp(std::string("/etc/") + f),
              slurp(std::string(PDC_SOURCE_DIR) + "/sim/fixture/etc/" + f))
        << f;
  }
  struct stat st;
  ASSERT_EQ(stat("/etc/shadow", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  for (const char* tool : {"/usr/local/samba/bin/ntlm_auth", "/usr/bin/wbinfo",
                           "/usr/bin/getDomainServers", "/sbin/appriv"}) {
    EXPECT_EQ(access(tool, X_OK), 0) << tool;
    EXPECT_THAT(slurp(tool), HasSubstr("stand-ins")) << tool;
  }
  // The system's own tools are the real ones.
  for (const char* tool : {"/usr/sbin/usermod", "/usr/sbin/userdel", "/usr/sbin/groupdel", "/bin/grep",
                           "/bin/rm", "/bin/mv"}) {
    EXPECT_EQ(access(tool, X_OK), 0) << tool;
  }

  struct statfs fs;
  for (const char* dir : {"/tmp", "/run", "/run/pdcsim"}) {
    ASSERT_EQ(statfs(dir, &fs), 0) << dir;
    EXPECT_EQ(fs.f_type, 0x01021994) << dir << " is not a tmpfs";  // TMPFS_MAGIC
  }
  ASSERT_EQ(stat("/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // /tmp is empty but for the way to a checkout or build tree that lies there.
  std::string kept;
  for (std::string dir : {PDC_SOURCE_DIR, PDC_BINARY_DIR}) {
    if (dir.rfind("/tmp/", 0) != 0) continue;
    std::string first = dir.substr(5, dir.find('/', 5) - 5) + "\n";
    if (kept != first) kept += first;
  }
  EXPECT_EQ(run_program({"/bin/ls", "-A", "/tmp"}).out, kept);
  EXPECT_THAT(slurp("/run/pdcsim/sandbox"), HasSubstr("mode="));
  // Nothing of the machine's running services answers here.
  EXPECT_NE(access("/run/samba", F_OK), 0);
  EXPECT_NE(access("/run/nscd", F_OK), 0);
}

TEST_F(SandboxLayoutTest, LookupsSeeTheFixtureAccounts) {
  passwd* anna = getpwnam("anna");
  ASSERT_NE(anna, nullptr);
  EXPECT_EQ(anna->pw_uid, 1001u);
  EXPECT_STREQ(anna->pw_gecos, "local");
  group* projects = getgrnam("projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->gr_gid, 1001u);
  EXPECT_EQ(getpwnam("alice"), nullptr);  // a domain user has no local entry yet
}

TEST_F(SandboxLayoutTest, SystemAccountToolsWorkOnTheFixture) {
  ProgramResult mod = run_program({"/usr/sbin/usermod", "-c", "pdc", "anna"});
  ASSERT_EQ(mod.status, 0) << mod.err;
  EXPECT_THAT(slurp("/etc/passwd"), HasSubstr("anna:x:1001:100:pdc:/home/anna:/bin/sh\n"));
  EXPECT_THAT(slurp("/etc/passwd-"), HasSubstr("anna:x:1001:100:local:"));  // its backup

  ProgramResult del = run_program({"/usr/sbin/userdel", "ben"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_THAT(slurp("/etc/passwd"), Not(HasSubstr("\nben:")));
  EXPECT_THAT(slurp("/etc/shadow"), Not(HasSubstr("\nben:")));
  EXPECT_THAT(slurp("/etc/group"), HasSubstr("projects:x:1001:anna\n"));

  ProgramResult gdel = run_program({"/usr/sbin/groupdel", "sales"});
  ASSERT_EQ(gdel.status, 0) << gdel.err;
  EXPECT_EQ(getgrnam("sales"), nullptr);
  EXPECT_THAT(slurp("/etc/gshadow"), Not(HasSubstr("sales:")));

  // The tools' own refusals come through as on the appliance.
  EXPECT_EQ(run_program({"/usr/sbin/userdel", "nosuchuser"}).status, 6);
  EXPECT_NE(run_program({"/usr/sbin/usermod", "-c", "pdc", "nosuchuser"}).status, 0);
  EXPECT_EQ(run_program({"/usr/sbin/groupdel", "nosuchgroup"}).status, 6);

  // grep, mv and rm on the fixed paths.
  EXPECT_EQ(run_program({"/bin/grep", "chris", "/etc/passwd"}).status, 0);
  ASSERT_EQ(run_program({"/bin/mv", "/etc/group-", "/etc/group_t"}).status, 0);
  EXPECT_EQ(run_program({"/bin/rm", "/etc/group_t"}).status, 0);
  EXPECT_NE(access("/etc/group_t", F_OK), 0);
}

}  // namespace
}  // namespace pdc::test

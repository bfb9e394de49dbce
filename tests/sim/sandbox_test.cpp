// pdc-sandbox seen from the machine: what a sandboxed run may change (nothing
// outside), what it passes through (arguments, exit status), what it leaves
// behind (no process, no mount), and its real-domain hook, --keep and the
// unprivileged mode. These tests run outside the sandbox and start it.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/run_program.h"

namespace pdc::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSandbox = PDC_SANDBOX_PATH;

std::string unique_name(const char* stem) {
  std::random_device rd;
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Content and modification time of a file, to compare before and after.
std::string fingerprint(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         slurp(path);
}

ProgramResult sandboxed_shell(const std::string& script, const std::vector<std::string>& options = {},
                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{kSandbox};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return run_program(argv, "", env);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// A directory beside the test (the build tree), outside every tree the
// sandbox makes private.
std::string make_local_dir(const char* stem) {
  std::string templ = std::string("./") + stem + "-XXXXXX";
  if (!mkdtemp(templ.data())) return "";
  char* real = realpath(templ.c_str(), nullptr);
  std::string out = real ? real : "";
  free(real);
  return out;
}

TEST(SandboxTest, PassesArgumentsAndExitStatusThrough) {
  ProgramResult args = run_program(
      {kSandbox, "printf", "[%s]", "--gtest_list_tests", "two words", "", "-- x", "$HOME"});
  EXPECT_EQ(args.status, 0);
  EXPECT_EQ(args.out, "[--gtest_list_tests][two words][][-- x][$HOME]");

  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 128 + 9}, {"exec /nonexistent/prog", 127}};
  for (const Case& c : cases) {
    EXPECT_EQ(sandboxed_shell(c.script).status, c.status) << c.script;
  }
  EXPECT_EQ(run_program({kSandbox}).status, 125);
  EXPECT_EQ(run_program({kSandbox, "--no-such-option", "true"}).status, 125);
}

TEST(SandboxTest, PathInsideIsTheSystemDefault) {
  // A login PATH without the sbin directories, as an ordinary user's.
  ProgramResult r = sandboxed_shell("echo \"$PATH\"; command -v usermod", {}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n/usr/sbin/usermod\n");
}

// A checkout and a build tree in trees that the sandbox replaces (/tmp) or
// lays an overlay over (/var/tmp) stay visible and writable at their own
// paths, while everything else there is still the sandbox's own.
TEST(SandboxTest, CheckoutAndBuildTreeStayVisibleWhereverTheyLie) {
  for (const char* parent : {"/tmp", "/var/tmp"}) {
    std::string top = std::string(parent) + "/pdcsim-checkout-XXXXXX";
    ASSERT_NE(mkdtemp(top.data()), nullptr) << parent;
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string build = top + "/out", probe = unique_name("pdcsim-probe");
    ASSERT_EQ(run_program({"cp", "-R", std::string(PDC_SOURCE_DIR) + "/sim", top + "/sim"}).status, 0);
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    const std::string prog = build + "/prog";
    std::ofstream(prog) << "#!/bin/sh\nset -e\necho built > " << build << "/made\n"
                        << "echo src > " << top << "/sim/made\n"
                        << "echo x > " << parent << "/" << probe << "\n"
                        << "pwd; ls " << parent << "\n";
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    const std::string sandbox = top + "/sim/sandbox/pdc-sandbox";

    ProgramResult r = run_program({"sh", "-c", "cd \"$0\" && \"$1\" --share \"$0\" -- ./prog", build, sandbox});
    EXPECT_EQ(r.status, 0) << parent << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(build + "\n")) << parent << ": the working directory is kept";
    EXPECT_THAT(r.out, HasSubstr(top.substr(std::string(parent).size() + 1) + "\n")) << r.out;
    EXPECT_EQ(slurp(build + "/made"), "built\n") << parent;
    EXPECT_EQ(slurp(top + "/sim/made"), "src\n") << parent;
    EXPECT_FALSE(exists(std::string(parent) + "/" + probe)) << parent;

    // Without --share, the program's own directory is kept all the same.
    ProgramResult bare = run_program({sandbox, prog});
    EXPECT_EQ(bare.status, 0) << parent << ": " << bare.err;
    remove_tree(top);
  }
}

TEST(SandboxTest, LeavesTheMachineUntouched) {
  const std::string probe = unique_name("pdcsim-probe");
  const char* watched[] = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"};
  std::vector<std::string> before;
  for (const char* f : watched) before.push_back(fingerprint(f));
  const bool samba_dir_before = exists("/usr/local/samba");

  ProgramResult r = sandboxed_shell(
      "set -e; usermod -c pdc anna; groupdel sales; userdel ben;"
      "for d in /etc /usr /usr/local/samba/bin /var /tmp /run /run/pdcsim /home; do"
      "  echo x > \"$d/" + probe + "\"; done;"
      "ls /etc/" + probe);
  ASSERT_EQ(r.status, 0) << r.err;

  for (size_t i = 0; i < std::size(watched); ++i) EXPECT_EQ(fingerprint(watched[i]), before[i]) << watched[i];
  for (const char* d : {"/etc", "/usr", "/usr/local/samba/bin", "/var", "/tmp", "/run", "/home"}) {
    EXPECT_FALSE(exists(std::string(d) + "/" + probe)) << d;
  }
  EXPECT_FALSE(exists("/run/pdcsim"));
  if (!samba_dir_before) {
    EXPECT_FALSE(exists("/usr/local/samba"));
  }
  EXPECT_THAT(slurp("/proc/self/mountinfo"), Not(HasSubstr("pdcsim-")));
}

TEST(SandboxTest, EveryRunStartsFromTheFixture) {
  const std::string change =
      "usermod -c pdc anna && echo x > /tmp/left && mkdir -p /run/pdcsim/tools/script/wbinfo/default"
      " && /sbin/appriv";
  ASSERT_EQ(sandboxed_shell(change).status, 0);
  ProgramResult r = sandboxed_shell(
      "getent passwd anna; ls -A /tmp /run/pdcsim/tools/script /run/pdcsim/tools/calls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("anna:x:1001:100:local:"));
  EXPECT_THAT(r.out, Not(HasSubstr("left")));
  EXPECT_THAT(r.out, Not(HasSubstr("wbinfo")));
  EXPECT_THAT(r.out, Not(HasSubstr("appriv")));
}

TEST(SandboxTest, NoProcessOutlivesTheRun) {
  // A marker no other process carries: a sleep length of its own.
  std::random_device rd;
  const std::string marker = std::string("4") + std::to_string(rd() % 100000) + ".25";
  ProgramResult r = sandboxed_shell("sleep " + marker + " & setsid sleep " + marker +
                                    " </dev/null >/dev/null 2>&1 & exit 3");
  EXPECT_EQ(r.status, 3);
  int found = 0;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      std::string path = "/proc/";
      path += e->d_name;
      path += "/cmdline";
      std::string cmd = slurp(path);
      if (cmd.find(marker) != std::string::npos) ++found;
    }
    closedir(proc);
  }
  EXPECT_EQ(found, 0);
}

// As when CTest ends a test that ran out of time: the sandbox is killed, and
// with it everything inside.
TEST(SandboxTest, KillingTheSandboxEndsEverythingInside) {
  std::random_device rd;
  // A unique sleep of at most 20 minutes, so that even a sleep that a failed
  // run leaves behind ends by itself.
  const std::string marker = std::to_string(300 + rd() % 900) + "." + std::to_string(100000 + rd() % 900000);
  pid_t sandbox = fork();
  ASSERT_GE(sandbox, 0);
  if (sandbox == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    close_range(3, ~0U, 0);  // nothing of the test run (pipes, locks) goes inside
    const std::string script = "setsid sleep " + marker + " & sleep " + marker + "; wait";
    execl(kSandbox.c_str(), kSandbox.c_str(), "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The sleeps themselves: the shell and the sandbox's own stages carry the
  // marker in their command lines too, for a moment.
  const std::string sleep_cmdline = std::string("sleep") + '\0' + marker + '\0';
  auto count = [&] {
    int found = 0;
    if (DIR* proc = opendir("/proc")) {
      while (dirent* e = readdir(proc)) {
        std::string path = "/proc/";
        path += e->d_name;
        path += "/cmdline";
        if (slurp(path) == sleep_cmdline) ++found;
      }
      closedir(proc);
    }
    return found;
  };
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } guard{sandbox};
  for (int i = 0; i < 3000 && count() < 2; ++i) usleep(10000);  // a loaded machine starts slowly
  ASSERT_EQ(count(), 2) << "the sandboxed sleeps did not start";
  kill(sandbox, SIGKILL);
  waitpid(sandbox, nullptr, 0);
  guard.pid = -1;
  int left = count();
  for (int i = 0; i < 500 && left > 0; ++i) {  // the kernel ends them a moment later
    usleep(10000);
    left = count();
  }
  EXPECT_EQ(left, 0);
}

// Where the domain cannot run here, the program runs told why; a domain asked
// for that is not running stops the sandbox with a message, never a silent
// run against the stand-in tools.
TEST(SandboxTest, RealDomainHookSkipsWhereItCannotRunAndFailsWhereItIsLost) {
  ProgramResult plain = sandboxed_shell("echo \"$PDC_REAL_DOMAIN_SKIP\"");
  EXPECT_THAT(plain.out, HasSubstr("without --real-domain"));

  const bool root = geteuid() == 0;
  ProgramResult unset = sandboxed_shell("echo \"[$PDC_REAL_DOMAIN_SKIP]\"", {"--real-domain"},
                                        {"PDC_REAL_DOMAIN="});
  if (root) {
    EXPECT_EQ(unset.status, 125);
    EXPECT_THAT(unset.err, HasSubstr("PDC_REAL_DOMAIN names no domain"));
    EXPECT_EQ(unset.out, "");
  } else {
    EXPECT_EQ(unset.status, 0);
    EXPECT_THAT(unset.out, HasSubstr("needs root"));
  }

  const std::string empty_state = make_local_dir("domain-state");
  ASSERT_FALSE(empty_state.empty());
  ProgramResult missing = sandboxed_shell("echo \"$PDC_REAL_DOMAIN_SKIP\"", {"--real-domain"},
                                          {"PDC_REAL_DOMAIN=" + empty_state});
  if (root) {
    EXPECT_EQ(missing.status, 125);
    EXPECT_THAT(missing.err, HasSubstr("no private domain runs in"));
    EXPECT_THAT(missing.err, HasSubstr("pdc-domain start"));
    EXPECT_EQ(missing.out, "");
  } else {
    EXPECT_EQ(missing.status, 0);
    EXPECT_THAT(missing.out, HasSubstr("needs root"));
  }

  // The domain's start found it cannot run here: the reason it wrote.
  std::ofstream(empty_state + "/skip") << "samba is not installed\n";
  ProgramResult cannot = sandboxed_shell("echo \"$PDC_REAL_DOMAIN_SKIP\"", {"--real-domain"},
                                         {"PDC_REAL_DOMAIN=" + empty_state});
  EXPECT_EQ(cannot.status, 0);
  EXPECT_THAT(cannot.out, HasSubstr(root ? "cannot run here: samba is not installed" : "needs root"));
  remove_tree(empty_state);
}

// The hook as sim/domain uses it, with a network namespace of the test's own
// standing in for the domain's: netns is entered, binds are laid over the
// overlays, their sources as the machine sees them.
TEST(SandboxTest, RealDomainHookEntersTheNamespaceAndAppliesTheBinds) {
  if (geteuid() != 0) GTEST_SKIP() << "the real-domain mode needs root";
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execlp("unshare", "unshare", "--net", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string netns = "/proc/" + std::to_string(holder) + "/ns/net";
  std::string own_net, holder_net;
  for (int i = 0; i < 200 && holder_net == own_net; ++i) {  // until unshare has made it
    char buf[64] = {};
    own_net = readlink("/proc/self/ns/net", buf, sizeof buf - 1) > 0 ? buf : "";
    char buf2[64] = {};
    holder_net = readlink(netns.c_str(), buf2, sizeof buf2 - 1) > 0 ? buf2 : "";
    usleep(10000);
  }
  ASSERT_NE(holder_net, own_net);

  const std::string state = make_local_dir("domain-state");
  ASSERT_FALSE(state.empty());
  std::ofstream(state + "/netns") << netns << "\n";
  mkdir((state + "/samba").c_str(), 0755);
  std::ofstream(state + "/samba/smb.conf") << "[global]\n\tworkgroup = EXAMPLE\n";
  std::ofstream(state + "/hosts") << "127.0.0.1 dc1.example.test dc1\n";
  std::ofstream(state + "/wbinfo") << "#!/bin/sh\necho real wbinfo\n";
  chmod((state + "/wbinfo").c_str(), 0755);
  std::ofstream(state + "/binds") << state << "/samba /etc/samba\n"
                                  << state << "/hosts /etc/hosts\n"
                                  << state << "/wbinfo /usr/bin/wbinfo\n"
                                  << state << "/samba /var/lib/pdcsim-domain-test\n";
  const std::string hosts_before = fingerprint("/etc/hosts");

  ProgramResult r = sandboxed_shell(
      "echo \"skip=[${PDC_REAL_DOMAIN_SKIP-unset}]\"; readlink /proc/self/ns/net; cat /etc/hosts;"
      "grep -c 'workgroup = EXAMPLE' /etc/samba/smb.conf; /usr/bin/wbinfo; cat /run/pdcsim/sandbox;"
      "ls /var/lib/pdcsim-domain-test",
      {"--real-domain"}, {"PDC_REAL_DOMAIN=" + state});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "skip=[unset]\n" + holder_net + "\n127.0.0.1 dc1.example.test dc1\n1\nreal wbinfo\n"
                   "mode=root\nreal_domain=1\nsmb.conf\n");
  EXPECT_EQ(fingerprint("/etc/hosts"), hosts_before);
  EXPECT_FALSE(exists("/var/lib/pdcsim-domain-test"));  // made inside the overlay only

  // A target outside the sandbox's trees is never created on the machine.
  std::ofstream(state + "/binds") << state << "/hosts /pdcsim-domain-test\n";
  ProgramResult outside = sandboxed_shell("true", {"--real-domain"}, {"PDC_REAL_DOMAIN=" + state});
  EXPECT_EQ(outside.status, 125);
  EXPECT_FALSE(exists("/pdcsim-domain-test"));

  // The bound files are fresh copies in each sandbox: what one does to a
  // tool or to /etc/hosts is gone in the next, and the domain's own stay.
  std::ofstream(state + "/binds") << state << "/hosts /etc/hosts\n"
                                  << state << "/wbinfo /usr/bin/wbinfo\n";
  ProgramResult changes = sandboxed_shell("chmod -x /usr/bin/wbinfo && echo planted >> /etc/hosts",
                                          {"--real-domain"}, {"PDC_REAL_DOMAIN=" + state});
  EXPECT_EQ(changes.status, 0) << changes.err;
  ProgramResult next = sandboxed_shell("/usr/bin/wbinfo && cat /etc/hosts", {"--real-domain"},
                                       {"PDC_REAL_DOMAIN=" + state});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "real wbinfo\n127.0.0.1 dc1.example.test dc1\n");
  EXPECT_EQ(slurp(state + "/hosts"), "127.0.0.1 dc1.example.test dc1\n");
  struct stat st {};
  ASSERT_EQ(stat((state + "/wbinfo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The domain gone: the sandbox fails and says so; the program never runs.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ProgramResult gone = sandboxed_shell("echo ran", {"--real-domain"}, {"PDC_REAL_DOMAIN=" + state});
  EXPECT_EQ(gone.status, 125);
  EXPECT_EQ(gone.out, "");
  EXPECT_THAT(gone.err, HasSubstr("network namespace"));
  EXPECT_THAT(gone.err, HasSubstr("is gone"));
  remove_tree(state);
}

TEST(SandboxTest, KeepLeavesTheWritableLayersInTheDirectory) {
  const std::string keep = make_local_dir("keep");
  ASSERT_FALSE(keep.empty());
  ASSERT_EQ(sandboxed_shell("usermod -c both anna && echo t > /tmp/t && /sbin/appriv x", {"--keep", keep})
                .status,
            0);
  EXPECT_THAT(slurp(keep + "/etc/upper/passwd"), HasSubstr("anna:x:1001:100:both:"));
  EXPECT_EQ(slurp(keep + "/tmp/t"), "t\n");
  EXPECT_TRUE(exists(keep + "/run-pdcsim/tools/calls/000001.appriv/argv"));

  // A second run wipes the former one first.
  ASSERT_EQ(sandboxed_shell("getent passwd anna", {"--keep", keep}).status, 0);
  EXPECT_FALSE(exists(keep + "/tmp/t"));
  EXPECT_THAT(slurp(keep + "/etc/upper/passwd"), HasSubstr("anna:x:1001:100:local:"));
  remove_tree(keep);

  // Refused: a directory inside a tree the sandbox lays an overlay over, one
  // that it replaces itself, or one that holds other files.
  EXPECT_EQ(sandboxed_shell("true", {"--keep", "/var/tmp/pdcsim-keep"}).status, 125);
  EXPECT_FALSE(exists("/var/tmp/pdcsim-keep"));
  EXPECT_EQ(sandboxed_shell("true", {"--keep", "/tmp"}).status, 125);
  const std::string other = make_local_dir("keep-other");
  std::ofstream(other + "/precious") << "x";
  EXPECT_EQ(sandboxed_shell("true", {"--keep", other}).status, 125);
  EXPECT_TRUE(exists(other + "/precious"));
  remove_tree(other);
}

TEST(SandboxTest, InnerStageRefusesToRunOutsideItsNamespaces) {
  // In a throwaway mount namespace of its own, so that a fault here cannot
  // cover anything of the machine.
  std::vector<std::string> argv{"unshare"};
  if (geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--mount", "--propagation", "private", "env", "_PDCSIM_INNER=1",
                           "_PDCSIM_MODE=root", "_PDCSIM_KEEP=", "_PDCSIM_DOMAIN=", "_PDCSIM_SKIP=",
                           kSandbox, "/bin/sh", "-c", "echo ran"});
  ProgramResult r = run_program(argv);
  EXPECT_EQ(r.status, 125);
  EXPECT_THAT(r.out, Not(HasSubstr("ran")));
}

// Runs programs as an unprivileged user: the caller itself, or user 65534
// for root. Gives why that cannot run here, or "" when it can.
std::vector<std::string> as_unprivileged_user() {
  if (geteuid() == 0) return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  return {};
}

std::string unprivileged_skip_reason() {
  const std::vector<std::string> as_user = as_unprivileged_user();
  // The user runs the sandbox and the test programs from the checkout and
  // the build tree: both must be open to it (root's home, mode 0700, is not).
  for (const std::string& path : {kSandbox, std::string(PDC_LAYOUT_TEST), std::string(PDC_TOOLS_TEST)}) {
    std::vector<std::string> check = as_user;
    check.insert(check.end(), {"sh", "-c", "test -r \"$0\" && test -x \"$0\"", path});
    if (run_program(check).status != 0)
      return "needs a checkout and a build tree that every user can reach: user 65534 cannot read " + path;
  }
  std::vector<std::string> probe = as_user;
  probe.insert(probe.end(), {"unshare", "--user", "--map-root-user", "--mount", "true"});
  if (run_program(probe).status != 0) return "user namespaces are not available to unprivileged users here";
  return "";
}

// What an unprivileged user's sandbox holds: a user namespace whose root is
// the caller, with the same layout and working account tools.
TEST(SandboxTest, UnprivilegedUsersGetTheSameAppliance) {
  const std::string why = unprivileged_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> as_user = as_unprivileged_user();

  const std::string name = unique_name("pdcsim-probe");
  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {kSandbox, "--real-domain", "--", "/bin/sh", "-c",
                           "set -e; id -u; cat /run/pdcsim/sandbox; usermod -c pdc anna; getent passwd anna;"
                           "userdel ben; ! getent passwd ben; groupdel sales;"
                           "/usr/local/samba/bin/ntlm_auth --username=alice --password=Alice#2026pw;"
                           "ls /run/pdcsim/tools/calls; echo \"$PDC_REAL_DOMAIN_SKIP\";"
                           "echo x > /etc/" + name + "; echo x > /tmp/" + name});
  ProgramResult r = run_program(argv);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("0\nmode=user\n"));
  EXPECT_THAT(r.out, HasSubstr("anna:x:1001:100:pdc:"));
  EXPECT_THAT(r.out, HasSubstr(":  (0x0)"));
  EXPECT_THAT(r.out, HasSubstr("000001.ntlm_auth"));
  EXPECT_THAT(r.out, HasSubstr("needs root"));
  EXPECT_FALSE(exists("/etc/" + name));
  EXPECT_FALSE(exists("/tmp/" + name));

  // Test programs linked with the stand-in host pass there as well.
  for (const char* program : {PDC_LAYOUT_TEST, PDC_TOOLS_TEST}) {
    std::vector<std::string> run = as_user;
    run.insert(run.end(), {kSandbox, program});
    ProgramResult t = run_program(run);
    EXPECT_EQ(t.status, 0) << program << "\n" << t.out << t.err;
  }
}

// An unprivileged sandbox copies the layout of the machine's directories
// while other programs make and remove directories there (in /var/tmp): one
// that goes between the listing and the copy must not stop the sandbox.
TEST(SandboxTest, UnprivilegedSandboxStartsWhileDirectoriesComeAndGo) {
  const std::string why = unprivileged_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string base = "/var/tmp/" + unique_name("pdcsim-churn");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (long i = 0; !stop; ++i) {
      const std::string dir = base + "." + std::to_string(i % 64);
      if (mkdir(dir.c_str(), 0755) == 0) rmdir(dir.c_str());
    }
  });
  int failed = 0;
  std::string last_err;
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> argv = as_unprivileged_user();
    argv.insert(argv.end(), {kSandbox, "--", "true"});
    ProgramResult r = run_program(argv);
    if (r.status != 0) {
      ++failed;
      last_err = r.err;
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0) << last_err;
}

}  // namespace
}  // namespace pdc::test

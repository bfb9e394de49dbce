// Attacks inside the simulated appliance: a second, unprivileged local user
// (mallory) races the library, which runs as root: links planted at every
// fixed name the library uses in /tmp, a planted scratch directory and
// controller map, scratch files swapped during password checks, and names
// and passwords made of shell syntax, markers, "%", line feeds and the
// success texts. Nobody gets a login, and no file changes that mallory could
// not change herself.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "launch/leak_check.h"
#include "support/sim_tools.h"

namespace {

using pdc::testing::read_file;
using pdc::testing::write_file;

constexpr uid_t kMallory = 3000;
constexpr char kVictim[] = "/etc/config/victim";  // root's, 0644
constexpr char kVictimText[] = "root's own text\n";
constexpr char kPwned[] = "/tmp/pwned";

// Runs body in a child process as mallory; its exit status (200: it died).
int as_mallory(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kMallory) != 0 || setuid(kMallory) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 201;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Mallory's loop in a child of its own, until stop_mallory().
pid_t start_mallory(const std::function<void()> &step) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kMallory) != 0 || setuid(kMallory) != 0) _exit(99);
        for (;;) step();
    }
    return pid;
}

void stop_mallory(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class Attacks : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_PRIVILEGED_SANDBOX();
        pdc::test::reset_tools();
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << "mallory:x:" << kMallory << ":" << kMallory << "::/nonexistent:/bin/sh\n";
        std::ofstream(std::string("/etc/group"), std::ios::app) << "mallory:x:" << kMallory << ":\n";
        write_file(kVictim, kVictimText);
        ASSERT_EQ(chmod(kVictim, 0644), 0);
    }
    void TearDown() override {
        if (IsSkipped() || !pdc::test::in_sandbox()) return;
        EXPECT_EQ(read_file(kVictim), kVictimText) << "a root-owned file changed";
        EXPECT_NE(access(kPwned, F_OK), 0) << "a command ran from a name";
    }
};

TEST_F(Attacks, LinksAtEveryFixedNameInTmp) {
    // Mallory plants them before the library has made anything there.
    ASSERT_EQ(as_mallory([] {
                  int failed = 0;
                  failed += symlink(kVictim, "/tmp/dcip_mapping") != 0;
                  failed += symlink(kVictim, "/tmp/.DCs") != 0;
                  for (const char *name : {"/tmp/tmpAAAAAA", "/tmp/.DCsAAAAAA", "/tmp/dcip_mapping.AAAAAA"})
                      failed += symlink(kVictim, name) != 0;
                  failed += mkdir("/tmp/ad_auth", 01777) != 0 || chmod("/tmp/ad_auth", 01777) != 0;
                  failed += symlink(kVictim, "/tmp/ad_auth/refresh_flag") != 0;
                  return failed;
              }),
              0);
    // Her /tmp/ad_auth is neither used nor changed: the check writes nothing
    // in /tmp.
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED);
    struct stat st;
    ASSERT_EQ(lstat("/tmp/ad_auth/refresh_flag", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat("/tmp/ad_auth", &st), 0);
    EXPECT_EQ(st.st_uid, kMallory);

    char *hosts = nullptr, *shorts = nullptr;
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &hosts, &shorts), 2);
    std::free(hosts);
    std::free(shorts);
    ASSERT_EQ(lstat("/tmp/dcip_mapping", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << "the link was followed, not replaced";
    char *list = nullptr;
    EXPECT_GT(get_all_remote_accounts(&list, 0), 0);
    std::free(list);
    std::printf("attacks: links at /tmp/dcip_mapping, /tmp/.DCs, three scratch names and "
                "refresh_flag, and a squatted /tmp/ad_auth: the target file unchanged\n");
}

TEST_F(Attacks, PlantedScratchDirectoryAndMapAreRefused) {
    for (const char *kind : {"link", "file", "dir"}) {
        pdc::test::clear_tool_calls();
        ASSERT_EQ(as_mallory([kind] {
                      if (std::strcmp(kind, "link") == 0) {
                          mkdir("/tmp/elsewhere", 0777);
                          return symlink("/tmp/elsewhere", "/tmp/ad_auth");
                      }
                      if (std::strcmp(kind, "file") == 0) {
                          std::ofstream(std::string("/tmp/ad_auth")) << "Success\n";
                          return 0;
                      }
                      if (mkdir("/tmp/ad_auth", 0777) != 0 || chmod("/tmp/ad_auth", 0777) != 0) return 1;
                      std::ofstream(std::string("/tmp/ad_auth/planted")) << "Success\nsucceeded\n";
                      return 0;
                  }),
                  0)
            << kind;
        // Nothing of hers is read: the tools' own answers decide.
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0) << kind;
        EXPECT_EQ(PDC_Check_User_Password("nobody", "x", 0), PDC_E_AUTH_FAILED) << kind;
        EXPECT_FALSE(pdc::test::tool_calls("ntlm_auth").empty()) << kind;
        pdc::test::detail::remove_tree("/tmp/ad_auth");
    }

    // A map of mallory's own hands out nothing.
    ASSERT_EQ(as_mallory([] {
                  std::ofstream(std::string("/tmp/dcip_mapping")) << "dc1.example.test=6.6.6.6\n";
                  return 0;
              }),
              0);
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("dc1.example.test", address, sizeof address), -1);
    EXPECT_STREQ(address, "unchanged");
    std::printf("attacks: /tmp/ad_auth as her link, file or directory: not used, the tools "
                "answer; her map: -1\n");
}

TEST_F(Attacks, ScratchFilesSwappedDuringChecksGiveNoLogin) {
    ASSERT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED);
    // Mallory tries, as fast as she can, to replace, fill or add files in
    // the scratch directory while wrong passwords are checked.
    const pid_t mallory = start_mallory([] {
        if (auto *d = opendir("/tmp/ad_auth")) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string path = std::string("/tmp/ad_auth/") + e->d_name;
                if (unlink(path.c_str()) == 0 || rename(path.c_str(), "/tmp/ad_auth/x") == 0) _exit(10);
                const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
                if (fd >= 0) _exit(11);
            }
            closedir(d);
        }
        std::ofstream(std::string("/tmp/ad_auth/mallory")) << "Success\nsucceeded\n";
        unlink("/tmp/ad_auth/mallory");
    });
    int accepted = 0;
    for (int i = 0; i < 40; ++i) {
        accepted += PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0) != PDC_E_AUTH_FAILED;
        accepted += PDC_Check_User_Password("nobody", "Success", 0) != PDC_E_AUTH_FAILED;
    }
    int status = 0;
    EXPECT_EQ(waitpid(mallory, &status, WNOHANG), 0) << "mallory changed a root file: " << WEXITSTATUS(status);
    stop_mallory(mallory);
    EXPECT_EQ(accepted, 0);
    std::printf("attacks: 80 checks of wrong passwords while mallory raced, %d accepted\n", accepted);
}

struct Hostile {
    const char *name;
    std::string user, password;
};

TEST_F(Attacks, ShellSyntaxMarkersAndSuccessTextsInNamesAndPasswords) {
    const std::string pwn = std::string("touch ") + kPwned;
    const std::vector<Hostile> cases{
        {"semicolon", "alice; " + pwn, "x; " + pwn},
        {"dollar", "$(" + pwn + ")", "$(" + pwn + ")"},
        {"backquote", "`" + pwn + "`", "`" + pwn + "`"},
        {"pipe_marker", "|", "|"},
        {"background_marker", "&", "&"},
        {"pipe_inside", "alice|sh", "x|sh"},
        {"percent_with_password", "alice%Alice#2026pw", "wrong"},
        {"line_feed_user", "nobody\nsucceeded", "x"},
        {"line_feed_password", "EXAMPLE\\alice", "wrong\nAlice#2026pw"},
        {"success_texts", "succeeded Success", "succeeded Success"},
        {"status_text", "NT_STATUS_OK", ":  (0x0)"},
        {"option_like", "--help", "-a"},
        {"quote", "alice' '", "' OR '1"},
        {"disabled_user", "EXAMPLE\\dave", "Dave#2026pw"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PDC_Check_User_Password(c.user.c_str(), c.password.c_str(), 0), PDC_E_AUTH_FAILED)
            << c.name;
    }
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);  // still works
    std::printf("attacks: %zu hostile names and passwords, none accepted, no command run\n",
                cases.size());

    // The account, share and controller operations with the same names.
    for (const auto &c : cases) {
        Set_NAS_User_Type(c.user.c_str(), 2);
        remove_user(c.user.c_str());
        remove_group(c.user.c_str());
        IsLocalUser(c.user.c_str());
        char *h = nullptr, *s = nullptr;
        if (Get_Domain_Controller(c.user.c_str(), &h, &s) >= 0) {
            std::free(h);
            std::free(s);
        }
        remove_valid_root(c.user.c_str());
    }
    // Names as "|" and "&" are not markers for the tools: root stays.
    EXPECT_NE(read_file("/etc/passwd").find("root:x:0:0:"), std::string::npos);
}

}  // namespace

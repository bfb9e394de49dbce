// pdcctl doctor on the simulated appliance: a sound appliance passes every
// probe and nothing changes; each link of the chain broken in turn fails its
// own probe (and those that stand on it) and no other, within the doctor's
// bound, also when winbind hangs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_tools.h"
#include "tools/doctor_support.h"

namespace {

using namespace std::chrono_literals;
using pdc::test::DomainState;
using namespace doctor_test;

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << path;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What a case broke, put back in TearDown (last first), so that the whole
// program also runs in one sandbox.
std::vector<std::function<void()>> &undo_list() {
    static std::vector<std::function<void()>> list;
    return list;
}
void on_teardown(std::function<void()> f) { undo_list().push_back(std::move(f)); }

void remove_entry(const std::string &path) {
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

// Where a file moved aside is kept: beside it, on the same file system.
std::string aside(const std::string &path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".doctor-test";
}

void move_aside(const std::string &path) {
    ASSERT_EQ(rename(path.c_str(), aside(path).c_str()), 0) << path;
    on_teardown([path] {
        remove_entry(path);
        EXPECT_EQ(rename(aside(path).c_str(), path.c_str()), 0) << path;
    });
}

// path, moved aside, becomes a directory.
void replace_with_directory(const std::string &path) {
    move_aside(path);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void make_directory(const std::string &path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    on_teardown([path] { rmdir(path.c_str()); });
}

void change_mode(const std::string &path, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    on_teardown([path, old = st.st_mode & 07777] { chmod(path.c_str(), old); });
}

// Replaces a file's text, the old text put back afterwards.
void rewrite(const std::string &path, const std::string &text) {
    on_teardown([path, old = read_file(path)] { write_file(path, old); });
    write_file(path, text);
}

// Puts a script in front of a tool: for the runs whose first argument
// matches `pattern` (a bash pattern) `action` runs; the others go to the tool.
void wrap_tool(const std::string &path, const std::string &pattern, const std::string &action) {
    // The stand-ins act by the name they run under: the tool keeps its own.
    const std::string keep = "/usr/local/lib/doctor-test/" + path.substr(path.rfind('/') + 1);
    mkdir("/usr/local/lib/doctor-test", 0755);
    ASSERT_EQ(rename(path.c_str(), keep.c_str()), 0) << path;
    on_teardown([path, keep] {
        unlink(path.c_str());
        EXPECT_EQ(rename(keep.c_str(), path.c_str()), 0) << path;
    });
    write_file(path, "#!/bin/bash\nif [[ ${1-} == " + pattern + " ]]; then " + action + "; fi\nexec " + keep +
                         " \"$@\"\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// What the doctor could change: the appliance's settings and account files,
// /tmp and the controller map, with owners, modes, times and contents.
std::string snapshot() {
    std::string s;
    std::function<void(const std::string &)> walk = [&](const std::string &path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        s += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
             std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + "\n";
        if (S_ISREG(st.st_mode)) s += read_file(path) + "\n";
        if (!S_ISDIR(st.st_mode)) return;
        std::vector<std::string> names;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto &n : names) walk(path + "/" + n);
    };
    for (const char *p : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/config", "/etc/smb.conf",
                          "/tmp"})
        walk(p);
    return s;
}

// Processes whose command line holds `needle`.
int processes_with(const std::string &needle) {
    int n = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            const std::string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmd = read_file("/proc/" + pid + "/cmdline");
            for (char &c : cmd)
                if (c == '\0') c = ' ';
            if (cmd.find(needle) != std::string::npos) ++n;
        }
        closedir(d);
    }
    return n;
}

class Doctor : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
        // A sound appliance has its controller map; what an earlier case
        // left at its name goes first.
        for (const char *p : {"/tmp/dcip_mapping", "/tmp/elsewhere"}) remove_entry(p);
        ASSERT_EQ(pdcctl({"dcs", "EXAMPLE.TEST"}).status, 0);
        ASSERT_EQ(access("/tmp/dcip_mapping", R_OK), 0);
    }
    void TearDown() override {
        auto &list = undo_list();
        while (!list.empty()) {
            auto f = std::move(list.back());
            list.pop_back();
            f();
        }
    }
};

TEST_F(Doctor, SoundApplianceHoldsEveryProbeAndNothingChanges) {
    const std::string before = snapshot();
    pdc::test::clear_tool_calls();
    Result text = pdcctl({"doctor"});
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("\nall 22 probes hold ("), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << text.out;
    Result json = pdcctl({"--json", "doctor"});
    EXPECT_EQ(json.status, 0);
    auto probes = probes_of(json.out);
    EXPECT_EQ(probes.size(), 22u);
    EXPECT_TRUE(failing(probes).empty()) << json.out;
    EXPECT_EQ(probes["controllers"].detail, "2 of EXAMPLE.TEST: dc1.example.test, dc2.example.test");
    EXPECT_EQ(snapshot(), before);
    // Only questions were asked of the tools: versions, the ping, the trust
    // secret, the controller list, which goes to standard output alone, and
    // the clock's (the stand-in net answers no `ads info`).
    std::multiset<std::string> asked;
    for (const auto &c : pdc::test::tool_calls()) {
        std::string line = c.tool;
        for (size_t i = 1; i < c.argv.size(); ++i) line += " " + c.argv[i];
        asked.insert(line);
    }
    const std::multiset<std::string> questions = {
        "ntlm_auth --version", "wbinfo --version", "wbinfo -P", "wbinfo -t", "getDomainServers k EXAMPLE.TEST",
        "net ads info"};
    std::multiset<std::string> twice;
    for (auto &q : questions) twice.insert({q, q});
    EXPECT_EQ(asked, twice);
    // Arguments after the command are refused.
    EXPECT_EQ(pdcctl({"doctor", "extra"}).status, 2);
}

struct BrokenLink {
    const char *name;
    std::function<void()> brk;
    std::set<std::string> fails;  // the probes that must fail, and only they
    const char *detail;           // in the first of them
    bool replaces_system_files = false;
};

void PrintTo(const BrokenLink &c, std::ostream *os) { *os << c.name; }

void set_line(const std::string &path, const std::string &from, const std::string &to) {
    std::string t = read_file(path);
    const size_t at = t.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    rewrite(path, t);
}

const BrokenLink kBrokenLinks[] = {
    {"SambaOff", [] { set_line("/etc/config/appliance.conf", "[Samba]\nEnable = TRUE", "[Samba]\nEnable = FALSE"); },
     {"domain-mode"}, "domain mode off: Samba service off"},
    {"SecurityUser", [] { set_line("/etc/config/smb.conf", "security = ads", "security = user"); }, {"domain-mode"},
     "security = user in /etc/config/smb.conf"},
    {"SecurityNotSet", [] { set_line("/etc/config/smb.conf", "security = ads", ""); }, {"domain-mode"},
     "security = user (not set)"},
    {"SambaSettingsMissing", [] { move_aside("/etc/config/smb.conf"); }, {"domain-mode", "controllers"},
     "/etc/config/smb.conf is missing"},
    {"NtlmAuthMissing", [] { move_aside("/usr/local/samba/bin/ntlm_auth"); }, {"tool ntlm_auth"},
     "/usr/local/samba/bin/ntlm_auth is missing"},
    {"NtlmAuthNotExecutable", [] { change_mode("/usr/local/samba/bin/ntlm_auth", 0644); },
     {"tool ntlm_auth"}, "is not executable"},
    {"WbinfoDoesNotStart",
     [] { pdc::test::script_tool("wbinfo", "version", "", 127, "error while loading shared libraries\n"); },
     {"tool wbinfo", "winbind", "trust"}, "/usr/bin/wbinfo --version exited with 127: error while loading"},
    {"GetDomainServersMissing", [] { move_aside("/usr/bin/getDomainServers"); },
     {"tool getDomainServers", "controllers"}, "/usr/bin/getDomainServers is missing"},
    {"UsermodMissing", [] { move_aside("/usr/sbin/usermod"); }, {"tool usermod"}, "/usr/sbin/usermod is missing",
     true},
    {"WinbindNotRunning", [] { pdc::test::set_domain_state(DomainState::kWinbindDown); }, {"winbind", "trust"},
     "winbindd is not running"},
    {"ControllerUnreachable", [] { pdc::test::set_domain_state(DomainState::kControllerDown); }, {"winbind", "trust"},
     "no domain controller answers winbindd"},
    {"TrustSecretRefused",
     [] {
         pdc::test::script_tool("wbinfo", "t", "checking the trust secret for domain EXAMPLE via RPC calls failed\n", 1,
                                "error code was NT_STATUS_ACCESS_DENIED\n");
     },
     {"trust"}, "wbinfo -t exited with 1: checking the trust secret"},
    {"NoControllerInDns", [] { pdc::test::script_tool("getDomainServers", "k", "", 1); }, {"controllers"},
     "no controller of EXAMPLE.TEST found"},
    {"TmpNotSticky", [] { change_mode("/tmp", 0777); }, {"tmp"}, "writable by others without the sticky bit"},
    {"MapMissing", [] { ASSERT_EQ(unlink("/tmp/dcip_mapping"), 0); }, {"dc-map"}, "/tmp/dcip_mapping is missing"},
    {"MapIsALink",
     [] {
         ASSERT_EQ(rename("/tmp/dcip_mapping", "/tmp/elsewhere"), 0);
         ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/dcip_mapping"), 0);
     },
     {"dc-map"}, "is a symbolic link"},
    {"MapIsAFifo",
     [] {
         ASSERT_EQ(unlink("/tmp/dcip_mapping"), 0);
         ASSERT_EQ(mkfifo("/tmp/dcip_mapping", 0644), 0);
     },
     {"dc-map"}, "is not a regular file (a FIFO)"},
    {"MapOfAnotherUser", [] { ASSERT_EQ(chown("/tmp/dcip_mapping", 1000, 1000), 0); }, {"dc-map"},
     "belongs to uid 1000, not root", true},
    {"MapWritableByOthers", [] { ASSERT_EQ(chmod("/tmp/dcip_mapping", 0666), 0); }, {"dc-map"},
     "is writable by others"},
    {"MapRecordUnreadable",
     [] { write_file("/tmp/dcip_mapping", "dc1.example.test=127.0.0.1\ndc2.example.test=not-an-address\n"); },
     {"dc-map"}, "line 2 is no HOST=ADDRESS record"},
    {"PasswdRecordBroken", [] { rewrite("/etc/passwd", read_file("/etc/passwd") + "mallory:x:1066\n"); },
     {"passwd"}, "/etc/passwd line 10 is not a record of 7 fields"},
    {"GroupIsADirectory",
     [] {
         replace_with_directory("/etc/group");
     },
     {"group"}, "/etc/group is not a regular file (a directory)", true},
    {"QuickAccessListIsADirectory", [] { make_directory("/etc/config/USB_QUICK_SHARE_USER"); },
     {"quick-access"}, "/etc/config/USB_QUICK_SHARE_USER is not a regular file"},
    {"GroupTypesUnreadable", [] { make_directory("/etc/config/pdcgroup"); }, {"group-types"},
     "/etc/config/pdcgroup is not a regular file"},
    {"ShareSettingsUnreadable",
     [] {
         replace_with_directory("/etc/config/shares.conf");
     },
     {"shares"}, "the share settings cannot be read"},
    {"ClockOffTheController",
     [] {
         wrap_tool("/usr/bin/net", "ads", "echo 'Server time offset: -901'; exit 0");
     },
     {"clock"}, "901 s off the controller's clock", true},
};

class DoctorBrokenLink : public Doctor, public ::testing::WithParamInterface<BrokenLink> {};

TEST_P(DoctorBrokenLink, FailsTheBrokenLinkAloneWithinItsBound) {
    const BrokenLink &c = GetParam();
    if (c.replaces_system_files) {
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
    }
    if (c.name == std::string("ClockOffTheController") && access("/usr/bin/net", X_OK) != 0)
        GTEST_SKIP() << "Samba's net is not installed";
    c.brk();
    if (HasFatalFailure()) return;
    const std::string before = snapshot();
    Result r = pdcctl({"--json", "doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_LT(r.took, kDoctorLimit);
    auto probes = probes_of(r.out);
    EXPECT_EQ(failing(probes), c.fails) << r.out;
    const std::string first = *c.fails.begin();
    bool named = false;
    for (auto &f : c.fails) named = named || probes[f].detail.find(c.detail) != std::string::npos;
    EXPECT_TRUE(named) << c.detail << " in " << r.out;
    for (auto &f : c.fails) EXPECT_FALSE(probes[f].advice.empty()) << f;
    EXPECT_EQ(snapshot(), before) << "the doctor changed something";
    // The text form says FAIL on the same lines, with what to do.
    Result text = pdcctl({"doctor"});
    EXPECT_EQ(text.status, 1);
    for (auto &f : c.fails) EXPECT_NE(text.out.find("FAIL  " + f + " "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  -> "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Chain, DoctorBrokenLink, ::testing::ValuesIn(kBrokenLinks),
                         [](const auto &row) { return std::string(row.param.name); });

// A winbind that never answers: killed at the tool limit, the trust secret
// not asked, nothing left running, and the doctor within its bound.
TEST_F(Doctor, HangingWinbindEndsWithinTheBound) {
    struct Hang {
        const char *pattern;
        std::set<std::string> fails;
    };
    for (const Hang &h : {Hang{"-P", {"winbind", "trust"}}, Hang{"*", {"tool wbinfo", "winbind", "trust"}}}) {
        SCOPED_TRACE(h.pattern);
        // One process under the tool's name, as a hung wbinfo is.
        wrap_tool("/usr/bin/wbinfo", h.pattern, "exec -a doctor-hung-wbinfo sleep 1000");
        if (HasFatalFailure()) return;
        pdc::test::clear_tool_calls();
        Result r = pdcctl({"--json", "doctor"});
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.took, kDoctorLimit);
        auto probes = probes_of(r.out);
        EXPECT_EQ(failing(probes), h.fails) << r.out;
        const std::string hung = h.fails.count("tool wbinfo") ? "tool wbinfo" : "winbind";
        EXPECT_NE(probes[hung].detail.find("gave no answer within 4 s and was killed"), std::string::npos)
            << probes[hung].detail;
        EXPECT_EQ(probes["trust"].detail.rfind("not asked", 0), 0u) << probes["trust"].detail;
        EXPECT_EQ(processes_with("doctor-hung-wbinfo"), 0);
        std::printf("doctor: wbinfo hanging on '%s': %.1f s (bound %lld s)\n", h.pattern, r.took.count(),
                    static_cast<long long>(kDoctorLimit.count()));
        TearDown();  // the next round wraps the tool afresh
    }
}

// Tools hanging on every question (each killed at its limit, what stands on
// it not asked), and on the four questions that can all be asked in one walk,
// its longest (4 x 4 s): the doctor ends within its bound either way.
TEST_F(Doctor, HangingToolsEndWithinTheBound) {
    struct Hang {
        const char *name;
        std::vector<std::pair<std::string, std::string>> tools;  // path, first arguments that hang
        std::set<std::string> fails;
        bool replaces_system_files;
    };
    const Hang hangs[] = {
        {"every tool",
         {{"/usr/local/samba/bin/ntlm_auth", "*"}, {"/usr/bin/wbinfo", "*"}, {"/usr/bin/getDomainServers", "*"}},
         {"tool ntlm_auth", "tool wbinfo", "winbind", "trust", "controllers"},
         false},
        {"the longest walk",
         {{"/usr/local/samba/bin/ntlm_auth", "*"},
          {"/usr/bin/wbinfo", "-t"},
          {"/usr/bin/getDomainServers", "*"},
          {"/usr/bin/net", "ads"}},
         {"tool ntlm_auth", "trust", "controllers"},
         true},
    };
    for (const Hang &h : hangs) {
        SCOPED_TRACE(h.name);
        if (h.replaces_system_files && (pdc::test::sandbox_unprivileged() || access("/usr/bin/net", X_OK) != 0)) {
            std::printf("doctor: '%s' not run: it needs Samba's net and a sandbox made by root\n", h.name);
            continue;
        }
        for (const auto &[path, pattern] : h.tools) {
            wrap_tool(path, pattern, "exec -a doctor-hung-tool sleep 1000");
            if (HasFatalFailure()) return;
        }
        Result r = pdcctl({"--json", "doctor"});
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.took, kDoctorLimit);
        auto probes = probes_of(r.out);
        EXPECT_EQ(failing(probes), h.fails) << r.out;
        EXPECT_EQ(processes_with("doctor-hung-tool"), 0);
        std::printf("doctor: %s hanging: %.1f s (bound %lld s)\n", h.name, r.took.count(),
                    static_cast<long long>(kDoctorLimit.count()));
        TearDown();
    }
}

}  // namespace

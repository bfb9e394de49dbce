// pdcctl doctor on the simulated appliance: a sound appliance passes every
// probe and nothing changes; each link of the chain broken in turn fails its
// own probe (and those that stand on it) and no other, within the doctor's
// bound, also when winbind hangs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// What the doctor could change, and only that: the appliance's settings and
// account files, Samba's settings, and /tmp's own entries (the controller map
// and what could stand beside it), each with owner, mode, size and times, and
// the bytes of the small files as a hash. Never a tree below /tmp: a checkout
// and its build may lie there, written by other tests meanwhile, and a
// planted file may be gigabytes. Memory stays bounded by the number of names.
std::string snapshot() {
    std::string s;
    const auto entry = [&](const std::string &path, bool contents) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return st;
        s += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
             std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
        constexpr off_t kHashed = 1 << 20;
        if (contents && S_ISREG(st.st_mode) && st.st_size <= kHashed) {
            // FNV-1a of the bytes, read in blocks.
            unsigned long long h = 1469598103934665603ull;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            char buf[4096];
            for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
            if (fd >= 0) close(fd);
            s += " " + std::to_string(h);
        }
        s += "\n";
        return st;
    };
    const auto names_in = [](const std::string &dir) {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const char *p : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/smb.conf"}) entry(p, true);
    entry("/etc/config", false);
    for (const auto &n : names_in("/etc/config")) entry("/etc/config/" + n, true);
    // /tmp itself and the entries on its own file system; a tree mounted at a
    // name in /tmp (a checkout the sandbox shows) counts by its name only.
    const struct stat tmp = entry("/tmp", false);
    for (const auto &n : names_in("/tmp")) {
        struct stat st {};
        const std::string path = "/tmp/" + n;
        if (lstat(path.c_str(), &st) == 0 && st.st_dev != tmp.st_dev)
            s += path + " (another file system)\n";
        else
            entry(path, true);
    }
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
    // The stand-in controller answers winbind's questions but not net's: the
    // clock is not compared.
    EXPECT_NE(text.out.find("\n23 of 24 probes hold, 1 not checked, none failed ("), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << text.out;
    Result json = pdcctl({"--json", "doctor"});
    EXPECT_EQ(json.status, 0);
    auto probes = probes_of(json.out);
    EXPECT_EQ(probes.size(), 24u);
    EXPECT_TRUE(failing(probes).empty()) << json.out;
    EXPECT_EQ(not_checked(probes), std::set<std::string>{"clock"}) << json.out;
    EXPECT_EQ(probes["clock"].code, "clock-not-compared");
    EXPECT_EQ(probes["settings"].code, "settings-ok");
    EXPECT_EQ(probes["joined"].code, "joined-ok");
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
        "ntlm_auth --version", "wbinfo --version", "wbinfo -P", "wbinfo -t", "wbinfo --own-domain",
        "getDomainServers k EXAMPLE.TEST", "net ads info"};
    std::multiset<std::string> twice;
    for (auto &q : questions) twice.insert({q, q});
    EXPECT_EQ(asked, twice);
    // Arguments after the command are refused.
    EXPECT_EQ(pdcctl({"doctor", "extra"}).status, 2);
}

// Where net ads info is not asked, the realm's and the clock's probes say
// why, rather than blame an answer net never gave or a time not spent.
TEST_F(Doctor, NetNotAskedSaysWhy) {
    struct Row {
        const char *name;
        std::function<void()> brk;
        const char *joined;
        const char *clock;
    };
    const Row rows[] = {
        {"net missing", [] { move_aside("/usr/bin/net"); }, "the realm not compared: /usr/bin/net is missing",
         "not compared with a controller: /usr/bin/net is missing"},
        {"settings not read", [] { replace_with_directory("/etc/config/smb.conf"); },
         "not compared: the settings were not read",
         "not compared with a controller: net ads info not asked: the settings were not read"},
    };
    PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
    if (access("/usr/bin/net", X_OK) != 0) GTEST_SKIP() << "Samba's net is not installed";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.brk();
        if (HasFatalFailure()) return;
        Result r = pdcctl({"--json", "doctor"});
        auto probes = probes_of(r.out);
        EXPECT_NE(probes["joined"].detail.find(row.joined), std::string::npos) << r.out;
        EXPECT_EQ(probes["clock"].code, "clock-not-compared");
        EXPECT_NE(probes["clock"].detail.find(row.clock), std::string::npos) << r.out;
        TearDown();
    }
}

// The clock is never compared in the simulated appliance (see above).
const std::set<std::string> kClockOnly = {"clock"};

struct BrokenLink {
    const char *name;
    std::function<void()> brk;
    std::set<std::string> fails;  // the probes that must fail, and only they
    const char *detail;           // in one of them
    bool replaces_system_files = false;
    std::set<std::string> unchecked = kClockOnly;  // the probes not checked, and only they
    const char *code = "";                         // of one of the failing probes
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
    {"SambaSettingsMissing", [] { move_aside("/etc/config/smb.conf"); }, {"domain-mode"},
     "/etc/config/smb.conf is missing", false, {"controllers", "clock"}, "samba-settings-missing"},
    {"NtlmAuthMissing", [] { move_aside("/usr/local/samba/bin/ntlm_auth"); }, {"tool ntlm_auth"},
     "/usr/local/samba/bin/ntlm_auth is missing"},
    {"NtlmAuthNotExecutable", [] { change_mode("/usr/local/samba/bin/ntlm_auth", 0644); },
     {"tool ntlm_auth"}, "is not executable"},
    {"WbinfoDoesNotStart",
     [] { pdc::test::script_tool("wbinfo", "version", "", 127, "error while loading shared libraries\n"); },
     {"tool wbinfo"}, "/usr/bin/wbinfo --version exited with 127: error while loading", false,
     {"winbind", "trust", "joined", "clock"}, "tool-broken"},
    {"GetDomainServersMissing", [] { move_aside("/usr/bin/getDomainServers"); },
     {"tool getDomainServers"}, "/usr/bin/getDomainServers is missing", false, {"controllers", "clock"},
     "tool-missing"},
    {"UsermodMissing", [] { move_aside("/usr/sbin/usermod"); }, {"tool usermod"}, "/usr/sbin/usermod is missing",
     true},
    {"WinbindNotRunning", [] { pdc::test::set_domain_state(DomainState::kWinbindDown); }, {"winbind"},
     "winbindd is not running", false, {"trust", "joined", "clock"}, "winbind-down"},
    // DNS still lists the controllers; winbind names none reached.
    {"ControllerUnreachable", [] { pdc::test::set_domain_state(DomainState::kControllerDown); }, {"winbind"},
     "yet none answers winbindd (NT_STATUS_NO_LOGON_SERVERS)", false, {"trust", "clock"}, "winbind-no-dc"},
    {"TrustSecretRefused",
     [] {
         pdc::test::script_tool("wbinfo", "t", "checking the trust secret for domain EXAMPLE via RPC calls failed\n", 1,
                                "error code was NT_STATUS_ACCESS_DENIED\n");
     },
     {"trust"}, "wbinfo -t exited with 1: checking the trust secret", false, kClockOnly, "trust-refused"},
    // wbinfo's own word for a refused check, with no NT status.
    {"TrustRefusedInWbclientWords",
     [] {
         pdc::test::script_tool("wbinfo", "t", "checking the trust secret for domain EXAMPLE via RPC calls failed\n", 1,
                                "failed to call wbcCheckTrustCredentials: WBC_ERR_AUTH_ERROR\n");
     },
     {"trust"}, "(WBC_ERR_AUTH_ERROR)", false, kClockOnly, "trust-refused"},
    // DNS lists the controllers, winbind reaches none and names no cause:
    // the secret is the likelier fault (rejoin), the network the other.
    {"ControllerListedButWinbindRefused",
     [] {
         pdc::test::script_tool("wbinfo", "P",
                                "checking the NETLOGON for domain[EXAMPLE] dc connection to \"\" failed\n", 1,
                                "failed to call wbcPingDc: WBC_ERR_DOMAIN_NOT_FOUND\n");
         pdc::test::script_tool("wbinfo", "t", "checking the trust secret for domain EXAMPLE via RPC calls failed\n", 1,
                                "failed to call wbcCheckTrustCredentials: WBC_ERR_DOMAIN_NOT_FOUND\n");
     },
     {"winbind", "trust"}, "winbindd reaches no controller, while DNS lists dc1.example.test, dc2.example.test", false,
     {"clock"}, "winbind-refused"},
    {"NoControllerInDns", [] { pdc::test::script_tool("getDomainServers", "k", "", 1); }, {"controllers"},
     "no controller of EXAMPLE.TEST found"},
    {"TmpNotSticky", [] { change_mode("/tmp", 0777); }, {"tmp"}, "writable by others without the sticky bit"},
    // A fresh appliance: a note, with the realm to make the map for.
    {"MapNotMadeYet", [] { ASSERT_EQ(unlink("/tmp/dcip_mapping"), 0); }, {}, "", false, kClockOnly, ""},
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
     {"settings", "shares"}, "/etc/config/shares.conf is not a regular file (a directory)", false, kClockOnly,
     "shares-not-regular"},
    {"ShareSettingsGarbled",
     [] { rewrite("/etc/config/shares.conf", std::string(read_file("/etc/config/shares.conf").size(), '\0')); },
     {"settings", "shares"}, "/etc/config/shares.conf reads as empty", false, kClockOnly, "shares-garbled"},
    {"ShareSettingsLineBroken",
     [] { set_line("/etc/config/shares.conf", "[Web]", "[Web"); },
     {"settings", "shares"}, "/etc/config/shares.conf line 16 opens a section without closing it", false, kClockOnly,
     "settings-syntax"},
    {"ClockOffTheController",
     [] {
         wrap_tool("/usr/bin/net", "ads", "echo 'Server time offset: -901'; exit 0");
     },
     {"clock"}, "901 s off the controller's clock", true, {}, "clock-skew"},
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
    EXPECT_EQ(r.status, c.fails.empty() ? 0 : 1) << r.out;
    EXPECT_LT(r.took, kDoctorLimit);
    auto probes = probes_of(r.out);
    EXPECT_EQ(failing(probes), c.fails) << r.out;
    EXPECT_EQ(not_checked(probes), c.unchecked) << r.out;
    bool named = c.fails.empty(), coded = *c.code == '\0';
    for (auto &f : c.fails) {
        named = named || probes[f].detail.find(c.detail) != std::string::npos;
        coded = coded || probes[f].code == c.code;
    }
    EXPECT_TRUE(named) << c.detail << " in " << r.out;
    EXPECT_TRUE(coded) << c.code << " in " << r.out;
    EXPECT_EQ(snapshot(), before) << "the doctor changed something";
    // The text form says FAIL on the same lines, with what to do.
    Result text = pdcctl({"doctor"});
    EXPECT_EQ(text.status, r.status);
    for (auto &f : c.fails)
        EXPECT_TRUE(std::regex_search(text.out, std::regex("(^|\n)FAIL +" + f + " "))) << f << " in " << text.out;
    if (!c.fails.empty()) {
        EXPECT_NE(text.out.find("  -> "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, DoctorBrokenLink, ::testing::ValuesIn(kBrokenLinks),
                         [](const auto &row) { return std::string(row.param.name); });

// A winbind that never answers: killed at the tool limit, the trust secret
// not asked, nothing left running, and the doctor within its bound.
// The caller's SIGCHLD, ignored or blocked (as env passes it on across exec),
// changes no answer: the doctor still sees each tool it runs end.
TEST_F(Doctor, CallersSigchldChangesNoAnswer) {
    for (const char *how : {"--ignore-signal=CHLD", "--block-signal=CHLD"}) {
        SCOPED_TRACE(how);
        Result r = pdcctl({"--json", "doctor"}, {"/usr/bin/env", how});
        EXPECT_EQ(r.status, 0) << r.out;
        auto probes = probes_of(r.out);
        EXPECT_TRUE(failing(probes).empty()) << r.out;
        EXPECT_EQ(not_checked(probes), std::set<std::string>{"clock"}) << r.out;
        EXPECT_LT(r.took.count(), 10.0);
    }
}

TEST_F(Doctor, HangingWinbindEndsWithinTheBound) {
    struct Hang {
        const char *pattern;
        std::set<std::string> fails, unchecked;
    };
    for (const Hang &h : {Hang{"-P", {"winbind"}, {"trust", "joined", "clock"}},
                          Hang{"*", {"tool wbinfo"}, {"winbind", "trust", "joined", "clock"}}}) {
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
        EXPECT_EQ(not_checked(probes), h.unchecked) << r.out;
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
        std::set<std::string> fails, unchecked;
        bool replaces_system_files;
    };
    const Hang hangs[] = {
        {"every tool",
         {{"/usr/local/samba/bin/ntlm_auth", "*"}, {"/usr/bin/wbinfo", "*"}, {"/usr/bin/getDomainServers", "*"}},
         {"tool ntlm_auth", "tool wbinfo", "controllers"},
         {"winbind", "trust", "joined", "clock"},
         false},
        {"the longest walk",
         {{"/usr/local/samba/bin/ntlm_auth", "*"},
          {"/usr/bin/wbinfo", "-t"},
          {"/usr/bin/getDomainServers", "*"},
          {"/usr/bin/net", "ads"}},
         {"tool ntlm_auth", "trust", "controllers"},
         {"clock"},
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
        EXPECT_EQ(not_checked(probes), h.unchecked) << r.out;
        EXPECT_EQ(processes_with("doctor-hung-tool"), 0);
        std::printf("doctor: %s hanging: %.1f s (bound %lld s)\n", h.name, r.took.count(),
                    static_cast<long long>(kDoctorLimit.count()));
        TearDown();
    }
}

// A FIFO or a device at the name of each file the doctor reads: the doctor
// never blocks on it nor reads a device's endless bytes (the host's readers,
// which open files blind, are not handed it), fails the probe that reads
// the file, and ends within its bound.
TEST_F(Doctor, FifosAndDevicesAtEachFileNeitherBlockNorSwell) {
    struct File {
        const char *path;
        const char *probe;
    };
    const File files[] = {{"/etc/config/appliance.conf", "settings"}, {"/etc/config/smb.conf", "settings"},
                          {"/etc/config/shares.conf", "settings"},    {"/etc/smb.conf", "shares"},
                          {"/etc/passwd", "passwd"},                  {"/etc/group", "group"},
                          {"/etc/config/pdcgroup", "group-types"},    {"/etc/config/USB_QUICK_SHARE_USER", "quick-access"},
                          {"/tmp/dcip_mapping", "dc-map"}};
    struct Kind {
        const char *name;
        mode_t mode;
        dev_t dev;
        const char *says;
    };
    // A FIFO with no writer blocks its opener; /dev/zero's bytes never end.
    const Kind kinds[] = {{"fifo", S_IFIFO | 0644, 0, "is not a regular file (a FIFO)"},
                          {"zero device", S_IFCHR | 0644, makedev(1, 5), "is not a regular file (a character device)"}};
    for (const Kind &k : kinds) {
        if (k.dev != 0 && pdc::test::sandbox_unprivileged()) {
            std::printf("doctor: devices not made: the sandbox runs in a user namespace\n");
            continue;
        }
        for (const File &f : files) {
            SCOPED_TRACE(std::string(k.name) + " at " + f.path);
            const bool system_file = std::string(f.path).rfind("/etc/config/", 0) != 0 &&
                                     std::string(f.path) != "/tmp/dcip_mapping";
            if (system_file && pdc::test::sandbox_unprivileged()) continue;
            if (access(f.path, F_OK) == 0) move_aside(f.path);
            else on_teardown([p = std::string(f.path)] { unlink(p.c_str()); });
            if (HasFatalFailure()) return;
            ASSERT_EQ(mknod(f.path, k.mode, k.dev), 0) << f.path;
            if (!(access(f.path, F_OK) == 0)) continue;
            Result r = pdcctl({"--json", "doctor"});
            EXPECT_LT(r.took, kDoctorLimit);
            auto probes = probes_of(r.out);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(probes[f.probe].state, "fail") << r.out;
            EXPECT_NE(probes[f.probe].detail.find(std::string(f.path) + " " + k.says), std::string::npos)
                << probes[f.probe].detail;
            TearDown();
        }
    }
}

// Run under a 1 GiB address-space limit, an 8 GiB sparse file at a name the
// doctor reads is judged by its size and never read: no allocation of its
// size, no time spent on its zeros. The map of another user is judged by its
// owner first.
TEST_F(Doctor, HugeSparseFilesAreNotReadUnderAnAddressSpaceLimit) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "built with AddressSanitizer, whose shadow memory no 1 GiB address-space limit holds";
#endif
    constexpr off_t kEightGiB = off_t{8} << 30;
    const std::vector<std::string> limit = {"/usr/bin/prlimit", "--as=1073741824", "--"};
    struct Huge {
        const char *path;
        const char *probe;
        const char *state;
        const char *code;
        uid_t owner;
    };
    const Huge huge[] = {
        {"/tmp/dcip_mapping", "dc-map", "not-checked", "dc-map-too-large", 0},
        {"/tmp/dcip_mapping", "dc-map", "fail", "dc-map-foreign", 1000},
        {"/etc/config/shares.conf", "settings", "not-checked", "settings-too-large", 0},
        {"/etc/passwd", "passwd", "not-checked", "passwd-too-large", 0},
    };
    for (const Huge &h : huge) {
        SCOPED_TRACE(std::string(h.path) + " of uid " + std::to_string(h.owner));
        if ((h.owner != 0 || std::string(h.path) == "/etc/passwd") && pdc::test::sandbox_unprivileged()) continue;
        move_aside(h.path);
        if (HasFatalFailure()) return;
        const int fd = open(h.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << h.path;
        ASSERT_EQ(ftruncate(fd, kEightGiB), 0);
        ASSERT_EQ(pwrite(fd, "dc1.example.test=127.0.0.1\n", 27, 0), 27);
        close(fd);
        if (h.owner != 0) {
            ASSERT_EQ(chown(h.path, h.owner, h.owner), 0);
        }
        Result r = pdcctl({"--json", "doctor"}, limit);
        EXPECT_LT(r.took, kDoctorLimit);
        auto probes = probes_of(r.out);
        ASSERT_TRUE(probes.count(h.probe)) << r.status << ": " << r.out;
        EXPECT_EQ(probes[h.probe].state, h.state) << probes[h.probe].detail;
        EXPECT_EQ(probes[h.probe].code, h.code) << probes[h.probe].detail;
        if (h.owner == 0) {
            EXPECT_NE(probes[h.probe].detail.find("is 8.0 GiB, more than the 16 MiB the doctor reads"), std::string::npos)
                << probes[h.probe].detail;
        }
        std::printf("doctor: 8 GiB sparse %s of uid %u under a 1 GiB limit: %.1f s, %s %s\n", h.path,
                    static_cast<unsigned>(h.owner), r.took.count(), probes[h.probe].state.c_str(),
                    probes[h.probe].code.c_str());
        TearDown();
    }
}

// A file rewritten in place while the doctor reads it. Under the shared lock
// the host's readers and writers use, each read sees one whole version; a
// writer that takes no lock leaves the probe checked or not checked, never
// failed on a torn read.
TEST_F(Doctor, FileChangingWhileReadIsNeverMisjudged) {
    struct Writer {
        const char *path;
        const char *probe;
        bool locks;
        std::string a, b;
        std::set<std::string> states;
    };
    const std::string shares = read_file("/etc/config/shares.conf");
    const std::string passwd = read_file("/etc/passwd");
    const std::string map = read_file("/tmp/dcip_mapping");
    Writer writers[] = {
        // Each of the host's calls reads the file anew: a share listed may
        // be gone at the next question.
        {"/etc/config/shares.conf", "shares", true, shares, shares + "\n[Extra]\npath = /share/Extra\n",
         {"ok", "not-checked"}},
        {"/etc/passwd", "passwd", false, passwd, passwd + "extra:x:1500:100::/home/extra:/bin/sh\n",
         {"ok", "not-checked"}},
        {"/tmp/dcip_mapping", "dc-map", false, map, map + "dc3.example.test=127.0.0.3\n", {"ok", "not-checked"}},
    };
    for (Writer &wr : writers) {
        SCOPED_TRACE(wr.path);
        if (std::string(wr.path) == "/etc/passwd" && pdc::test::sandbox_unprivileged()) continue;
        rewrite(wr.path, wr.a);
        if (HasFatalFailure()) return;
        const int fd = open(wr.path, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::atomic<bool> stop{false};
        std::atomic<long> rewrites{0};
        std::thread writer([&] {
            for (long i = 0; !stop; ++i) {
                const std::string &t = i % 2 ? wr.b : wr.a;
                if (wr.locks) flock(fd, LOCK_EX);
                if (ftruncate(fd, 0) == 0 && pwrite(fd, t.data(), t.size(), 0) == static_cast<ssize_t>(t.size()))
                    ++rewrites;
                if (wr.locks) {
                    flock(fd, LOCK_UN);
                    // A writer that takes the lock back at once holds it for
                    // good, as far as a reader that polls for it can tell
                    // (that case is FileHeldLocked...): the host's writers
                    // rewrite now and then, so this one leaves gaps.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
        std::set<std::string> seen;
        for (int round = 0; round < 5; ++round) {
            Result r = pdcctl({"--json", "doctor"});
            EXPECT_LT(r.took, kDoctorLimit);
            auto probes = probes_of(r.out);
            const ProbeResult &p = probes[wr.probe];
            seen.insert(p.state);
            EXPECT_TRUE(wr.states.count(p.state)) << p.state << " " << p.code << ": " << p.detail;
            if (p.state == "not-checked") {
                EXPECT_EQ(p.code, std::string(wr.probe) + "-changing") << p.detail;
            }
            if (wr.locks) {
                EXPECT_EQ(probes["settings"].state, "ok") << probes["settings"].detail;
            }
        }
        stop = true;
        writer.join();
        close(fd);
        std::string states;
        for (auto &st : seen) states += " " + st;
        std::printf("doctor: %s rewritten %ld times %s a lock while read: %s\n", wr.path, rewrites.load(),
                    wr.locks ? "under" : "without", states.c_str());
        EXPECT_GT(rewrites.load(), 0);
        TearDown();
    }
}

// A writer that holds a file's lock for good: the file is left not checked
// after the doctor's wait, and a host reader, which would wait for ever, is
// not asked about it.
TEST_F(Doctor, FileHeldLockedIsNotCheckedNorHandedToTheHost) {
    std::vector<int> held;
    for (const char *path : {"/etc/config/shares.conf", "/tmp/dcip_mapping"}) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        held.push_back(fd);
    }
    Result r = pdcctl({"--json", "doctor"});
    for (int fd : held) close(fd);
    EXPECT_LT(r.took, kDoctorLimit);
    auto probes = probes_of(r.out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(not_checked(probes), (std::set<std::string>{"settings", "shares", "dc-map", "clock"})) << r.out;
    EXPECT_EQ(probes["settings"].code, "settings-locked");
    EXPECT_EQ(probes["dc-map"].code, "dc-map-locked");
    EXPECT_NE(probes["shares"].detail.find("/etc/config/shares.conf stayed locked by a writer"), std::string::npos)
        << probes["shares"].detail;
}

}  // namespace

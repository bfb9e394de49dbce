// pdcctl doctor against the private Samba domain: with the domain up every
// probe holds, the clock compared with the controller's; each way the domain
// breaks (the secret changed on the controller, winbindd killed or hung, the
// controller stopped, settings naming another workgroup or realm, garbled
// share settings, no map yet, a clock that cannot be compared) gives its own
// state, code and advice, within the doctor's bound. Each row puts back what
// it broke: the rows of this program, and the programs after it, share one
// domain.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/realdomain.h"
#include "tools/doctor_support.h"

namespace {

using namespace doctor_test;
using pdc::test::domain_control;

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return f.good();
}

// A command in the member's namespaces (outside the sandbox), by shell.
pdc::test::ControlResult member_shell(const std::string &script) {
    return domain_control({"member", "bash", "-c", script});
}

// The member's trust holds again: asked until it does (winbindd finds the
// controller at its next retry).
bool trust_holds() {
    for (int i = 0; i < 60; ++i) {
        if (member_shell("wbinfo -t").status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

constexpr char kSambaSettings[] = "/etc/config/smb.conf";
constexpr char kShareSettings[] = "/etc/config/shares.conf";
constexpr char kMap[] = "/tmp/dcip_mapping";
constexpr char kNet[] = "/usr/bin/net";
constexpr char kMachineSecret[] = "Nas1#Doctor2027secret";

// Replaces FROM with TO in the file; returns the step that puts it back.
std::function<void()> replace_line(const std::string &path, const std::string &from, const std::string &to) {
    const std::string old = read_file(path);
    std::string t = old;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << path;
    if (at != std::string::npos) {
        t.replace(at, from.size(), to);
        EXPECT_TRUE(write_file(path, t)) << path;
    }
    return [path, old] { EXPECT_TRUE(write_file(path, old)); };
}

struct Expect {
    const char *probe;
    const char *state;
    const char *code;
    const char *in_detail;  // "" for any
    const char *in_advice;  // "" for any; nullptr: no advice at all
};

struct Row {
    const char *name;
    // Breaks the link and returns how to put it back.
    std::function<std::function<void()>()> brk;
    std::vector<Expect> expect;
    int status;  // the doctor's exit status
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const Row kRows[] = {
    {"SecretChangedOnTheController",
     [] {
         // The controller takes a new password for NAS1$; the member keeps the
         // old one. winbindd restarted then reaches no controller.
         EXPECT_EQ(pdc::test::samba_tool({"user", "setpassword", "NAS1$", std::string("--newpassword=") + kMachineSecret})
                       .status,
                   0);
         pdc::test::refresh_member();  // fails: winbindd cannot reach the controller
         return std::function<void()>([] {
             // The member learns the controller's password, as a rejoin would.
             EXPECT_EQ(member_shell(std::string("printf '%s\\n' '") + kMachineSecret + "' | net changesecretpw -f").status,
                       0);
             EXPECT_TRUE(pdc::test::refresh_member(true));
             EXPECT_TRUE(trust_holds());
         });
     },
     {{"winbind", "fail", "winbind-secret-refused", "refuses the machine account (NT_STATUS_ACCESS_DENIED)",
       "rejoin the domain"},
      {"trust", "fail", "trust-refused", "NT_STATUS_ACCESS_DENIED", "rejoin the domain"},
      {"controllers", "ok", "controllers-found", "dc1.example.test", nullptr},
      {"clock", "not-checked", "clock-not-compared", "winbind reaches no controller", nullptr}},
     1},
    {"WinbindKilled",
     [] {
         EXPECT_EQ(member_shell("kill -KILL $(cat /run/samba/winbindd.pid) && sleep 0.5").status, 0);
         return std::function<void()>([] { EXPECT_TRUE(pdc::test::refresh_member()); });
     },
     {{"winbind", "fail", "winbind-down", "winbindd is not running", "start winbindd"},
      {"trust", "not-checked", "trust-not-asked", "winbindd is not running", ""},
      {"joined", "not-checked", "joined-not-asked", "", ""},
      {"controllers", "ok", "controllers-found", "", nullptr}},
     1},
    {"WinbindHung",
     [] {
         EXPECT_EQ(member_shell("kill -STOP $(cat /run/samba/winbindd.pid)").status, 0);
         return std::function<void()>([] {
             EXPECT_EQ(member_shell("kill -CONT $(cat /run/samba/winbindd.pid)").status, 0);
             EXPECT_TRUE(trust_holds());
         });
     },
     {{"winbind", "fail", "winbind-hangs", "gave no answer within 4 s and was killed: winbindd hangs",
       "restart winbindd"},
      {"trust", "not-checked", "trust-not-asked", "winbindd hangs", ""},
      {"controllers", "ok", "controllers-found", "", nullptr}},
     1},
    {"ControllerStopped",
     [] {
         EXPECT_TRUE(pdc::test::stop_controller());
         return std::function<void()>([] { EXPECT_TRUE(pdc::test::start_controller()); });
     },
     {{"winbind", "fail", "winbind-no-dc", "no domain controller answers winbindd", "check the network and the domain's DNS"},
      {"trust", "not-checked", "trust-no-dc", "no controller to check the secret with", ""},
      {"controllers", "fail", "controllers-none", "no controller of EXAMPLE.TEST found", "SRV records"},
      // The map is kept through an outage: no advice to rebuild it now.
      {"dc-map", "ok", "dc-map-ok", "", nullptr},
      {"clock", "not-checked", "clock-not-compared", "winbind reaches no controller", nullptr}},
     1},
    {"WorkgroupMismatch",
     [] { return replace_line(kSambaSettings, "workgroup = EXAMPLE", "workgroup = WRONGWG"); },
     {{"joined", "fail", "workgroup-mismatch", "winbind is joined to workgroup EXAMPLE, the settings name WRONGWG",
       "set workgroup = EXAMPLE in [global] of /etc/config/smb.conf"},
      {"winbind", "ok", "winbind-ok", "", nullptr},
      {"trust", "ok", "trust-ok", "", nullptr}},
     1},
    {"RealmMismatch",
     [] { return replace_line(kSambaSettings, "realm = EXAMPLE.TEST", "realm = WRONG.TEST"); },
     {{"joined", "fail", "realm-mismatch", "is of realm EXAMPLE.TEST, the settings name WRONG.TEST",
       "set realm = EXAMPLE.TEST in [global] of /etc/config/smb.conf"},
      {"controllers", "fail", "controllers-none", "no controller of WRONG.TEST found", "realm WRONG.TEST"},
      {"winbind", "ok", "winbind-ok", "", nullptr}},
     1},
    {"SharesGarbled",
     [] {
         // What a lost write leaves: the file's length in NUL bytes.
         const std::string old = read_file(kShareSettings);
         EXPECT_FALSE(old.empty());
         EXPECT_TRUE(write_file(kShareSettings, std::string(old.size(), '\0')));
         return std::function<void()>([old] { EXPECT_TRUE(write_file(kShareSettings, old)); });
     },
     {{"settings", "fail", "settings-syntax", "/etc/config/shares.conf reads as empty", "repair line 1"},
      {"shares", "fail", "shares-garbled", "0 shares read", "restore /etc/config/shares.conf"}},
     1},
    {"NoMapYet",
     [] {
         EXPECT_EQ(unlink(kMap), 0);
         return std::function<void()>([] { EXPECT_EQ(system(PDCCTL_PATH " dcs EXAMPLE.TEST >/dev/null"), 0); });
     },
     {{"dc-map", "ok", "dc-map-absent", "is not made yet", "run 'pdcctl dcs EXAMPLE.TEST' (as root)"}},
     0},
    {"ClockNotComparable",
     [] {
         // A net that gives no time: what a controller that answers winbind
         // but not LDAP, or a broken Samba, leaves the doctor with.
         const std::string fake = "/run/doctor-test-net";
         EXPECT_TRUE(write_file(fake, "#!/bin/sh\necho 'ads_connect: Operations error'; exit 255\n"));
         chmod(fake.c_str(), 0755);
         EXPECT_EQ(mount(fake.c_str(), kNet, nullptr, MS_BIND, nullptr), 0);
         return std::function<void()>([fake] {
             EXPECT_EQ(umount2(kNet, 0), 0);
             unlink(fake.c_str());
         });
     },
     {{"clock", "not-checked", "clock-not-compared", "net ads info exited with 255: ads_connect: Operations error",
       nullptr},
      {"joined", "ok", "joined-ok", "the realm not compared", nullptr}},
     0},
};

class DoctorRealDomainRow : public testing::TestWithParam<Row> {};

TEST_P(DoctorRealDomainRow, GivesItsStateCodeAndAdvice) {
    PDC_REQUIRE_REAL_DOMAIN();
    const Row &row = GetParam();
    ASSERT_EQ(pdcctl({"dcs", pdc::test::kDomainRealm}).status, 0);
    std::function<void()> put_back = row.brk();
    Result r = pdcctl({"--json", "doctor"});
    Result text = pdcctl({"doctor"});
    put_back();
    auto probes = probes_of(r.out);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_LT(r.took, kDoctorLimit);
    for (const Expect &e : row.expect) {
        SCOPED_TRACE(e.probe);
        ASSERT_TRUE(probes.count(e.probe)) << r.out;
        const ProbeResult &p = probes[e.probe];
        EXPECT_EQ(p.state, e.state) << p.detail;
        EXPECT_EQ(p.code, e.code) << p.detail;
        EXPECT_NE(p.detail.find(e.in_detail), std::string::npos) << p.detail;
        if (e.in_advice == nullptr) {
            EXPECT_EQ(p.advice, "");
        } else {
            EXPECT_NE(p.advice.find(e.in_advice), std::string::npos) << p.advice;
        }
    }
    std::printf("doctor, %s (%.1f s):\n%s\n", row.name, r.took.count(), text.out.c_str());
    // Put back: the doctor holds again but for what the sandbox cannot have.
    Result after = pdcctl({"--json", "doctor"});
    EXPECT_TRUE(failing(probes_of(after.out)).empty()) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Domain, DoctorRealDomainRow, testing::ValuesIn(kRows),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(DoctorRealDomain, HoldsWithTheDomainUp) {
    PDC_REQUIRE_REAL_DOMAIN();
    // The controller map, as the appliance keeps it.
    ASSERT_EQ(pdcctl({"dcs", pdc::test::kDomainRealm}).status, 0);
    Result up = pdcctl({"--json", "doctor"});
    auto probes = probes_of(up.out);
    EXPECT_EQ(up.status, 0) << up.out;
    EXPECT_TRUE(failing(probes).empty()) << up.out;
    EXPECT_TRUE(not_checked(probes).empty()) << up.out;
    EXPECT_NE(probes["winbind"].detail.find("succeeded"), std::string::npos) << probes["winbind"].detail;
    EXPECT_NE(probes["trust"].detail.find("succeeded"), std::string::npos) << probes["trust"].detail;
    EXPECT_EQ(probes["joined"].detail, "winbind is joined to EXAMPLE, realm EXAMPLE.TEST, as the settings name");
    EXPECT_NE(probes["controllers"].detail.find(pdc::test::kDomainController), std::string::npos)
        << probes["controllers"].detail;
    // Samba's net asked the controller for its time.
    EXPECT_EQ(probes["clock"].code, "clock-ok");
    EXPECT_NE(probes["clock"].detail.find("s off the controller's clock"), std::string::npos)
        << probes["clock"].detail;
    std::printf("doctor, domain up (%.1f s):\n%s\n", up.took.count(), pdcctl({"doctor"}).out.c_str());
}

}  // namespace

// vsftpd, a real daemon whose PAM service checks domain passwords through
// the library. Its session process catches SIGCHLD and, at its next step,
// blocks in wait() for the child it believes ended: a tool run of the library
// that reaches it, or whose child it could take, leaves the login unanswered.
// The daemon listens on loopback in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_run.h"
#include "sim/run_program.h"
#include "support/sim_tools.h"

namespace {

using pdc::test::Disposition;

constexpr char kService[] = "pdc-ftp";
constexpr char kConfig[] = "/etc/pdc-vsftpd.conf";
constexpr uint16_t kPort = 2121;
constexpr double kLoginTimeout = 20;  // seconds; a login answers in about one
constexpr int kParallelLogins = 20;

struct Login {
  int code = -1;      // the reply to PASS; -1 when none came in time
  int pwd_code = -1;  // after a 230: the reply to PWD (257 in a working session)
  std::string transcript;
  double seconds = 0;
};

int connect_loopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply (a "NNN-" line opens a multi-line one, "NNN " ends it);
// its code, or -1 past the deadline or at the end of the connection.
int read_reply(int fd, double deadline, std::string& transcript, std::string& pending) {
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      transcript += "< " + line;
      if (line.size() >= 4 && isdigit(line[0]) && isdigit(line[1]) && isdigit(line[2]) && line[3] == ' ')
        return std::stoi(line.substr(0, 3));
    }
    double left = deadline - pdc::test::seconds_now();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    pending.append(buf, static_cast<size_t>(got));
  }
}

bool send_line(int fd, const std::string& line, std::string& transcript, bool secret = false) {
  transcript += "> " + (secret ? std::string("PASS ***") : line) + "\n";
  std::string wire = line + "\r\n";
  return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// One FTP login, as a client that gives up after kLoginTimeout.
Login ftp_login(const std::string& user, const std::string& password) {
  Login l;
  const double start = pdc::test::seconds_now();
  const double deadline = start + kLoginTimeout;
  int fd = connect_loopback();
  if (fd < 0) {
    l.transcript = std::string("connect: ") + strerror(errno);
    return l;
  }
  std::string pending;
  if (read_reply(fd, deadline, l.transcript, pending) == 220 &&
      send_line(fd, "USER " + user, l.transcript) &&
      read_reply(fd, deadline, l.transcript, pending) == 331 &&
      send_line(fd, "PASS " + password, l.transcript, true)) {
    l.code = read_reply(fd, deadline, l.transcript, pending);
    if (l.code == 230 && send_line(fd, "PWD", l.transcript))
      l.pwd_code = read_reply(fd, deadline, l.transcript, pending);
    if (l.code > 0 && send_line(fd, "QUIT", l.transcript))
      read_reply(fd, pdc::test::seconds_now() + 2, l.transcript, pending);
  }
  close(fd);
  l.seconds = pdc::test::seconds_now() - start;
  if (l.code < 0) l.transcript += "(no answer within " + std::to_string(kLoginTimeout) + " s)\n";
  return l;
}

// Brings lo up in the network namespace the test just made.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    if_freenameindex(all);
  }
  return names;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

class Vsftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // vsftpd runs as root and takes the logged-in user's id.
    PDC_REQUIRE_ROOTS_SANDBOX_BECAUSE("vsftpd must run as root and switch to the user who logs in");
    if (!pdc::test::is_executable(PDC_VSFTPD))
      GTEST_SKIP() << "vsftpd is not installed (Debian package vsftpd)";
    if (*PDC_CLIENT_SANITIZER_RUNTIME != '\0')
      GTEST_SKIP() << "vsftpd caps its sessions' address space (RLIMIT_AS) below what the "
                      "sanitizer runtime of this build's PAM module maps; runs in the release build";
    pdc::test::clear_tool_scripts();

    // Loopback only: a network namespace whose only interface is lo.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_TRUE(loopback_up()) << strerror(errno);
    ASSERT_EQ(interfaces(), std::vector<std::string>{"lo"});

    // vsftpd looks the user up locally once PAM accepted: the domain's
    // names get local entries in the sandbox's account files.
    for (const char* user : {"alice", "bob", "carol"}) {
      if (getpwnam(user) != nullptr) continue;
      pdc::test::ProgramResult r = pdc::test::run_program({"useradd", "-m", user});
      ASSERT_EQ(r.status, 0) << "useradd " << user << ": " << r.err;
    }
    write_text(std::string("/etc/pam.d/") + kService,
               std::string("auth required ") + PDC_PAM_MODULE + "\n" +
                   "account required " + PDC_PAM_MODULE + "\n" +
                   "session required pam_permit.so\n");
    ASSERT_EQ(system("mkdir -p /run/vsftpd/empty && chmod 0755 /run/vsftpd/empty"), 0);
    write_text(kConfig,
               "listen=YES\n"
               "listen_ipv6=NO\n"
               "listen_address=127.0.0.1\n"
               "listen_port=" + std::to_string(kPort) + "\n"
               "background=NO\n"
               "anonymous_enable=NO\n"
               "local_enable=YES\n"
               "write_enable=NO\n"
               "pam_service_name=" + kService + "\n"
               "secure_chroot_dir=/run/vsftpd/empty\n"
               "xferlog_enable=NO\n"
               "syslog_enable=NO\n"
               "vsftpd_log_file=/run/vsftpd/log\n");

    daemon_ = pdc::test::start_client({PDC_VSFTPD, kConfig}, Disposition::kDefault);
    close(daemon_.in);
    daemon_.in = -1;
    const double ready_by = pdc::test::seconds_now() + 5;
    int fd = -1;
    while ((fd = connect_loopback()) < 0 && pdc::test::seconds_now() < ready_by) usleep(10000);
    ASSERT_GE(fd, 0) << "vsftpd does not listen on 127.0.0.1:" << kPort << ": " << daemon_output();
    close(fd);
  }

  void TearDown() override {
    if (daemon_.pid > 0) pdc::test::stop_client(daemon_);
  }

  std::string daemon_output() {
    std::string text;
    fcntl(daemon_.out, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(daemon_.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  pdc::test::Client daemon_;
};

struct Attempt {
  const char* name;
  const char* user;
  const char* password;
  int code;
  friend void PrintTo(const Attempt& a, std::ostream* os) { *os << a.name; }
};

// Stand-in domain EXAMPLE: carol's password is right but must change, which
// the module's account step refuses.
const Attempt kAttempts[] = {
    {"RightPassword", "alice", "Alice#2026pw", 230},
    {"WrongPassword", "alice", "Alice#2026px", 530},
    {"OtherUser", "bob", "Bob#2026pw", 230},
    {"MustChange", "carol", "Carol#2026pw", 530},
};

class VsftpdLogin : public Vsftpd, public ::testing::WithParamInterface<Attempt> {};

TEST_P(VsftpdLogin, IsAnsweredRight) {
  const Attempt& a = GetParam();
  Login l = ftp_login(a.user, a.password);
  EXPECT_EQ(l.code, a.code) << a.user << " after " << l.seconds << " s:\n" << l.transcript;
  if (l.code == 230) {
    EXPECT_EQ(l.pwd_code, 257) << l.transcript;
  }
}

INSTANTIATE_TEST_SUITE_P(Attempts, VsftpdLogin, ::testing::ValuesIn(kAttempts),
                         [](const ::testing::TestParamInfo<Attempt>& p) { return p.param.name; });

TEST_F(Vsftpd, ParallelLoginsAreAllAnsweredRight) {
  std::vector<Login> logins(kParallelLogins);
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallelLogins; ++i) {
    const Attempt& a = kAttempts[i % std::size(kAttempts)];
    clients.emplace_back([&logins, &a, i] { logins[i] = ftp_login(a.user, a.password); });
  }
  for (std::thread& t : clients) t.join();
  int unanswered = 0;
  for (int i = 0; i < kParallelLogins; ++i) {
    const Attempt& a = kAttempts[i % std::size(kAttempts)];
    if (logins[i].code < 0) ++unanswered;
    EXPECT_EQ(logins[i].code, a.code) << "login " << i << " (" << a.user << ") after "
                                      << logins[i].seconds << " s:\n" << logins[i].transcript;
    if (logins[i].code == 230) {
      EXPECT_EQ(logins[i].pwd_code, 257) << logins[i].transcript;
    }
  }
  EXPECT_EQ(unanswered, 0) << "of " << kParallelLogins << " logins";
}

}  // namespace

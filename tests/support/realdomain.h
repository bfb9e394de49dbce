// Tests against the private Samba domain (pdc_add_gtest(... REALDOMAIN)): the
// test runs in the sandbox, in the domain's network namespace, with Samba's
// real ntlm_auth at /usr/local/samba/bin/ntlm_auth, the real wbinfo at
// /usr/bin/wbinfo and sim/domain/getDomainServers at /usr/bin/getDomainServers,
// all talking to the member NAS1's winbindd. The controller dc1 runs outside
// the sandbox; the helpers below reach it through the domain's control socket
// ($PDC_REAL_DOMAIN/control, served by sim/domain/pdc-domain-control).
//
// Domain: realm EXAMPLE.TEST, workgroup EXAMPLE, controller dc1.example.test
// at 127.0.0.1. Seed accounts (a test that changes them puts them back):
//   users  alice "Alice#2026pw", bob "Bob#2026pw",
//          carol "Carol#2026pw" (must change the password at next logon),
//          dave "Dave#2026pw" (disabled)
//   groups "staff" (alice, bob), "nas admins" (alice)
//
// What the member's tools say, measured with Samba 4.17 (realdomain_test
// checks each of these):
//   - Listings come from winbindd's cache. A running winbindd trusts a listing
//     it has for "winbind cache time" (300 s by default): a user created or
//     deleted on the controller shows in `wbinfo -u` only after that, or after
//     winbindd restarts (refresh_member()).
//   - While the controller is stopped:
//       `wbinfo -u` / `wbinfo -g`: exit 0 either way. A listing that winbindd
//         fetched before comes back whole from its cache; one it never fetched
//         comes back EMPTY, still exit 0. Nothing on stderr. So neither the
//         exit status nor the output tells a stale or empty listing from a
//         true one.
//       `wbinfo -P`: exit 1; stdout
//         "checking the NETLOGON for domain[EXAMPLE] dc connection to \"\" failed",
//         stderr "failed to call wbcPingDc: WBC_ERR_DOMAIN_NOT_FOUND".
//       `wbinfo -t`: exit 1; stdout "checking the trust secret for domain
//         EXAMPLE via RPC calls failed", stderr names
//         NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND.
//       `wbinfo --online-status`: exit 0, with the line
//         "EXAMPLE : no active connection" (else "EXAMPLE : active connection").
//       `wbinfo -a EXAMPLE\U%P`: exit 1, stdout the two "... failed" lines,
//         stderr names NT_STATUS_NO_LOGON_SERVERS (and echoes U%P).
//       `getDomainServers k EXAMPLE`: exit 1, nothing on stdout (the domain's
//         DNS server is the controller).
//       `wbinfo -i EXAMPLE\U`: the cached entry, exit 0.
//       `ntlm_auth --username=U --password=P`: exit 1 and stdout
//         "NT_STATUS_NO_LOGON_SERVERS: No logon servers are currently available
//         to service the logon request. (0xc000005e)", for right and wrong
//         passwords alike.
//     A cached listing keeps coming back whole for as long as the controller
//     stays away (checked up to 330 s, past "winbind cache time").
//   - Once the controller is back, winbindd finds it only at its next retry
//     (about 7 s). Until then, and for a while after (winbindd's negative
//     connection cache in gencache, "NEG_CONN_CACHE/example.test,127.0.0.1",
//     outlives even a winbindd restart), a user listing it has not cached
//     fails inside winbindd (NT_STATUS_UNSUCCESSFUL in its log) and
//     `wbinfo -u` prints NOTHING WITH EXIT 0; the same was seen now and then
//     right after a start. start_controller() therefore restarts winbindd
//     with clean caches and waits until the seed users are listed.
//   A reconciliation that removes local entries of accounts missing from a
//   listing must not trust a listing on its exit status alone: check that the
//   controller answers (`wbinfo -P` exit 0) before and after listing, and
//   treat an empty listing as no answer.
//   - `net ads search -P FILTER sAMAccountName` (the machine's net, through
//     the member's binds) asks the controller's directory: "Got N replies",
//     then "sAMAccountName: NAME" and a blank line a reply, exit 0; a deleted
//     account is gone from it at once, while winbind's cache still resolves
//     it. Non-ASCII names (zoë) come back as plain UTF-8, not base64; the
//     directory matches ZOË to zoë. With the controller stopped: exit 255,
//     "ads_connect: No logon servers ..." on stderr.
#pragma once

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/run_program.h"

namespace pdc::test {

inline constexpr char kDomainWorkgroup[] = "EXAMPLE";
inline constexpr char kDomainRealm[] = "EXAMPLE.TEST";
inline constexpr char kDomainController[] = "dc1.example.test";
inline constexpr char kDomainControllerAddress[] = "127.0.0.1";

inline constexpr char kRealNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
inline constexpr char kRealWbinfo[] = "/usr/bin/wbinfo";
inline constexpr char kRealGetDomainServers[] = "/usr/bin/getDomainServers";

struct SeedUser {
  const char* name;
  const char* password;
};
inline constexpr SeedUser kAlice{"alice", "Alice#2026pw"};
inline constexpr SeedUser kBob{"bob", "Bob#2026pw"};
inline constexpr SeedUser kCarol{"carol", "Carol#2026pw"};  // must change at next logon
inline constexpr SeedUser kDave{"dave", "Dave#2026pw"};     // disabled

namespace detail {

inline std::string domain_state_dir() {
  const char* s = std::getenv("PDC_REAL_DOMAIN");
  return s ? s : "";
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace detail

// Why the private domain cannot be used by this test, or "" when it can.
inline std::string real_domain_skip_reason() {
  if (const char* skip = std::getenv("PDC_REAL_DOMAIN_SKIP"); skip && *skip) return skip;
  const std::string state = detail::domain_state_dir();
  if (state.empty()) return "PDC_REAL_DOMAIN is not set: the test did not run in the sandbox's real-domain mode";
  if (std::string why = detail::read_text(state + "/skip"); !why.empty()) return why;
  struct stat st;
  if (::stat((state + "/control").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return "the private domain is not running (the fixture realdomain.setup did not start it)";
  return "";
}

#define PDC_REQUIRE_REAL_DOMAIN()                                                      \
  do {                                                                                 \
    const std::string pdc_real_domain_skip_ = ::pdc::test::real_domain_skip_reason(); \
    if (!pdc_real_domain_skip_.empty())                                                \
      GTEST_SKIP() << "no real domain: " << pdc_real_domain_skip_;                    \
  } while (0)

struct ControlResult {
  int status = -1;     // the command's exit status; -1 when the socket did not answer
  std::string output;  // its standard output and error, merged
};

// Sends one request to the domain's control socket: "dc-tool ARGS..."
// (samba-tool on the controller, as Administrator), "dc-stop", "dc-start",
// "member-refresh", "dc CMD..." or "member CMD..." (CMD in the controller's or
// the member's namespaces, outside the sandbox).
inline ControlResult domain_control(const std::vector<std::string>& request) {
  ControlResult r;
  const std::string path = detail::domain_state_dir() + "/control";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    r.output = "control socket path too long: " + path;
    return r;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  std::string data;
  for (size_t i = 0; i < request.size(); ++i) {
    if (i) data.push_back('\0');
    data += request[i];
  }
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t off = 0; sent && off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) sent = false;
    else off += static_cast<size_t>(n);
  }
  std::string answer;
  if (sent && ::shutdown(fd, SHUT_WR) == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t eol = answer.find('\n');
  if (eol == std::string::npos) {
    r.output = "no answer from " + path;
    return r;
  }
  r.status = std::atoi(answer.substr(0, eol).c_str());
  r.output = answer.substr(eol + 1);
  return r;
}

// samba-tool ARGS on the controller while the domain runs, e.g.
// samba_tool({"user", "create", "zed", "Zed#2026pw"}), {"user", "disable", "zed"},
// {"group", "add", "crew"}, {"user", "delete", "zed"}.
inline ControlResult samba_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "dc-tool");
  return domain_control(args);
}

// Stops the controller (the member's winbindd keeps running) / starts it again
// and waits until the member lists the seed users. True on success.
inline bool stop_controller() { return domain_control({"dc-stop"}).status == 0; }
inline bool start_controller() { return domain_control({"dc-start"}).status == 0; }

// Restarts the member's winbindd so that its listings show what the
// controller holds now; with clean_cache, winbindd also forgets every listing
// it fetched before. True on success.
inline bool refresh_member(bool clean_cache = false) {
  return domain_control(clean_cache ? std::vector<std::string>{"member-refresh", "clean"}
                                    : std::vector<std::string>{"member-refresh"})
             .status == 0;
}

// As refresh_member(true), then, as the domain's start does, until the new
// winbindd lists a seed user and a seed group: now and then a freshly started
// winbindd answers a listing with nothing, exit 0, although the controller is
// up. For tests that reconcile against the listings, not those that measure a
// winbindd that has fetched nothing.
inline bool refresh_member_listed() {
  return domain_control({"member-refresh", "clean", "listed"}).status == 0;
}

// The controller is stopped for the scope's life and started again after it.
class ControllerStopped {
 public:
  ControllerStopped() : stopped_(stop_controller()) {}
  ~ControllerStopped() {
    if (stopped_) {
      EXPECT_TRUE(start_controller()) << "the controller did not come back";
    }
  }
  ControllerStopped(const ControllerStopped&) = delete;
  ControllerStopped& operator=(const ControllerStopped&) = delete;
  bool stopped() const { return stopped_; }

 private:
  bool stopped_;
};

// A listing tool that leaves lines out: for the wrapper's life, the
// appliance's /usr/bin/wbinfo passes every call through to the domain's real
// wbinfo, but `-u` and `-g` leave out the lines given (exactly as listed).
class ListingLeavesOut {
 public:
  static constexpr char kDir[] = "/run/pdc-wbinfo-wrapper";

  explicit ListingLeavesOut(const std::vector<std::string>& hidden) {
    ::mkdir(kDir, 0755);
    std::string lines;
    for (const std::string& h : hidden) lines += h + "\n";
    std::ofstream(std::string(kDir) + "/hidden", std::ios::trunc) << lines;
    const std::string real = detail::domain_state_dir() + "/tools/wbinfo";
    const std::string script = std::string(kDir) + "/wbinfo";
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/bash\n"
           "d=" << kDir << "\nreal='" << real << "'\n"
           "case ${1-} in\n"
           "  -u|-g) \"$real\" \"$@\" | grep -vxF -f \"$d/hidden\"; exit \"${PIPESTATUS[0]}\" ;;\n"
           "esac\n"
           "exec \"$real\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    mounted_ = ::mount(script.c_str(), kRealWbinfo, nullptr, MS_BIND, nullptr) == 0;
  }
  ~ListingLeavesOut() {
    if (mounted_) ::umount2(kRealWbinfo, 0);
    for (const char* f : {"/hidden", "/wbinfo"}) ::unlink((std::string(kDir) + f).c_str());
  }
  ListingLeavesOut(const ListingLeavesOut&) = delete;
  ListingLeavesOut& operator=(const ListingLeavesOut&) = delete;
  bool installed() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// The directory searches the library makes: for the wrapper's life,
// /usr/bin/net (the machine's real net, which reads the member's binds) is a
// script that records each call's arguments (one line each, NUL-separated)
// and runs a copy of the real net. With hold_search(n), the n-th
// `ads search` waits until the test calls go(), so that a fault can strike
// between the listings and that search.
class DirectorySearches {
 public:
  static constexpr char kDir[] = "/run/pdc-net-wrapper";
  static constexpr char kNet[] = "/usr/bin/net";

  DirectorySearches() {
    ::mkdir(kDir, 0755);
    const std::string real = std::string(kDir) + "/net.real";
    {
      std::ifstream in(kNet, std::ios::binary);
      std::ofstream out(real, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    ::chmod(real.c_str(), 0755);
    ::unlink((std::string(kDir) + "/calls").c_str());
    const std::string script = std::string(kDir) + "/net";
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/bash\n"
           "d=" << kDir << "\n"
           "printf '%s\\0' \"$@\" >>\"$d/calls\"; echo >>\"$d/calls\"\n"
           "if [[ ${1-} == ads && ${2-} == search && -f $d/hold ]]; then\n"
           "  n=$(grep -c '^ads' \"$d/calls\")\n"
           "  if [[ $n == $(<\"$d/hold\") ]] && mkdir \"$d/held\" 2>/dev/null; then\n"
           "    for ((i = 0; i < 1200; i++)); do [[ -e $d/go ]] && break; sleep 0.05; done\n"
           "  fi\n"
           "fi\n"
           "exec \"$d/net.real\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    mounted_ = ::mount(script.c_str(), kNet, nullptr, MS_BIND, nullptr) == 0;
  }
  ~DirectorySearches() {
    if (mounted_) ::umount2(kNet, 0);
    for (const char* f : {"/calls", "/net", "/net.real", "/hold", "/go"}) ::unlink((std::string(kDir) + f).c_str());
    ::rmdir((std::string(kDir) + "/held").c_str());
  }
  DirectorySearches(const DirectorySearches&) = delete;
  DirectorySearches& operator=(const DirectorySearches&) = delete;
  bool installed() const { return mounted_; }

  // The filters of the searches so far, oldest first.
  std::vector<std::string> filters() const {
    std::vector<std::string> out;
    std::ifstream in(std::string(kDir) + "/calls", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      size_t at = 0;
      for (size_t nul; (nul = line.find('\0', at)) != std::string::npos; at = nul + 1)
        args.push_back(line.substr(at, nul - at));
      if (args.size() >= 4 && args[0] == "ads" && args[1] == "search") out.push_back(args[3]);
    }
    return out;
  }
  void hold_search(int n) {
    ::rmdir((std::string(kDir) + "/held").c_str());
    ::unlink((std::string(kDir) + "/go").c_str());
    std::ofstream(std::string(kDir) + "/hold", std::ios::trunc) << n << "\n";
  }
  // Waits (up to 60 s) until the held search is waiting; false if none came.
  bool wait_for_search() const {
    struct stat st;
    for (int i = 0; i < 1200; ++i) {
      if (::stat((std::string(kDir) + "/held").c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void go() { std::ofstream(std::string(kDir) + "/go"); }
  void no_hold() { ::unlink((std::string(kDir) + "/hold").c_str()); }

 private:
  bool mounted_ = false;
};

// The lines of a tool's output, without their line ends.
inline std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline bool has_line(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = output_lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace pdc::test

// pdcctl doctor: one probe for each link the library's domain operations
// stand on, from the settings that switch domain mode on to the clock. It
// reads and runs tools that answer questions only; it writes nothing, and a
// tool that hangs is killed at its limit so the walk always ends.
#include "doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "paths.h"

extern char **environ;

namespace pdcctl {
namespace {

using Clock = std::chrono::steady_clock;
namespace paths = pdc::paths;

constexpr char kAppSettings[] = "/etc/config/appliance.conf";
constexpr char kShareSettings[] = "/etc/config/shares.conf";
constexpr char kNet[] = "/usr/bin/net";
constexpr size_t kOutputCap = 64 * 1024;
// Kerberos refuses tickets past five minutes of skew against the controller.
constexpr long kMaxClockSkew = 300;
// A clock before this has lost its setting (no battery, no time service).
constexpr time_t kEarliestSaneTime = 1704067200;  // 2024-01-01

struct Probe {
    std::string name;
    bool ok = false;
    std::string detail;
    std::string advice;
};

// Text from tools and files made safe for a terminal and for JSON: printable
// ASCII only, the rest shown as '?'.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += (c >= 0x20 && c < 0x7f) ? ch : (c == '\t' ? ' ' : '?');
    }
    return out;
}

std::string first_line(std::string_view s) {
    while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
    const size_t nl = s.find('\n');
    std::string line = printable(s.substr(0, nl));
    constexpr size_t kMaxShown = 160;
    if (line.size() > kMaxShown) line = line.substr(0, kMaxShown) + "...";
    return line;
}

std::string errno_text(int err) { return std::strerror(err); }

// ---- a bounded tool run ---------------------------------------------------

enum class Outcome { kExited, kTimedOut, kSignaled, kNotStarted };

struct ToolRun {
    Outcome outcome = Outcome::kNotStarted;
    int exit_code = -1;
    int signal = 0;
    std::string output;  // standard output and error, as written
    int start_error = 0;
    std::chrono::milliseconds limit{};  // what it was given
    bool exited_with(int code) const { return outcome == Outcome::kExited && exit_code == code; }
};

class Budget {
public:
    explicit Budget(Clock::time_point end) : end_(end) {}
    // The deadline of the next tool run, or nullopt when the walk's time is spent.
    std::optional<Clock::time_point> next_deadline() const {
        const auto now = Clock::now();
        // Keep a little for the probes after the last run and for the report.
        const auto usable_end = end_ - std::chrono::milliseconds(500);
        if (now >= usable_end) return std::nullopt;
        const auto d = now + kDoctorToolLimit;
        return d < usable_end ? d : usable_end;
    }

private:
    Clock::time_point end_;
};

// Runs argv (an absolute path, no PATH search, no shell) with standard input
// /dev/null and its output and error in one pipe, until it ends or the
// deadline passes; then its process group is killed and it is reaped. It
// runs in a group of its own so that a helper it forked goes with it.
ToolRun run_bounded(const std::vector<std::string> &args, Clock::time_point deadline) {
    ToolRun r;
    r.limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        r.start_error = errno;
        return r;
    }
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Tools answer in their untranslated words, which the probes read.
    std::vector<std::string> env_store;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_store.emplace_back(*e);
    env_store.emplace_back("LC_ALL=C");
    std::vector<char *> envp;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.start_error = rc;
        return r;
    }
    // Non-blocking reads: once the tool has ended, what its pipe holds is
    // taken and a grandchild that kept the pipe open is not waited for.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto drain = [&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;  // true at end of output
            if (r.output.size() < kOutputCap)
                r.output.append(buf, std::min(static_cast<size_t>(n), kOutputCap - r.output.size()));
        }
    };
    int status = 0;
    bool ended = false;
    bool eof = false;
    for (;;) {
        // Seen ended but not yet reaped: its pid, and so its group's id,
        // cannot be taken by another process before the group is killed.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            ended = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (eof) {
            // Output closed, the tool still running: look again shortly.
            ::usleep(10000);
            continue;
        }
        pollfd p{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int wait_ms = static_cast<int>(std::min<long long>(left, 20));
        if (poll(&p, 1, wait_ms) > 0) eof = drain();
    }
    // The whole group goes (a helper the tool left, or the tool past its
    // deadline), then the tool itself in case it left the group.
    kill(-pid, SIGKILL);
    if (!ended) kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        r.outcome = Outcome::kTimedOut;
    } else {
        if (WIFEXITED(status)) {
            r.outcome = Outcome::kExited;
            r.exit_code = WEXITSTATUS(status);
        } else {
            r.outcome = Outcome::kSignaled;
            r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
    }
    drain();
    close(fds[0]);
    return r;
}

std::string limit_text(std::chrono::milliseconds limit) {
    char t[32];
    std::snprintf(t, sizeof t, "%.0f s", std::chrono::duration<double>(limit).count());
    return t;
}

// How a run that did not exit 0 went, in words.
std::string run_failure(const std::string &what, const ToolRun &r) {
    switch (r.outcome) {
    case Outcome::kNotStarted: return what + " could not be started: " + errno_text(r.start_error);
    case Outcome::kTimedOut: return what + " gave no answer within " + limit_text(r.limit) + " and was killed";
    case Outcome::kSignaled: return what + " was ended by signal " + std::to_string(r.signal);
    case Outcome::kExited: break;
    }
    std::string line = first_line(r.output);
    return what + " exited with " + std::to_string(r.exit_code) + (line.empty() ? "" : ": " + line);
}

// ---- the probes -------------------------------------------------------------

struct Walk {
    Budget budget;
    std::vector<Probe> probes;
    bool winbind_hangs = false;

    Probe &add(std::string name, bool ok, std::string detail, std::string advice = "") {
        probes.push_back({std::move(name), ok, std::move(detail), ok ? "" : std::move(advice)});
        return probes.back();
    }

    // A run within the walk's budget; nullopt (and a failed probe) when the
    // budget is spent.
    std::optional<ToolRun> run(const std::string &probe, const std::vector<std::string> &argv) {
        auto deadline = budget.next_deadline();
        if (!deadline) {
            add(probe, false, "not run: the doctor's " + std::to_string(kDoctorLimit.count()) + " s are spent",
                "run the probes that hang on their own and see why their tools do not answer");
            return std::nullopt;
        }
        return run_bounded(argv, *deadline);
    }
};

// A whole file read without following a link or waiting on a FIFO.
struct FileRead {
    bool ok = false;
    std::string text;
    std::string problem;  // why not, in words
    struct stat st {};
};

FileRead read_whole(const char *path, bool regular_only = true) {
    FileRead f;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        f.problem = err == ELOOP ? std::string(path) + " is a symbolic link"
                                 : std::string(path) + " cannot be opened: " + errno_text(err);
        f.st.st_mode = 0;
        if (err == ENOENT) f.problem = std::string(path) + " is missing";
        return f;
    }
    if (fstat(fd, &f.st) != 0) {
        f.problem = std::string(path) + ": " + errno_text(errno);
        close(fd);
        return f;
    }
    if (regular_only && !S_ISREG(f.st.st_mode)) {
        f.problem = std::string(path) + " is not a regular file" +
                    (S_ISDIR(f.st.st_mode) ? " (a directory)" : S_ISFIFO(f.st.st_mode) ? " (a FIFO)" : "");
        close(fd);
        return f;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.problem = std::string(path) + " cannot be read to its end: " + errno_text(errno);
            close(fd);
            return f;
        }
        if (n == 0) break;
        f.text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    f.ok = true;
    return f;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A key of [global] in Samba's settings, read through the host as the
// library reads it; nullopt when the key is not set.
std::optional<std::string> samba_setting(const char *key) {
    // A default no setting can hold tells "not set" apart from any value.
    constexpr char kUnset[] = "\x01";
    char value[257] = "";
    Get_Private_Profile_String("global", key, kUnset, value, sizeof value, paths::kSambaConf);
    value[sizeof value - 1] = '\0';
    if (std::strcmp(value, kUnset) == 0) return std::nullopt;
    return std::string(value);
}

struct DomainSettings {
    std::string workgroup;
    std::string realm;
};

DomainSettings probe_domain_mode(Walk &w) {
    DomainSettings ds;
    const bool samba_on = Get_Profile_Boolean("Samba", "Enable", 0) != 0;
    FileRead conf = read_whole(paths::kSambaConf);
    std::optional<std::string> security;
    if (conf.ok) {
        security = samba_setting("security");
        ds.realm = samba_setting("realm").value_or("");
    }
    char workgroup[272] = "";
    const int wg = Get_Samba3_Workgroup_Name(workgroup);
    workgroup[sizeof workgroup - 1] = '\0';
    if (wg >= 0) ds.workgroup = workgroup;

    const bool enabled = PDC_Is_Enabled() == 1;
    std::string detail = std::string("Samba service ") + (samba_on ? "on" : "off") + " ([Samba] Enable in " +
                         kAppSettings + "), security = " +
                         (conf.ok ? (security ? printable(*security) : "user (not set)") : "user (" + conf.problem + ")") +
                         " in " + paths::kSambaConf;
    if (!enabled) {
        std::string advice = !samba_on ? "switch the Samba service on ([Samba] Enable = TRUE)"
                             : !conf.ok ? std::string("restore ") + paths::kSambaConf + " with security = ads in [global]"
                                        : std::string("set security = ads in [global] of ") + paths::kSambaConf +
                                              " and join the domain";
        w.add("domain-mode", false, "domain mode off: " + detail, advice);
        return ds;
    }
    w.add("domain-mode", true, "domain mode on: " + detail);
    if (wg < 0 || ds.workgroup.empty())
        w.add("workgroup", false, "the workgroup cannot be read (status " + std::to_string(wg) + ")",
              std::string("set workgroup in [global] of ") + paths::kSambaConf);
    else
        w.add("workgroup", true, "workgroup " + printable(ds.workgroup) +
                                     (ds.realm.empty() ? "" : ", realm " + printable(ds.realm)));
    return ds;
}

// Present and executable at the path the library runs it by; Samba's own
// tools must also start and answer --version.
bool probe_tool(Walk &w, const char *path, bool ask_version) {
    std::string name = std::string("tool ") + (std::strrchr(path, '/') + 1);
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int err = errno;
        w.add(name, false, std::string(path) + (err == ENOENT ? " is missing" : ": " + errno_text(err)),
              std::string("install it at ") + path + " (the library runs it by that path)");
        return false;
    }
    if (!S_ISREG(st.st_mode) || access(path, X_OK) != 0) {
        w.add(name, false, std::string(path) + (S_ISREG(st.st_mode) ? " is not executable" : " is not a regular file"),
              std::string("chmod 755 ") + path + " or reinstall it");
        return false;
    }
    if (!ask_version) {
        w.add(name, true, std::string(path) + " is executable");
        return true;
    }
    auto r = w.run(name, {path, "--version"});
    if (!r) return false;
    if (!r->exited_with(0) || first_line(r->output).empty()) {
        w.add(name, false, run_failure(std::string(path) + " --version", *r),
              "reinstall Samba's tools (winbind, samba packages); a tool that does not start cannot answer a login");
        return false;
    }
    w.add(name, true, std::string(path) + ": " + first_line(r->output));
    return true;
}

void probe_winbind(Walk &w, bool wbinfo_usable) {
    if (!wbinfo_usable) {
        w.add("winbind", false, "not asked: wbinfo cannot be run", "make wbinfo runnable first (see 'tool wbinfo')");
        w.add("trust", false, "not asked: wbinfo cannot be run", "make wbinfo runnable first (see 'tool wbinfo')");
        return;
    }
    auto ping = w.run("winbind", {paths::kWbinfo, "-P"});
    if (!ping) return;
    const std::string text = ping->output;
    if (ping->exited_with(0)) {
        w.add("winbind", true, "wbinfo -P: " + first_line(text));
    } else if (ping->outcome == Outcome::kTimedOut) {
        w.winbind_hangs = true;
        w.add("winbind", false, run_failure("wbinfo -P", *ping) + ": winbindd hangs",
              "restart winbindd (systemctl restart winbind) and look at its log");
    } else if (text.find("WINBIND_NOT_AVAILABLE") != std::string::npos) {
        w.add("winbind", false, run_failure("wbinfo -P", *ping) + ": winbindd is not running",
              "start winbindd (systemctl start winbind)");
    } else {
        w.add("winbind", false, run_failure("wbinfo -P", *ping) + ": no domain controller answers winbindd",
              "check that a controller of the domain runs and is reachable (network, DNS); "
              "while none answers, domain logins fail and reconciliation changes nothing");
    }
    if (w.winbind_hangs) {
        w.add("trust", false, "not asked: winbindd hangs", "restart winbindd, then run the doctor again");
        return;
    }
    auto trust = w.run("trust", {paths::kWbinfo, "-t"});
    if (!trust) return;
    if (trust->exited_with(0))
        w.add("trust", true, "wbinfo -t: " + first_line(trust->output));
    else
        w.add("trust", false, run_failure("wbinfo -t", *trust),
              ping->exited_with(0) ? "the machine account's secret is refused: rejoin the domain (net ads join -U ADMIN)"
                                   : "no controller to check the secret with: bring one back (see 'winbind')");
}

void probe_controllers(Walk &w, const DomainSettings &ds, bool tool_usable) {
    const std::string domain = !ds.realm.empty() ? ds.realm : ds.workgroup;
    if (domain.empty()) {
        w.add("controllers", false, "not asked: neither realm nor workgroup is set",
              std::string("set realm and workgroup in [global] of ") + paths::kSambaConf);
        return;
    }
    if (!tool_usable) {
        w.add("controllers", false, "not asked: getDomainServers cannot be run",
              "make getDomainServers runnable first (see 'tool getDomainServers')");
        return;
    }
    // The tool prints to standard output only: the controller list file and
    // the address map stay as they are.
    auto r = w.run("controllers", {paths::kGetDomainServers, "k", domain});
    if (!r) return;
    std::vector<std::string> hosts;
    for (auto line : split_lines(r->output))
        if (line.substr(0, 7) == "target=" && line.size() > 7) hosts.emplace_back(printable(line.substr(7)));
    if (r->outcome != Outcome::kExited || hosts.empty()) {
        w.add("controllers", false,
              "no controller of " + printable(domain) + " found" +
                  (r->exited_with(0) ? "" : " (" + run_failure("getDomainServers", *r) + ")"),
              "check the domain's DNS (SRV records _ldap._tcp.dc._msdcs." + printable(domain) +
                  ") and the appliance's resolver");
        return;
    }
    std::string list;
    for (size_t i = 0; i < hosts.size() && i < 4; ++i) list += (i ? ", " : "") + hosts[i];
    if (hosts.size() > 4) list += ", ...";
    w.add("controllers", true, std::to_string(hosts.size()) + " of " + printable(domain) + ": " + list);
}

// Whether the file system of /tmp can swap two names at once
// (renameat2 RENAME_EXCHANGE), which puts the map in place while keeping
// whatever stood at its name.
bool exchanges_names(long type) {
    switch (type) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
    }
}

void probe_tmp(Walk &w) {
    struct stat st {};
    if (lstat("/tmp", &st) != 0 || !S_ISDIR(st.st_mode)) {
        w.add("tmp", false, "/tmp is not a directory", "restore /tmp as a directory, mode 1777");
        return;
    }
    struct statvfs vfs {};
    struct statfs fs {};
    if (statvfs("/tmp", &vfs) != 0 || statfs("/tmp", &fs) != 0) {
        w.add("tmp", false, "/tmp: " + errno_text(errno), "check the mount of /tmp");
        return;
    }
    std::vector<std::string> faults;
    if (st.st_uid != 0) faults.push_back("owned by uid " + std::to_string(st.st_uid) + ", not root");
    if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        faults.push_back("writable by others without the sticky bit");
    if (vfs.f_flag & ST_RDONLY) faults.push_back("mounted read-only");
    if (vfs.f_bavail == 0) faults.push_back("full");
    if (vfs.f_favail == 0 && vfs.f_files != 0) faults.push_back("out of inodes");
    if (!exchanges_names(static_cast<long>(fs.f_type))) {
        char t[32];
        std::snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(fs.f_type));
        faults.push_back(std::string("on a file system (") + t + ") not known to swap names (renameat2 exchange)");
    }
    if (!faults.empty()) {
        std::string d = "/tmp is";
        for (size_t i = 0; i < faults.size(); ++i) d += (i ? "; " : " ") + faults[i];
        w.add("tmp", false, d, "mount /tmp as tmpfs (or a local file system), root's, mode 1777, with room");
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    w.add("tmp", true, std::string("/tmp: mode ") + mode + ", root's, writable, swaps names");
}

void probe_dc_map(Walk &w) {
    FileRead f = read_whole(paths::kDcIpMap);
    const std::string advice_make = "run 'pdcctl dcs DOMAIN' (as root) to rebuild it";
    if (!f.ok) {
        if (f.st.st_mode == 0 && f.problem.find("missing") != std::string::npos)
            w.add("dc-map", false, f.problem + ": no controller's address can be looked up", advice_make);
        else
            w.add("dc-map", false, f.problem + ": the library will not read it",
                  "move it aside (root's 'pdcctl dcs DOMAIN' does so and puts the map in place)");
        return;
    }
    if (f.st.st_uid != 0 && f.st.st_uid != geteuid()) {
        w.add("dc-map", false,
              std::string(paths::kDcIpMap) + " belongs to uid " + std::to_string(f.st.st_uid) +
                  ", not root: the library will not read it",
              "remove it and " + advice_make);
        return;
    }
    if (f.st.st_mode & (S_IWGRP | S_IWOTH)) {
        w.add("dc-map", false, std::string(paths::kDcIpMap) + " is writable by others: its addresses cannot be trusted",
              "remove it and " + advice_make);
        return;
    }
    int records = 0;
    int line_no = 0;
    for (auto line : split_lines(f.text)) {
        ++line_no;
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        std::string address(eq == std::string_view::npos ? "" : line.substr(eq + 1));
        in_addr a{};
        if (eq == 0 || eq == std::string_view::npos || inet_pton(AF_INET, address.c_str(), &a) != 1) {
            w.add("dc-map", false,
                  std::string(paths::kDcIpMap) + " line " + std::to_string(line_no) +
                      " is no HOST=ADDRESS record: '" + first_line(line) + "'",
                  advice_make);
            return;
        }
        ++records;
    }
    if (records == 0) {
        w.add("dc-map", false, std::string(paths::kDcIpMap) + " holds no controller", advice_make);
        return;
    }
    w.add("dc-map", true, std::string(paths::kDcIpMap) + ": " + std::to_string(records) +
                              (records == 1 ? " record" : " records") + ", root's, not writable by others");
}

// An account file read to its end, each record with the fields it must have.
void probe_account_file(Walk &w, const char *name, const char *path, size_t fields) {
    FileRead f = read_whole(path);
    if (!f.ok) {
        w.add(name, false, f.problem + ": local and domain accounts cannot be told apart",
              std::string("restore ") + path + " from a backup");
        return;
    }
    int entries = 0;
    int line_no = 0;
    for (auto line : split_lines(f.text)) {
        ++line_no;
        if (line.empty()) continue;
        size_t colons = 0;
        for (char c : line) colons += c == ':';
        if (colons + 1 != fields || line.front() == ':') {
            w.add(name, false,
                  std::string(path) + " line " + std::to_string(line_no) + " is not a record of " +
                      std::to_string(fields) + " fields",
                  std::string("repair line ") + std::to_string(line_no) + " of " + path + " (vipw / vigr)");
            return;
        }
        ++entries;
    }
    w.add(name, true, std::string(path) + ": " + std::to_string(entries) + " entries, read to the end");
}

void probe_optional_files(Walk &w) {
    // Missing lists and a missing type file are normal: the library leaves
    // a missing list alone and counts a group without a field as local.
    std::vector<std::string> seen, bad;
    for (const char *path : {paths::kQuickUserList, paths::kQuickGroupList}) {
        FileRead f = read_whole(path);
        if (f.ok)
            seen.push_back(std::string(std::strrchr(path, '/') + 1) + " " + std::to_string(split_lines(f.text).size()) +
                           " lines");
        else if (f.problem.find("missing") == std::string::npos)
            bad.push_back(f.problem);
    }
    if (!bad.empty()) {
        std::string d;
        for (size_t i = 0; i < bad.size(); ++i) d += (i ? "; " : "") + bad[i];
        w.add("quick-access", false, d + ": the pruning leaves such a list as it is",
              "restore the list as a regular file of names, one a line");
    } else {
        std::string d = seen.empty() ? "no quick-access lists (none to prune)" : "";
        for (size_t i = 0; i < seen.size(); ++i) d += (i ? ", " : "") + seen[i];
        w.add("quick-access", true, d);
    }
    FileRead types = read_whole(paths::kGroupTypeFile);
    if (!types.ok && types.problem.find("missing") == std::string::npos)
        w.add("group-types", false, types.problem + ": every group's type reads as local",
              std::string("restore ") + paths::kGroupTypeFile + " as a regular file");
    else
        w.add("group-types", true,
              types.ok ? std::string(paths::kGroupTypeFile) + " readable"
                       : std::string(paths::kGroupTypeFile) + " absent (every group local)");
}

void probe_shares(Walk &w) {
    const int count = Get_NAS_Share_List(nullptr, 0);
    if (count < 0) {
        w.add("shares", false, "the share settings cannot be read (status " + std::to_string(count) + ")",
              std::string("check ") + kShareSettings + ": the share sweeps stop at once without it");
        return;
    }
    std::vector<nas_share_info> shares(static_cast<size_t>(count));
    const int got = count > 0 ? Get_NAS_Share_List(shares.data(), count) : 0;
    if (got < 0) {
        w.add("shares", false, "the share list cannot be read (status " + std::to_string(got) + ")",
              std::string("check ") + kShareSettings);
        return;
    }
    for (int i = 0; i < got && i < count; ++i) {
        nas_share_info &s = shares[static_cast<size_t>(i)];
        s.name[sizeof s.name - 1] = '\0';
        for (char kind : {'R', 'W', 'I'}) {
            const int n = Get_NAS_User_List_For_Share(s.name, kind, nullptr, 0);
            if (n < 0) {
                w.add("shares", false,
                      std::string("the ") + kind + " list of share " + printable(s.name) +
                          " cannot be read (status " + std::to_string(n) + ")",
                      std::string("check the share's settings in ") + kShareSettings);
                return;
            }
        }
    }
    FileRead smb = read_whole(paths::kSmbConf);
    if (!smb.ok && smb.problem.find("missing") == std::string::npos) {
        w.add("shares", false, smb.problem, "let the appliance rebuild it (Refresh_Samba)");
        return;
    }
    w.add("shares", true,
          std::to_string(got) + (got == 1 ? " share" : " shares") + ", access lists readable" +
              (smb.ok ? ", " + std::string(paths::kSmbConf) + " readable" : ""));
}

void probe_clock(Walk &w, bool controller_answers) {
    const time_t now = time(nullptr);
    char when[64] = "";
    struct tm tmv {};
    if (gmtime_r(&now, &tmv) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    if (now < kEarliestSaneTime) {
        w.add("clock", false, std::string("the clock says ") + when + ": it was never set",
              "set the clock (NTP against the domain's controllers): Kerberos refuses a skew past 5 minutes");
        return;
    }
    struct stat st {};
    if (!controller_answers || stat(kNet, &st) != 0 || access(kNet, X_OK) != 0) {
        w.add("clock", true, std::string(when) + " (not compared with a controller: " +
                                 (controller_answers ? std::string(kNet) + " is missing" : "winbind reached none") + ")");
        return;
    }
    auto r = w.run("clock", {kNet, "ads", "info"});
    if (!r) return;
    std::optional<long> offset;
    for (auto line : split_lines(r->output)) {
        constexpr std::string_view key = "Server time offset:";
        if (line.substr(0, key.size()) == key) {
            std::string v(line.substr(key.size()));
            char *end = nullptr;
            const long o = std::strtol(v.c_str(), &end, 10);
            if (end != v.c_str()) offset = o;
        }
    }
    if (!offset) {
        w.add("clock", true,
              std::string(when) + " (not compared with a controller: " + run_failure("net ads info", *r) + ")");
        return;
    }
    const long skew = *offset < 0 ? -*offset : *offset;
    if (skew > kMaxClockSkew) {
        w.add("clock", false,
              std::string(when) + ", " + std::to_string(skew) + " s off the controller's clock",
              "set the clock from the controller (NTP): Kerberos refuses a skew past 5 minutes");
        return;
    }
    w.add("clock", true, std::string(when) + ", " + std::to_string(*offset) + " s off the controller's clock");
}

// ---- output ---------------------------------------------------------------

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;  // printable ASCII only (see printable)
    }
    return out + "\"";
}

void print_text(const std::vector<Probe> &probes, int failed, double seconds) {
    size_t width = 0;
    for (const auto &p : probes) width = std::max(width, p.name.size());
    for (const auto &p : probes) {
        std::printf("%-4s  %-*s  %s\n", p.ok ? "ok" : "FAIL", static_cast<int>(width), p.name.c_str(),
                    p.detail.c_str());
        if (!p.ok && !p.advice.empty())
            std::printf("      %-*s  -> %s\n", static_cast<int>(width), "", p.advice.c_str());
    }
    if (failed == 0)
        std::printf("all %zu probes hold (%.1f s; the doctor ends within %lld s)\n", probes.size(), seconds,
                    static_cast<long long>(kDoctorLimit.count()));
    else
        std::printf("%d of %zu probes failed (%.1f s; the doctor ends within %lld s)\n", failed, probes.size(), seconds,
                    static_cast<long long>(kDoctorLimit.count()));
}

void print_json(const std::vector<Probe> &probes, int failed, double seconds) {
    std::string out = "{\"ok\":";
    out += failed == 0 ? "true" : "false";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds);
    out += ",\"seconds\":";
    out += secs;
    out += ",\"limit_seconds\":" + std::to_string(kDoctorLimit.count()) + ",\"probes\":[";
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto &p = probes[i];
        if (i) out += ",";
        out += "{\"name\":" + json_string(p.name) + ",\"ok\":" + (p.ok ? "true" : "false") +
               ",\"detail\":" + json_string(p.detail) + ",\"advice\":" + json_string(p.advice) + "}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
}

}  // namespace

int run_doctor(bool json) {
    const auto start = Clock::now();
    Walk w{Budget(start + kDoctorLimit), {}, false};

    const DomainSettings ds = probe_domain_mode(w);
    probe_tool(w, paths::kNtlmAuth, true);
    const bool wbinfo_ok = probe_tool(w, paths::kWbinfo, true);
    const bool gds_ok = probe_tool(w, paths::kGetDomainServers, false);
    for (const char *tool : {paths::kAppriv, paths::kUsermod, paths::kUserdel, paths::kGroupdel, paths::kRm, paths::kMv})
        probe_tool(w, tool, false);
    probe_winbind(w, wbinfo_ok);
    bool controller_answers = false;
    for (const auto &p : w.probes)
        if (p.name == "winbind") controller_answers = p.ok;
    probe_controllers(w, ds, gds_ok);
    probe_tmp(w);
    probe_dc_map(w);
    probe_account_file(w, "passwd", paths::kPasswd, 7);
    probe_account_file(w, "group", paths::kGroup, 4);
    probe_optional_files(w);
    probe_shares(w);
    probe_clock(w, controller_answers);

    int failed = 0;
    for (const auto &p : w.probes) failed += p.ok ? 0 : 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (json)
        print_json(w.probes, failed, seconds);
    else
        print_text(w.probes, failed, seconds);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace pdcctl

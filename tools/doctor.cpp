// pdcctl doctor: one probe for each link the library's domain operations
// stand on, from the settings that switch domain mode on to the clock. It
// reads files and runs tools that answer questions only; a tool that hangs
// is killed at its limit and every file is read within a cap, so the walk
// always ends and never runs out of memory.
#include "doctor.h"
#include "spawn_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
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
constexpr const auto &kNet = paths::kNet;  // the reconciliation runs the same net
constexpr size_t kOutputCap = 64 * 1024;
// Kerberos refuses tickets past five minutes of skew against the controller.
constexpr long kMaxClockSkew = 300;
// A clock before this has lost its setting (no battery, no time service).
constexpr time_t kEarliestSaneTime = 1704067200;  // 2024-01-01

enum class State { kOk, kFail, kNotChecked };

struct Probe {
    std::string name;
    State state = State::kFail;
    std::string code;  // stable, for scripts: one per probe and outcome
    std::string detail;
    std::string advice;  // for a probe that holds: a note, or empty
};

const char *state_word(State s) {
    return s == State::kOk ? "ok" : s == State::kFail ? "fail" : "not-checked";
}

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

    pid_t pid = -1;
    const int rc = pdcctl::spawn_tool(&pid, argv.data(), envp.data(), fds[1], true);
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


// ---- reading files ----------------------------------------------------------

// Every file the doctor reads is read within this cap; a larger one is not
// read at all (an 8 GiB sparse file at a name in /tmp costs no more than a
// small one).
constexpr size_t kReadCap = size_t{16} << 20;
constexpr char kReadCapText[] = "16 MiB";
// The host's writers rewrite a settings file in place under an exclusive
// lock; a file held longer than this is left unread.
constexpr auto kLockWait = std::chrono::milliseconds(1000);
// A file that keeps changing under the reader is read this often at most.
constexpr int kReadTries = 3;

// When the walk must end; a wait for a file's lock ends before it.
Clock::time_point g_walk_end = Clock::time_point::max();

enum class FileState { kRead, kMissing, kLink, kNotRegular, kTooLarge, kChanging, kLocked, kError };

struct FileRead {
    FileState state = FileState::kError;
    std::string text;
    std::string problem;  // why not, in words, naming the file
    struct stat st {};
    bool ok() const { return state == FileState::kRead; }
    // A host reader may open it: it can neither block there nor take the
    // host's memory (the host's readers open and read without these checks).
    bool host_safe() const { return state == FileState::kRead || state == FileState::kMissing; }
    // Could not be read now, which says nothing about the file itself.
    bool unread() const {
        return state == FileState::kTooLarge || state == FileState::kChanging || state == FileState::kLocked;
    }
};

std::string size_text(off_t size) {
    char t[32];
    const double s = static_cast<double>(size);
    if (s >= 1024.0 * 1024 * 1024)
        std::snprintf(t, sizeof t, "%.1f GiB", s / (1024.0 * 1024 * 1024));
    else if (s >= 1024.0 * 1024)
        std::snprintf(t, sizeof t, "%.1f MiB", s / (1024.0 * 1024));
    else
        std::snprintf(t, sizeof t, "%lld bytes", static_cast<long long>(size));
    return t;
}

const char *kind_text(mode_t mode) {
    return S_ISDIR(mode) ? " (a directory)" : S_ISFIFO(mode) ? " (a FIFO)" : S_ISCHR(mode) ? " (a character device)"
                                           : S_ISBLK(mode)  ? " (a block device)"
                                           : S_ISSOCK(mode) ? " (a socket)"
                                                            : "";
}

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A whole file, read only when it is a regular file within kReadCap: its
// type is looked at before it is opened (a FIFO or a device is never
// opened), it is opened without following a link or waiting, read under the
// shared lock the host's readers take, and read again when it changed
// meanwhile.
FileRead read_capped(const char *path) {
    FileRead f;
    const std::string p(path);
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        struct stat lst {};
        if (lstat(path, &lst) != 0) {
            const int err = errno;
            f.state = err == ENOENT ? FileState::kMissing : FileState::kError;
            f.problem = err == ENOENT ? p + " is missing" : p + ": " + errno_text(err);
            return f;
        }
        f.st = lst;
        if (S_ISLNK(lst.st_mode)) {
            f.state = FileState::kLink;
            f.problem = p + " is a symbolic link";
            return f;
        }
        if (!S_ISREG(lst.st_mode)) {
            f.state = FileState::kNotRegular;
            f.problem = p + " is not a regular file" + kind_text(lst.st_mode);
            return f;
        }
        if (static_cast<unsigned long long>(lst.st_size) > kReadCap) {
            f.state = FileState::kTooLarge;
            f.problem = p + " is " + size_text(lst.st_size) + ", more than the " + kReadCapText + " the doctor reads";
            return f;
        }
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT || err == ELOOP) continue;  // replaced since: look again
            f.state = FileState::kError;
            f.problem = p + " cannot be opened: " + errno_text(err);
            return f;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) {
            close(fd);
            continue;
        }
        const auto lock_end = std::min(Clock::now() + kLockWait, g_walk_end - std::chrono::milliseconds(500));
        bool locked = false;
        while (!(locked = flock(fd, LOCK_SH | LOCK_NB) == 0) && (errno == EWOULDBLOCK || errno == EINTR) &&
               Clock::now() < lock_end)
            ::usleep(10000);
        if (!locked && errno == EWOULDBLOCK) {
            close(fd);
            f.state = FileState::kLocked;
            f.problem = p + " stayed locked by a writer while the doctor waited (up to " +
                        std::to_string(kLockWait.count()) + " ms)";
            return f;
        }
        // (A file system without locks is read without one.)
        if (fstat(fd, &st) != 0) st = {};
        if (static_cast<unsigned long long>(st.st_size) > kReadCap) {
            close(fd);
            continue;
        }
        f.text.clear();
        f.text.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        bool failed = false;
        int err = 0;
        while (f.text.size() <= kReadCap) {
            const size_t want = std::min(sizeof buf, kReadCap + 1 - f.text.size());
            const ssize_t n = read(fd, buf, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                err = errno;
                break;
            }
            if (n == 0) break;
            f.text.append(buf, static_cast<size_t>(n));
        }
        struct stat after {};
        const bool stat_after = fstat(fd, &after) == 0;
        close(fd);
        if (failed) {
            f.state = FileState::kError;
            f.problem = p + " cannot be read to its end: " + errno_text(err);
            f.text.clear();
            return f;
        }
        f.st = st;
        if (stat_after && same_version(st, after) && f.text.size() == static_cast<size_t>(st.st_size)) {
            f.state = FileState::kRead;
            return f;
        }
    }
    f.text.clear();
    f.text.shrink_to_fit();
    f.state = FileState::kChanging;
    f.problem = p + " changed while it was read (" + std::to_string(kReadTries) + " reads)";
    return f;
}

// Before a file's text is judged faulty: whether it is still the version
// read. A writer that rewrites it in place without the lock can leave a
// moment's empty or half file that reads consistently; such a file is
// changing, not faulty.
bool changed_since_read(const char *path, const FileRead &f) {
    ::usleep(20000);
    struct stat now {};
    return lstat(path, &now) != 0 || !same_version(now, f.st);
}

std::string changing_text(const char *path) {
    return std::string(path) + " changed while it was read (rewritten in place)";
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

// The lines of a settings file as the host reads them: blank, a comment
// (# or ;), a [section] header or key = value. The host skips any other line
// and a setting on it is lost; a NUL byte cuts what the host hands on.
struct SettingsSyntax {
    size_t bad_line = 0;  // the first line the host does not read; 0: none
    std::string why;
    size_t sections = 0;
    size_t entries = 0;
};

SettingsSyntax check_settings(std::string_view text) {
    SettingsSyntax s;
    size_t n = 0;
    for (auto line : split_lines(text)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t b = 0, e = line.size();
        while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
        while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        const std::string_view t = line.substr(b, e - b);
        std::string why;
        if (t.find('\0') != std::string_view::npos)
            why = "holds a NUL byte";
        else if (t.empty() || t.front() == '#' || t.front() == ';')
            continue;
        else if (t.front() == '[')
            if (t.find(']') != std::string_view::npos) {
                ++s.sections;
                continue;
            } else {
                why = "opens a section without closing it";
            }
        else if (const size_t eq = t.find('='); eq != std::string_view::npos && eq > 0) {
            ++s.entries;
            continue;
        } else {
            why = "is neither a [section] nor a key = value";
        }
        if (s.bad_line == 0) {
            s.bad_line = n;
            s.why = why;
        }
    }
    return s;
}

// ---- the walk ---------------------------------------------------------------

struct Walk {
    Budget budget;
    std::vector<Probe> probes;

    Probe &add(std::string name, State state, std::string code, std::string detail, std::string advice = "") {
        probes.push_back({std::move(name), state, std::move(code), std::move(detail), std::move(advice)});
        return probes.back();
    }
    Probe &ok(std::string name, std::string code, std::string detail, std::string note = "") {
        return add(std::move(name), State::kOk, std::move(code), std::move(detail), std::move(note));
    }
    Probe &fail(std::string name, std::string code, std::string detail, std::string advice) {
        return add(std::move(name), State::kFail, std::move(code), std::move(detail), std::move(advice));
    }
    Probe &not_checked(std::string name, std::string code, std::string detail, std::string advice = "") {
        return add(std::move(name), State::kNotChecked, std::move(code), std::move(detail), std::move(advice));
    }
    // A probe whose tool run did not fit in the walk's time.
    void spent(const std::string &name) {
        not_checked(name, "time-spent",
                    "not asked: the doctor's " + std::to_string(kDoctorLimit.count()) + " s are spent",
                    "run the doctor again once the tools that did not answer do");
    }

    // A run within the walk's budget; nullopt when the budget is spent.
    std::optional<ToolRun> run(const std::vector<std::string> &argv) {
        auto deadline = budget.next_deadline();
        if (!deadline) return std::nullopt;
        return run_bounded(argv, *deadline);
    }
};

// A file problem as a probe's outcome: the file's type or reading fails the
// probe; a file that could not be read now leaves it not checked.
void add_file_problem(Walk &w, const std::string &name, const FileRead &f, const std::string &consequence,
                      const std::string &advice) {
    switch (f.state) {
    case FileState::kTooLarge: w.not_checked(name, name + "-too-large", f.problem + ": not read"); return;
    case FileState::kChanging:
        w.not_checked(name, name + "-changing", f.problem, "run the doctor again once it is no longer written");
        return;
    case FileState::kLocked:
        w.not_checked(name, name + "-locked", f.problem, "run the doctor again once it is no longer written");
        return;
    case FileState::kLink:
    case FileState::kNotRegular: w.fail(name, name + "-not-regular", f.problem + consequence, advice); return;
    case FileState::kMissing: w.fail(name, name + "-missing", f.problem + consequence, advice); return;
    case FileState::kError:
    case FileState::kRead: w.fail(name, name + "-unreadable", f.problem + consequence, advice); return;
    }
}

// ---- the probes -------------------------------------------------------------

// The three settings files the host reads for the library, read with care
// first: a host reader is never handed one that would block or swell it.
struct SettingsFiles {
    FileRead app, samba, shares;
    SettingsSyntax samba_syntax, shares_syntax;
    bool shares_garbled = false;
};

SettingsFiles probe_settings(Walk &w) {
    SettingsFiles s{read_capped(kAppSettings), read_capped(paths::kSambaConf), read_capped(kShareSettings), {}, {},
                    false};
    struct One {
        FileRead *f;
        SettingsSyntax *syntax;
    };
    SettingsSyntax app_syntax;
    std::vector<std::string> seen;
    const Probe *worst = nullptr;
    Walk local{w.budget, {}};
    for (const One &o : {One{&s.app, &app_syntax}, One{&s.samba, &s.samba_syntax}, One{&s.shares, &s.shares_syntax}}) {
        const FileRead &f = *o.f;
        const char *path = o.f == &s.app ? kAppSettings : o.f == &s.samba ? paths::kSambaConf : kShareSettings;
        const std::string base = std::strrchr(path, '/') + 1;
        if (f.state == FileState::kMissing) {
            seen.push_back(base + " absent");
            continue;
        }
        if (!f.ok()) {
            add_file_problem(local, "settings", f, "", std::string("restore ") + path + " as a regular file of settings");
            continue;
        }
        *o.syntax = check_settings(f.text);
        if (o.syntax->bad_line != 0 && changed_since_read(path, f)) {
            local.not_checked("settings", "settings-changing", changing_text(path),
                              "run the doctor again once it is no longer written");
            continue;
        }
        if (o.syntax->bad_line != 0) {
            if (o.f == &s.shares) s.shares_garbled = true;
            const bool nothing = o.syntax->sections == 0 && o.syntax->entries == 0;
            local.fail("settings", "settings-syntax",
                       std::string(path) + (nothing ? " reads as empty (" + size_text(f.st.st_size) + "): line " : " line ") +
                           std::to_string(o.syntax->bad_line) + " " + o.syntax->why,
                       std::string("repair line ") + std::to_string(o.syntax->bad_line) + " of " + path +
                           " (or restore it from a backup): the library does not read what it says");
            continue;
        }
        seen.push_back(base + " " + std::to_string(o.syntax->sections) + " sections, " +
                       std::to_string(o.syntax->entries) + " settings");
    }
    for (const auto &p : local.probes)
        if (!worst || (p.state == State::kFail && worst->state != State::kFail)) worst = &p;
    if (worst) {
        Probe p = *worst;
        for (const auto &o : local.probes)
            if (&o != worst) p.detail += "; " + o.detail;
        w.probes.push_back(std::move(p));
        return s;
    }
    std::string d;
    for (size_t i = 0; i < seen.size(); ++i) d += (i ? ", " : "") + seen[i];
    w.ok("settings", "settings-ok", d + " (read as the library reads them, each within " + kReadCapText + ")");
    return s;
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
    bool read = true;  // false: the settings were not handed to the host (see 'settings')
    // The name the domain is looked up by: the realm, else the workgroup.
    std::string domain() const { return !realm.empty() ? realm : workgroup; }
};

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

DomainSettings probe_domain_mode(Walk &w, const SettingsFiles &files) {
    DomainSettings ds;
    if (!files.app.host_safe() || !files.samba.host_safe()) {
        const std::string why = !files.app.host_safe() ? files.app.problem : files.samba.problem;
        w.not_checked("domain-mode", "domain-mode-not-read", "not read: " + why, "see 'settings'");
        w.not_checked("workgroup", "workgroup-not-read", "not read: " + why, "see 'settings'");
        ds.read = false;
        return ds;
    }
    const bool samba_on = Get_Profile_Boolean("Samba", "Enable", 0) != 0;
    const bool conf_ok = files.samba.ok();
    std::optional<std::string> security;
    if (conf_ok) {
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
                         (conf_ok ? (security ? printable(*security) : "user (not set)")
                                  : "user (" + files.samba.problem + ")") +
                         " in " + paths::kSambaConf;
    if (!enabled) {
        if (!samba_on)
            w.fail("domain-mode", "samba-off", "domain mode off: " + detail,
                   std::string("switch the Samba service on ([Samba] Enable = TRUE in ") + kAppSettings + ")");
        else if (!conf_ok)
            w.fail("domain-mode", "samba-settings-missing", "domain mode off: " + detail,
                   std::string("restore ") + paths::kSambaConf + " with security = ads in [global]");
        else
            w.fail("domain-mode", "security-not-ads", "domain mode off: " + detail,
                   std::string("set security = ads in [global] of ") + paths::kSambaConf + " and join the domain");
        return ds;
    }
    w.ok("domain-mode", "domain-mode-on", "domain mode on: " + detail);
    if (wg < 0 || ds.workgroup.empty())
        w.fail("workgroup", "workgroup-unset", "the workgroup cannot be read (status " + std::to_string(wg) + ")",
               std::string("set workgroup in [global] of ") + paths::kSambaConf);
    else
        w.ok("workgroup", "workgroup-set",
             "workgroup " + printable(ds.workgroup) + (ds.realm.empty() ? "" : ", realm " + printable(ds.realm)));
    return ds;
}

// Present and executable at the path the library runs it by; Samba's own
// tools must also start and answer --version.
bool probe_tool(Walk &w, const char *path, bool ask_version) {
    std::string name = std::string("tool ") + (std::strrchr(path, '/') + 1);
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int err = errno;
        w.fail(name, "tool-missing", std::string(path) + (err == ENOENT ? " is missing" : ": " + errno_text(err)),
               std::string("install it at ") + path + " (the library runs it by that path)");
        return false;
    }
    if (!S_ISREG(st.st_mode) || access(path, X_OK) != 0) {
        w.fail(name, "tool-not-executable",
               std::string(path) + (S_ISREG(st.st_mode) ? " is not executable" : " is not a regular file"),
               std::string("chmod 755 ") + path + " or reinstall it");
        return false;
    }
    if (!ask_version) {
        w.ok(name, "tool-ok", std::string(path) + " is executable");
        return true;
    }
    auto r = w.run({path, "--version"});
    if (!r) {
        w.spent(name);
        return false;
    }
    if (!r->exited_with(0) || first_line(r->output).empty()) {
        w.fail(name, r->outcome == Outcome::kTimedOut ? "tool-hangs" : "tool-broken",
               run_failure(std::string(path) + " --version", *r),
               "reinstall Samba's tools (winbind, samba packages); a tool that does not start cannot answer a login");
        return false;
    }
    w.ok(name, "tool-ok", std::string(path) + ": " + first_line(r->output));
    return true;
}

// The first NT_STATUS_ or WBC_ERR_ word of a Samba tool's answer.
std::string status_word(std::string_view text) {
    for (std::string_view prefix : {"NT_STATUS_", "WBC_ERR_"}) {
        const size_t at = text.find(prefix);
        if (at == std::string_view::npos) continue;
        size_t end = at + prefix.size();
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_' ||
                                     (text[end] >= '0' && text[end] <= '9')))
            ++end;
        return std::string(text.substr(at, end - at));
    }
    return "";
}

// The controller was reached and refused the machine account or its secret.
bool secret_refused(const std::string &status) {
    for (const char *s : {"NT_STATUS_ACCESS_DENIED", "NT_STATUS_TRUSTED_RELATIONSHIP_FAILURE",
                          "NT_STATUS_TRUSTED_DOMAIN_FAILURE", "NT_STATUS_NO_TRUST_SAM_ACCOUNT",
                          "NT_STATUS_NO_TRUST_LSA_SECRET", "NT_STATUS_LOGON_FAILURE", "NT_STATUS_WRONG_PASSWORD",
                          "NT_STATUS_ACCOUNT_DISABLED", "NT_STATUS_NO_SUCH_USER", "WBC_ERR_AUTH_ERROR"})
        if (status == s) return true;
    return false;
}

// Nothing answered: the controller is down or cannot be reached from here.
bool no_controller_reached(const std::string &status) {
    for (const char *s : {"NT_STATUS_NO_LOGON_SERVERS", "NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND", "NT_STATUS_IO_TIMEOUT",
                          "NT_STATUS_HOST_UNREACHABLE", "NT_STATUS_NETWORK_UNREACHABLE", "NT_STATUS_CONNECTION_REFUSED",
                          "NT_STATUS_CONNECTION_RESET", "NT_STATUS_BAD_NETWORK_NAME"})
        if (status == s) return true;
    return false;
}

constexpr char kRejoin[] = "rejoin the domain (net ads join -U ADMIN, as on first setup): the controller refuses the "
                           "machine account's secret";

// What the walk learnt of winbind and the controllers, for the probes after.
struct Chain {
    bool winbind_runs = false;       // answers (whatever it says of the controller)
    bool controller_answers = false; // wbinfo -P held
    bool net_run = false;
    ToolRun net;  // net ads info, asked once for realm and clock
    std::string net_not_run;  // why net was not asked, when it was not
};

// Samba's net reads the account files through NSS, whole and without a cap:
// it is not run while one of them is no regular file within the cap (a
// device or an 8 GiB file there would swell it until its limit).
std::string account_files_unfit_for_net() {
    for (const char *path : {paths::kPasswd, paths::kGroup}) {
        struct stat st {};
        if (lstat(path, &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) return std::string(path) + " is not a regular file";
        if (static_cast<unsigned long long>(st.st_size) > kReadCap)
            return std::string(path) + " is more than " + kReadCapText;
    }
    return "";
}

// winbind (wbinfo -P), trust (wbinfo -t) and controllers (DNS) asked first,
// then judged together: a ping that fails means something else when the
// controller refuses the secret, or when DNS lists controllers winbindd
// cannot reach, than when none can be found at all.
Chain probe_domain_links(Walk &w, const DomainSettings &ds, bool wbinfo_usable, bool gds_usable) {
    Chain c;
    enum class Ping { kNotAsked, kSpent, kOk, kHangs, kDown, kFailed } ping_state = Ping::kNotAsked;
    std::optional<ToolRun> ping, trust, dns;
    if (wbinfo_usable) {
        ping = w.run({paths::kWbinfo, "-P"});
        if (!ping)
            ping_state = Ping::kSpent;
        else if (ping->exited_with(0))
            ping_state = Ping::kOk;
        else if (ping->outcome == Outcome::kTimedOut)
            ping_state = Ping::kHangs;
        else if (ping->output.find("WINBIND_NOT_AVAILABLE") != std::string::npos)
            ping_state = Ping::kDown;
        else
            ping_state = Ping::kFailed;
    }
    c.winbind_runs = ping_state == Ping::kOk || ping_state == Ping::kFailed;
    c.controller_answers = ping_state == Ping::kOk;
    bool trust_spent = false;
    if (c.winbind_runs) {
        trust = w.run({paths::kWbinfo, "-t"});
        trust_spent = !trust;
    }
    const std::string domain = ds.domain();
    bool dns_spent = false;
    std::vector<std::string> hosts;
    if (!domain.empty() && gds_usable) {
        // The tool prints to standard output only: the controller list file
        // and the address map stay as they are.
        dns = w.run({paths::kGetDomainServers, "k", domain});
        dns_spent = !dns;
        if (dns)
            for (auto line : split_lines(dns->output))
                if (line.substr(0, 7) == "target=" && line.size() > 7) hosts.emplace_back(printable(line.substr(7)));
        if (dns && dns->outcome != Outcome::kExited) hosts.clear();
    }
    std::string host_list;
    for (size_t i = 0; i < hosts.size() && i < 4; ++i) host_list += (i ? ", " : "") + hosts[i];
    if (hosts.size() > 4) host_list += ", ...";

    const bool trust_ok = trust && trust->exited_with(0);
    const std::string trust_status = trust && !trust_ok ? status_word(trust->output) : "";
    const std::string ping_status = ping && ping_state == Ping::kFailed ? status_word(ping->output) : "";
    const bool refused = secret_refused(trust_status) || secret_refused(ping_status);
    const std::string refused_status = secret_refused(trust_status) ? trust_status : ping_status;

    // winbind
    switch (ping_state) {
    case Ping::kNotAsked:
        w.not_checked("winbind", "winbind-not-asked", "not asked: wbinfo cannot be run",
                      "make wbinfo runnable first (see 'tool wbinfo')");
        break;
    case Ping::kSpent: w.spent("winbind"); break;
    case Ping::kOk: w.ok("winbind", "winbind-ok", "wbinfo -P: " + first_line(ping->output)); break;
    case Ping::kHangs:
        w.fail("winbind", "winbind-hangs", run_failure("wbinfo -P", *ping) + ": winbindd hangs",
               "restart winbindd (systemctl restart winbind) and look at its log");
        break;
    case Ping::kDown:
        w.fail("winbind", "winbind-down", run_failure("wbinfo -P", *ping) + ": winbindd is not running",
               "start winbindd (systemctl start winbind)");
        break;
    case Ping::kFailed:
        if (refused)
            w.fail("winbind", "winbind-secret-refused",
                   run_failure("wbinfo -P", *ping) + ": the controller refuses the machine account (" +
                       refused_status + ")",
                   kRejoin);
        else if (!hosts.empty() && (no_controller_reached(ping_status) || no_controller_reached(trust_status)))
            w.fail("winbind", "winbind-no-dc",
                   run_failure("wbinfo -P", *ping) + ": DNS lists " + host_list + ", yet none answers winbindd (" +
                       (no_controller_reached(ping_status) ? ping_status : trust_status) + ")",
                   "check that the controllers run and can be reached from the appliance (network, firewall: "
                   "ports 88, 389, 445); while none answers, domain logins fail and reconciliation changes nothing");
        else if (!hosts.empty())
            w.fail("winbind", "winbind-refused",
                   run_failure("wbinfo -P", *ping) + ": winbindd reaches no controller, while DNS lists " + host_list,
                   "rejoin the domain (net ads join -U ADMIN); should the join not reach the controller either, "
                   "check that it answers from here (ports 88, 389, 445)");
        else
            w.fail("winbind", "winbind-no-dc", run_failure("wbinfo -P", *ping) + ": no domain controller answers winbindd",
                   "check the network and the domain's DNS from the appliance (a controller of " +
                       (domain.empty() ? std::string("the domain") : printable(domain)) +
                       " must be reachable); while none answers, domain logins fail and reconciliation changes nothing");
        break;
    }

    // A run's failure in words, with the status word when its line lacks it.
    const auto failure_with = [](const std::string &what, const ToolRun &r, const std::string &status,
                                 const char *sep) {
        std::string t = run_failure(what, r);
        if (!status.empty() && t.find(status) == std::string::npos) t += sep + status + (*sep == ' ' ? ")" : "");
        return t;
    };

    // trust
    if (!c.winbind_runs) {
        const std::string why = ping_state == Ping::kHangs  ? "winbindd hangs"
                                : ping_state == Ping::kDown ? "winbindd is not running"
                                                            : "wbinfo cannot be run";
        w.not_checked("trust", "trust-not-asked", "not asked: " + why, "see 'winbind', then run the doctor again");
    } else if (trust_spent) {
        w.spent("trust");
    } else if (trust_ok) {
        w.ok("trust", "trust-ok", "wbinfo -t: " + first_line(trust->output));
    } else if (refused) {
        w.fail("trust", "trust-refused", failure_with("wbinfo -t", *trust, trust_status, " ("), kRejoin);
    } else if (c.controller_answers ||
               (!hosts.empty() && !no_controller_reached(ping_status) && !no_controller_reached(trust_status))) {
        w.fail("trust", "trust-failed", failure_with("wbinfo -t", *trust, trust_status, " ("),
               "the controller is there but the secret check fails: rejoin the domain (net ads join -U ADMIN)");
    } else {
        w.not_checked("trust", "trust-no-dc",
                      "not checked: no controller to check the secret with (" +
                          failure_with("wbinfo -t", *trust, trust_status, ", ") + ")",
                      "see 'winbind'");
    }

    // controllers
    if (!ds.read)
        w.not_checked("controllers", "controllers-not-asked", "not asked: the domain's name was not read",
                      "see 'settings'");
    else if (domain.empty())
        w.not_checked("controllers", "controllers-not-asked", "not asked: neither realm nor workgroup is set",
                      std::string("set realm and workgroup in [global] of ") + paths::kSambaConf);
    else if (!gds_usable)
        w.not_checked("controllers", "controllers-not-asked", "not asked: getDomainServers cannot be run",
                      "make getDomainServers runnable first (see 'tool getDomainServers')");
    else if (dns_spent)
        w.spent("controllers");
    else if (hosts.empty())
        w.fail("controllers", "controllers-none",
               "no controller of " + printable(domain) + " found" +
                   (dns->exited_with(0) ? "" : " (" + run_failure("getDomainServers", *dns) + ")"),
               "check the domain's DNS (SRV records _ldap._tcp.dc._msdcs." + printable(domain) +
                   ") and the appliance's resolver" +
                   (ds.realm.empty() ? std::string() : "; and that realm " + printable(ds.realm) + " is the domain's"));
    else
        w.ok("controllers", "controllers-found", std::to_string(hosts.size()) + " of " + printable(domain) + ": " + host_list);
    return c;
}

// The domain winbind is joined to against the one the settings name:
// `wbinfo --own-domain` for the workgroup, the controller's `net ads info`
// for the realm. A mismatch leaves remote listings empty and stops the
// reconciliation although every other link holds.
void probe_joined(Walk &w, const DomainSettings &ds, Chain &c) {
    if (!c.winbind_runs) {
        w.not_checked("joined", "joined-not-asked", "not asked: winbindd does not answer (see 'winbind')");
        return;
    }
    if (!ds.read) {
        c.net_not_run = "net ads info not asked: the settings were not read (see 'settings')";
        w.not_checked("joined", "joined-not-asked", "not compared: the settings were not read", "see 'settings'");
        return;
    }
    auto own = w.run({paths::kWbinfo, "--own-domain"});
    if (!own) {
        w.spent("joined");
        return;
    }
    struct stat st {};
    const std::string unfit = account_files_unfit_for_net();
    if (!unfit.empty())
        c.net_not_run = "net ads info not asked: " + unfit + " (Samba's net reads it whole)";
    else if (stat(kNet, &st) != 0 || access(kNet, X_OK) != 0)
        c.net_not_run = std::string(kNet) + " is missing";
    else if (c.controller_answers) {
        if (auto r = w.run({kNet, "ads", "info"})) {
            c.net = std::move(*r);
            c.net_run = true;
        }
    }
    std::string joined_realm;
    if (c.net_run)
        for (auto line : split_lines(c.net.output)) {
            constexpr std::string_view key = "Realm:";
            if (line.substr(0, key.size()) == key) {
                std::string_view v = line.substr(key.size());
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
                joined_realm = printable(v);
            }
        }
    // A wbinfo that lost winbindd meanwhile prints "(null)" and exits 0.
    std::string own_domain = own->exited_with(0) ? first_line(own->output) : "";
    if (own_domain == "(null)" || own_domain.find(' ') != std::string::npos) own_domain.clear();
    if (own_domain.empty()) {
        w.not_checked("joined", "joined-not-asked", run_failure("wbinfo --own-domain", *own));
        return;
    }
    const std::string conf = std::string("[global] of ") + paths::kSambaConf;
    if (!ds.workgroup.empty() && !same_name(ds.workgroup, own_domain)) {
        w.fail("joined", "workgroup-mismatch",
               "winbind is joined to workgroup " + own_domain + ", the settings name " + printable(ds.workgroup),
               "set workgroup = " + own_domain + " in " + conf + " (the domain winbind is joined to); or, if " +
                   printable(ds.workgroup) + " is meant, join that domain");
        return;
    }
    if (!joined_realm.empty() && !same_name(ds.realm, joined_realm)) {
        w.fail("joined", "realm-mismatch",
               "the controller of " + own_domain + " is of realm " + joined_realm + ", the settings name " +
                   (ds.realm.empty() ? std::string("none") : printable(ds.realm)),
               "set realm = " + joined_realm + " in " + conf + " (the realm winbind is joined to); or, if " +
                   (ds.realm.empty() ? std::string("another") : printable(ds.realm)) + " is meant, join that domain");
        return;
    }
    w.ok("joined", "joined-ok",
         "winbind is joined to " + own_domain +
             (joined_realm.empty() ? " (the realm not compared: " +
                                         std::string(!c.controller_answers      ? "no controller answers"
                                                     : !c.net_not_run.empty() ? c.net_not_run
                                                                              : "net ads info named none") +
                                         ")"
                                   : ", realm " + joined_realm) +
             ", as the settings name");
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
        w.fail("tmp", "tmp-not-directory", "/tmp is not a directory", "restore /tmp as a directory, mode 1777");
        return;
    }
    struct statvfs vfs {};
    struct statfs fs {};
    if (statvfs("/tmp", &vfs) != 0 || statfs("/tmp", &fs) != 0) {
        w.fail("tmp", "tmp-unreadable", "/tmp: " + errno_text(errno), "check the mount of /tmp");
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
        w.fail("tmp", "tmp-unfit", d, "mount /tmp as tmpfs (or a local file system), root's, mode 1777, with room");
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    w.ok("tmp", "tmp-ok", std::string("/tmp: mode ") + mode + ", root's, writable, swaps names");
}

void probe_dc_map(Walk &w, const DomainSettings &ds, const Chain &c) {
    const std::string map = paths::kDcIpMap;
    const std::string domain = ds.domain().empty() ? "REALM" : printable(ds.domain());
    // `pdcctl dcs` rebuilds the map from the controllers' answer; asked while
    // none answers it would put an empty map in place of a good one.
    const std::string make = c.controller_answers
                                 ? "run 'pdcctl dcs " + domain + "' (as root) to make it"
                                 : "leave it until a controller answers (see 'winbind'), then run 'pdcctl dcs " +
                                       domain + "' (as root)";
    // Looked at before it is opened: a file another user planted is judged by
    // its owner and mode, never read.
    struct stat lst {};
    if (lstat(map.c_str(), &lst) == 0 && S_ISREG(lst.st_mode)) {
        if (lst.st_uid != 0 && lst.st_uid != geteuid()) {
            w.fail("dc-map", "dc-map-foreign",
                   map + " belongs to uid " + std::to_string(lst.st_uid) + ", not root: the library will not read it",
                   "remove it; " + make);
            return;
        }
        if (lst.st_mode & (S_IWGRP | S_IWOTH)) {
            w.fail("dc-map", "dc-map-writable", map + " is writable by others: its addresses cannot be trusted",
                   "remove it; " + make);
            return;
        }
    }
    FileRead f = read_capped(paths::kDcIpMap);
    if (f.state == FileState::kMissing) {
        // A fresh appliance has none until the first lookup of its controllers.
        w.ok("dc-map", "dc-map-absent", map + " is not made yet: no controller's address is looked up from it",
             c.controller_answers ? make : "");
        return;
    }
    if (!f.ok()) {
        if (f.unread())
            add_file_problem(w, "dc-map", f, "", "");
        else
            w.fail("dc-map", "dc-map-not-regular", f.problem + ": the library will not read it",
                   "move it aside; " + make + " (root's 'pdcctl dcs' moves it aside itself)");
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
            if (changed_since_read(paths::kDcIpMap, f)) {
                w.not_checked("dc-map", "dc-map-changing", changing_text(paths::kDcIpMap));
                return;
            }
            w.fail("dc-map", "dc-map-syntax",
                   map + " line " + std::to_string(line_no) + " is no HOST=ADDRESS record: '" + first_line(line) + "'",
                   make);
            return;
        }
        ++records;
    }
    if (records == 0) {
        if (changed_since_read(paths::kDcIpMap, f)) {
            w.not_checked("dc-map", "dc-map-changing", changing_text(paths::kDcIpMap));
            return;
        }
        w.fail("dc-map", "dc-map-empty", map + " holds no controller", make);
        return;
    }
    w.ok("dc-map", "dc-map-ok",
         map + ": " + std::to_string(records) + (records == 1 ? " record" : " records") + ", root's, not writable by others");
}

// An account file read to its end, each record with the fields it must have.
void probe_account_file(Walk &w, const char *name, const char *path, size_t fields) {
    FileRead f = read_capped(path);
    if (!f.ok()) {
        add_file_problem(w, name, f, ": local and domain accounts cannot be told apart",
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
            if (changed_since_read(path, f)) {
                w.not_checked(name, std::string(name) + "-changing", changing_text(path));
                return;
            }
            w.fail(name, std::string(name) + "-syntax",
                   std::string(path) + " line " + std::to_string(line_no) + " is not a record of " +
                       std::to_string(fields) + " fields",
                   std::string("repair line ") + std::to_string(line_no) + " of " + path + " (vipw / vigr)");
            return;
        }
        ++entries;
    }
    w.ok(name, std::string(name) + "-ok", std::string(path) + ": " + std::to_string(entries) + " entries, read to the end");
}

void probe_optional_files(Walk &w) {
    // Missing lists and a missing type file are normal: the library leaves
    // a missing list alone and counts a group without a field as local.
    std::vector<std::string> seen, bad, unread;
    for (const char *path : {paths::kQuickUserList, paths::kQuickGroupList}) {
        FileRead f = read_capped(path);
        if (f.ok())
            seen.push_back(std::string(std::strrchr(path, '/') + 1) + " " + std::to_string(split_lines(f.text).size()) +
                           " lines");
        else if (f.unread())
            unread.push_back(f.problem);
        else if (f.state != FileState::kMissing)
            bad.push_back(f.problem);
    }
    if (!bad.empty()) {
        std::string d;
        for (size_t i = 0; i < bad.size(); ++i) d += (i ? "; " : "") + bad[i];
        w.fail("quick-access", "quick-access-not-regular", d + ": the pruning leaves such a list as it is",
               "restore the list as a regular file of names, one a line");
    } else if (!unread.empty()) {
        std::string d;
        for (size_t i = 0; i < unread.size(); ++i) d += (i ? "; " : "") + unread[i];
        w.not_checked("quick-access", "quick-access-unread", d);
    } else {
        std::string d = seen.empty() ? "no quick-access lists (none to prune)" : "";
        for (size_t i = 0; i < seen.size(); ++i) d += (i ? ", " : "") + seen[i];
        w.ok("quick-access", "quick-access-ok", d);
    }
    FileRead types = read_capped(paths::kGroupTypeFile);
    if (types.state == FileState::kMissing)
        w.ok("group-types", "group-types-ok", std::string(paths::kGroupTypeFile) + " absent (every group local)");
    else if (!types.ok())
        add_file_problem(w, "group-types", types, ": every group's type reads as local",
                         std::string("restore ") + paths::kGroupTypeFile + " as a regular file");
    else
        w.ok("group-types", "group-types-ok", std::string(paths::kGroupTypeFile) + " readable");
}

void probe_shares(Walk &w, const SettingsFiles &files) {
    if (!files.shares.host_safe()) {
        if (files.shares.unread())
            w.not_checked("shares", "shares-not-read", "not read: " + files.shares.problem);
        else
            w.fail("shares", "shares-not-regular", files.shares.problem + ": the share sweeps stop at once",
                   std::string("restore ") + kShareSettings + " as a regular file of settings");
        return;
    }
    const int count = Get_NAS_Share_List(nullptr, 0);
    if (count < 0 && changed_since_read(kShareSettings, files.shares)) {
        w.not_checked("shares", "shares-changing", std::string(kShareSettings) + " changed while it was read");
        return;
    }
    if (count < 0) {
        w.fail("shares", "shares-unreadable", "the share settings cannot be read (status " + std::to_string(count) + ")",
               std::string("check ") + kShareSettings + ": the share sweeps stop at once without it");
        return;
    }
    if (files.shares_garbled) {
        w.fail("shares", "shares-garbled",
               std::to_string(count) + " shares read from " + kShareSettings + ", which the library does not read whole (" +
                   "line " + std::to_string(files.shares_syntax.bad_line) + " " + files.shares_syntax.why + ")",
               std::string("restore ") + kShareSettings + " from a backup: a share the library cannot read is left out "
                                                          "of every sweep");
        return;
    }
    if (count == 0 && files.shares_syntax.sections > 0 && !changed_since_read(kShareSettings, files.shares)) {
        w.fail("shares", "shares-lost",
               std::string(kShareSettings) + " holds " + std::to_string(files.shares_syntax.sections) +
                   " sections, the library reads no share of them",
               std::string("check the section names in ") + kShareSettings);
        return;
    }
    std::vector<nas_share_info> shares(static_cast<size_t>(count));
    const int got = count > 0 ? Get_NAS_Share_List(shares.data(), count) : 0;
    if (got < 0 && changed_since_read(kShareSettings, files.shares)) {
        w.not_checked("shares", "shares-changing", std::string(kShareSettings) + " changed while it was read");
        return;
    }
    if (got < 0) {
        w.fail("shares", "shares-unreadable", "the share list cannot be read (status " + std::to_string(got) + ")",
               std::string("check ") + kShareSettings);
        return;
    }
    for (int i = 0; i < got && i < count; ++i) {
        nas_share_info &s = shares[static_cast<size_t>(i)];
        s.name[sizeof s.name - 1] = '\0';
        for (char kind : {'R', 'W', 'I'}) {
            const int n = Get_NAS_User_List_For_Share(s.name, kind, nullptr, 0);
            if (n < 0 && changed_since_read(kShareSettings, files.shares)) {
                // Each host call reads the settings anew: a share gone
                // between the listing and this question is a change, no fault.
                w.not_checked("shares", "shares-changing",
                              std::string(kShareSettings) + " changed while it was read (share " + printable(s.name) +
                                  " not found after it was listed)",
                              "run the doctor again once it is no longer written");
                return;
            }
            if (n < 0) {
                w.fail("shares", "shares-list-unreadable",
                       std::string("the ") + kind + " list of share " + printable(s.name) +
                           " cannot be read (status " + std::to_string(n) + ")",
                       std::string("check the share's settings in ") + kShareSettings);
                return;
            }
        }
    }
    FileRead smb = read_capped(paths::kSmbConf);
    if (!smb.ok() && smb.state != FileState::kMissing) {
        if (smb.unread())
            w.not_checked("shares", "shares-smb-conf-unread",
                          std::to_string(got) + " shares, access lists readable; " + smb.problem);
        else
            w.fail("shares", "shares-smb-conf-not-regular", smb.problem, "let the appliance rebuild it (Refresh_Samba)");
        return;
    }
    w.ok("shares", "shares-ok",
         std::to_string(got) + (got == 1 ? " share" : " shares") + ", access lists readable" +
             (smb.ok() ? ", " + std::string(paths::kSmbConf) + " readable" : ""));
}

void probe_clock(Walk &w, const Chain &c) {
    const time_t now = time(nullptr);
    char when[64] = "";
    struct tm tmv {};
    if (gmtime_r(&now, &tmv) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    if (now < kEarliestSaneTime) {
        w.fail("clock", "clock-unset", std::string("the clock says ") + when + ": it was never set",
               "set the clock (NTP against the domain's controllers): Kerberos refuses a skew past 5 minutes");
        return;
    }
    std::string why;
    std::optional<long> offset;
    if (!c.controller_answers)
        why = "winbind reaches no controller";
    else if (!c.net_not_run.empty())
        why = c.net_not_run;
    else if (!c.net_run)
        why = "net ads info not asked: the doctor's time is spent";
    else {
        for (auto line : split_lines(c.net.output)) {
            constexpr std::string_view key = "Server time offset:";
            if (line.substr(0, key.size()) == key) {
                std::string v(line.substr(key.size()));
                char *end = nullptr;
                const long o = std::strtol(v.c_str(), &end, 10);
                if (end != v.c_str()) offset = o;
            }
        }
        if (!offset) why = c.net.exited_with(0) ? "net ads info gave no time offset" : run_failure("net ads info", c.net);
    }
    if (!offset) {
        w.not_checked("clock", "clock-not-compared", std::string(when) + ", not compared with a controller: " + why);
        return;
    }
    const long skew = *offset < 0 ? -*offset : *offset;
    if (skew > kMaxClockSkew) {
        w.fail("clock", "clock-skew", std::string(when) + ", " + std::to_string(skew) + " s off the controller's clock",
               "set the clock from the controller (NTP): Kerberos refuses a skew past 5 minutes");
        return;
    }
    w.ok("clock", "clock-ok", std::string(when) + ", " + std::to_string(*offset) + " s off the controller's clock");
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

struct Tally {
    int failed = 0;
    int not_checked = 0;
};

const char *text_label(const Probe &p) {
    if (p.state == State::kFail) return "FAIL";
    if (p.state == State::kNotChecked) return "not-checked";
    return p.advice.empty() ? "ok" : "note";
}

void print_text(const std::vector<Probe> &probes, Tally t, double seconds) {
    size_t width = 0, label = 4;
    for (const auto &p : probes) {
        width = std::max(width, p.name.size());
        label = std::max(label, std::strlen(text_label(p)));
    }
    for (const auto &p : probes) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(label), text_label(p), static_cast<int>(width), p.name.c_str(),
                    p.detail.c_str());
        if (!p.advice.empty())
            std::printf("%-*s  %-*s  -> %s\n", static_cast<int>(label), "", static_cast<int>(width), "",
                        p.advice.c_str());
    }
    const int held = static_cast<int>(probes.size()) - t.failed - t.not_checked;
    if (t.failed == 0 && t.not_checked == 0)
        std::printf("all %zu probes hold", probes.size());
    else if (t.failed == 0)
        std::printf("%d of %zu probes hold, %d not checked, none failed", held, probes.size(), t.not_checked);
    else
        std::printf("%d of %zu probes failed, %d not checked", t.failed, probes.size(), t.not_checked);
    std::printf(" (%.1f s; the doctor ends within %lld s)\n", seconds, static_cast<long long>(kDoctorLimit.count()));
}

void print_json(const std::vector<Probe> &probes, Tally t, double seconds) {
    std::string out = "{\"ok\":";
    out += t.failed == 0 ? "true" : "false";
    out += ",\"failed\":" + std::to_string(t.failed) + ",\"not_checked\":" + std::to_string(t.not_checked);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds);
    out += ",\"seconds\":";
    out += secs;
    out += ",\"limit_seconds\":" + std::to_string(kDoctorLimit.count()) + ",\"probes\":[";
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto &p = probes[i];
        if (i) out += ",";
        out += "{\"name\":" + json_string(p.name) + ",\"state\":\"" + state_word(p.state) + "\",\"code\":" +
               json_string(p.code) + ",\"ok\":" + (p.state == State::kOk ? "true" : "false") +
               ",\"detail\":" + json_string(p.detail) + ",\"advice\":" + json_string(p.advice) + "}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
}

}  // namespace

int run_doctor(bool json) {
    const auto start = Clock::now();
    Walk w{Budget(start + kDoctorLimit), {}};
    g_walk_end = start + kDoctorLimit;

    // The settings files first: the host's readers below open them blind.
    const SettingsFiles files = probe_settings(w);
    const DomainSettings ds = probe_domain_mode(w, files);
    probe_tool(w, paths::kNtlmAuth, true);
    const bool wbinfo_ok = probe_tool(w, paths::kWbinfo, true);
    const bool gds_ok = probe_tool(w, paths::kGetDomainServers, false);
    for (const char *tool : {paths::kAppriv, paths::kUsermod, paths::kUserdel, paths::kGroupdel, paths::kRm, paths::kMv})
        probe_tool(w, tool, false);
    Chain chain = probe_domain_links(w, ds, wbinfo_ok, gds_ok);
    probe_joined(w, ds, chain);
    probe_tmp(w);
    probe_dc_map(w, ds, chain);
    probe_account_file(w, "passwd", paths::kPasswd, 7);
    probe_account_file(w, "group", paths::kGroup, 4);
    probe_optional_files(w);
    probe_shares(w, files);
    probe_clock(w, chain);

    Tally t;
    for (const auto &p : w.probes) {
        t.failed += p.state == State::kFail;
        t.not_checked += p.state == State::kNotChecked;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (json)
        print_json(w.probes, t, seconds);
    else
        print_text(w.probes, t, seconds);
    std::fflush(stdout);
    return t.failed == 0 ? 0 : 1;
}

}  // namespace pdcctl

// Journal, fault switches, event log and tool runs of the stand-in host.
#include "state.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings.h"

namespace pdcsim {
namespace {

// Records host calls and events, lets tests force results on chosen calls, and starts system
// tools. A Call looks for a matching fault when it is built, and done(), or else the destructor,
// turns it into one journal line. Journal, switches and events live in files under state_dir(), so
// several processes share them, or in this process's memory when that directory is empty. The
// place is worked out again on each access, so a changed environment variable redirects later
// reads and writes. run_tool uses none of this state.
constexpr char kSandboxRun[] = "/run/pdcsim";
constexpr size_t kMemoryJournalCap = 200000;

// Guards the in-memory lists and serialises switch access between threads. It is not recursive, so
// code that runs under it, including callbacks given to with_switches, must not call
// journal_append, shrink_take or another function that locks it.
std::mutex g_mu;
// Nesting level of Call objects on this thread; only the one that finds 0 here is matched against
// faults and journaled.
thread_local int t_depth = 0;
std::atomic<bool> g_journal_on{true};
std::atomic<bool> g_passthrough{false};
std::vector<std::string> g_mem_journal;
bool g_mem_journal_full = false;
std::string g_mem_events;

// One forced result. With skip 2 and times 1, the first two matching calls pass, the third gets
// the result and the switch is then removed.
struct Fault {
    std::string func;
    std::string arg;  // "*" for any
    int result = 0;
    int skip = 0;
    int times = -1;  // -1: without end
};
std::vector<Fault> g_mem_faults;
// One pending list shrink, removed when taken. An empty share with kind '*' stands for a request
// made with a null share.
struct Shrink {
    std::string share;
    char kind;
    int by;
};
std::vector<Shrink> g_mem_shrinks;

bool is_dir(const char *p, struct stat *st) { return ::stat(p, st) == 0 && S_ISDIR(st->st_mode); }

// An empty result tells the callers to use the in-memory copy instead of a file.
std::string state_file(const char *name) {
    std::string d = state_dir();
    if (d.empty()) return {};
    return d + "/" + name;
}

// O_APPEND puts each write at the current end of the file, so processes sharing it do not
// overwrite one another. Failures are dropped silently: the bookkeeping must not change a host
// call's outcome.
void append_line(const std::string &path, const std::string &line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// Splits before unescaping, which works because escape_field leaves no raw tab inside a field.
// Empty fields are kept, so five tabs give the six fields an "F" line needs.
std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t t = line.find('\t', start);
        out.push_back(unescape_field(line.substr(start, t == std::string_view::npos ? std::string_view::npos : t - start)));
        if (t == std::string_view::npos) break;
        start = t + 1;
    }
    return out;
}

// Fault and shrink lists live in one file under the state dir so that child
// processes see them; each line: "F", func, arg, result, skip, times or
// "S", share, kind, by.
template <typename F>
void with_switches(F &&fn) {
    std::string path = state_file("host-faults");
    if (path.empty()) {
        fn(g_mem_faults, g_mem_shrinks);
        return;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // The exclusive lock covers the whole read, change and write back, so two processes cannot
    // both use up the same one-time switch. Closing the descriptor releases it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    std::vector<Fault> faults;
    std::vector<Shrink> shrinks;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        auto f = split_tabs(line);
        // A line of another shape is skipped, and since it is then absent from the new text, the
        // write below also drops it from the file.
        if (f.size() == 6 && f[0] == "F")
            faults.push_back({f[1], f[2], std::atoi(f[3].c_str()), std::atoi(f[4].c_str()), std::atoi(f[5].c_str())});
        else if (f.size() == 4 && f[0] == "S" && f[2].size() == 1)
            shrinks.push_back({f[1], f[2][0], std::atoi(f[3].c_str())});
    }
    std::string before = text;
    fn(faults, shrinks);
    std::string out;
    for (const auto &f : faults)
        out += "F\t" + escape_field(f.func) + "\t" + escape_field(f.arg) + "\t" + std::to_string(f.result) + "\t" +
               std::to_string(f.skip) + "\t" + std::to_string(f.times) + "\n";
    for (const auto &s : shrinks)
        out += "S\t" + escape_field(s.share) + "\t" + std::string(1, s.kind) + "\t" + std::to_string(s.by) + "\n";
    // Unchanged lists leave the file alone. The write names offset 0 because reading moved the
    // file position to the old end; a plain write after the truncation would leave a gap of zero
    // bytes in front.
    if (out != before && ::ftruncate(fd, 0) == 0) {
        (void)::pwrite(fd, out.data(), out.size(), 0);
    }
    ::close(fd);
}

// Cheap test that spares the usual call, with no switches set, the open, lock and parse. A missing
// file counts as empty.
bool switches_empty() {
    std::string path = state_file("host-faults");
    if (path.empty()) return g_mem_faults.empty() && g_mem_shrinks.empty();
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

}  // namespace

bool in_sandbox() {
    // The sandbox leaves a marker there, on a mount of its own.
    static const bool yes = [] {
        // A differing device number shows that /run/pdcsim is a mount of its own; a plain
        // directory created under /run would share its device. The answer is computed once per
        // process.
        struct stat run {}, sim {}, marker {};
        return is_dir(kSandboxRun, &sim) && ::stat("/run", &run) == 0 && run.st_dev != sim.st_dev &&
               ::stat("/run/pdcsim/sandbox", &marker) == 0 && S_ISREG(marker.st_mode);
    }();
    return yes;
}

std::string state_dir() {
    // Tests may point PDCSIM_STATE_DIR elsewhere at any time; the answer for
    // the current value is kept, so a call costs no stat of its own.
    thread_local std::string t_env, t_dir;
    thread_local bool t_known = false;
    const char *env = std::getenv("PDCSIM_STATE_DIR");
    std::string_view now = env ? env : "";
    // t_known is needed because an unset variable equals the initially empty t_env, yet the
    // sandbox must still be checked once. The directory test is repeated only when the value
    // changes, so a directory created later under the same value goes unnoticed by this thread.
    if (!t_known || now != t_env) {
        struct stat st {};
        t_env.assign(now);
        t_dir = !now.empty() && is_dir(env, &st) ? t_env : in_sandbox() ? std::string(kSandboxRun) : std::string();
        t_known = true;
    }
    return t_dir;
}

bool passthrough() { return g_passthrough.load(std::memory_order_relaxed); }
void set_passthrough(bool on) { g_passthrough.store(on); }

bool write_allowed(const char *path) {
    if (in_sandbox() || !path) return true;
    // Compared as plain prefixes: "/lib" has no closing slash, so it also covers "/lib64/", and
    // the /tmp entries cover longer names that start the same way.
    static const char *const kProtected[] = {"/etc/", "/usr/", "/var/", "/bin/", "/sbin/", "/lib", "/boot/",
                                             "/opt/", "/srv/", "/root/", "/run/", "/tmp/ad_auth",
                                             "/tmp/.DCs", "/tmp/dcip_mapping"};
    for (const char *p : kProtected)
        if (std::strncmp(path, p, std::strlen(p)) == 0) return false;
    return true;
}

// Escaping the backslash itself keeps the form reversible: a real tab becomes backslash and t,
// while a literal backslash followed by t becomes two backslashes and t.
std::string escape_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end is kept as it is; before an unknown letter it is dropped and
        // the letter stays.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}

std::string arg_text(const char *s) { return s ? std::string(s) : std::string("(null)"); }
std::string arg_int(long long v) { return std::to_string(v); }
std::string arg_kind(char c) { return c ? std::string(1, c) : std::string("\\0"); }

// The depth is raised even in passthrough mode, because the destructor lowers it unconditionally.
// The list is searched in order of adding and the first switch that is due wins. An exception is
// swallowed, so a failed lookup leaves the call unfaulted.
Call::Call(const char *func, std::initializer_list<std::string> args, const char *phase)
    : func_(func), outer_(t_depth++ == 0 && !passthrough()) {
    if (!outer_) return;
    try {
        args_ = args;
        std::lock_guard<std::mutex> lock(g_mu);
        if (switches_empty()) return;
        std::string phased = phase ? std::string(func) + ":" + phase : std::string();
        const std::string first = args_.empty() ? std::string() : args_.front();
        with_switches([&](std::vector<Fault> &faults, std::vector<Shrink> &) {
            for (size_t i = 0; i < faults.size(); ++i) {
                Fault &f = faults[i];
                // A switch on the bare name matches both phases; one on "name:fill" matches only a
                // call built with the phase "fill".
                if (f.func != func && (phased.empty() || f.func != phased)) continue;
                if (f.arg != "*" && f.arg != first) continue;
                // A switch still skipping counts this call and lets the search go on, so one call
                // can count down several switches and still be faulted by a later one.
                if (f.skip > 0) {
                    --f.skip;
                    continue;
                }
                faulted_ = true;
                fault_result_ = f.result;
                // An endless switch (-1) fails the first test and stays. Erasing invalidates f and
                // shifts the indexes, hence the immediate return.
                if (f.times > 0 && --f.times == 0) faults.erase(faults.begin() + static_cast<long>(i));
                return;
            }
        });
    } catch (...) {
    }
}

Call::~Call() {
    // A call that returned without done() is still journaled, with the forced result or 0.
    if (outer_ && !journaled_) done(fault_result_);
    --t_depth;
}

// Hands the result back unchanged, so a caller can return through it. Only the first use writes a
// line; a forced -1 appears as "-1!" between the name and the escaped arguments.
int Call::done(int result) {
    if (!outer_ || journaled_) return result;
    journaled_ = true;
    try {
        std::string line = func_;
        line += '\t';
        line += std::to_string(result);
        if (faulted_) line += "!";
        for (const auto &a : args_) {
            line += '\t';
            line += escape_field(a);
        }
        line += '\n';
        journal_append(line);
    } catch (...) {
    }
    return result;
}

namespace {

// A switch on a name no call bears would silently never fire.
bool known_switch(std::string_view func) {
    static const char *const kTwoCall[] = {"Get_NAS_Share_List", "Get_NAS_User_List_For_Share", "Conf_Get_Field"};
    static const char *const kOthers[] = {
        "Get_Profile_Boolean", "Get_Private_Profile_String", "Conf_Set_Field", "Conf_Remove_Field",
        "Get_String_Field", "Remove_String_Field", "trim_chars_from_string", "compare_string",
        "compare_case_string", "compare_string_ex", "Get_System_Codepage", "NAS_Get_User_Type",
        "NAS_Get_Group_Type", "Get_NAS_User_List_Ex", "Get_NAS_Group_List_Ex", "Remove_NAS_User",
        "Remove_NAS_Group", "Create_System_User_Ex_2", "Create_System_Group_Ex", "Is_System_Group",
        "Remove_User_Share_Privilege", "Remove_Group_Share_Privilege", "Remove_NFS_User_Config",
        "change_user_owned_files_to_admin", "Is_User_Quota_Enabled", "Set_One_User_Quota",
        "Remove_NAS_User_For_Share", "Is_Home_Folder_Enabled", "Get_Samba3_Workgroup_Name",
        "Get_Samba3_Winbind_Separator_Name", "Refresh_Samba", "FTP_Create_Conf", "Reconfig_AFP",
        "naslog_event_add"};
    size_t colon = func.find(':');
    std::string_view base = func.substr(0, colon);
    for (const char *f : kTwoCall) {
        if (base != f) continue;
        std::string_view phase = colon == std::string_view::npos ? "" : func.substr(colon);
        return phase.empty() || phase == ":count" || phase == ":fill";
    }
    if (colon != std::string_view::npos) return false;
    for (const char *f : kOthers)
        if (base == f) return true;
    return false;
}

}  // namespace

int fault_add(const char *func, const char *arg, int result, int skip, int times) {
    // Zero times is refused because the lookup removes a switch only when a positive count reaches
    // zero, so 0 would act without end.
    if (!func || !known_switch(func) || skip < 0 || times == 0 || times < -1) return -2;
    std::lock_guard<std::mutex> lock(g_mu);
    with_switches([&](std::vector<Fault> &faults, std::vector<Shrink> &) {
        faults.push_back({func, arg ? arg : "*", result, skip, times});
    });
    return 0;
}

void fault_clear_all() {
    std::lock_guard<std::mutex> lock(g_mu);
    with_switches([](std::vector<Fault> &faults, std::vector<Shrink> &shrinks) {
        faults.clear();
        shrinks.clear();
    });
}

int shrink_add(const char *share, char kind, int by) {
    if (by < 1) return -2;
    // The kind is checked only with a share; without one it is ignored and stored as '*', and
    // shrink_take maps a null share the same way.
    if (share && kind != 'R' && kind != 'W' && kind != 'I') return -2;
    std::lock_guard<std::mutex> lock(g_mu);
    with_switches([&](std::vector<Fault> &, std::vector<Shrink> &shrinks) {
        shrinks.push_back({share ? share : "", share ? kind : '*', by});
    });
    return 0;
}

int shrink_take(const char *share, char kind) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (switches_empty()) return 0;
    int by = 0;
    std::string s = share ? share : "";
    char k = share ? kind : '*';
    with_switches([&](std::vector<Fault> &, std::vector<Shrink> &shrinks) {
        for (size_t i = 0; i < shrinks.size(); ++i) {
            // Share names match without regard to ASCII case. Of several equal entries the oldest
            // is taken, one per call.
            if (shrinks[i].kind == k && ascii_iequal(shrinks[i].share, s)) {
                by = shrinks[i].by;
                shrinks.erase(shrinks.begin() + static_cast<long>(i));
                return;
            }
        }
    });
    return by;
}

void journal_append(const std::string &line) {
    if (!g_journal_on.load(std::memory_order_relaxed)) return;
    std::string path = state_file("host-journal");
    if (!path.empty()) {
        append_line(path, line);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // After 200000 lines one marker line is added and later lines are dropped, so a reader can
    // tell that the journal is cut short. The file journal has no such limit.
    if (g_mem_journal.size() < kMemoryJournalCap) {
        g_mem_journal.push_back(line);
    } else if (!g_mem_journal_full) {
        g_mem_journal_full = true;
        g_mem_journal.push_back("pdcsim_journal_full\t0\n");
    }
}

std::string journal_read() {
    std::string path = state_file("host-journal");
    std::string out;
    if (!path.empty()) {
        (void)read_file(path.c_str(), &out);
        return out;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &l : g_mem_journal) out += l;
    return out;
}

void journal_clear() {
    std::string path = state_file("host-journal");
    if (!path.empty()) {
        // Without O_CREAT, clearing a journal that does not exist creates nothing.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_mem_journal.clear();
    // Resetting the flag lets the marker be written again if the journal refills.
    g_mem_journal_full = false;
}

void journal_enable(bool on) { g_journal_on.store(on); }

void event_append(int kind, std::string_view message) {
    // Removes one closing newline, which would otherwise be stored as an escaped \n at the end of
    // the record.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string line = std::to_string(kind) + "\t" + escape_field(message) + "\n";
    std::string path = state_file("events.log");
    if (!path.empty()) {
        append_line(path, line);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_mem_events += line;
}

std::string events_read() {
    std::string path = state_file("events.log");
    std::string out;
    if (!path.empty()) {
        (void)read_file(path.c_str(), &out);
        return out;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    return g_mem_events;
}

void events_clear() {
    std::string path = state_file("events.log");
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_mem_events.clear();
}

// argv[0] must be a path, since posix_spawn and execve do not search PATH. The tool gets only the
// two variables below, so its behaviour does not depend on the caller's environment or locale.
int run_tool(const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    std::vector<char *> av;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang_env[] = "LC_ALL=C";
    char *envp[] = {path_env, lang_env, nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    // Ignored signals and the signal mask survive exec, so both are reset; otherwise a tool could
    // inherit an ignored SIGCHLD or SIGPIPE from this process.
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, av[0], &fa, &attr, av.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc == EPERM || rc == EINVAL || rc == ENOSYS) {
        // A seccomp filter refuses posix_spawn's memory-sharing clone: fork.
        pid = ::fork();
        // Between fork and exec the child makes only async-signal-safe calls, as another thread
        // may have held a lock at the fork. It leaves by _exit so that the parent's exit handlers
        // and buffered output do not run twice.
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
            if (null_fd > 2) ::close(null_fd);  // not inherited, as posix_spawn opens none beyond 0-2
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGCHLD, SIG_DFL);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(av[0], av.data(), envp);
            ::_exit(127);
        }
        rc = pid > 0 ? 0 : errno;
    }
    if (rc != 0) return -1;
    int status = 0;
    // A signal that interrupts the wait only restarts it; any other error, such as the child
    // having been reaped elsewhere, gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A tool killed by signal 9 returns 137, as a shell would report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace pdcsim

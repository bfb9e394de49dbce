// Child streams: a stdio stream to or from a command that never becomes the
// caller's own child. A short-lived intermediate child starts the command as
// a background run and ends; the registry remembers that child's pid for
// duvo_pclose.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tavix_PDC.h"
#include "launch/guards.h"
#include "launch/launch_log.h"
#include "launch/launcher.h"
#include "launch/spawn_child.h"

namespace pdc {
namespace {

struct child_stream_entry {
    child_stream_entry *next;
    FILE *stream;
    int pid;
};

// Guards g_head and every next link.
pthread_rwlock_t g_registry_lock = PTHREAD_RWLOCK_INITIALIZER;
child_stream_entry *g_head = nullptr;

constexpr char kLogSocketpairFail[] = "[ERROR] [%d] create socketpair fail: %s\n";
constexpr char kLogCallocFail[] = "[ERROR] [%d] calloc fail: %s\n";
constexpr char kLogForkFail[] = "[ERROR] [%d] vfork fail: %s\n";
constexpr char kBackgroundMark[] = "&";

constexpr int kErrorFileFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kCreateMode = 0774;

class RegistryWriteLock {
public:
    RegistryWriteLock() noexcept { pthread_rwlock_wrlock(&g_registry_lock); }
    ~RegistryWriteLock() { pthread_rwlock_unlock(&g_registry_lock); }
    RegistryWriteLock(const RegistryWriteLock &) = delete;
    RegistryWriteLock &operator=(const RegistryWriteLock &) = delete;
};

// The launcher's scan: a pipe marker counts only before the first "&".
bool has_pipe_marker(char *const *argv) noexcept {
    for (; *argv != nullptr && !is_marker(*argv, '&'); ++argv)
        if (is_marker(*argv, '|')) return true;
    return false;
}

// [child, fork] Starts the pipeline in the background and ends with 1.
[[noreturn]] void run_forked_intermediate(int in_fd, int out_fd, int err_fd, char **argv,
                                          std::uint64_t caller_mask) noexcept {
    launch_vector(in_fd, out_fd, err_fd, nullptr, argv, &caller_mask);
    exit_unexecuted(1);
}

// Waits, without reaping, until child has ended: duvo_pclose collects it. A
// memory-sharing child lets its parent go on when it releases the memory,
// just before it ends.
void wait_until_ended(pid_t child) noexcept {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

// The intermediate child that starts argv in the background with the given
// standard streams and ends with exit code 1; returns its pid, not reaped,
// once it has ended. Without a pipe marker it does no more than a plain run's
// child, so it is cloned the same way (no copy of the caller's pages or
// descriptor table), and the command has executed when it ends. A pipeline
// needs a stage that logs and tests the interpreter pattern, so that
// intermediate child is forked; it ends once it has made the last stage.
pid_t start_intermediate(int in_fd, int out_fd, int err_fd, char **argv) noexcept {
    pid_t child;
    if (!has_pipe_marker(argv)) {
        // The vector is the opener's own: cut it at the background marker,
        // as the launcher would.
        char **end = argv;
        while (*end != nullptr && !is_marker(*end, '&')) ++end;
        *end = nullptr;
        ChildPlan plan;
        plan.in_fd = in_fd;
        plan.out_fd = out_fd;
        plan.err_fd = err_fd;
        plan.argv = argv;
        child = spawn_through_intermediate(plan);
    } else {
        std::uint64_t caller_mask = 0;
        child = fork_with_signals_blocked(caller_mask);
        if (child == 0) run_forked_intermediate(in_fd, out_fd, err_fd, argv, caller_mask);
    }
    if (child > 0) wait_until_ended(child);
    return child;
}

// The error file is opened here, before the intermediate child exists, and
// closed once it has ended: the command's child holds its own copy.
FILE *spawn_child_stream(const char *mode, const char *err_path, const char *log_path,
                         char **argv) noexcept {
    const int log_pid = static_cast<int>(getpid());
    UniqueFile log(log_path != nullptr ? std::fopen(log_path, "a+e") : nullptr);
    const char *name = argv[0];

    int pair[2] = {-1, -1};
    const char *stream_mode;
    bool reads;  // the caller keeps the first end
    if (mode != nullptr && std::strchr(mode, '+') != nullptr) {
        stream_mode = "r+";
        reads = true;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log_entry(log.get(), kLogSocketpairFail, log_pid, name);
            return nullptr;
        }
    } else {
        const bool r = mode != nullptr && std::strcmp(mode, "r") == 0;
        const bool w = mode != nullptr && std::strcmp(mode, "w") == 0;
        if ((!r && !w) || pipe2(pair, O_CLOEXEC) != 0) {
            log_entry(log.get(), kLogPipeFail, log_pid, name);
            return nullptr;
        }
        stream_mode = r ? "r" : "w";
        reads = r;
    }
    UniqueFd first(pair[0]), second(pair[1]);

    auto *entry = static_cast<child_stream_entry *>(std::calloc(1, sizeof(child_stream_entry)));
    if (entry == nullptr) {
        log_entry(log.get(), kLogCallocFail, log_pid, name);
        return nullptr;
    }
    UniqueMalloc<child_stream_entry> owned(entry);
    UniqueFd err_file(err_path != nullptr ? open(err_path, kErrorFileFlags, kCreateMode) : -1);

    const bool two_way = stream_mode[1] == '+';
    const int in_fd = two_way ? second.get() : reads ? -1 : first.get();
    const int out_fd = two_way || reads ? second.get() : -1;

    RegistryWriteLock lock;
    pid_t child = start_intermediate(in_fd, out_fd, err_file.get(), argv);
    if (child < 0) {
        log_entry(log.get(), kLogForkFail, log_pid, name);
        return nullptr;
    }
    err_file.reset();

    UniqueFd &kept = reads ? first : second;
    (reads ? second : first).reset();
    FILE *stream = fdopen(kept.get(), stream_mode);
    if (stream == nullptr) {
        // No entry without a stream: drop the descriptor and collect the child.
        kept.reset();
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    kept.release();
    entry->stream = stream;
    entry->pid = child;
    entry->next = g_head;
    g_head = owned.release();
    return stream;
}

// The command, the strings of ap up to its null pointer, "&", null.
char **stream_vector(const char *cmd, va_list ap) noexcept {
    std::size_t n = 1;
    va_list count;
    va_copy(count, ap);
    while (va_arg(count, char *) != nullptr) ++n;
    va_end(count);
    auto **argv = static_cast<char **>(std::calloc(n + 2, sizeof(char *)));
    if (argv == nullptr) return nullptr;
    argv[0] = const_cast<char *>(cmd);
    for (std::size_t i = 1; i < n; ++i) argv[i] = va_arg(ap, char *);
    argv[n] = const_cast<char *>(kBackgroundMark);
    return argv;
}

FILE *open_stream(const char *mode, const char *err_path, const char *log_path, const char *cmd,
                  va_list ap) noexcept {
    if (cmd == nullptr) return nullptr;
    char **argv = stream_vector(cmd, ap);
    if (argv == nullptr) return nullptr;
    FILE *stream = spawn_child_stream(mode, err_path, log_path, argv);
    auto_free_argv(&argv);
    return stream;
}

}  // namespace
}  // namespace pdc

extern "C" {

FILE *duvo_popen(const char *mode, const char *cmd, ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    FILE *stream = pdc::open_stream(mode, nullptr, nullptr, cmd, ap);
    va_end(ap);
    return stream;
}

FILE *duvo_popen_log(const char *mode, const char *err_path, const char *log_path,
                     const char *cmd, ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    FILE *stream = pdc::open_stream(mode, err_path, log_path, cmd, ap);
    va_end(ap);
    return stream;
}

FILE *duvo_popen_pipe(const char *cmd, ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    FILE *stream = pdc::open_stream("r", nullptr, nullptr, cmd, ap);
    va_end(ap);
    return stream;
}

int duvo_pclose(FILE *stream) noexcept {
    using namespace pdc;
    if (stream == nullptr) return -1;
    child_stream_entry *entry = nullptr;
    {
        RegistryWriteLock lock;
        child_stream_entry **link = &g_head;
        while (*link != nullptr && (*link)->stream != stream) link = &(*link)->next;
        if (*link == nullptr) return -1;
        entry = *link;
        std::fclose(stream);
        *link = entry->next;
    }
    // Waited for outside the lock: closing one stream never holds up others.
    UniqueMalloc<child_stream_entry> owned(entry);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(entry->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == entry->pid ? status : -1;
}

int duvo_pclose_pipe(FILE *stream) noexcept { return duvo_pclose(stream); }

}  // extern "C"

// Code that runs in a child between its creation and exec.
//
// A plain run's child, and a child stream's intermediate child, share the
// caller's memory (and, until they unshare it, the descriptor table) while
// the calling thread is suspended, so they must not allocate, take locks,
// touch stdio or run a handler of the caller. They make raw system calls only
// (no interposed wrappers, and none that writes errno: the keeper of a tool
// run and its tool's child share the memory, and so the errno, of a caller
// thread that goes on running beside them), and this file is built without
// sanitizer instrumentation: these children run on stacks the sanitizers do
// not know of. A forked child of the library calls reset_caught_signals first.
#include "launch/spawn_child.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <climits>
#include <initializer_list>
#include <linux/close_range.h>
#include <linux/prctl.h>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch/launcher.h"

namespace pdc {

// [child] A system call that returns -errno on failure and leaves errno as
// it is.
long raw_syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6) noexcept {
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

namespace {

template <typename... Args>
long sys(long nr, Args... args) noexcept {
    long a[6] = {(long)args...};
    return raw_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

constexpr int kMaxSignal = 64;
constexpr std::size_t kKernelSigsetSize = 8;

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// [child]
long sys_close_range(unsigned first, unsigned last, unsigned flags) noexcept {
    return sys(SYS_close_range, first, last, flags);
}

// [child]
void sys_close(int fd) noexcept { sys(SYS_close, fd); }

// [child] Parses a /proc fd entry name; -1 for "." and "..".
int parse_fd_name(const char *name) noexcept {
    if (*name < '0' || *name > '9') return -1;
    long v = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return -1;
        v = v * 10 + (*name - '0');
        if (v > 0x7fffffff) return -1;
    }
    return static_cast<int>(v);
}

// [child] The unshare must come before any descriptor is touched: until
// then every open or dup2 would land in the caller's own table. Only the
// descriptors up to the highest one the child still needs are copied.
bool take_private_fd_table(const ChildPlan &plan) noexcept {
    int keep = 2;
    for (int fd : {plan.in_fd, plan.out_fd, plan.err_fd})
        if (fd > keep) keep = fd;
    if (sys_close_range(static_cast<unsigned>(keep) + 1, ~0U, CLOSE_RANGE_UNSHARE) == 0)
        return true;
    return sys(SYS_unshare, CLONE_FILES) == 0;
}

}  // namespace

// [child] No handler of the caller may run in a child: a cloned one shares
// the caller's memory, a forked one its sockets and files, and neither is
// the process the handler was written for. The signals stay blocked until
// just before exec, so none arrives before this has run.
void reset_caught_signals() noexcept {
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (sys(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
        if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        sys(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
    }
}

namespace {

// [child] Closes every descriptor named in the /proc fd listing dir that
// keep(fd) does not claim, and the listing's own at the end. Closing while
// listing is sound: /proc/self/fd positions by number.
template <typename Keep>
bool close_listed_fds(const char *dir, Keep keep) noexcept {
    int dfd = static_cast<int>(
        sys(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd < 0) return false;
    alignas(8) char buf[4096];
    for (;;) {
        long n = sys(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            const char *ent = buf + off;
            unsigned short reclen;
            __builtin_memcpy(&reclen, ent + 16, sizeof reclen);
            int fd = parse_fd_name(ent + 19);
            if (fd >= 0 && fd != dfd && !keep(fd)) sys_close(fd);
            off += reclen;
        }
    }
    sys_close(dfd);
    return true;
}

}  // namespace

// [child]
bool close_fds_listed_in(const char *dir, int lowest) noexcept {
    return close_listed_fds(dir, [lowest](int fd) { return fd < lowest; });
}

// [child]
void close_fds_from(int lowest) noexcept {
    if (lowest < 0) lowest = 0;
    if (sys_close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
    close_fds_listed_in("/proc/self/fd", lowest);
    // Neither worked: leave the rest open rather than guess at numbers.
}

namespace {

// [child] execve, and for a file the kernel does not recognise (no "#!"),
// the system shell on it, as execvp does.
void exec_file(const char *file, char *const *argv) noexcept {
    if (sys(SYS_execve, file, argv, environ) != -ENOEXEC) return;
    std::size_t argc = 0;
    while (argv[argc] != nullptr) ++argc;
    // The stack was sized for this vector (child_stack_size).
    auto **sh_argv = static_cast<const char **>(__builtin_alloca((argc + 2) * sizeof(char *)));
    sh_argv[0] = "/bin/sh";
    sh_argv[1] = file;
    for (std::size_t i = 1; i <= argc; ++i) sh_argv[i + 1] = argv[i];
    sys(SYS_execve, "/bin/sh", sh_argv, environ);
}

// [child] The PATH of the environment the command gets, read without getenv.
const char *path_of_environment() noexcept {
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const char *v = *e;
        if (v[0] == 'P' && v[1] == 'A' && v[2] == 'T' && v[3] == 'H' && v[4] == '=') return v + 5;
    }
    return "/bin:/usr/bin";  // the C library's default
}

}  // namespace

// [child] execvp's search with raw calls: a name holding a slash is run as
// it stands, any other is tried in each directory of PATH in turn (an empty
// entry is the working directory). Returns only when nothing could be run.
void exec_searching_path(char *const *argv) noexcept {
    const char *name = argv[0];
    std::size_t name_len = 0;
    bool has_slash = false;
    for (; name[name_len] != '\0'; ++name_len)
        if (name[name_len] == '/') has_slash = true;
    if (has_slash) {
        exec_file(name, argv);
        return;
    }
    if (name_len == 0 || name_len >= PATH_MAX) return;
    char full[PATH_MAX];
    const char *p = path_of_environment();
    for (;;) {
        const char *end = p;
        while (*end != '\0' && *end != ':') ++end;
        std::size_t dir_len = static_cast<std::size_t>(end - p);
        if (dir_len + 1 + name_len < sizeof full) {
            std::size_t n = 0;
            for (; n < dir_len; ++n) full[n] = p[n];
            if (dir_len > 0) full[n++] = '/';
            for (std::size_t i = 0; i <= name_len; ++i) full[n + i] = name[i];
            exec_file(full, argv);
        }
        if (*end == '\0') return;
        p = end + 1;
    }
}

// [child]
void exec_planned_child(const ChildPlan &plan) noexcept {
    if (plan.shares_fd_table && !take_private_fd_table(plan)) exit_unexecuted(1);
    // A keeper killed before the tie was made has left this child to init.
    // A filter that refuses the tie leaves the command as it was without it.
    if (plan.keeper_pid != 0 && sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0 &&
        sys(SYS_getppid) != plan.keeper_pid)
        exit_unexecuted(1);

    int null_fd = static_cast<int>(sys(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
    int src[3] = {plan.in_fd, plan.out_fd, plan.err_fd};
    for (int &fd : src)
        if (fd < 0) fd = null_fd;

    // A source sitting in 0..2 would be overwritten by an earlier dup2, and
    // dup2 onto itself would keep its close-on-exec flag: move those first.
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0 || src[i] > 2) continue;
        int old = src[i];
        int moved = static_cast<int>(sys(SYS_fcntl, old, F_DUPFD_CLOEXEC, 3));
        if (moved < 0) continue;
        for (int &fd : src)
            if (fd == old) fd = moved;
    }
    for (int i = 0; i < 3; ++i)
        if (src[i] >= 0) sys(SYS_dup2, src[i], i);

    close_fds_from(3);
    if (plan.new_session) sys(SYS_setsid);
    if (plan.restore_mask)
        sys(SYS_rt_sigprocmask, SIG_SETMASK, &plan.caller_mask, nullptr, kKernelSigsetSize);
    exec_searching_path(plan.argv);
    exit_unexecuted(1);
}

// [child]
int run_cloned_child(void *plan) noexcept {
    reset_caught_signals();
    exec_planned_child(*static_cast<const ChildPlan *>(plan));
}

namespace {

// [child] The intermediate child has reset every caught signal already, and
// clone copied those defaults and its all-blocked mask into this child.
int run_command_child(void *plan) noexcept {
    exec_planned_child(*static_cast<const ChildPlan *>(plan));
}

}  // namespace

// Valgrind's client request "running on valgrind" (0x1001): on a real CPU
// the four rotations add up to none and the exchange does nothing, so the
// answer stays 0. Raw instructions, no call: safe in any child.
bool running_under_valgrind() noexcept {
    volatile unsigned long request[6] = {0x1001, 0, 0, 0, 0, 0};
    unsigned long answer = 0;
    __asm__ volatile(
        "rolq $3, %%rdi\n\t"
        "rolq $13, %%rdi\n\t"
        "rolq $61, %%rdi\n\t"
        "rolq $51, %%rdi\n\t"
        "xchgq %%rbx, %%rbx"
        : "+d"(answer)
        : "a"(&request[0])
        : "cc", "memory");
    return answer != 0;
}

// [child] Under valgrind a child that has executed nothing is a copy of the
// caller run by valgrind, whose own end of process would write a report for
// the copy, have the C library flush the caller's stdio buffers a second
// time, and may change the exit code (--error-exitcode). /bin/false ends it
// with exit code 1 and none of that.
void exit_unexecuted(int code) noexcept {
    if (code == 1 && running_under_valgrind()) {
        const char *const argv[] = {"/bin/false", nullptr};
        const char *const envp[] = {nullptr};
        sys(SYS_execve, argv[0], argv, envp);
    }
    sys(SYS_exit_group, code);
    __builtin_unreachable();
}

// [parent, or a child that shares the caller's memory while the caller is
// suspended] Valgrind runs a child that shares the memory only as vfork
// makes it (and then as a copy), and ends the process at any other
// combination, so under it the first way is skipped and no other tried. A
// seccomp filter may refuse CLONE_VM (or CLONE_FILES) with an error: the
// next way is tried then, down to a copy, which costs what fork costs.
int clone_for_exec(CloneFn clone_fn, int (*entry)(void *), void *arg, void *stack_top,
                   bool &shares_fd_table) noexcept {
    static constexpr int kWays[] = {
        CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD,
        CLONE_VM | CLONE_VFORK | SIGCHLD,
        CLONE_VFORK | SIGCHLD,
    };
    const bool valgrind = running_under_valgrind();
    const int first = valgrind ? 1 : 0;
    const int last = valgrind ? 1 : 2;
    int pid = -1;
    for (int i = first; i <= last && pid < 0; ++i) {
        shares_fd_table = (kWays[i] & CLONE_FILES) != 0;
        pid = clone_fn(entry, stack_top, kWays[i], arg);
    }
    return pid;
}

// [child] The caller's mask travels in the command's plan. The command's
// child is not reaped here: once this child has ended it belongs to init.
int run_intermediate_child(void *arg) noexcept {
    reset_caught_signals();
    auto *plan = static_cast<IntermediatePlan *>(arg);
    if (plan->command.argv[0] != nullptr)
        clone_for_exec(plan->clone_fn, run_command_child, &plan->command, plan->command_stack,
                       plan->command.shares_fd_table);
    exit_unexecuted(1);
}

}  // namespace pdc

// clone(2) by hand: the C library's wrapper writes errno when it fails, and
// the keeper, which clones its command, shares the caller's errno. The child
// pops fn and arg off its new stack, calls fn and exits with its result.
extern "C" long pdc_raw_clone_entry(unsigned long flags, void *stack_top, int *parent_fd,
                                    int (*fn)(void *), void *arg) noexcept
    __attribute__((visibility("hidden")));
__asm__(R"(
    .text
    .globl pdc_raw_clone_entry
    .hidden pdc_raw_clone_entry
    .type pdc_raw_clone_entry, @function
pdc_raw_clone_entry:
    endbr64
    andq $-16, %rsi
    subq $16, %rsi
    movq %rcx, 8(%rsi)
    movq %r8, (%rsi)
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    movl $56, %eax
    syscall
    testq %rax, %rax
    jnz 1f
    xorl %ebp, %ebp
    popq %rdi
    popq %rax
    call *%rax
    movl %eax, %edi
    movl $60, %eax
    syscall
    hlt
1:  ret
    .size pdc_raw_clone_entry, .-pdc_raw_clone_entry
)");

namespace pdc {

long raw_clone(unsigned long flags, void *stack_top, int *parent_fd, int (*fn)(void *),
               void *arg) noexcept {
    return pdc_raw_clone_entry(flags, stack_top, parent_fd, fn, arg);
}

namespace {

constexpr int kKeeperPollMs = 5;

// [child] Closes every descriptor but the n given (each may be negative).
void close_fds_except(int *keep, int n) noexcept {
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    int next = 0;  // the lowest number that may still be closed
    bool ranges_work = true;
    for (int i = 0; i < n && ranges_work; ++i) {
        if (keep[i] < next) continue;
        if (keep[i] > next)
            ranges_work = sys_close_range(static_cast<unsigned>(next),
                                          static_cast<unsigned>(keep[i] - 1), 0) == 0;
        next = keep[i] + 1;
    }
    if (ranges_work && sys_close_range(static_cast<unsigned>(next), ~0U, 0) == 0) return;
    // No close_range: walk the listing, sparing the kept ones.
    close_listed_fds("/proc/self/fd", [keep, n](int fd) {
        for (int i = 0; i < n; ++i)
            if (fd == keep[i]) return true;
        return false;
    });
}

// [child] The command's child: the keeper has reset the caller's handlers
// and set SIGCHLD to its default; clone copied both and the keeper's
// all-blocked mask, and the plan holds the mask the command gets.
int run_kept_command(void *plan) noexcept {
    exec_planned_child(*static_cast<const ChildPlan *>(plan));
}

long monotonic_ns() noexcept {
    struct timespec ts {};
    sys(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

class KeptCommand {
public:
    KeptCommand(long pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}

    // Collects the command if it has ended (or, with wait, once it has).
    bool collect(bool wait, KeeperReport &report) noexcept {
        siginfo_t info;
        __builtin_memset(&info, 0, sizeof info);
        long r;
        do {
            r = sys(SYS_waitid, P_PID, pid_, &info, WEXITED | (wait ? 0 : WNOHANG), nullptr);
        } while (r == -EINTR);
        if (r != 0 || info.si_pid == 0) return false;
        report.exited = info.si_code == CLD_EXITED ? 1 : 0;
        report.value = info.si_status;
        return true;
    }

    // The command is our unreaped child: its pid is still its own.
    void signal(int sig) noexcept {
        if (pidfd_ >= 0 && sys(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return;
        sys(SYS_kill, pid_, sig);
    }

    // Waits up to ns for the end (a pidfd turns readable when it comes).
    bool ended_within(long ns, KeeperReport &report) noexcept {
        const long until = monotonic_ns() + ns;
        for (;;) {
            if (collect(false, report)) return true;
            const long left_ns = until - monotonic_ns();
            if (left_ns <= 0) return false;
            poll_for(left_ns, nullptr, 0);
        }
    }

    // The deadline is the keeper's own, so it holds whatever the caller
    // does: a caller that is stopped, or whose end a forked copy holds open,
    // never calls back. The caller's side going away (its end closed) or
    // asking (its writing shut down) ends a question at once; a system tool
    // goes on to its end or its deadline, and its answer reaches no one.
    void watch(const KeeperPlan &plan, KeeperReport &report) noexcept {
        bool caller_heard = true;
        for (;;) {
            const long left_ns = plan.deadline_ns - monotonic_ns();
            if (left_ns <= 0) {
                if (collect(false, report)) return;
                report.timed_out = 1;
                return end(plan.grace_ns, report);
            }
            struct pollfd channel = {plan.channel_fd, POLLIN, 0};
            poll_for(left_ns, &channel, caller_heard ? 1 : 0);
            if (collect(false, report)) return;
            if (!caller_heard || channel.revents == 0) continue;
            if (!plan.finishes_alone) return end(plan.grace_ns, report);
            caller_heard = false;
        }
    }

private:
    // One wait of at most ns for the command's end or for one extra
    // descriptor; without a pidfd the status is looked at every 5 ms.
    void poll_for(long ns, struct pollfd *extra, int n_extra) noexcept {
        long ms = (ns + 999999L) / 1000000L;  // poll may not wake early
        if (ms > 0x7fffffffL) ms = 0x7fffffffL;
        if (pidfd_ < 0 && ms > kKeeperPollMs) ms = kKeeperPollMs;
        struct pollfd pfd[2];
        int n = 0;
        if (pidfd_ >= 0) pfd[n++] = {pidfd_, POLLIN, 0};
        if (n_extra > 0) pfd[n++] = *extra;
        sys(SYS_poll, pfd, n, ms);
        if (n_extra > 0) extra->revents = pfd[n - 1].revents;
    }

    void end(long grace_ns, KeeperReport &report) noexcept {
        if (grace_ns > 0) {
            signal(SIGTERM);
            if (ended_within(grace_ns, report)) return;
        }
        signal(SIGKILL);
        collect(true, report);
    }

    long pid_;
    int pidfd_;
};

// [child] The command's child, sharing the keeper's memory where the
// process allows it (as clone_for_exec, whose ways these are, without the
// descriptor table), with a pidfd where that is allowed.
long clone_command(const KeeperPlan &plan, ChildPlan &command, int &pidfd) noexcept {
    const bool valgrind = running_under_valgrind();
    long pid = -1;
    for (int shares = 1; shares >= (valgrind ? 1 : 0) && pid < 0; --shares) {
        const unsigned long flags = (shares ? CLONE_VM : 0) | CLONE_VFORK | SIGCHLD;
        for (int with_pidfd = plan.use_pidfd ? 1 : 0; with_pidfd >= 0 && pid < 0; --with_pidfd) {
            pidfd = -1;
            pid = raw_clone(flags | (with_pidfd ? CLONE_PIDFD : 0), plan.command_stack,
                            with_pidfd ? &pidfd : nullptr, run_kept_command, &command);
        }
    }
    if (pid < 0) pidfd = -1;
    return pid;
}

}  // namespace

// [child] Shares the caller's memory and runs beside the calling thread: raw
// calls only, nothing written but its own stack.
int run_keeper(void *arg) noexcept {
    auto *plan = static_cast<KeeperPlan *>(arg);
    int keep[] = {plan->command.in_fd, plan->command.out_fd, plan->command.err_fd,
                  plan->channel_fd};
    close_fds_except(keep, sizeof keep / sizeof keep[0]);
    reset_caught_signals();
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    sys(SYS_rt_sigaction, SIGCHLD, &dfl, nullptr, kKernelSigsetSize);

    // The command's plan on this stack. A question is tied to this keeper:
    // a keeper killed (SIGKILL is all that reaches it, as when the OOM
    // killer takes the caller whose memory it shares) takes it along. A
    // system tool is not: cut off, it would leave an account half changed.
    ChildPlan command = plan->command;
    command.keeper_pid = plan->finishes_alone ? 0 : sys(SYS_getpid);
    int pidfd = -1;
    const long pid = clone_command(*plan, command, pidfd);
    KeeperReport report;
    if (pid > 0) {
        report.started = 1;
        KeptCommand(pid, pidfd).watch(*plan, report);
    }
    // Every signal is blocked here: a reader gone gives EPIPE, never SIGPIPE.
    long w;
    do {
        w = sys(SYS_write, plan->channel_fd, &report, sizeof report);
    } while (w == -EINTR);
    // A copy of the caller under valgrind waits for the caller to kill it:
    // ending by itself would run valgrind's end of process report on the
    // copy (its heap seen without the caller's other threads). It ends when
    // the caller's end closes too, as it does when the caller exits or
    // executes. A copy made for a filter ends at once, as the keeper does,
    // so that none lingers while a forked copy of the caller holds its end.
    if (plan->copies_memory && running_under_valgrind()) {
        for (;;) {
            struct pollfd hup = {plan->channel_fd, 0, 0};
            if (sys(SYS_poll, &hup, 1, -1) == 1 && hup.revents != 0) break;
        }
    }
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace pdc

// Code that runs in a child between its creation and exec.
//
// A plain run's child, and a child stream's intermediate child, share the
// caller's memory (and, until they unshare it, the descriptor table) while
// the calling thread is suspended, so they must not allocate, take locks,
// touch stdio or run a handler of the caller. They make raw system calls only
// (no interposed wrappers), and this file is built without sanitizer
// instrumentation: these children run on stacks the sanitizers do not know
// of. A forked child of the library calls reset_caught_signals first.
#include "launch/spawn_child.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launch/launcher.h"

namespace pdc {
namespace {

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
    return syscall(SYS_close_range, first, last, flags);
}

// [child]
void sys_close(int fd) noexcept { syscall(SYS_close, fd); }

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
    return syscall(SYS_unshare, CLONE_FILES) == 0;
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
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
        if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
    }
}

// [child]
bool close_fds_listed_in(const char *dir, int lowest) noexcept {
    int dfd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd < 0) return false;
    // Closing while listing is sound: /proc/self/fd positions by number.
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            const char *ent = buf + off;
            unsigned short reclen;
            __builtin_memcpy(&reclen, ent + 16, sizeof reclen);
            int fd = parse_fd_name(ent + 19);
            if (fd >= lowest && fd != dfd) sys_close(fd);
            off += reclen;
        }
    }
    sys_close(dfd);
    return true;
}

// [child]
void close_fds_from(int lowest) noexcept {
    if (lowest < 0) lowest = 0;
    if (sys_close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
    close_fds_listed_in("/proc/self/fd", lowest);
    // Neither worked: leave the rest open rather than guess at numbers.
}

// [child]
void exec_planned_child(const ChildPlan &plan) noexcept {
    if (plan.shares_fd_table && !take_private_fd_table(plan)) syscall(SYS_exit_group, 1);

    int null_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
    int src[3] = {plan.in_fd, plan.out_fd, plan.err_fd};
    for (int &fd : src)
        if (fd < 0) fd = null_fd;

    // A source sitting in 0..2 would be overwritten by an earlier dup2, and
    // dup2 onto itself would keep its close-on-exec flag: move those first.
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0 || src[i] > 2) continue;
        int old = src[i];
        int moved = static_cast<int>(syscall(SYS_fcntl, old, F_DUPFD_CLOEXEC, 3));
        if (moved < 0) continue;
        for (int &fd : src)
            if (fd == old) fd = moved;
    }
    for (int i = 0; i < 3; ++i)
        if (src[i] >= 0) syscall(SYS_dup2, src[i], i);

    close_fds_from(3);
    if (plan.new_session) syscall(SYS_setsid);
    if (plan.restore_mask)
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.caller_mask, nullptr, kKernelSigsetSize);
    execvp(plan.argv[0], plan.argv);
    syscall(SYS_exit_group, 1);
    __builtin_unreachable();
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

// [child] The caller's mask travels in the command's plan. The command's
// child is not reaped here: once this child has ended it belongs to init.
int run_intermediate_child(void *arg) noexcept {
    reset_caught_signals();
    auto *plan = static_cast<IntermediatePlan *>(arg);
    if (plan->command.argv[0] != nullptr)
        plan->clone_fn(run_command_child, plan->command_stack,
                       CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &plan->command);
    syscall(SYS_exit_group, 1);
    __builtin_unreachable();
}

}  // namespace pdc

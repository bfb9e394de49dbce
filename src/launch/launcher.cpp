// duvo_execvp and the literal vector runner: prepare in the parent, spawn,
// reap. A plain run (and a child stream's intermediate child) uses a
// memory-sharing clone so that its cost does not grow with the caller's
// memory or descriptor count; a pipeline stage needs more than such a child
// may do and is forked (pipeline_stage.cpp). Either way every signal is
// blocked across the spawn and no handler of the caller runs in the child.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tavix_PDC.h"
#include "launch/child_stack.h"
#include "launch/guards.h"
#include "launch/launch_log.h"
#include "launch/launcher.h"
#include "launch/pipeline_stage.h"
#include "launch/spawn_child.h"

namespace pdc {
namespace {

// Replaces the splitting pipe marker; the vector then ends the left-hand part.
// Read-only: a caller that writes through it faults instead of changing it.
constexpr char kSplitMark[] = "&";

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor handles every clone as a fork and
// resets its own state in the child, which here is the caller's memory; its
// builds call the C library's clone itself (the child is not instrumented).
// It is looked up when the library loads: a lookup made on first use could
// fall into a forked child of a multi-threaded caller (a pipeline stage),
// where dlopen's locks may be held by a thread that the child does not have.
CloneFn resolve_clone() noexcept {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *sym = libc != nullptr ? dlsym(libc, "clone") : nullptr;
    return sym != nullptr ? reinterpret_cast<CloneFn>(sym) : &clone;
}
const CloneFn kLibcClone = resolve_clone();
CloneFn clone_call() noexcept { return kLibcClone; }
#else
constexpr CloneFn clone_call() noexcept { return &clone; }
#endif

constexpr std::uint64_t kAllSignals = ~std::uint64_t{0};
constexpr std::size_t kKernelSigsetSize = sizeof kAllSignals;

// clone(CLONE_VM | CLONE_VFORK | CLONE_FILES): the calling thread sleeps
// until the child has executed or ended, and neither the caller's pages nor
// its descriptor table are copied (under valgrind, or where a filter refuses
// that, the next way clone_for_exec allows). Every signal is blocked across the clone
// so that no handler of the caller runs on the child's stack before the
// child has reset it. The mask that command's child restores just before
// exec is written into command first: the calling thread's own, unless the
// plan already holds the caller's.
pid_t clone_sharing_memory(int (*entry)(void *), void *arg, char *stack_top,
                           ChildPlan &command) noexcept {
    command.restore_mask = true;
    std::uint64_t current = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &current, kKernelSigsetSize);
    if (!command.caller_mask_given) command.caller_mask = current;
    pid_t pid = clone_for_exec(clone_call(), entry, arg, stack_top, command.shares_fd_table);
    const int saved = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &current, nullptr, kKernelSigsetSize);
    errno = saved;
    return pid;
}

pid_t spawn_sharing_memory(ChildPlan plan) noexcept {
    ChildStack stack(child_stack_size(plan.argv));
    if (!stack) return -1;
    return clone_sharing_memory(run_cloned_child, &plan, stack.top(), plan);
}

// The intermediate child needs little beyond its frames and the clone call;
// the command's child gets a stack of the usual size below it.
constexpr std::size_t kIntermediateStackSize = 32 * 1024;

pid_t spawn_intermediate(ChildPlan command) noexcept {
    IntermediatePlan plan;
    plan.command = command;
    plan.command.new_session = true;
    plan.clone_fn = clone_call();
    const bool runs = command.argv[0] != nullptr;
    const std::size_t below = runs ? child_stack_size(command.argv) : 0;
    ChildStack stack(below + kIntermediateStackSize);
    if (!stack) return -1;
    plan.command_stack = stack.top(below);
    return clone_sharing_memory(run_intermediate_child, &plan, stack.top(), plan.command);
}

int exit_code_of(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_foreground(pid_t child) noexcept {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == child ? exit_code_of(status) : -1;
}

// A background child is looked at once; while it runs the result is 0.
int check_background(pid_t child) noexcept {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return exit_code_of(status);
    return 0;
}

}  // namespace

int spawn_plain(const ChildPlan &plan) noexcept { return spawn_sharing_memory(plan); }

int spawn_through_intermediate(const ChildPlan &plan) noexcept {
    return plan.argv == nullptr ? -1 : spawn_intermediate(plan);
}

pid_t fork_with_signals_blocked(std::uint64_t &caller_mask) noexcept {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &caller_mask, kKernelSigsetSize);
    pid_t pid = fork();
    if (pid == 0) {
        reset_caught_signals();
        return 0;
    }
    const int saved = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &caller_mask, nullptr, kKernelSigsetSize);
    errno = saved;
    return pid;
}

int run_vector_literally(const char *const argv[], int in_fd, int out_fd, int err_fd) noexcept {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    ChildPlan plan;
    plan.in_fd = in_fd;
    plan.out_fd = out_fd;
    plan.err_fd = err_fd;
    plan.argv = const_cast<char *const *>(argv);  // execvp's signature; never written
    pid_t child = spawn_sharing_memory(plan);
    return child < 0 ? -1 : wait_foreground(child);
}

int launch_vector(int in_fd, int out_fd, int err_fd, const char *log_path, char **argv,
                  const std::uint64_t *command_mask) noexcept {
    const int log_pid = static_cast<int>(getpid());
    UniqueFile log(log_path != nullptr ? std::fopen(log_path, "a+e") : nullptr);

    bool background = false;
    long split = -1;
    if (argv != nullptr) {
        for (long i = 0; argv[i] != nullptr; ++i) {
            if (is_marker(argv[i], '|')) {
                split = i;
            } else if (is_marker(argv[i], '&')) {
                argv[i] = nullptr;
                background = true;
                break;
            }
        }
    }
    char **command = argv;
    if (split >= 0) {
        argv[split] = const_cast<char *>(kSplitMark);
        command = argv + split + 1;
    }
    if (argv == nullptr || command[0] == nullptr) {
        log_entry(log.get(), kLogNullCommand, log_pid);
        return -1;
    }

    pid_t child;
    if (split < 0) {
        ChildPlan plan;
        plan.in_fd = in_fd;
        plan.out_fd = out_fd;
        plan.err_fd = err_fd;
        plan.argv = command;
        plan.new_session = background;
        if (command_mask != nullptr) {
            plan.caller_mask_given = true;
            plan.caller_mask = *command_mask;
        }
        child = spawn_sharing_memory(plan);
    } else {
        std::uint64_t caller_mask = 0;
        child = fork_with_signals_blocked(caller_mask);
        if (child == 0) {
            run_pipeline_stage(PipelineStage{in_fd, out_fd, err_fd, log_path, log.get(), log_pid,
                                             argv, command, background,
                                             command_mask != nullptr ? *command_mask
                                                                     : caller_mask});
        }
    }
    if (child < 0) return -1;
    return background ? check_background(child) : wait_foreground(child);
}

}  // namespace pdc

extern "C" int duvo_execvp(int in_fd, int out_fd, int err_fd, const char *log_path,
                           char **argv) noexcept {
    return pdc::launch_vector(in_fd, out_fd, err_fd, log_path, argv, nullptr);
}

// duvo_execvp and the literal vector runner: prepare in the parent, spawn,
// reap. A plain run uses a memory-sharing clone so that its cost does not
// grow with the caller's memory or descriptor count; a pipeline stage needs
// more than such a child may do and is forked (pipeline_stage.cpp).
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

bool is_marker(const char *arg, char marker) noexcept {
    return arg[0] == marker && arg[1] == '\0';
}

// Room for the child's frames and for execvp's search of PATH, which keeps
// a path buffer and, for a script without "#!", a new vector on the stack.
std::size_t child_stack_size(char *const *argv) noexcept {
    std::size_t argc = 0;
    while (argv[argc] != nullptr) ++argc;
    const char *path = std::getenv("PATH");
    std::size_t size = 64 * 1024 + (argc + 3) * sizeof(char *) + std::strlen(argv[0]) + PATH_MAX;
    if (path != nullptr) size += std::strlen(path);
    const std::size_t page = 4096;
    return (size + page - 1) & ~(page - 1);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor handles every clone as a fork and
// resets its own state in the child, which here is the caller's memory; its
// builds call the C library's clone itself (the child is not instrumented).
// It is looked up when the library loads: a lookup made on first use could
// fall into a child forked from a multi-threaded caller (a child stream's
// intermediate child), where dlopen's locks may be held by a thread that the
// child does not have.
using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);
CloneFn resolve_clone() noexcept {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *sym = libc != nullptr ? dlsym(libc, "clone") : nullptr;
    return sym != nullptr ? reinterpret_cast<CloneFn>(sym) : &clone;
}
const CloneFn kLibcClone = resolve_clone();
CloneFn clone_call() noexcept { return kLibcClone; }
#else
constexpr auto clone_call() noexcept { return &clone; }
#endif

// clone(CLONE_VM | CLONE_VFORK | CLONE_FILES): the calling thread sleeps
// until the child has executed or ended, and neither the caller's pages nor
// its descriptor table are copied. Every signal is blocked across the clone
// so that no handler of the caller runs on the child's stack before the
// child has reset it; the child restores the caller's mask just before exec.
pid_t spawn_sharing_memory(ChildPlan plan) noexcept {
    const std::size_t size = child_stack_size(plan.argv);
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) return -1;
    plan.shares_fd_table = true;
    plan.restore_mask = true;
    const std::uint64_t all = ~std::uint64_t{0};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &plan.caller_mask, sizeof all);
    pid_t pid = clone_call()(run_cloned_child, static_cast<char *>(stack) + size,
                      CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &plan);
    const int saved = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.caller_mask, nullptr, sizeof all);
    munmap(stack, size);
    errno = saved;
    return pid;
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

}  // namespace pdc

extern "C" int duvo_execvp(int in_fd, int out_fd, int err_fd, const char *log_path,
                           char **argv) noexcept {
    using namespace pdc;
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
        child = spawn_sharing_memory(plan);
    } else {
        child = fork();
        if (child == 0) {
            run_pipeline_stage(PipelineStage{in_fd, out_fd, err_fd, log_path, log.get(), log_pid,
                                             argv, command, background});
        }
    }
    if (child < 0) return -1;
    return background ? check_background(child) : wait_foreground(child);
}

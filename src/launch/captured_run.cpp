// The bounded runs of the library's own tools: prepare the pipes in the
// parent, start the command under a keeper (spawn_child.h), which holds the
// deadline, then read its pipes until the keeper's report. The keeper is
// always reaped, and so the command, before returning.
#include "launch/captured_run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launch/child_stack.h"
#include "launch/spawn_child.h"

namespace pdc {
namespace {

std::atomic<bool> g_use_pidfd{true};

constexpr std::size_t kReadChunk = 64 * 1024;

bool set_nonblocking(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
    bool open() noexcept {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return true;
    }
};

// One capture's growing buffer, kept NUL-terminated.
class Sink {
public:
    explicit Sink(CapturedText &text) noexcept : text_(text) {}

    // Room for n more bytes and the NUL; false when memory runs out.
    char *reserve(std::size_t n) noexcept {
        const std::size_t need = text_.size + n + 1;
        if (need > capacity_) {
            std::size_t cap = capacity_ == 0 ? 4096 : capacity_;
            while (cap < need) cap *= 2;
            void *grown = std::realloc(text_.data.get(), cap);
            if (grown == nullptr) return nullptr;
            (void)text_.data.release();
            text_.data.reset(static_cast<char *>(grown));
            capacity_ = cap;
            // Terminated from the start: a read that brings nothing leaves "".
            text_.data.get()[text_.size] = '\0';
        }
        return text_.data.get() + text_.size;
    }
    void commit(std::size_t n) noexcept {
        text_.size += n;
        text_.data.get()[text_.size] = '\0';
    }

private:
    CapturedText &text_;
    std::size_t capacity_ = 0;
};

enum class ReadResult { kMore, kEnd, kError, kOverCap, kNoMemory };

class Capture {
public:
    Capture(CapturedRun &run, std::size_t cap) noexcept
        : out_(run.out), err_(run.err), cap_(cap) {}

    // Reads at most limit bytes (all that is there, when limit is 0 and the
    // pipe is non-blocking) from fd into its sink.
    ReadResult read_from(int fd, bool is_err, std::size_t limit, std::size_t *got) noexcept {
        if (got != nullptr) *got = 0;
        Sink &sink = is_err ? err_ : out_;
        std::size_t want = limit != 0 ? limit : kReadChunk;
        // One byte past the cap tells an overflow from output that just fits.
        const std::size_t room = cap_ - total_ + 1;
        if (want > room) want = room;
        char *dst = sink.reserve(want);
        if (dst == nullptr) return ReadResult::kNoMemory;
        ssize_t n;
        do {
            n = read(fd, dst, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno == EAGAIN ? ReadResult::kMore : ReadResult::kError;
        if (n == 0) return ReadResult::kEnd;
        if (got != nullptr) *got = static_cast<std::size_t>(n);
        sink.commit(static_cast<std::size_t>(n));
        total_ += static_cast<std::size_t>(n);
        return total_ > cap_ ? ReadResult::kOverCap : ReadResult::kMore;
    }

private:
    Sink out_;
    Sink err_;
    std::size_t cap_;
    std::size_t total_ = 0;
};

// A command started under a keeper (see spawn_child.h), owned from start to
// reaping. The keeper runs on a stack mapped here and reads its plan from
// here, so neither goes before the keeper has been reaped.
class KeptRun {
public:
    KeptRun() noexcept = default;
    KeptRun(const KeptRun &) = delete;
    KeptRun &operator=(const KeptRun &) = delete;

    ~KeptRun() {
        if (keeper_ <= 0) return;
        if (!reported_) {
            stop();
            KeeperReport ignored;
            (void)collect_report(ignored);
        }
        // A copy under valgrind waits for this (see run_keeper); it is our
        // unreaped child.
        if (copies_memory_) kill(keeper_, SIGKILL);
        channel_.reset();
        // Only __WALL (or __WCLONE) waits see a child with no exit signal;
        // the caller's own waitpid(-1) never takes the keeper.
        siginfo_t info;
        int r;
        do {
            r = waitid(P_PID, static_cast<id_t>(keeper_), &info, WEXITED | __WALL);
        } while (r < 0 && errno == EINTR);
    }

    // Starts the command with in_fd, out_fd and err_fd (negative: /dev/null)
    // as its 0-2. False when nothing could be started. The keeper ends it at
    // deadline_ns (CLOCK_MONOTONIC), and before when asked; grace_ns 0 ends
    // it with SIGKILL, more with SIGTERM and, that long after, SIGKILL.
    // finishes_alone: a system tool, never ended before its deadline.
    bool start(const char *const argv[], int in_fd, int out_fd, int err_fd, long deadline_ns,
               long grace_ns, bool finishes_alone) noexcept {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        UniqueFd ours(pair[0]), keepers(pair[1]);
        plan_.command.in_fd = in_fd;
        plan_.command.out_fd = out_fd;
        plan_.command.err_fd = err_fd;
        plan_.command.argv = const_cast<char *const *>(argv);  // execve's signature; never written
        plan_.command.restore_mask = true;
        // A system tool gets a session of its own: the interrupt or hang-up
        // a terminal sends its foreground group ends the caller, never a
        // tool half way through an account.
        plan_.command.new_session = finishes_alone;
        plan_.channel_fd = keepers.get();
        plan_.use_pidfd = g_use_pidfd.load(std::memory_order_relaxed);
        plan_.deadline_ns = deadline_ns;
        plan_.grace_ns = grace_ns;
        plan_.finishes_alone = finishes_alone;
        const std::size_t below = child_stack_size(plan_.command.argv);
        // In place, not on the heap: a failed allocation here would read as
        // a tool that could not be started.
        ChildStack *stack = &stack_.emplace(below + kKeeperStackSize);
        if (!*stack) return false;
        plan_.command_stack = stack->top(below);

        // The keeper starts with every signal blocked, so no handler of the
        // caller runs on its stack; the command gets the caller's mask back
        // just before exec.
        std::uint64_t current = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &current, sizeof current);
        plan_.command.caller_mask = current;
        // No CLONE_FILES: the keeper takes a copy of the table now, which is
        // why the ends it holds can be closed here as soon as it exists.
        // Under valgrind, and where a filter refuses CLONE_VM, it is a
        // forked copy (exit signal 0 still): valgrind would end the process
        // at a memory-sharing clone that is not vfork's.
        long pid = -1;
        if (!running_under_valgrind())
            pid = raw_clone(CLONE_VM, stack->top(), nullptr, run_keeper, &plan_);
        if (pid <= 0) {
            plan_.copies_memory = true;
            pid = raw_clone(0, stack->top(), nullptr, run_keeper, &plan_);
        }
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &current, nullptr, sizeof current);
        if (pid <= 0) return false;
        keeper_ = static_cast<pid_t>(pid);
        copies_memory_ = plan_.copies_memory;
        channel_ = std::move(ours);
        return true;
    }

    // Readable once the command has ended (or the keeper is gone).
    int report_fd() const noexcept { return channel_.get(); }

    // Asks the keeper to end the command; the report follows. The end of
    // our writing is the message: a write could meet a keeper that has just
    // gone, and raise SIGPIPE in the caller.
    void stop() noexcept {
        if (!stopped_) (void)shutdown(channel_.get(), SHUT_WR);
        stopped_ = true;
    }

    // Blocks until the report is there. False when the keeper ended
    // without one, or it reported that no command could be started.
    bool collect_report(KeeperReport &report) noexcept {
        reported_ = true;
        char *dst = reinterpret_cast<char *>(&report);
        std::size_t got = 0;
        while (got < sizeof report) {
            const ssize_t n = read(channel_.get(), dst + got, sizeof report - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return report.started != 0;
    }

private:
    // The keeper's own frames; the command's child gets its stack below.
    static constexpr std::size_t kKeeperStackSize = 32 * 1024;
    static constexpr std::uint64_t kAllSignals = ~std::uint64_t{0};

    KeeperPlan plan_;
    std::optional<ChildStack> stack_;
    UniqueFd channel_;
    bool stopped_ = false;
    pid_t keeper_ = -1;
    bool copies_memory_ = false;
    bool reported_ = false;
};

long monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

long to_ns(std::chrono::nanoseconds d) noexcept {
    constexpr long kMax = 0x7fffffffffffffffL / 4;  // far enough, and no overflow
    return d.count() < 0 ? 0 : d.count() > kMax ? kMax : static_cast<long>(d.count());
}

class Watch {
public:
    Watch(KeptRun &run, int out_fd, int err_fd) noexcept : run_(run), fds_{out_fd, err_fd} {}

    // The keeper holds the deadline: its report comes by then.
    void run(Capture &capture, CapturedRun &result) noexcept {
        for (;;) {
            pollfd pfd[3];
            int n = 0;
            int which[3];
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] < 0) continue;
                pfd[n] = {fds_[i], POLLIN, 0};
                which[n++] = i;
            }
            pfd[n] = {run_.report_fd(), POLLIN, 0};
            which[n++] = 2;
            const int ready = poll(pfd, static_cast<nfds_t>(n), -1);
            if (ready < 0 && errno != EINTR) return fail(result, RunOutcome::kNoAnswer);

            bool ended = false;
            for (int k = 0; ready > 0 && k < n; ++k) {
                if (pfd[k].revents == 0) continue;
                if (which[k] == 2) {
                    ended = true;
                    continue;
                }
                if (!take(capture, which[k], 0, result)) return;
            }
            if (!ended) continue;
            KeeperReport report;
            if (!run_.collect_report(report)) return fail(result, RunOutcome::kNoAnswer);
            if (report.timed_out != 0) return fail(result, RunOutcome::kTimedOut);
            if (!drain(capture, result)) return;
            if (report.exited == 0) return fail(result, RunOutcome::kNoAnswer);
            result.outcome = RunOutcome::kExited;
            result.exit_code = report.value;
            return;
        }
    }

private:
    // What the pipes hold once the command has ended, and nothing more: a
    // grandchild that keeps writing neither holds up the run nor adds to
    // it. Pipes are read in order, so taking the bytes counted at the end
    // takes the command's own; a packet pipe gives one packet a read.
    bool drain(Capture &capture, CapturedRun &result) noexcept {
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0) continue;
            int avail = 0;
            if (ioctl(fds_[i], FIONREAD, &avail) != 0) {
                fail(result, RunOutcome::kNoAnswer);
                return false;
            }
            std::size_t left = avail > 0 ? static_cast<std::size_t>(avail) : 0;
            while (left > 0 && fds_[i] >= 0) {
                std::size_t got = 0;
                if (!take(capture, i, left < kReadChunk ? left : kReadChunk, result, &got))
                    return false;
                if (got == 0) break;  // nothing more came: EAGAIN or end of file
                left -= got < left ? got : left;
            }
        }
        return true;
    }

    bool take(Capture &capture, int i, std::size_t limit, CapturedRun &result,
              std::size_t *got = nullptr) noexcept {
        switch (capture.read_from(fds_[i], i == 1, limit, got)) {
            case ReadResult::kMore:
                return true;
            case ReadResult::kEnd:
                fds_[i] = -1;  // the owner closes it
                return true;
            case ReadResult::kError:  // output not read to its end
            case ReadResult::kOverCap:
                fail(result, RunOutcome::kNoAnswer);
                return false;
            case ReadResult::kNoMemory:
                fail(result, RunOutcome::kNoMemory);
                return false;
        }
        return false;
    }

    void fail(CapturedRun &result, RunOutcome outcome) noexcept {
        result.outcome = outcome;
        result.exit_code = -1;
        run_.stop();
    }

    KeptRun &run_;
    int fds_[2];
};

}  // namespace

int run_for_status(const char *const argv[], const RunLimits &limits) noexcept {
    RunRequest request;
    request.argv = argv;
    request.limits = limits;
    const CapturedRun run = run_captured(request);
    return run.outcome == RunOutcome::kExited ? run.exit_code : -1;
}

int run_quiet(const char *const argv[], const QuietLimits &limits) noexcept {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    KeptRun run;
    if (!run.start(argv, -1, -1, -1, monotonic_ns() + to_ns(limits.deadline), to_ns(limits.grace),
                   true))
        return -1;
    // The keeper ends it at the deadline (SIGTERM, then SIGKILL after the
    // grace); a command that has ended already is reported as it ended.
    KeeperReport report;
    if (!run.collect_report(report)) return -1;
    return report.exited != 0 ? report.value : 128 + report.value;
}

namespace {
std::atomic<const QuietLimits *> g_system_tool_limits{nullptr};
}  // namespace

const QuietLimits &system_tool_limits() noexcept {
    const QuietLimits *set = g_system_tool_limits.load(std::memory_order_acquire);
    return set != nullptr ? *set : kSystemToolLimits;
}

int run_system_tool(const char *const argv[]) noexcept {
    return run_quiet(argv, system_tool_limits());
}

void set_system_tool_limits_for_tests(const QuietLimits *limits) noexcept {
    g_system_tool_limits.store(limits, std::memory_order_release);
}

void captured_run_use_pidfd(bool use) noexcept { g_use_pidfd.store(use, std::memory_order_relaxed); }

CapturedRun run_captured(const RunRequest &request) noexcept {
    CapturedRun result;
    if (request.argv == nullptr || request.argv[0] == nullptr) return result;
    if (request.input_size > kMaxRunInput) return result;
    if (request.input == nullptr && request.input_size != 0) return result;
    const long deadline_ns = monotonic_ns() + to_ns(request.limits.deadline);

    Pipe in, out, err;
    if (request.input != nullptr) {
        // An empty pipe takes the whole input at once: written before the
        // command exists, it never blocks, and end of input follows it.
        if (!in.open() || !set_nonblocking(in.write_end.get())) return result;
        if (request.input_size > 0) {
            ssize_t n;
            do {
                n = write(in.write_end.get(), request.input, request.input_size);
            } while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(request.input_size)) return result;
        }
        in.write_end.reset();
    }
    if (!out.open() || !set_nonblocking(out.read_end.get())) return result;
    if (request.error == ErrorStream::kCapture &&
        (!err.open() || !set_nonblocking(err.read_end.get()))) {
        return result;
    }

    int err_fd = -1;
    switch (request.error) {
        case ErrorStream::kDiscard: break;
        case ErrorStream::kMerge: err_fd = out.write_end.get(); break;
        case ErrorStream::kCapture: err_fd = err.write_end.get(); break;
    }
    KeptRun run;
    if (!run.start(request.argv, in.read_end.get(), out.write_end.get(), err_fd, deadline_ns, 0,
                   false))
        return result;
    // Only the keeper and the command hold the write ends now: their end of
    // input is the command's end.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    Capture capture(result, request.limits.output_cap);
    Watch watch(run, out.read_end.get(), err.read_end.get());
    watch.run(capture, result);
    return result;
}

}  // namespace pdc

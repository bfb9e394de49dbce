// The bounded, captured run: prepare the pipes in the parent, start the
// command in a memory-sharing child, then read its pipes and watch for its
// end against a deadline. The child is always reaped before returning.
#include "launch/captured_run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch/launcher.h"
#include "launch/spawn_child.h"

namespace pdc {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_use_pidfd{true};

// Without a pidfd the child's status is looked at this often.
constexpr int kStatusPollMs = 5;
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
    ReadResult read_from(int fd, bool is_err, std::size_t limit) noexcept {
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

int open_pidfd(pid_t pid) noexcept {
    if (!g_use_pidfd.load(std::memory_order_relaxed)) return -1;
#ifdef SYS_pidfd_open
    // A pidfd is close-on-exec from birth.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void kill_child(pid_t pid, int pidfd) noexcept {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#endif
    (void)pidfd;
    kill(pid, SIGKILL);
}

// Blocks until the child has ended; false when its status is lost (another
// waiter, or SIGCHLD ignored by the caller).
bool reap(pid_t pid, int *status) noexcept {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid;
}

// Tells whether the child has ended, collecting it if so.
bool ended_now(pid_t pid, int *status, bool *collected) noexcept {
    pid_t r;
    do {
        r = waitpid(pid, status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    *collected = r == pid;
    return true;
}

int remaining_ms(Clock::time_point deadline) noexcept {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
}

class Watch {
public:
    Watch(pid_t pid, UniqueFd pidfd, int out_fd, int err_fd) noexcept
        : pid_(pid), pidfd_(std::move(pidfd)), fds_{out_fd, err_fd} {}

    ~Watch() {
        if (!reaped_) {
            kill_child(pid_, pidfd_.get());
            int status;
            reap(pid_, &status);
        }
    }

    void run(Capture &capture, Clock::time_point deadline, CapturedRun &result) noexcept {
        for (;;) {
            const int left = remaining_ms(deadline);
            if (left == 0) return fail(result, RunOutcome::kTimedOut);

            pollfd pfd[3];
            int n = 0;
            int which[3];
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] < 0) continue;
                pfd[n] = {fds_[i], POLLIN, 0};
                which[n++] = i;
            }
            if (pidfd_) {
                pfd[n] = {pidfd_.get(), POLLIN, 0};
                which[n++] = 2;
            }
            const int timeout = pidfd_ ? left : (left < kStatusPollMs ? left : kStatusPollMs);
            const int ready = poll(pfd, static_cast<nfds_t>(n), timeout);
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
            int status = 0;
            bool collected = false;
            if (pidfd_) {
                if (ended) collected = reap(pid_, &status);
            } else {
                ended = ended_now(pid_, &status, &collected);
            }
            if (!ended) continue;
            reaped_ = true;
            if (!drain(capture, result)) return;
            if (!collected) return fail(result, RunOutcome::kNoAnswer);
            if (!WIFEXITED(status)) return fail(result, RunOutcome::kNoAnswer);
            result.outcome = RunOutcome::kExited;
            result.exit_code = WEXITSTATUS(status);
            return;
        }
    }

private:
    // What the pipes hold once the child has ended, and nothing more: a
    // grandchild that keeps writing neither holds up the run nor adds to it.
    bool drain(Capture &capture, CapturedRun &result) noexcept {
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0) continue;
            int avail = 0;
            if (ioctl(fds_[i], FIONREAD, &avail) != 0) avail = 0;
            while (avail > 0 && fds_[i] >= 0) {
                const std::size_t before = static_cast<std::size_t>(avail);
                const std::size_t step = before < kReadChunk ? before : kReadChunk;
                if (!take(capture, i, step, result)) return false;
                avail -= static_cast<int>(step);
            }
        }
        return true;
    }

    bool take(Capture &capture, int i, std::size_t limit, CapturedRun &result) noexcept {
        switch (capture.read_from(fds_[i], i == 1, limit)) {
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
    }

    pid_t pid_;
    UniqueFd pidfd_;
    int fds_[2];
    bool reaped_ = false;
};

}  // namespace

int run_for_status(const char *const argv[], const RunLimits &limits) noexcept {
    RunRequest request;
    request.argv = argv;
    request.limits = limits;
    const CapturedRun run = run_captured(request);
    return run.outcome == RunOutcome::kExited ? run.exit_code : -1;
}

void captured_run_use_pidfd(bool use) noexcept { g_use_pidfd.store(use, std::memory_order_relaxed); }

CapturedRun run_captured(const RunRequest &request) noexcept {
    CapturedRun result;
    if (request.argv == nullptr || request.argv[0] == nullptr) return result;
    if (request.input_size > kMaxRunInput) return result;
    if (request.input == nullptr && request.input_size != 0) return result;
    const Clock::time_point deadline = Clock::now() + request.limits.deadline;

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

    ChildPlan plan;
    plan.in_fd = in.read_end.get();
    plan.out_fd = out.write_end.get();
    switch (request.error) {
        case ErrorStream::kDiscard: plan.err_fd = -1; break;
        case ErrorStream::kMerge: plan.err_fd = out.write_end.get(); break;
        case ErrorStream::kCapture: plan.err_fd = err.write_end.get(); break;
    }
    plan.argv = const_cast<char *const *>(request.argv);  // execvp's signature; never written
    const int pid = spawn_plain(plan);
    if (pid < 0) return result;
    // Only the child holds the write ends now: their end of input is its end.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    Capture capture(result, request.limits.output_cap);
    Watch watch(pid, UniqueFd(open_pidfd(pid)), out.read_end.get(), err.read_end.get());
    watch.run(capture, deadline, result);
    return result;
}

}  // namespace pdc

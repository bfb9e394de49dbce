// The bounded, captured run behind every tool the library runs for itself:
// standard input fed from memory, standard output (and error) captured into
// memory through pipes, a deadline and an output cap. Nothing passes through
// a file, and a tool that hangs or floods cannot hold its caller.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/owners.h"

namespace pdc {

// The limits of every tool run of the library, in one place. The cores take
// a RunLimits, so tests pass short ones.
struct RunLimits {
    std::chrono::milliseconds deadline;
    std::size_t output_cap;  // bytes of standard output and error together
};

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
inline constexpr RunLimits kPasswordToolLimits{std::chrono::seconds(30), 64 * kKiB};
inline constexpr RunLimits kControllerListLimits{std::chrono::seconds(60), 1 * kMiB};

// The system tools (usermod, userdel, groupdel, rm, mv, appriv) write to
// /dev/null and nothing of theirs is read. Their deadline is one a working
// tool never meets: then SIGTERM, and SIGKILL after the grace.
struct QuietLimits {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds grace;
};
inline constexpr QuietLimits kSystemToolLimits{std::chrono::minutes(5), std::chrono::seconds(5)};

// Where the command's standard error goes.
enum class ErrorStream {
    kDiscard,  // /dev/null
    kMerge,    // into the same pipe as standard output, in the order written
    kCapture,  // a pipe of its own, into CapturedRun::err
};

struct RunRequest {
    const char *const *argv = nullptr;  // argv[0] looked up through PATH; "|" and "&" are plain words
    const char *input = nullptr;        // fed to standard input, then end of input; null: /dev/null
    std::size_t input_size = 0;         // at most kMaxRunInput
    ErrorStream error = ErrorStream::kDiscard;
    RunLimits limits{};
};

// What the pipe takes before the command reads anything: the whole input is
// written before the command starts, so feeding it cannot block.
inline constexpr std::size_t kMaxRunInput = 4096;

// Captured text: malloc'd and NUL-terminated (the NUL not counted in size),
// or null when nothing was captured; c_str() gives "" then. The text may hold
// NUL bytes of its own: size counts them.
struct CapturedText {
    UniqueMalloc<char> data;
    std::size_t size = 0;
    const char *c_str() const noexcept { return data ? data.get() : ""; }
};

enum class RunOutcome {
    kExited,      // exit_code holds the command's exit status, 0 to 255
    kTimedOut,    // still running at its deadline: killed, no answer
    kNoAnswer,    // ended by a signal, output past the cap, or its output or
                  // status could not be read
    kNotStarted,  // bad request, no pipe or no child
    kNoMemory,    // the capture could not grow
};

struct CapturedRun {
    RunOutcome outcome = RunOutcome::kNotStarted;
    int exit_code = -1;
    CapturedText out;  // standard output (and error, with kMerge)
    CapturedText err;  // standard error, with kCapture
    bool exited_with(int code) const noexcept {
        return outcome == RunOutcome::kExited && exit_code == code;
    }
};

// Runs the command in the foreground and returns once it has ended and what
// its pipes held at that moment has been read; a grandchild that keeps a
// pipe open neither extends the run nor adds to the output. Past the
// deadline or the cap the command is killed (SIGKILL) and reaped. The run is
// invisible to the calling process: no SIGCHLD, nothing its waits or its
// SIGCHLD disposition can take (see KeeperPlan in spawn_child.h). The keeper
// holds the deadline, and ends the command as soon as the caller is gone.
// No child and no descriptor is left behind on any path. Thread-safe.
CapturedRun run_captured(const RunRequest &request) noexcept;

// A tool run for its exit status alone: its output is read and dropped.
// The exit code, or -1 when it could not be started or gave no answer.
int run_for_status(const char *const argv[], const RunLimits &limits) noexcept;

// A system tool's run: standard streams on /dev/null, bounded by limits.
// The launchers' convention: the exit code, 128 + the signal number when a
// signal ended it (the deadline's too), -1 when it could not be started.
// Once started it runs to its end or its deadline, whatever becomes of the
// caller: it changes the appliance, and cut off it could leave an account
// half changed.
int run_quiet(const char *const argv[], const QuietLimits &limits) noexcept;

// run_quiet of a system tool under system_tool_limits(): argv as given, no
// shell and no markers, so a name that is exactly "|" or "&" still reaches
// the tool as one argument.
int run_system_tool(const char *const argv[]) noexcept;

// kSystemToolLimits, unless a test has set others (the pointer is kept).
const QuietLimits &system_tool_limits() noexcept;
void set_system_tool_limits_for_tests(const QuietLimits *limits) noexcept;

// For tests: the keeper looks at the command's status every 5 ms instead of
// waiting on a pidfd, as on kernels without CLONE_PIDFD.
void captured_run_use_pidfd(bool use) noexcept;

}  // namespace pdc

// The launcher's internal entry points: the literal vector runner the other
// subsystems use, the interpreter test of pipeline stages, and the closer of
// inherited descriptors.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace pdc {

struct ChildPlan;

// Only a one-character element is a marker: "|" a pipe, "&" a background
// marker; "||", "&&" and "|x" are ordinary arguments.
inline bool is_marker(const char *arg, char marker) noexcept {
    return arg[0] == marker && arg[1] == '\0';
}

// Starts the plan's command in a memory-sharing child (the caller's pages and
// descriptor table are not copied) and returns its pid without waiting, or
// -1 when no child could be made. The caller reaps it.
int spawn_plain(const ChildPlan &plan) noexcept;

// Starts the plan's command as a background run (a new session, whatever the
// plan says) from a short-lived intermediate child, made like spawn_plain's,
// that ends with exit code 1; a plan whose argv is empty runs nothing. The
// calling thread is suspended until the intermediate child is ending (it has
// let go of the caller's memory), so the command has executed (or failed to)
// on return. Returns the intermediate child's pid, for the caller to reap,
// or -1 when no child could be made.
int spawn_through_intermediate(const ChildPlan &plan) noexcept;

// fork with every signal blocked around it. In the child (result 0) every
// caught signal is back at its default and every signal stays blocked;
// caller_mask then holds the calling thread's mask, which the child's
// commands get back just before exec (see launch_vector).
pid_t fork_with_signals_blocked(std::uint64_t &caller_mask) noexcept;

// duvo_execvp with the mask its commands get just before exec: the calling
// thread's own when command_mask is null, else *command_mask (a forked child
// of the library passes the caller's mask on).
int launch_vector(int in_fd, int out_fd, int err_fd, const char *log_path, char **argv,
                  const std::uint64_t *command_mask) noexcept;

// Runs argv exactly as given in the foreground: "|" and "&" are ordinary
// arguments and no interpreter test is made. The child gets in_fd, out_fd
// and err_fd (each negative for /dev/null) as its descriptors 0, 1 and 2 and
// no other descriptor. Returns the command's exit code (1 when it cannot be
// executed, 128 + the signal number when a signal ended it), or -1 when
// argv is null or empty, no child could be made, or the wait failed.
// Thread-safe; takes nothing from the caller but the call's own resources.
int run_vector_literally(const char *const argv[], int in_fd, int out_fd,
                         int err_fd) noexcept;

// True only when the compiled interpreter pattern cleanly reports no match
// for name; false on a match, on any other regexec result, and when the
// pattern is not compiled.
bool interpreter_pattern_allows(const char *name) noexcept;

// The load and unload hooks; also callable by tests. Freeing twice is
// harmless, and a free pattern refuses every name.
void compile_interpreter_pattern() noexcept;
void free_interpreter_pattern() noexcept;

// Closes every descriptor from lowest up: close_range first, then a walk of
// /proc/self/fd. Async-signal-safe and allocation-free, for use in a child.
void close_fds_from(int lowest) noexcept;

// The walk tier alone: closes the descriptors named in the directory dir (a
// /proc/<pid>/fd listing) from lowest up, except the listing's own. Returns
// false, having closed nothing, when dir cannot be opened.
bool close_fds_listed_in(const char *dir, int lowest) noexcept;

}  // namespace pdc

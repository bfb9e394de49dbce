// The plan a launched child follows, computed in full by the parent before
// the child exists, and the functions that run in that child until exec.
// Everything here runs in a child; see spawn_child.cpp for the rules.
#pragma once

#include <cstdint>

namespace pdc {

// Flat and trivially destructible: a memory-sharing child reads it from the
// parent's frame, and nothing in it needs freeing afterwards.
struct ChildPlan {
    int in_fd = -1;             // negative: /dev/null
    int out_fd = -1;
    int err_fd = -1;
    char *const *argv = nullptr;  // argv[0] is looked up through PATH
    bool new_session = false;   // background run: setsid before exec
    bool shares_fd_table = false;  // made with CLONE_FILES
    bool restore_mask = false;  // the parent blocked every signal around the clone
    // caller_mask already holds the mask the command gets: the launching
    // process is a forked child of the library, whose own mask is all blocked.
    bool caller_mask_given = false;
    std::uint64_t caller_mask = 0;  // the mask to restore just before exec
};

// The C library's clone, as the parent calls it (see launcher.cpp).
using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

// A child stream's intermediate child: it starts command in the background
// from a memory-sharing child of its own, then ends with exit code 1.
struct IntermediatePlan {
    ChildPlan command;          // argv[0] null: nothing to run
    CloneFn clone_fn = nullptr;
    void *command_stack = nullptr;  // top of the command child's stack
};

// A tool run of the library's own is kept out of the caller's sight: its
// command is the child of a keeper, a memory-sharing child of the caller
// made with no exit signal, that never executes anything. No SIGCHLD reaches
// the caller for the run, and neither the caller's own waits nor its
// disposition of SIGCHLD can take the command's status, which the keeper
// hands back through a socket pair. Only the keeper, the command's parent,
// signals the command, and it does so before it reaps it, so the pid cannot have
// gone to another process.
struct KeeperPlan {
    ChildPlan command;             // descriptors as the keeper holds them
    void *command_stack = nullptr;  // top of the command child's stack
    // The keeper's end of a socket pair: the caller's side shutting its
    // writing down asks for the command's end; one KeeperReport comes back
    // once the command has ended.
    int channel_fd = -1;
    bool use_pidfd = true;  // else the command's status is looked at every 5 ms
    int grace_ms = 0;       // 0: SIGKILL when asked; else SIGTERM, SIGKILL this much later
};

struct KeeperReport {
    int started = 0;  // 0: no child for the command could be made
    int exited = 0;   // 1: value is the exit code; 0: value is the signal
    int value = 0;
};

// Starts fn(arg) in a child on stack_top (raw clone(2); parent_fd gets the
// pidfd with CLONE_PIDFD). The child's pid, or -errno; errno is not written.
long raw_clone(unsigned long flags, void *stack_top, int *parent_fd, int (*fn)(void *),
               void *arg) noexcept;

// [child] The keeper. Holds only the plan's descriptors, resets the caller's
// handlers, sets SIGCHLD to its default (an ignored one would have the
// kernel reap the command), starts the command as its own child, ends it
// when told, reaps it, writes the report and exits. Never returns.
int run_keeper(void *plan) noexcept;

// [child] Sets every caught signal back to its default; ignored signals
// stay ignored, as exec keeps them. First thing in every child.
void reset_caught_signals() noexcept;

// [child] Entry of a child made by clone(CLONE_VM | CLONE_VFORK | ...):
// resets every caught signal to its default, then follows the plan.
int run_cloned_child(void *plan) noexcept;

// [child] Entry of the intermediate child, made like run_cloned_child's:
// resets every caught signal, clones the command's child (which shares the
// memory too, so this child is suspended until the command has executed or
// failed to) and ends with exit code 1. Never returns.
int run_intermediate_child(void *plan) noexcept;

// [child] execvp's search of PATH, made of raw calls. Returns only when
// nothing could be executed.
void exec_searching_path(char *const *argv) noexcept;

// [child] Wires descriptors 0-2, closes the rest, starts a session when
// asked, restores the caller's mask, executes. Ends with exit code 1 when
// the command cannot be executed.
[[noreturn]] void exec_planned_child(const ChildPlan &plan) noexcept;

}  // namespace pdc

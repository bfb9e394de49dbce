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
    // A keeper's pid: the command is killed when that parent goes, since
    // no one else holds its deadline. 0: no such tie.
    long keeper_pid = 0;
};

// The C library's clone, as the parent calls it (see launcher.cpp).
using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

// A child stream's intermediate child: it starts command in the background
// from a memory-sharing child of its own, then ends with exit code 1.
struct IntermediatePlan {
    ChildPlan command;          // argv[0] null: nothing to run
    CloneFn clone_fn = nullptr;  // the command's child is made by clone_for_exec with it
    void *command_stack = nullptr;  // top of the command child's stack
};

// A tool run of the library's own is kept out of the caller's sight: its
// command is the child of a keeper, a child of the caller made with no exit
// signal, that never executes anything. No SIGCHLD reaches the caller for
// the run, and neither the caller's own waits nor its disposition of
// SIGCHLD can take the command's status, which the keeper hands back
// through a socket pair. Only the keeper, the command's parent, signals the
// command, and it does so before it reaps it, so the pid cannot have gone to
// another process. The keeper holds the run's deadline itself: whatever
// becomes of the caller (killed, exited, executed another program, stopped,
// forked a copy that holds its end), the command ends by its deadline plus
// grace.
//
// The keeper shares the caller's memory where it can. Under valgrind, which
// runs no memory-sharing child but vfork's, and where a filter refuses the
// clone, it is a forked copy instead (copies_memory), and so may be the
// command's child.
struct KeeperPlan {
    ChildPlan command;             // descriptors as the keeper holds them
    void *command_stack = nullptr;  // top of the command child's stack
    // The keeper's end of a socket pair: the caller's side shutting its
    // writing down (or closing, as its end does when it exits or executes)
    // asks for the command's end; one KeeperReport comes back once the
    // command has ended.
    int channel_fd = -1;
    bool use_pidfd = true;  // else the command's status is looked at every 5 ms
    bool copies_memory = false;  // a forked copy of the caller; under valgrind it waits to be killed
    // A system tool, which changes the appliance: once started it runs to
    // its end or its deadline; the caller's side going away ends nothing.
    bool finishes_alone = false;
    long deadline_ns = 0;  // CLOCK_MONOTONIC
    long grace_ns = 0;     // 0: SIGKILL at the deadline (and when asked); else SIGTERM, SIGKILL this much later
};

struct KeeperReport {
    int started = 0;    // 0: no child for the command could be made
    int exited = 0;     // 1: value is the exit code; 0: value is the signal
    int value = 0;
    int timed_out = 0;  // 1: still running at the deadline, and ended for it
};

// True when the process runs under valgrind (its client request).
bool running_under_valgrind() noexcept;

// [child] Ends a child of the library that has executed nothing, with code.
[[noreturn]] void exit_unexecuted(int code) noexcept;

// Starts entry(arg) on stack_top in a child that the calling thread waits
// for until it has executed or ended (vfork's contract), sharing with it
// what the process allows: the memory and the descriptor table; the memory
// alone under valgrind or where the first is refused; nothing (a copy)
// where a filter refuses memory sharing. shares_fd_table is set to what the
// child got before it runs. The child's pid, or -1 with errno set.
int clone_for_exec(CloneFn clone_fn, int (*entry)(void *), void *arg, void *stack_top,
                   bool &shares_fd_table) noexcept;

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

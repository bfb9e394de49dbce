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

// [child] Wires descriptors 0-2, closes the rest, starts a session when
// asked, restores the caller's mask, executes. Ends with exit code 1 when
// the command cannot be executed.
[[noreturn]] void exec_planned_child(const ChildPlan &plan) noexcept;

}  // namespace pdc

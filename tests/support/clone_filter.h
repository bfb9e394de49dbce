// A process whose clone(2) refuses some flags with an error, as container
// runtimes' seccomp filters do (clone3, whose flags a filter cannot see, is
// refused with ENOSYS, so the C library falls back to clone). For a forked
// child only: the filter stays with the process and with every program it
// executes.
#pragma once

#include <cerrno>

#include "support/seccomp_filter.h"

namespace pdc::test {

// Refuses a clone whose flags hold any of `refused` and none of `unless`
// with `error`.
inline bool refuse_clone_flags(unsigned refused, unsigned unless, int error) {
    sock_filter filter[] = {
        PDC_SECCOMP_LOAD_NR_X86_64,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags are clone's first argument; all of them sit in its low half.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unless, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
    };
    return install_seccomp_filter(filter) == 0;
}

}  // namespace pdc::test

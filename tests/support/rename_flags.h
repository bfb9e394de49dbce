// A process whose renameat2 refuses every flag with EINVAL, as some file
// systems and sandboxes do, while renameat2 without flags and every other
// call work. For a forked child only: the filter stays with the process and
// with everything it starts.
#pragma once

#include <cerrno>

#include "support/seccomp_filter.h"

namespace pdc::test {

inline bool refuse_rename_flags() {
    // flags is renameat2's fifth argument, an unsigned int: its low half.
    sock_filter filter[] = {
        PDC_SECCOMP_LOAD_NR_X86_64,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_seccomp_filter(filter) == 0;
}

}  // namespace pdc::test

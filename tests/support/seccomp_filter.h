// What every seccomp filter of the tests shares: the prologue that lets
// another architecture's calls through and loads the call's number, and the
// installation. For a forked child (or a thread of one) only: the filter
// stays with the thread and with every program it executes.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// The first four statements of a filter; the call's number is loaded after.
#define PDC_SECCOMP_LOAD_NR_X86_64                                          \
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),       \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),       \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                       \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))

namespace pdc::test {

// Sets no_new_privs and installs the n statements with flags: the seccomp
// call's result (a listener's descriptor with its flag), -1 on failure.
template <std::size_t N>
long install_seccomp_filter(sock_filter (&filter)[N], unsigned flags = 0) {
    sock_fprog prog{static_cast<unsigned short>(N), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

}  // namespace pdc::test

// What the fault and finding tests share: running a body in a child process
// of its own, and counting the promises a run broke instead of stopping at
// the first.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace pdc::test {

// Runs body in a child process and gives its exit status (200 + N: signal N;
// 201: the child could not be waited for).
inline int in_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int rc = body();
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 201;
    if (WIFSIGNALED(status)) return 200 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace pdc::test

// Counts a broken promise in the local `broken` and says where, going on.
#define PROMISE(cond)                                                               \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #cond); \
            ++broken;                                                               \
        }                                                                           \
    } while (0)

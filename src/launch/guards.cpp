// Scope-exit cleanups and unique scratch files.
#include "launch/guards.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace pdc {

void auto_free_argv(char ***argv) noexcept {
    if (argv != nullptr && *argv != nullptr) {
        std::free(*argv);
        *argv = nullptr;
    }
}

}  // namespace pdc

extern "C" {

void duvo_auto_close_fd(int *fd) noexcept {
    if (fd != nullptr && *fd >= 0) {
        // Never retried on EINTR: the descriptor is gone either way on Linux.
        close(*fd);
        *fd = -1;
    }
}

void duvo_auto_free_char(char **ptr) noexcept {
    if (ptr != nullptr && *ptr != nullptr) {
        std::free(*ptr);
        *ptr = nullptr;
    }
}

void duvo_auto_close_file(FILE **fp) noexcept {
    if (fp != nullptr && *fp != nullptr) {
        std::fclose(*fp);
        *fp = nullptr;
    }
}

int duvo_mktmpname(char *path_template) noexcept {
    if (path_template == nullptr) return -1;
    int fd = mkostemp(path_template, O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

}  // extern "C"

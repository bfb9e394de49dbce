// Scope-exit cleanups and unique scratch files.
#include "launch/guards.h"

#include "Tavix_PDC.h"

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

void duvo_auto_close_fd(int *fd) noexcept { pdc::release_fd(fd); }

void duvo_auto_free_char(char **ptr) noexcept { pdc::release_malloc(ptr); }

void duvo_auto_close_file(FILE **fp) noexcept { pdc::release_file(fp); }

int duvo_mktmpname(char *path_template) noexcept {
    if (path_template == nullptr) return -1;
    int fd = mkostemp(path_template, O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

}  // extern "C"

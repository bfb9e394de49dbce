// The launch front-ends: each builds a vector of its own, opens the named
// files, runs duvo_execvp and releases what it took. A file that cannot be
// opened sends its stream to /dev/null and never stops the run.
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "Tavix_PDC.h"
#include "launch/guards.h"

namespace pdc {
namespace {

constexpr mode_t kCreateMode = 0774;
constexpr int kAppendFlags = O_RDWR | O_CREAT | O_APPEND;

// The command, the strings of ap up to its null pointer, then null. A null
// command ends the vector at once: the list is not read.
char **vector_from_list(const char *cmd, va_list ap) noexcept {
    std::size_t n = 0;
    if (cmd != nullptr) {
        n = 1;
        va_list count;
        va_copy(count, ap);
        while (va_arg(count, char *) != nullptr) ++n;
        va_end(count);
    }
    auto **argv = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    if (argv == nullptr || cmd == nullptr) return argv;
    argv[0] = const_cast<char *>(cmd);
    for (std::size_t i = 1; i < n; ++i) argv[i] = va_arg(ap, char *);
    return argv;
}

// The command, then given[1], given[2], ...; the caller's vector is not touched.
char **vector_from_vector(const char *cmd, char *const given[]) noexcept {
    std::size_t rest = 0;
    if (given != nullptr && given[0] != nullptr)
        while (given[rest + 1] != nullptr) ++rest;
    auto **argv = static_cast<char **>(std::calloc(rest + 2, sizeof(char *)));
    if (argv == nullptr) return nullptr;
    argv[0] = const_cast<char *>(cmd);
    for (std::size_t i = 0; i < rest; ++i) argv[i + 1] = given[i + 1];
    return argv;
}

int open_stream(const char *path, int flags) noexcept {
    if (path == nullptr) return -1;
    return open(path, flags | O_CLOEXEC, kCreateMode);
}

struct Files {
    const char *in = nullptr;
    const char *out = nullptr;
    const char *err = nullptr;
    int out_flags = kAppendFlags;
    int err_flags = kAppendFlags;
};

// Opens in, out, err in that order; the owners close them in reverse.
int run_with_files(char **argv, const Files &files, const char *log_path) noexcept {
    UniqueFd in(files.in != nullptr ? open(files.in, O_RDONLY | O_CLOEXEC) : -1);
    UniqueFd out(open_stream(files.out, files.out_flags));
    UniqueFd err(open_stream(files.err, files.err_flags));
    int rc = duvo_execvp(in.get(), out.get(), err.get(), log_path, argv);
    auto_free_argv(&argv);
    return rc;
}

int run_list(const Files &files, const char *log_path, const char *cmd, va_list ap) noexcept {
    char **argv = vector_from_list(cmd, ap);
    if (argv == nullptr) return -1;
    return run_with_files(argv, files, log_path);
}

bool needs_escape(unsigned char c) noexcept {
    switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '`': case '\\':
    case '!': case '#': case '$': case '%': case '&': case '(': case ')':
    case '*': case ';': case '<': case '=': case '>': case '?': case '[':
    case ']': case '{': case '|': case '}': case '~':
        return true;
    default:
        return false;
    }
}

}  // namespace
}  // namespace pdc

extern "C" {

int duvo_exec(const char *out_path, const char *err_path, const char *log_path, const char *cmd,
              ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    int rc = pdc::run_list({nullptr, out_path, err_path}, log_path, cmd, ap);
    va_end(ap);
    return rc;
}

int duvo_exec_pipe(const char *out_path, const char *err_path, const char *cmd, ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    int rc = pdc::run_list({nullptr, out_path, err_path}, nullptr, cmd, ap);
    va_end(ap);
    return rc;
}

int duvo_system(const char *cmd, ...) noexcept {
    va_list ap;
    va_start(ap, cmd);
    int rc = pdc::run_list({}, nullptr, cmd, ap);
    va_end(ap);
    return rc;
}

int duvo_exec_v(const char *out_path, const char *err_path, const char *log_path, const char *cmd,
                char *const argv[]) noexcept {
    char **own = pdc::vector_from_vector(cmd, argv);
    if (own == nullptr) return -1;
    return pdc::run_with_files(own, {nullptr, out_path, err_path}, log_path);
}

int duvo_exec_v2(const char *in_path, const char *out_path, const char *err_path,
                 const char *log_path, int out_flags, int err_flags, const char *cmd,
                 char *const argv[]) noexcept {
    char **own = pdc::vector_from_vector(cmd, argv);
    if (own == nullptr) return -1;
    return pdc::run_with_files(own, {in_path, out_path, err_path, out_flags, err_flags}, log_path);
}

int _convert_cmd_str(char *dst, const char *src) noexcept {
    if (dst == nullptr || src == nullptr) return PDC_E_RANGE;
    const char *s = src;
    do {
        if (pdc::needs_escape(static_cast<unsigned char>(*s))) *dst++ = '\\';
        *dst++ = *s;
    } while (*s++ != '\0');
    return 0;
}

}  // extern "C"

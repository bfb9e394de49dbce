// The domain password check: Samba's ntlm_auth, then wbinfo when ntlm_auth
// gave no answer, their text captured in a one-shot scratch file that grep
// searches. The password travels on the tools' standard input only: every
// local user can read a running process's argument list.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "auth/auth.h"
#include "base/owners.h"
#include "launch/launcher.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

constexpr char kMustChangeText[] = "NT_STATUS_PASSWORD_MUST_CHANGE";
constexpr char kWrongPasswordText[] = "NT_STATUS_WRONG_PASSWORD";
constexpr char kSucceededText[] = "succeeded";

// ntlm_auth reads the password once; wbinfo -a once per method it tries.
constexpr int kNtlmAuthReads = 1;
constexpr int kWbinfoReads = 2;
constexpr size_t kFeedSize = kWbinfoReads * (kMaxCredentialLength + 1);

// What the tools can take intact: nothing is ever cut, a line feed would end
// the password early on standard input, and wbinfo splits its argument at
// "%". A refusal here runs no tool at all.
bool credentials_fit(const char *user, const char *password) noexcept {
    if (user[0] == '\0') return false;
    if (strnlen(user, kMaxCredentialLength + 1) > kMaxCredentialLength) return false;
    if (strnlen(password, kMaxCredentialLength + 1) > kMaxCredentialLength) return false;
    if (std::strchr(password, '\n') != nullptr) return false;
    if (std::strchr(user, '%') != nullptr) return false;
    return true;
}

bool write_all(int fd, const char *data, size_t len) noexcept {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Runs a tool with the password, one line per read, waiting in a pipe as its
// standard input; both its streams go to out_fd. The whole feed (at most
// kFeedSize bytes) fits in an empty pipe, so writing it first cannot block.
// Returns the tool's exit code, or -1 when it could not be run.
int run_with_password(const char *const argv[], const char *password, int reads,
                      int out_fd) noexcept {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    char feed[kFeedSize];
    const size_t len = std::strlen(password);
    size_t used = 0;
    for (int i = 0; i < reads; ++i) {
        std::memcpy(feed + used, password, len);
        used += len;
        feed[used++] = '\n';
    }
    const bool fed = write_all(write_end.get(), feed, used);
    explicit_bzero(feed, sizeof feed);
    write_end.reset();
    if (!fed) return -1;
    return run_vector_literally(argv, read_end.get(), out_fd, out_fd);
}

class ScratchSearch {
public:
    ScratchSearch(const AuthTools &tools, const char *user, const char *path) noexcept
        : tools_(tools), user_(user), path_(path) {}

    // A rule fires when grep finds its text in the scratch file, and never on
    // a text that the user name holds: tools echo the name they were given.
    bool fires(const char *text) const noexcept {
        if (std::strstr(user_, text) != nullptr) return false;
        const char *const argv[] = {tools_.grep, text, path_, nullptr};
        return run_vector_literally(argv, -1, -1, -1) == 0;
    }

private:
    const AuthTools &tools_;
    const char *user_;
    const char *path_;
};

}  // namespace

int authenticate(const AuthTools &tools, const char *user, const char *password) noexcept {
    if (user == nullptr || password == nullptr) return kAuthRefused;
    if (!credentials_fit(user, password)) return kAuthRefused;

    char scratch[kScratchPathSize];
    if (prepare_auth_scratch_file(tools.scratch_dir, scratch, sizeof scratch) != 0) {
        return kAuthRefused;
    }
    ScopeExit remove_scratch([&scratch] { unlink(scratch); });

    UniqueFd out(open(scratch, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return kAuthRefused;
    const ScratchSearch search(tools, user, scratch);

    char user_arg[kMaxCredentialLength + sizeof "--username="];
    if (!format_to(user_arg, "--username=%s", user)) return kAuthRefused;
    const char *const ntlm_argv[] = {tools.ntlm_auth, user_arg, nullptr};
    // Since Samba 4.7 ntlm_auth prints no success text; its exit status 0 is
    // the answer (it prints the same ":  (0x0)" with status 1 when winbindd
    // is unreachable).
    if (run_with_password(ntlm_argv, password, kNtlmAuthReads, out.get()) == 0) {
        return kAuthAccepted;
    }
    if (search.fires(kMustChangeText)) return kAuthMustChange;
    if (search.fires(kWrongPasswordText)) return kAuthRefused;

    // No answer from ntlm_auth: ask winbind on an emptied file. Should the
    // truncation fail, the searches below run over both tools' text.
    (void)ftruncate(out.get(), 0);
    const char *const wbinfo_argv[] = {tools.wbinfo, "-a", user, nullptr};
    const int status = run_with_password(wbinfo_argv, password, kWbinfoReads, out.get());
    // A failed wbinfo echoes what it was given, so its success text counts
    // only with its exit status 0.
    if (status == 0 && search.fires(kSucceededText)) return kAuthAccepted;
    if (search.fires(kMustChangeText)) return kAuthMustChange;
    return kAuthRefused;
}

}  // namespace pdc

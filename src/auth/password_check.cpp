// The domain password check: Samba's ntlm_auth, then wbinfo when ntlm_auth
// gave no answer, each run bounded with its text captured in memory and
// searched there. The password travels on the tools' standard input only:
// every local user can read a running process's argument list.
#include <cstring>
#include <string.h>

#include "auth/auth.h"
#include "base/fixed_text.h"
#include "launch/captured_run.h"

namespace pdc {
namespace {

constexpr char kMustChangeText[] = "NT_STATUS_PASSWORD_MUST_CHANGE";
constexpr char kWrongPasswordText[] = "NT_STATUS_WRONG_PASSWORD";
constexpr char kSucceededText[] = "succeeded";

// ntlm_auth reads the password once; wbinfo -a once per method it tries.
constexpr int kNtlmAuthReads = 1;
constexpr int kWbinfoReads = 2;
constexpr size_t kFeedSize = kWbinfoReads * (kMaxCredentialLength + 1);
static_assert(kFeedSize <= kMaxRunInput);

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

// One tool run of the check: the password fed once per read, both output
// streams captured together. The feed and the captured text (a tool might
// echo what it read) are wiped before they are released.
class ToolAnswer {
public:
    ToolAnswer(const char *const argv[], const char *password, int reads, const char *user,
               const RunLimits &limits) noexcept
        : user_(user) {
        char feed[kFeedSize];
        const size_t len = std::strlen(password);
        size_t used = 0;
        for (int i = 0; i < reads; ++i) {
            std::memcpy(feed + used, password, len);
            used += len;
            feed[used++] = '\n';
        }
        RunRequest request;
        request.argv = argv;
        request.input = feed;
        request.input_size = used;
        request.error = ErrorStream::kMerge;
        request.limits = limits;
        run_ = run_captured(request);
        explicit_bzero(feed, sizeof feed);
    }
    ~ToolAnswer() {
        if (run_.out.data) explicit_bzero(run_.out.data.get(), run_.out.size);
    }
    ToolAnswer(const ToolAnswer &) = delete;
    ToolAnswer &operator=(const ToolAnswer &) = delete;

    // Still running at its deadline: winbindd, which both tools ask, is not
    // answering.
    bool timed_out() const noexcept { return run_.outcome == RunOutcome::kTimedOut; }
    // Only a tool that exited has answered: one ended by a signal, past its
    // cap, whose capture could not grow or that never started said nothing
    // that counts.
    bool exited() const noexcept { return run_.outcome == RunOutcome::kExited; }
    bool exited_0() const noexcept { return run_.exited_with(0); }

    // A rule fires when the text holds its words anywhere (NUL bytes
    // included), and never on words that the user name holds: tools echo
    // the name they were given.
    bool fires(const char *words) const noexcept {
        if (std::strstr(user_, words) != nullptr) return false;
        return memmem(run_.out.c_str(), run_.out.size, words, std::strlen(words)) != nullptr;
    }

private:
    const char *user_;
    CapturedRun run_;
};

}  // namespace

int authenticate(const AuthTools &tools, const char *user, const char *password) noexcept {
    if (user == nullptr || password == nullptr) return kAuthRefused;
    if (!credentials_fit(user, password)) return kAuthRefused;

    char user_arg[kMaxCredentialLength + sizeof "--username="];
    if (!format_to(user_arg, "--username=%s", user)) return kAuthRefused;
    const char *const ntlm_argv[] = {tools.ntlm_auth, user_arg, nullptr};
    {
        const ToolAnswer ntlm(ntlm_argv, password, kNtlmAuthReads, user, tools.limits);
        // wbinfo would wait on the same winbindd.
        if (ntlm.timed_out()) return kAuthRefused;
        if (ntlm.exited()) {
            // Since Samba 4.7 ntlm_auth prints no success text; its exit
            // status 0 is the answer (it prints the same ":  (0x0)" with
            // status 1 when winbindd is unreachable).
            if (ntlm.exited_0()) return kAuthAccepted;
            if (ntlm.fires(kMustChangeText)) return kAuthMustChange;
            if (ntlm.fires(kWrongPasswordText)) return kAuthRefused;
        }
    }

    // No answer from ntlm_auth (no status word, or it ended without exiting,
    // crashed or could not be started): ask winbind, judging its own text
    // alone.
    const char *const wbinfo_argv[] = {tools.wbinfo, "-a", user, nullptr};
    const ToolAnswer wbinfo(wbinfo_argv, password, kWbinfoReads, user, tools.limits);
    if (!wbinfo.exited()) return kAuthRefused;
    // A failed wbinfo echoes what it was given, so its success text counts
    // only with its exit status 0.
    if (wbinfo.exited_0() && wbinfo.fires(kSucceededText)) return kAuthAccepted;
    if (wbinfo.fires(kMustChangeText)) return kAuthMustChange;
    return kAuthRefused;
}

}  // namespace pdc

// Domain mode and the domain password check, as cores that take their paths
// as parameters; the exported edge (auth_api.cpp) passes the appliance's.
#pragma once

#include <cstddef>
#include <ctime>

namespace pdc {

// Results of the check, before PDC_Check_User_Password folds them.
inline constexpr int kAuthAccepted = 0;
inline constexpr int kAuthRefused = -19;
inline constexpr int kAuthMustChange = -222;

// Longest user name or password the check hands to the tools; anything
// longer is refused rather than cut (a cut password would check its prefix).
inline constexpr size_t kMaxCredentialLength = 245;

// Age beyond which the sweep removes a scratch entry, and beyond which the
// last sweep (the refresh flag's modification time) is stale.
inline constexpr time_t kScratchMaxAge = 600;

inline constexpr char kRefreshFlagName[] = "refresh_flag";
inline constexpr char kScratchFilePrefix[] = "ad_auth-";
inline constexpr size_t kScratchPathSize = 128;

struct AuthTools {
    const char *scratch_dir;  // e.g. "/tmp/ad_auth"
    const char *ntlm_auth;
    const char *wbinfo;
    const char *grep;
};

// True when the Samba service is on and Samba's "security" (read from
// samba_conf through the host configuration service) is anything but "user".
bool domain_security_in_force(const char *samba_conf) noexcept;

// Opens the scratch directory, creating it (mode 01777) when nothing stands
// at dir. Refuses (-1) anything that is not a real directory owned by root or
// by the effective user; adds the sticky bit to such a directory that others
// may write to. Returns an O_CLOEXEC descriptor of the directory.
int open_auth_scratch_dir(const char *dir) noexcept;

// Sweeps the open scratch directory: removes every entry other than "." and
// ".." (and other than a subdirectory) whose own modification time lies more
// than kScratchMaxAge seconds before now. Never follows a symbolic link.
// Returns 0, or -1 when the directory cannot be listed.
int clean_auth_scratch_dir(int dir_fd, time_t now) noexcept;

// Opens the scratch directory, sweeps it when the refresh flag is missing,
// untrusted or stale (renewing the flag first), and creates a new, empty
// scratch file "<dir>/ad_auth-XXXXXX", whose path goes to out (cut at size).
// Returns 0, or -1 when the directory is refused or no file can be created.
int prepare_auth_scratch_file(const char *dir, char *out, size_t size) noexcept;
// The same, with the current time given (ages are now minus a file's time).
int prepare_auth_scratch_file(const char *dir, char *out, size_t size, time_t now) noexcept;

// The password check: 0 accepted, kAuthMustChange, or kAuthRefused (also when
// the credentials cannot be handed to the tools intact or no scratch file can
// be made). The password reaches the tools on their standard input only.
int authenticate(const AuthTools &tools, const char *user,
                 const char *password) noexcept;

}  // namespace pdc

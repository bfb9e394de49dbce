// Domain mode and the domain password check, as cores that take their paths
// and limits as parameters; the exported edge (auth_api.cpp) passes the
// appliance's.
#pragma once

#include <cstddef>

#include "launch/captured_run.h"

namespace pdc {

// Results of the check, before PDC_Check_User_Password folds them.
inline constexpr int kAuthAccepted = 0;
inline constexpr int kAuthRefused = -19;
inline constexpr int kAuthMustChange = -222;

// Longest user name or password the check hands to the tools; anything
// longer is refused rather than cut (a cut password would check its prefix).
inline constexpr size_t kMaxCredentialLength = 245;

struct AuthTools {
    const char *ntlm_auth;
    const char *wbinfo;
    RunLimits limits;  // of each tool run
};

// True when the Samba service is on and Samba's "security" (read from
// samba_conf through the host configuration service) is anything but "user".
bool domain_security_in_force(const char *samba_conf) noexcept;

// The password check: 0 accepted, kAuthMustChange, or kAuthRefused (also when
// the credentials cannot be handed to the tools intact, when ntlm_auth is
// still running at its deadline, and when wbinfo gives no answer). An
// ntlm_auth that ended without an answer (no status word, a signal, past its
// output cap, not started) leaves the answer to wbinfo. The password reaches
// the tools on their standard input only; their text is captured in memory
// and never passes through a file.
int authenticate(const AuthTools &tools, const char *user,
                 const char *password) noexcept;

}  // namespace pdc

// Exported edge of domain authentication: the appliance's fixed paths and the
// mapping to the library's status codes.
#include "Tavix_PDC.h"
#include "auth/auth.h"
#include "paths.h"

namespace {

constexpr pdc::AuthTools kApplianceTools = {
    pdc::paths::kNtlmAuth,
    pdc::paths::kWbinfo,
    pdc::kPasswordToolLimits,
};

}  // namespace

extern "C" {

int PDC_Is_Enabled(void) noexcept {
    return pdc::domain_security_in_force(pdc::paths::kSambaConf) ? 1 : 0;
}

int authenticate_remote_user(const char *user, const char *password) noexcept {
    return pdc::authenticate(kApplianceTools, user, password);
}

int PDC_Check_User_Password(const char *user, const char *password, int /*unused*/) noexcept {
    const int result = pdc::authenticate(kApplianceTools, user, password);
    if (result == pdc::kAuthAccepted || result == pdc::kAuthMustChange) return result;
    return PDC_E_AUTH_FAILED;
}

}  // extern "C"

// Whether domain security is in force: the appliance's Samba service is on
// and Samba's "security" is anything but "user".
#include <strings.h>

#include "auth/auth.h"
#include "host/host.h"

namespace pdc {

namespace {
constexpr int kSecurityValueSize = 257;
}  // namespace

bool domain_security_in_force(const char *samba_conf) noexcept {
    if (Get_Profile_Boolean("Samba", "Enable", 0) == 0) return false;
    // The call's result is not examined: the buffer starts out holding the
    // default, and is terminated whatever the service wrote into it.
    char value[kSecurityValueSize] = "user";
    Get_Private_Profile_String("global", "security", "user", value, sizeof value, samba_conf);
    value[sizeof value - 1] = '\0';
    return strcasecmp(value, "user") != 0;
}

}  // namespace pdc

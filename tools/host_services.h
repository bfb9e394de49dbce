// The appliance's host services for pdcctl: either linked in at build time
// (PDC_HOST_LIBRARIES) or found at run time before any command runs.
#ifndef PDCCTL_HOST_SERVICES_H
#define PDCCTL_HOST_SERVICES_H

#include <string>

namespace pdcctl {

// The list of host libraries an installed pdcctl loads (pdcctl(1), HOST SERVICES).
inline constexpr const char *kHostLibraryList = "/etc/pdcctl/host-libraries";

// Makes every host service callable. Empty when they are, else one line that
// says what is missing and where pdcctl looks for it.
std::string load_host_services();

}  // namespace pdcctl

#endif

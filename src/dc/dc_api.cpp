// Exported edge of the controller listing: the appliance's fixed paths, and
// the listing tool run bounded and captured.
#include <cstdlib>

#include "Tavix_PDC.h"
#include "dc/controllers.h"
#include "paths.h"

namespace {

void *grow_list(void *block, size_t size) { return std::realloc(block, size); }

}  // namespace

extern "C" {

int Get_Domain_Controller(const char *domain, char **hosts, char **short_names) noexcept {
    if (domain == nullptr || hosts == nullptr || short_names == nullptr) return PDC_E_RANGE;
    static constexpr pdc::DcFiles kFiles{pdc::paths::kGetDomainServers, pdc::paths::kDcIpMap,
                                         pdc::kControllerListLimits};
    static constexpr pdc::DcDeps kDeps{pdc::run_captured, grow_list};
    return pdc::list_domain_controllers(kFiles, kDeps, domain, hosts, short_names);
}

int get_dc_ip_mapping(const char *host, char *address, size_t size) noexcept {
    if (host == nullptr || address == nullptr) return PDC_E_RANGE;
    return pdc::lookup_dc_address(pdc::paths::kDcIpMap, host, address, size);
}

}  // extern "C"

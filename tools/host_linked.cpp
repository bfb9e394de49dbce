// pdcctl linked with the appliance's host libraries at build time: the loader
// has bound every host service before main runs.
#include "host_services.h"

std::string pdcctl::load_host_services() { return {}; }

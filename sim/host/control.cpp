// The stand-in's control interface for tests (pdcsim.h).
#include "pdcsim.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "conf.h"
#include "paths.h"
#include "state.h"

namespace {

char *dup_text(const std::string &s) { return ::strdup(s.c_str()); }

int set_appliance(const char *section, const char *key, const std::string &value) {
    // Asked before the fopen below, which could itself create the file.
    if (!pdcsim::write_allowed(pdcsim::paths::kApplianceConf)) return -5;
    // Append mode creates a missing file and leaves an existing one's contents alone; conf_set
    // then has a file to work on, as it does not create one.
    if (FILE *f = std::fopen(pdcsim::paths::kApplianceConf, "ae"))
        std::fclose(f);
    else
        return -3;
    return pdcsim::conf_set(pdcsim::paths::kApplianceConf, section, key, value.c_str());
}

}  // namespace

extern "C" {

int pdcsim_in_sandbox(void) { return pdcsim::in_sandbox() ? 1 : 0; }

void pdcsim_journal_clear(void) {
    try {
        pdcsim::journal_clear();
    } catch (...) {
    }
}

char *pdcsim_journal_read(void) {
    try {
        return dup_text(pdcsim::journal_read());
    } catch (...) {
        return nullptr;
    }
}

void pdcsim_journal_enable(int on) { pdcsim::journal_enable(on != 0); }

void pdcsim_passthrough(int on) { pdcsim::set_passthrough(on != 0); }

int pdcsim_fault_set(const char *func, int result) {
    try {
        // No argument filter, nothing skipped and -1 for times: the switch hits every later call
        // of `func`.
        return pdcsim::fault_add(func, nullptr, result, 0, -1);
    } catch (...) {
        return -10;
    }
}

int pdcsim_fault_set_ex(const char *func, const char *arg, int result, int skip, int times) {
    try {
        return pdcsim::fault_add(func, arg, result, skip, times);
    } catch (...) {
        return -10;
    }
}

void pdcsim_fault_clear_all(void) {
    try {
        pdcsim::fault_clear_all();
    } catch (...) {
    }
}

int pdcsim_shrink_share_list(const char *share, char kind, int by) {
    try {
        return pdcsim::shrink_add(share, kind, by);
    } catch (...) {
        return -10;
    }
}

int pdcsim_set_home_folders(int on) {
    try {
        return set_appliance("Home", "Enable", on ? "TRUE" : "FALSE");
    } catch (...) {
        return -10;
    }
}

int pdcsim_set_quota(int on, uint64_t default_size) {
    try {
        int rc = set_appliance("Quota", "Enable", on ? "TRUE" : "FALSE");
        // The size is written even when quota is being turned off, but not when writing the switch
        // failed. These are two separate updates, so a failure here leaves the new switch in
        // place.
        return rc != 0 ? rc : set_appliance("Quota", "Default Size", std::to_string(default_size));
    } catch (...) {
        return -10;
    }
}

int pdcsim_set_samba_enabled(int on) {
    try {
        return set_appliance("Samba", "Enable", on ? "TRUE" : "FALSE");
    } catch (...) {
        return -10;
    }
}

char *pdcsim_events_read(void) {
    try {
        return dup_text(pdcsim::events_read());
    } catch (...) {
        return nullptr;
    }
}

void pdcsim_events_clear(void) {
    try {
        pdcsim::events_clear();
    } catch (...) {
    }
}

}  // extern "C"

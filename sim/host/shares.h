// The appliance's share store: one settings section per share, with its
// three access lists under the keys R, W and I.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "settings.h"
#include "state.h"

namespace pdcsim {

constexpr size_t kShareNameMax = 63;
constexpr size_t kEntryMax = 261;

bool valid_kind(char kind);
bool valid_share_name(const char *name);
bool valid_entry(const char *entry);

std::vector<std::string> share_names(const Settings &s);
// The stored spelling of `share` (sections compare without case), or "".
std::string find_share(const Settings &s, const char *share);
std::vector<std::string> list_entries(const Settings &s, const std::string &share, char kind);
void set_list(Settings &s, const std::string &share, char kind, const std::vector<std::string> &entries);
// Removes every entry equal to `entry` from every list of every share.
bool remove_everywhere(Settings &s, const std::string &entry);

// /etc/smb.conf as the appliance writes it: the sections of its Samba
// settings that are not shares, then one section per share.
std::string compose_smb_conf(const Settings &samba, const Settings &shares);

// The store's file (tests point it at a temporary file).
void set_shares_path(const char *path);
const char *shares_path();

// Runs fn(Settings&) on the store: the in-memory copy, or the file (locked,
// written back when fn returns true). Results as update_settings; -5 when
// a write outside the sandbox is refused.
template <typename F>
int with_shares(bool write, F &&fn);

namespace detail {
Settings *memory_shares();
std::mutex &memory_mutex();
}

template <typename F>
int with_shares(bool write, F &&fn) {
    if (Settings *m = detail::memory_shares()) {
        std::lock_guard<std::mutex> lock(detail::memory_mutex());
        fn(*m);
        return 0;
    }
    if (!write) {
        Settings s;
        int rc = load_settings(shares_path(), &s);
        if (rc != 0) return rc;
        fn(s);
        return 0;
    }
    if (!write_allowed(shares_path())) return -5;
    return update_settings(shares_path(), fn);
}

int shares_in_memory(bool on);

}  // namespace pdcsim

// The appliance's share store: one settings section per share, with its
// three access lists under the keys R, W and I.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings.h"
#include "state.h"

namespace pdcsim {

// A share record is 72 bytes with the name's NUL: 71 characters at most.
constexpr size_t kShareNameMax = 71;
constexpr size_t kEntryMax = 261;

bool valid_kind(char kind);
bool valid_share_name(const char *name);
bool valid_entry(const char *entry);

// The share store's settings with an index of their sections: each
// section's header lines under its ASCII-folded name, and the share names in
// file order. Edits go through the view, which keeps the index current: a
// value replaced in place changes no line's position; anything that adds or
// removes lines rebuilds it.
class ShareView {
public:
    explicit ShareView(Settings &settings);
    ShareView(const ShareView &) = delete;
    ShareView &operator=(const ShareView &) = delete;

    // The share names (valid names only, first spelling), in file order.
    const std::vector<std::string> &names() const { return names_; }
    // The stored spelling of `share` (sections compare without case), or null.
    const std::string *find(const char *share) const;
    // As Settings::get and Settings::set, on the section of that name.
    const std::string *get(const std::string &share, std::string_view key) const;
    void set(const std::string &share, std::string_view key, std::string_view value);
    std::vector<std::pair<std::string, std::string>> entries(const std::string &share) const;
    void add_share(const std::string &share);
    bool remove_share(const std::string &share);

private:
    void rebuild();
    const std::vector<size_t> *blocks(std::string_view share) const;

    Settings &settings_;
    std::unordered_map<std::string, std::vector<size_t>> blocks_;  // header line indices
    std::unordered_map<std::string, size_t> share_index_;          // into names_
    std::vector<std::string> names_;
};

// A copy of the stored spelling of `share`, or "" (a copy outlives edits).
std::string find_share(const ShareView &s, const char *share);
std::vector<std::string> list_entries(const ShareView &s, const std::string &share, char kind);
void set_list(ShareView &s, const std::string &share, char kind, const std::vector<std::string> &entries);
// Removes every entry equal to `entry` from every list of every share.
bool remove_everywhere(ShareView &s, const std::string &entry);

// /etc/smb.conf as the appliance writes it: the sections of its Samba
// settings that are not shares, then one section per share.
std::string compose_smb_conf(const Settings &samba, const ShareView &shares);
std::string compose_smb_conf(const Settings &samba, const Settings &shares);

// The store's file (tests point it at a temporary file).
void set_shares_path(const char *path);
const char *shares_path();

// Runs fn(ShareView&) on the store: the in-memory copy, or the file (locked,
// written back when fn returns true). Results as update_settings; -5 when
// a write outside the sandbox is refused.
template <typename F>
int with_shares(bool write, F &&fn);

namespace detail {
// The in-memory store: loaded once, its index kept across calls.
struct MemoryStore {
    explicit MemoryStore(Settings loaded) : settings(std::move(loaded)), view(settings) {}
    Settings settings;
    ShareView view;
};
MemoryStore *memory_shares();
std::mutex &memory_mutex();
}  // namespace detail

template <typename F>
int with_shares(bool write, F &&fn) {
    if (detail::MemoryStore *m = detail::memory_shares()) {
        std::lock_guard<std::mutex> lock(detail::memory_mutex());
        fn(m->view);
        return 0;
    }
    if (!write) {
        Settings s;
        int rc = load_settings(shares_path(), &s);
        if (rc != 0) return rc;
        ShareView view(s);
        fn(view);
        return 0;
    }
    if (!write_allowed(shares_path())) return -5;
    return update_settings(shares_path(), [&fn](Settings &s) {
        ShareView view(s);
        return fn(view);
    });
}

int shares_in_memory(bool on);

}  // namespace pdcsim

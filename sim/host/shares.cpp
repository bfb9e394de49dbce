// Shares, their access lists and the Samba configuration made from them.
#include "shares.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>

#include "conf.h"
#include "host/host.h"
#include "paths.h"
#include "state.h"

namespace pdcsim {
namespace {

std::string g_shares_path = paths::kSharesConf;
std::unique_ptr<detail::MemoryStore> g_memory;
const char kKindKey[3][2] = {"R", "W", "I"};

const char *kind_key(char kind) { return kind == 'R' ? kKindKey[0] : kind == 'W' ? kKindKey[1] : kKindKey[2]; }

bool is_list_key(const std::string &k) { return k == "R" || k == "W" || k == "I"; }

std::string smb_list(const std::vector<std::string> &entries) {
    std::string out;
    for (const auto &e : entries) {
        if (!out.empty()) out += ", ";
        if (e.find_first_of(" \t") != std::string::npos)
            out += "\"" + e + "\"";
        else
            out += e;
    }
    return out;
}

// The index key of a section name: ASCII letters folded, as ascii_iequal.
std::string fold(std::string_view name) {
    std::string out(name);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

namespace detail {
MemoryStore *memory_shares() { return g_memory.get(); }
std::mutex &memory_mutex() {
    static std::mutex mu;
    return mu;
}
}  // namespace detail

bool valid_kind(char kind) { return kind == 'R' || kind == 'W' || kind == 'I'; }

bool valid_share_name(const char *name) {
    if (!name) return false;
    size_t n = std::strlen(name);
    return n >= 1 && n <= kShareNameMax && !std::strpbrk(name, "[]\n\r") && trim_blanks(name).size() == n;
}

bool valid_entry(const char *entry) {
    if (!entry) return false;
    size_t n = std::strlen(entry);
    return n >= 1 && n <= kEntryMax && !std::strpbrk(entry, ",\n\r") && trim_blanks(entry).size() == n;
}

ShareView::ShareView(Settings &settings) : settings_(settings) { rebuild(); }

void ShareView::rebuild() {
    blocks_.clear();
    share_index_.clear();
    names_.clear();
    const auto &lines = settings_.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != SettingsLine::Kind::kSection) continue;
        auto [it, first] = blocks_.try_emplace(fold(lines[i].name));
        it->second.push_back(i);
        // Validity does not depend on letter case: the first spelling decides.
        if (first && valid_share_name(lines[i].name.c_str())) {
            share_index_.emplace(it->first, names_.size());
            names_.push_back(lines[i].name);
        }
    }
}

const std::vector<size_t> *ShareView::blocks(std::string_view share) const {
    auto it = blocks_.find(fold(share));
    return it == blocks_.end() ? nullptr : &it->second;
}

const std::string *ShareView::find(const char *share) const {
    if (!share) return nullptr;
    auto it = share_index_.find(fold(share));
    return it == share_index_.end() ? nullptr : &names_[it->second];
}

// The first entry of that key in the section's blocks, in file order, as
// Settings::get finds it.
const std::string *ShareView::get(const std::string &share, std::string_view key) const {
    const auto *heads = blocks(share);
    if (!heads) return nullptr;
    const auto &lines = settings_.lines();
    for (size_t head : *heads)
        for (size_t i = head + 1; i < lines.size() && lines[i].kind != SettingsLine::Kind::kSection; ++i)
            if (lines[i].kind == SettingsLine::Kind::kEntry && lines[i].name == key) return &lines[i].value;
    return nullptr;
}

void ShareView::set(const std::string &share, std::string_view key, std::string_view value) {
    if (const auto *heads = blocks(share)) {
        auto &lines = settings_.lines();
        for (size_t head : *heads) {
            for (size_t i = head + 1; i < lines.size() && lines[i].kind != SettingsLine::Kind::kSection; ++i) {
                if (lines[i].kind == SettingsLine::Kind::kEntry && lines[i].name == key) {
                    lines[i].value.assign(value);
                    lines[i].dirty = true;
                    return;
                }
            }
        }
    }
    // A new line moves the ones after it.
    settings_.set(share.c_str(), key, value);
    rebuild();
}

std::vector<std::pair<std::string, std::string>> ShareView::entries(const std::string &share) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto *heads = blocks(share);
    if (!heads) return out;
    const auto &lines = settings_.lines();
    for (size_t head : *heads)
        for (size_t i = head + 1; i < lines.size() && lines[i].kind != SettingsLine::Kind::kSection; ++i)
            if (lines[i].kind == SettingsLine::Kind::kEntry) out.emplace_back(lines[i].name, lines[i].value);
    return out;
}

void ShareView::add_share(const std::string &share) {
    settings_.add_section(share);
    rebuild();
}

bool ShareView::remove_share(const std::string &share) {
    const bool removed = settings_.remove_section(share);
    if (removed) rebuild();
    return removed;
}

std::string find_share(const ShareView &s, const char *share) {
    const std::string *name = s.find(share);
    return name ? *name : std::string();
}

std::vector<std::string> list_entries(const ShareView &s, const std::string &share, char kind) {
    std::vector<std::string> out;
    const std::string *v = s.get(share, kind_key(kind));
    if (!v) return out;
    size_t start = 0;
    while (start <= v->size()) {
        size_t comma = v->find(',', start);
        if (comma == std::string::npos) comma = v->size();
        if (comma > start) out.push_back(v->substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void set_list(ShareView &s, const std::string &share, char kind, const std::vector<std::string> &entries) {
    std::string v;
    for (const auto &e : entries) {
        if (!v.empty()) v += ',';
        v += e;
    }
    s.set(share, kind_key(kind), v);
}

bool remove_everywhere(ShareView &s, const std::string &entry) {
    bool changed = false;
    // set_list may rebuild the index, so the names are copied first.
    const std::vector<std::string> names = s.names();
    for (const auto &share : names) {
        for (char kind : {'R', 'W', 'I'}) {
            auto list = list_entries(s, share, kind);
            size_t before = list.size();
            std::erase(list, entry);
            if (list.size() != before) {
                set_list(s, share, kind, list);
                changed = true;
            }
        }
    }
    return changed;
}

std::string compose_smb_conf(const Settings &samba, const ShareView &shares) {
    std::string out = "# Made by the appliance from its settings; rebuilt by every reload.\n";
    for (auto &sec : samba.sections()) {
        if (shares.find(sec.c_str())) continue;
        out += "[" + sec + "]\n";
        for (auto &[k, v] : samba.entries(sec.c_str())) out += "\t" + k + " = " + v + "\n";
        out += "\n";
    }
    for (auto &n : shares.names()) {
        out += "[" + n + "]\n";
        for (auto &[k, v] : shares.entries(n))
            if (!is_list_key(k)) out += "\t" + k + " = " + v + "\n";
        auto r = list_entries(shares, n, 'R');
        auto w = list_entries(shares, n, 'W');
        auto i = list_entries(shares, n, 'I');
        std::vector<std::string> valid = r;
        for (auto &e : w)
            if (std::find(valid.begin(), valid.end(), e) == valid.end()) valid.push_back(e);
        if (!valid.empty()) out += "\tvalid users = " + smb_list(valid) + "\n";
        if (!r.empty()) out += "\tread list = " + smb_list(r) + "\n";
        if (!w.empty()) out += "\twrite list = " + smb_list(w) + "\n";
        if (!i.empty()) out += "\tinvalid users = " + smb_list(i) + "\n";
        out += "\n";
    }
    return out;
}

std::string compose_smb_conf(const Settings &samba, const Settings &shares) {
    Settings copy = shares;
    ShareView view(copy);
    return compose_smb_conf(samba, view);
}

void set_shares_path(const char *path) { g_shares_path = path ? path : paths::kSharesConf; }
const char *shares_path() { return g_shares_path.c_str(); }

int shares_in_memory(bool on) {
    if (!on) {
        g_memory.reset();
        return 0;
    }
    Settings loaded;
    int rc = load_settings(shares_path(), &loaded);
    if (rc != 0 && rc != -3) return rc;
    g_memory = std::make_unique<detail::MemoryStore>(std::move(loaded));
    return 0;
}

}  // namespace pdcsim

using pdcsim::arg_int;
using pdcsim::arg_kind;
using pdcsim::arg_text;
using pdcsim::Call;
using pdcsim::Settings;

extern "C" {

int Get_NAS_Share_List(struct nas_share_info *buf, int count) {
    Call c("Get_NAS_Share_List", {arg_int(count)}, buf ? "fill" : "count");
    if (c.faulted()) return c.fault_result();
    if (count < 0 || (!buf && count != 0)) return c.done(-2);
    try {
        int result = 0;
        int by = buf ? pdcsim::shrink_take(nullptr, 0) : 0;
        int rc = pdcsim::with_shares(by > 0, [&](pdcsim::ShareView &s) {
            std::vector<std::string> names = s.names();
            bool changed = false;
            for (; by > 0 && !names.empty(); --by) {
                s.remove_share(names.back());
                names.pop_back();
                changed = true;
            }
            if (!buf) {
                result = static_cast<int>(names.size());
                return changed;
            }
            size_t n = names.size() < static_cast<size_t>(count) ? names.size() : static_cast<size_t>(count);
            for (size_t i = 0; i < n; ++i) {
                std::memset(&buf[i], 0, sizeof buf[i]);
                std::memcpy(buf[i].name, names[i].data(), names[i].size());
            }
            result = static_cast<int>(n);
            return changed;
        });
        return c.done(rc != 0 ? rc : result);
    } catch (...) {
        return c.done(-10);
    }
}

int Get_NAS_User_List_For_Share(const char *share, char kind, struct nas_account_slot *buf, int count) {
    Call c("Get_NAS_User_List_For_Share", {arg_text(share), arg_kind(kind), arg_int(count)}, buf ? "fill" : "count");
    if (c.faulted()) return c.fault_result();
    if (!share || !pdcsim::valid_kind(kind) || count < 0 || (!buf && count != 0)) return c.done(-2);
    try {
        int result = -1;
        int by = buf ? pdcsim::shrink_take(share, kind) : 0;
        int rc = pdcsim::with_shares(by > 0, [&](pdcsim::ShareView &s) {
            std::string name = pdcsim::find_share(s, share);
            if (name.empty()) return false;
            auto list = pdcsim::list_entries(s, name, kind);
            bool changed = false;
            if (by > 0 && !list.empty()) {
                list.resize(list.size() > static_cast<size_t>(by) ? list.size() - static_cast<size_t>(by) : 0);
                pdcsim::set_list(s, name, kind, list);
                changed = true;
            }
            if (!buf) {
                result = static_cast<int>(list.size());
                return changed;
            }
            size_t n = list.size() < static_cast<size_t>(count) ? list.size() : static_cast<size_t>(count);
            for (size_t i = 0; i < n; ++i) {
                // A hand-edited store may hold longer entries: cut to the slot.
                std::memset(&buf[i], 0, sizeof buf[i]);
                std::memcpy(buf[i].name, list[i].data(), std::min(list[i].size(), sizeof buf[i].name - 1));
            }
            result = static_cast<int>(n);
            return changed;
        });
        return c.done(rc != 0 ? rc : result);
    } catch (...) {
        return c.done(-10);
    }
}

int Remove_NAS_User_For_Share(const char *share, char kind, const char *entry) {
    Call c("Remove_NAS_User_For_Share", {arg_text(share), arg_kind(kind), arg_text(entry)});
    if (c.faulted()) return c.fault_result();
    if (!share || !entry || !pdcsim::valid_kind(kind)) return c.done(-2);
    try {
        bool known = false;
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) {
            std::string name = pdcsim::find_share(s, share);
            if (name.empty()) return false;
            known = true;
            auto list = pdcsim::list_entries(s, name, kind);
            size_t before = list.size();
            std::erase(list, std::string(entry));
            if (list.size() == before) return false;
            pdcsim::set_list(s, name, kind, list);
            return true;
        });
        return c.done(rc != 0 ? rc : known ? 0 : -1);
    } catch (...) {
        return c.done(-10);
    }
}

int Remove_User_Share_Privilege(const char *name) {
    Call c("Remove_User_Share_Privilege", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name || !*name) return c.done(-2);
    try {
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) { return pdcsim::remove_everywhere(s, name); });
        return c.done(rc == -3 ? 0 : rc);
    } catch (...) {
        return c.done(-10);
    }
}

int Remove_Group_Share_Privilege(const char *name) {
    Call c("Remove_Group_Share_Privilege", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name || !*name) return c.done(-2);
    try {
        std::string entry = std::string("@") + name;
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) { return pdcsim::remove_everywhere(s, entry); });
        return c.done(rc == -3 ? 0 : rc);
    } catch (...) {
        return c.done(-10);
    }
}

// Rebuilds /etc/smb.conf and asks a running smbd to reload it.
int Refresh_Samba(void) {
    Call c("Refresh_Samba", {});
    if (c.faulted()) return c.fault_result();
    try {
        if (!pdcsim::write_allowed(pdcsim::paths::kSmbConf)) return c.done(-5);
        Settings samba;
        if (pdcsim::load_settings(pdcsim::paths::kSambaConf, &samba) != 0) return c.done(-3);
        std::string text;
        int rc = pdcsim::with_shares(false, [&](pdcsim::ShareView &s) {
            text = pdcsim::compose_smb_conf(samba, s);
            return false;
        });
        if (rc == -3) {
            text = pdcsim::compose_smb_conf(samba, Settings());  // no share store: no shares
        } else if (rc != 0) {
            return c.done(rc);
        }
        rc = pdcsim::write_file_replace(pdcsim::paths::kSmbConf, text, true);
        if (rc != 0) return c.done(rc);
        std::string pid;
        if (pdcsim::read_file(pdcsim::paths::kSmbdPid, &pid) == 0) {
            long p = std::atol(pid.c_str());
            if (p > 0 && ::kill(static_cast<pid_t>(p), 0) == 0)
                (void)pdcsim::run_tool({pdcsim::paths::kSmbcontrol, "smbd", "reload-config"});
        }
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

// ---- control interface ----

int pdcsim_share_add(const char *share) {
    if (!pdcsim::valid_share_name(share)) return -2;
    try {
        bool exists = false;
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) {
            if (s.find(share)) return !(exists = true);
            s.add_share(share);
            s.set(share, "path", std::string("/share/") + share);
            return true;
        });
        return rc != 0 ? rc : exists ? -2 : 0;
    } catch (...) {
        return -10;
    }
}

int pdcsim_share_remove(const char *share) {
    if (!share) return -2;
    try {
        bool found = false;
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) {
            std::string name = pdcsim::find_share(s, share);
            return found = !name.empty() && s.remove_share(name);
        });
        return rc != 0 ? rc : found ? 0 : -1;
    } catch (...) {
        return -10;
    }
}

int pdcsim_share_add_entry(const char *share, char kind, const char *entry) {
    if (!share || !pdcsim::valid_kind(kind) || !pdcsim::valid_entry(entry)) return -2;
    try {
        bool found = false;
        int rc = pdcsim::with_shares(true, [&](pdcsim::ShareView &s) {
            std::string name = pdcsim::find_share(s, share);
            if (name.empty()) return false;
            found = true;
            auto list = pdcsim::list_entries(s, name, kind);
            list.push_back(entry);
            pdcsim::set_list(s, name, kind, list);
            return true;
        });
        return rc != 0 ? rc : found ? 0 : -1;
    } catch (...) {
        return -10;
    }
}

char *pdcsim_share_list_read(const char *share, char kind) {
    if (!share || !pdcsim::valid_kind(kind)) return nullptr;
    try {
        std::string text;
        bool found = false;
        int rc = pdcsim::with_shares(false, [&](pdcsim::ShareView &s) {
            std::string name = pdcsim::find_share(s, share);
            if (name.empty()) return false;
            found = true;
            for (auto &e : pdcsim::list_entries(s, name, kind)) text += e + "\n";
            return false;
        });
        if (rc != 0 || !found) return nullptr;
        return ::strdup(text.c_str());
    } catch (...) {
        return nullptr;
    }
}

int pdcsim_shares_in_memory(int on) {
    try {
        return pdcsim::shares_in_memory(on != 0);
    } catch (...) {
        return -10;
    }
}

}  // extern "C"

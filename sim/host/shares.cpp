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
std::unique_ptr<Settings> g_memory;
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

}  // namespace

namespace detail {
Settings *memory_shares() { return g_memory.get(); }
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

std::vector<std::string> share_names(const Settings &s) {
    std::vector<std::string> out;
    for (auto &n : s.sections())
        if (valid_share_name(n.c_str())) out.push_back(n);
    return out;
}

std::string find_share(const Settings &s, const char *share) {
    if (!share) return {};
    for (auto &n : share_names(s))
        if (ascii_iequal(n, share)) return n;
    return {};
}

std::vector<std::string> list_entries(const Settings &s, const std::string &share, char kind) {
    std::vector<std::string> out;
    const std::string *v = s.get(share.c_str(), kind_key(kind));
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

void set_list(Settings &s, const std::string &share, char kind, const std::vector<std::string> &entries) {
    std::string v;
    for (const auto &e : entries) {
        if (!v.empty()) v += ',';
        v += e;
    }
    s.set(share.c_str(), kind_key(kind), v);
}

bool remove_everywhere(Settings &s, const std::string &entry) {
    bool changed = false;
    for (auto &share : share_names(s)) {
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

std::string compose_smb_conf(const Settings &samba, const Settings &shares) {
    std::string out = "# Made by the appliance from its settings; rebuilt by every reload.\n";
    auto names = share_names(shares);
    for (auto &sec : samba.sections()) {
        bool is_share = false;
        for (auto &n : names) is_share = is_share || ascii_iequal(n, sec);
        if (is_share) continue;
        out += "[" + sec + "]\n";
        for (auto &[k, v] : samba.entries(sec.c_str())) out += "\t" + k + " = " + v + "\n";
        out += "\n";
    }
    for (auto &n : names) {
        out += "[" + n + "]\n";
        for (auto &[k, v] : shares.entries(n.c_str()))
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

void set_shares_path(const char *path) { g_shares_path = path ? path : paths::kSharesConf; }
const char *shares_path() { return g_shares_path.c_str(); }

int shares_in_memory(bool on) {
    if (!on) {
        g_memory.reset();
        return 0;
    }
    auto m = std::make_unique<Settings>();
    int rc = load_settings(shares_path(), m.get());
    if (rc != 0 && rc != -3) return rc;
    g_memory = std::move(m);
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
        int rc = pdcsim::with_shares(by > 0, [&](Settings &s) {
            auto names = pdcsim::share_names(s);
            bool changed = false;
            for (; by > 0 && !names.empty(); --by) {
                s.remove_section(names.back());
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
        int rc = pdcsim::with_shares(by > 0, [&](Settings &s) {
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) {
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) { return pdcsim::remove_everywhere(s, name); });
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) { return pdcsim::remove_everywhere(s, entry); });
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
        Settings samba, shares;
        if (pdcsim::load_settings(pdcsim::paths::kSambaConf, &samba) != 0) return c.done(-3);
        int rc = pdcsim::with_shares(false, [&](Settings &s) {
            shares = s;
            return false;
        });
        if (rc != 0 && rc != -3) return c.done(rc);
        rc = pdcsim::write_file_replace(pdcsim::paths::kSmbConf, pdcsim::compose_smb_conf(samba, shares), true);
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) {
            if (!pdcsim::find_share(s, share).empty()) return !(exists = true);
            s.add_section(share);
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) {
            std::string name = pdcsim::find_share(s, share);
            return found = !name.empty() && s.remove_section(name);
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
        int rc = pdcsim::with_shares(true, [&](Settings &s) {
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
        int rc = pdcsim::with_shares(false, [&](Settings &s) {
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

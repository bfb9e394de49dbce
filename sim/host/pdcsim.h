/*
 * Control interface of the stand-in host library (pdcsim_host), for tests and
 * benchmarks only. The stand-in implements every host service of
 * src/host/host.h over real files at the appliance's paths:
 *
 *   /etc/config/appliance.conf  main settings (Get_Profile_Boolean):
 *                               [Samba] Enable, [Home] Enable, [Quota] Enable
 *                               and "Default Size", [System] Codepage
 *   /etc/config/smb.conf        the appliance's Samba settings ([global]
 *                               workgroup, security, winbind separator)
 *   /etc/config/shares.conf     one section per share: "path", other keys,
 *                               and the access lists R, W, I (comma-separated)
 *   /etc/config/pdcgroup        group types (bare "group = 2|3")
 *   /etc/config/user_quota.conf, nfs_users.conf, file_owner_handover.conf,
 *   services.conf               recorded quota, NFS, ownership and reload state
 *   /etc/smb.conf               written by Refresh_Samba
 *   /etc/passwd, /etc/group     accounts, changed with useradd/userdel/
 *                               groupadd/groupdel (or, for group names that
 *                               groupadd refuses, under lckpwdf)
 *
 * Its own state (call journal, fault switches, event log) lives in
 * $PDCSIM_STATE_DIR when that names a directory, else in /run/pdcsim inside
 * the sandbox, else in the process's memory. Outside the sandbox the
 * stand-in refuses every write to the machine's system paths (result -5).
 *
 * The host services' own results, where the appliance leaves them open:
 * -1 no such key / share (Conf_Get_Field, Conf_Remove_Field, share lists) or
 * no workgroup set; -2 bad argument; -3 a settings file is missing or
 * unreadable; -4 a file could not be written, or the account to create
 * exists; -5 refused outside the sandbox; -7 useradd/userdel/groupadd/
 * groupdel failed; -10 out of memory; -12 no such user or group. Conf_Get_Field
 * returns the value's size with its NUL in both calls (copying what fits);
 * the list fills return how many records they filled; Get_String_Field trims
 * blanks around a field; compare_string_ex compares bytes exactly under
 * every code page.
 *
 * Results below: 0 on success, negative as above. Text handed out is
 * malloc'd and released with free(). Nothing here writes to stdout or
 * stderr.
 */
#ifndef PDCSIM_H
#define PDCSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero inside the simulated appliance (pdc-sandbox). */
int pdcsim_in_sandbox(void);

/* ---- call journal ----
 * One line per host call, in call order, also for calls made by child
 * processes: FUNC TAB RESULT[!] {TAB ARG}... LF, where "!" marks a result
 * forced by a fault switch, a null string argument is "(null)", an access
 * kind is one character, and '\\', TAB, LF, CR inside an argument are
 * written "\\\\", "\\t", "\\n", "\\r". Calls that the host makes to itself
 * are not journaled. Passwords are never journaled. */
void pdcsim_journal_clear(void);
char *pdcsim_journal_read(void);          /* malloc'd; NULL when out of memory */
void pdcsim_journal_enable(int on);       /* this process only; default on */
/* Benchmarks: this process neither journals nor obeys fault switches, and
 * the string and compare functions run without any bookkeeping. */
void pdcsim_passthrough(int on);

/* ---- fault switches ----
 * From now on, calls of FUNC return RESULT without doing anything (out
 * parameters are cleared: a list pointer set to NULL, a text buffer to "",
 * a quota size to 0). FUNC may carry a phase suffix for the two-call
 * protocols: "Get_NAS_Share_List:count" (null buffer) or ":fill", the same
 * for Get_NAS_User_List_For_Share and Conf_Get_Field.
 * pdcsim_fault_set_ex: only calls whose first argument equals ARG (NULL: any)
 * count; the first SKIP of those run normally, then TIMES calls fail
 * (-1: every later one). Switches are kept in the state dir, so child
 * processes obey them too. A name that is no host function (or a phase of
 * a function without one) is refused with -2. */
int pdcsim_fault_set(const char *func, int result);
int pdcsim_fault_set_ex(const char *func, const char *arg, int result, int skip, int times);
void pdcsim_fault_clear_all(void);        /* also drops pending shrinks */

/* The next time SHARE's KIND list ('R','W','I') is filled after being
 * counted, its last BY entries are removed from the store first, as if
 * another process had removed them between the two calls: the fill then
 * delivers BY fewer slots than counted. SHARE NULL (KIND ignored): the same
 * for the share list, whose last BY shares are deleted. One shot. */
int pdcsim_shrink_share_list(const char *share, char kind, int by);

/* ---- shares ----
 * Names: 1-71 bytes (a share record is 72 bytes with the NUL), no '[', ']',
 * '\n'. Entries: 1-261 bytes, no ',', '\n', '\r', no blank at either end; a
 * group entry is "@" and the group. */
int pdcsim_share_add(const char *share);  /* -2 when it exists (any case) */
int pdcsim_share_remove(const char *share);                      /* -1 no such share */
int pdcsim_share_add_entry(const char *share, char kind, const char *entry);  /* appended; -1 no such share */
/* The list as stored, one entry per line (each ended by LF); NULL when the
 * share does not exist or out of memory. */
char *pdcsim_share_list_read(const char *share, char kind);
/* Keep the share store in this process's memory from now on (loaded from
 * the file when on, discarded when off): list work without file I/O, for
 * benchmarks. Nothing is written back. */
int pdcsim_shares_in_memory(int on);

/* ---- appliance settings ---- */
int pdcsim_set_home_folders(int on);
int pdcsim_set_quota(int on, uint64_t default_size);
int pdcsim_set_samba_enabled(int on);

/* ---- event log ----
 * One line per naslog_event_add: KIND TAB MESSAGE LF, the message's own
 * final line feed dropped and the rest escaped as in the journal. */
char *pdcsim_events_read(void);           /* malloc'd; NULL when out of memory */
void pdcsim_events_clear(void);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pdcsim {

struct JournalCall {
    std::string func;
    int result = 0;
    bool faulted = false;
    std::vector<std::string> args;
};

namespace detail {
inline std::string take(char *p) {
    std::string s = p ? p : "";
    std::free(p);
    return s;
}
inline std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}
inline std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t t = line.find('\t', start);
        out.push_back(unescape(line.substr(start, t == std::string_view::npos ? t : t - start)));
        if (t == std::string_view::npos) return out;
        start = t + 1;
    }
}
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}
}  // namespace detail

// Every journaled call, or only those of `func`.
inline std::vector<JournalCall> journal(const char *func = nullptr) {
    std::vector<JournalCall> out;
    for (const auto &l : detail::lines(detail::take(pdcsim_journal_read()))) {
        auto f = detail::fields(l);
        if (f.size() < 2 || (func && f[0] != func)) continue;
        JournalCall c;
        c.func = f[0];
        c.faulted = !f[1].empty() && f[1].back() == '!';
        c.result = std::atoi(f[1].c_str());
        c.args.assign(f.begin() + 2, f.end());
        out.push_back(std::move(c));
    }
    return out;
}

// The names of the journaled calls in order (a quick view of call order).
inline std::vector<std::string> journal_funcs() {
    std::vector<std::string> out;
    for (auto &c : journal()) out.push_back(c.func);
    return out;
}

inline std::vector<std::string> share_list(const char *share, char kind) {
    return detail::lines(detail::take(pdcsim_share_list_read(share, kind)));
}

struct Event {
    int kind = 0;
    std::string message;
};
inline std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto &l : detail::lines(detail::take(pdcsim_events_read()))) {
        auto f = detail::fields(l);
        if (f.size() != 2) continue;
        out.push_back({std::atoi(f[0].c_str()), f[1]});
    }
    return out;
}

}  // namespace pdcsim
#endif

#endif /* PDCSIM_H */

// pdcctl: the domain account library's operations from the command line.
// Each subcommand is a thin call of an exported operation; --json gives the
// same answers to scripts. Errors go to stderr in one line that says what to do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tavix_PDC.h"
#include "accounts/listing.h"
#include "accounts/walk.h"
#include "paths.h"
#include "doctor.h"
#include "spawn_tool.h"
#include "host_services.h"
#include "host/host.h"

extern char **environ;

#ifndef PDCCTL_VERSION
#define PDCCTL_VERSION "0.0.0"
#endif

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;       // the operation failed
constexpr int kUsage = 2;        // bad usage
constexpr int kRefused = 3;      // refused (password wrong, change not allowed)
constexpr int kMustChange = 4;   // password right but must be changed
constexpr int kNoHost = 5;       // the appliance's host services are not loaded

bool g_json = false;

// ---- output ---------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at s[i] (Unicode's table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return len;
}

// JSON string contents for any bytes. Well-formed UTF-8 passes as it is; a
// byte that is not part of it (a name in a legacy code page) becomes \u00XX,
// the code point of the byte's value, as ISO-8859-1 reads it (pdcctl(1)).
std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    char buf[8];
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (size_t len = utf8_sequence(s, i)) {
                out.append(s, i, len);
                i += len;
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out;
}

std::string jstr(std::string_view s) { return "\"" + json_escape(s) + "\""; }

std::string jlist(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += jstr(items[i]);
    }
    return out + "]";
}

// One JSON object built from key/value pairs whose values are already JSON.
struct JsonObject {
    std::vector<std::pair<std::string, std::string>> fields;
    JsonObject &add(const std::string &k, const std::string &raw) {
        fields.emplace_back(k, raw);
        return *this;
    }
    JsonObject &str(const std::string &k, std::string_view v) { return add(k, jstr(v)); }
    JsonObject &num(const std::string &k, long long v) { return add(k, std::to_string(v)); }
    std::string text() const {
        std::string out = "{";
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) out += ",";
            out += jstr(fields[i].first) + ":" + fields[i].second;
        }
        return out + "}";
    }
    void print() const { std::printf("%s\n", text().c_str()); }
};

// One line on stderr: "pdcctl: " and the message, then the tail.
void report(const char *tail, const char *fmt, va_list ap) {
    std::fputs("pdcctl: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputs(tail, stderr);
}

[[gnu::format(printf, 1, 2)]] int usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(" (see 'pdcctl --help')\n", fmt, ap);
    va_end(ap);
    return kUsage;
}

[[gnu::format(printf, 2, 3)]] int fail(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report("\n", fmt, ap);
    va_end(ap);
    return status;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

// Progress for long operations, only where a person watches.
void progress(const char *what) {
    if (stderr_is_terminal() && !g_json) std::fprintf(stderr, "pdcctl: %s...\n", what);
}

// ---- helpers over the library and the host --------------------------------

const char *type_word(int type) {
    switch (type) {
    case PDC_TYPE_LOCAL: return "local";
    case PDC_TYPE_DOMAIN: return "domain";
    case PDC_TYPE_BOTH: return "both";
    default: return "unknown";
    }
}

std::optional<int> parse_type(std::string_view w) {
    if (w == "local") return PDC_TYPE_LOCAL;
    if (w == "domain") return PDC_TYPE_DOMAIN;
    if (w == "both") return PDC_TYPE_BOTH;
    return std::nullopt;
}

std::vector<std::string> cells(const char *block, int count, size_t size) {
    std::vector<std::string> out;
    for (int i = 0; block != nullptr && i < count; ++i) {
        const char *cell = block + static_cast<size_t>(i) * size;
        out.emplace_back(cell, strnlen(cell, size));
    }
    return out;
}

// Local users (kind 0) or groups (kind 1) as the host lists them; nullopt on failure.
std::optional<std::vector<std::string>> local_names(int kind, int *status) {
    char *list = nullptr;
    int n = kind == 0 ? Get_NAS_User_List_Ex(&list) : Get_NAS_Group_List_Ex(&list);
    *status = n;
    if (n < 0) {
        std::free(list);
        return std::nullopt;
    }
    auto names = cells(list, n, kind == 0 ? PDC_USER_NAME_SIZE : PDC_GROUP_NAME_SIZE);
    std::free(list);
    return names;
}

std::optional<std::vector<std::string>> remote_names(int kind, int *status) {
    char *list = nullptr;
    int n = get_all_remote_accounts(&list, kind);
    *status = n;
    if (n < 0) {
        std::free(list);
        return std::nullopt;
    }
    auto names = cells(list, n, PDC_ACCOUNT_SLOT_SIZE);
    std::free(list);
    return names;
}

int account_type(int kind, const std::string &name) {
    return kind == 0 ? NAS_Get_User_Type(name.c_str()) : NAS_Get_Group_Type(name.c_str());
}

// ---- subcommands ----------------------------------------------------------

struct Args {
    std::vector<std::string> pos;
    std::set<std::string> flags;
    bool has(const std::string &f) const { return flags.count(f) != 0; }
};

int cmd_status(const Args &) {
    int enabled = PDC_Is_Enabled();
    char workgroup[272] = "";
    char separator[272] = "";
    int wg = Get_Samba3_Workgroup_Name(workgroup);
    Get_Samba3_Winbind_Separator_Name(separator);
    int counts[2][4] = {};
    int list_status[2] = {};
    for (int kind = 0; kind < 2; ++kind) {
        auto names = local_names(kind, &list_status[kind]);
        if (!names) continue;
        for (const auto &n : *names) {
            int t = account_type(kind, n);
            counts[kind][(t >= 1 && t <= 3) ? t : 0]++;
        }
    }
    if (g_json) {
        auto side = [&](int kind) {
            return JsonObject{}
                .num("local", counts[kind][1])
                .num("domain", counts[kind][2])
                .num("both", counts[kind][3])
                .text();
        };
        JsonObject{}
            .add("domain_mode", enabled ? "true" : "false")
            .str("workgroup", wg < 0 ? "" : workgroup)
            .str("separator", separator)
            .add("users", side(0))
            .add("groups", side(1))
            .print();
    } else {
        std::printf("domain mode: %s\n", enabled ? "on" : "off");
        std::printf("workgroup:   %s\n", wg < 0 ? "(cannot be read)" : workgroup);
        std::printf("separator:   %s\n", separator);
        for (int kind = 0; kind < 2; ++kind) {
            if (list_status[kind] < 0)
                std::printf("%-7s      cannot be listed (status %d)\n",
                            kind == 0 ? "users:" : "groups:", list_status[kind]);
            else
                std::printf("%-7s      %d local, %d domain, %d both\n",
                            kind == 0 ? "users:" : "groups:", counts[kind][1],
                            counts[kind][2], counts[kind][3]);
        }
    }
    return kOk;
}

// Reads a password without echo from a terminal, else one line of stdin.
std::optional<std::string> read_password(const std::string &user) {
    std::string pw;
    bool tty = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (tty) {
        std::fprintf(stderr, "Password for %s: ", user.c_str());
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        pw += static_cast<char>(c);
        any = true;
    }
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (!any && c == EOF) return std::nullopt;
    return pw;
}

int cmd_check_password(const Args &a) {
    if (a.pos.size() != 1) return usage_error("check-password takes one user name");
    auto pw = read_password(a.pos[0]);
    if (!pw) return fail(kUsage, "no password given on standard input");
    int rc = PDC_Check_User_Password(a.pos[0].c_str(), pw->c_str(), 0);
    explicit_bzero(pw->data(), pw->size());
    const char *word = rc == 0 ? "accepted" : rc == PDC_E_MUST_CHANGE ? "must change" : "refused";
    if (g_json)
        JsonObject{}.str("user", a.pos[0]).str("result", word).num("status", rc).print();
    else
        std::printf("%s: %s\n", a.pos[0].c_str(), word);
    return rc == 0 ? kOk : rc == PDC_E_MUST_CHANGE ? kMustChange : kRefused;
}

int cmd_type(const Args &a, int kind) {
    const char *what = kind == 0 ? "user-type" : "group-type";
    if (a.pos.empty() || a.pos.size() > 2)
        return usage_error("%s takes a name and optionally local|domain|both", what);
    const std::string &name = a.pos[0];
    if (a.pos.size() == 1) {
        int t = account_type(kind, name);
        if (g_json)
            JsonObject{}.str("name", name).str("type", type_word(t)).num("code", t).print();
        else
            std::printf("%s: %s\n", name.c_str(), type_word(t));
        return (t >= 1 && t <= 3) ? kOk : kFailed;
    }
    auto t = parse_type(a.pos[1]);
    if (!t) return usage_error("unknown type '%s': use local, domain or both", a.pos[1].c_str());
    int rc = kind == 0 ? Set_NAS_User_Type(name.c_str(), *t) : Set_NAS_Group_Type(name.c_str(), *t);
    if (g_json)
        JsonObject{}.str("name", name).str("type", a.pos[1]).num("status", rc).print();
    else if (rc == 0)
        std::printf("%s: now %s\n", name.c_str(), a.pos[1].c_str());
    if (rc == 0) return kOk;
    if (rc == PDC_E_RANGE)
        return fail(kRefused, "%s: change to %s is not allowed from its current type", name.c_str(),
                    a.pos[1].c_str());
    if (rc == PDC_E_NO_SUCH) return fail(kFailed, "%s: no such group on the system", name.c_str());
    return fail(kFailed, "%s: could not set the type (status %d)", name.c_str(), rc);
}

int cmd_create(const Args &a, int kind) {
    if (a.pos.size() != 1)
        return usage_error("%s takes one name", kind == 0 ? "create-user" : "create-group");
    std::string name = a.pos[0];
    int rc;
    if (kind == 0) {
        nas_user_info user{};
        user.name = name.data();
        rc = Create_NAS_ADS_User(&user);
    } else {
        rc = Create_NAS_ADS_Group(name.c_str(), 0);
    }
    if (g_json)
        JsonObject{}.str("name", name).num("status", rc).print();
    else if (rc == 0)
        std::printf("created local entry for domain %s %s\n", kind == 0 ? "user" : "group",
                    name.c_str());
    return rc == 0 ? kOk : fail(kFailed, "%s: creation failed (status %d)", name.c_str(), rc);
}

int cmd_remote(const Args &a) {
    if (a.pos.size() != 1 || (a.pos[0] != "users" && a.pos[0] != "groups"))
        return usage_error("remote takes 'users' or 'groups'");
    int kind = a.pos[0] == "users" ? 0 : 1;
    int status = 0;
    auto names = remote_names(kind, &status);
    if (!names) return fail(kFailed, "the domain's %s cannot be listed (status %d)", a.pos[0].c_str(), status);
    if (g_json)
        JsonObject{}.str("kind", a.pos[0]).add("accounts", jlist(*names)).print();
    else
        for (const auto &n : *names) std::printf("%s\n", n.c_str());
    return kOk;
}

// What the reconciliation would do, from the same listings, types and
// questions the library uses: type 2 not listed and gone on the domain ->
// removed, type 3 likewise -> local; any other answer keeps it, with why.
struct Kept {
    std::string name, why;
};
struct Plan {
    std::vector<std::string> remove[2], make_local[2];
    std::vector<Kept> kept[2];
    int status = 0;
};

// A tool run as the library runs its own: an absolute path, no shell,
// standard output through a pipe into memory (standard error to /dev/null),
// killed with its process group past the deadline or the cap of limits.
pdc::CapturedRun run_bounded(const char *const *argv, const pdc::RunLimits &limits) {
    pdc::CapturedRun r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = -1;
    const int rc = pdcctl::spawn_tool(&pid, const_cast<char *const *>(argv), environ, fds[1], false);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return r;  // not started
    }
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    std::string out;
    bool eof = false, over = false, late = false;
    while (!eof && !over) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[8192];
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // a failed read: the output is not whole
        if (got == 0) {
            eof = true;
            break;
        }
        out.append(buf, static_cast<size_t>(got));
        over = out.size() > limits.output_cap;
    }
    ::close(fds[0]);
    if (!eof) ::kill(-pid, SIGKILL);
    int status = 0;
    // A tool that closed its output yet lingers is waited for up to its deadline.
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, eof ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return r;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pid, SIGKILL);
                late = true;
                eof = false;
            } else {
                ::usleep(10000);
            }
        }
    }
    // Output not read to its end (past the deadline, over the cap, or a
    // failed poll) is no answer, however the tool then ended.
    if (late || over || !eof || !WIFEXITED(status)) {
        r.outcome = late ? pdc::RunOutcome::kTimedOut : pdc::RunOutcome::kNoAnswer;
        return r;
    }
    r.outcome = pdc::RunOutcome::kExited;
    r.exit_code = WEXITSTATUS(status);
    r.out.data.reset(static_cast<char *>(std::malloc(out.size() + 1)));
    if (!r.out.data) {
        r.outcome = pdc::RunOutcome::kNoMemory;
        return r;
    }
    std::memcpy(r.out.data.get(), out.data(), out.size());
    r.out.data.get()[out.size()] = '\0';
    r.out.size = out.size();
    return r;
}

// The reconciliation's runs, each with the library's limits.
bool controller_answers() {
    const char *const argv[] = {pdc::paths::kWbinfo, "-P", nullptr};
    return run_bounded(argv, pdc::kPingLimits).exited_with(0);
}

pdc::CapturedRun run_listing(int kind) {
    const char *const argv[] = {pdc::paths::kWbinfo, kind == 0 ? "-u" : "-g", nullptr};
    return run_bounded(argv, pdc::kListingLimits);
}

pdc::CapturedRun run_search(const char *filter) {
    const char *const argv[] = {pdc::paths::kNet, "ads", "search", "-P", filter, pdc::kSearchAttribute, nullptr};
    return run_bounded(argv, pdc::kDirectoryLimits);
}

// The walk's own decisions, from the library's walk target, with actions
// that only note what would be done.
Plan *g_plan = nullptr;

const pdc::WalkOps kDryRunOps[2] = {
    {NAS_Get_User_Type,
     [](const char *name) { return g_plan->remove[0].emplace_back(name), 0; },
     [](const char *name) { return g_plan->make_local[0].emplace_back(name), 0; },
     compare_case_string, [](const char *, int) {}, Get_Samba3_Workgroup_Name, run_search,
     [](const char *name, pdc::DirectoryAnswer why) { g_plan->kept[0].push_back({name, pdc::kept_reason(why)}); }},
    {NAS_Get_Group_Type,
     [](const char *name) { return g_plan->remove[1].emplace_back(name), 0; },
     [](const char *name) { return g_plan->make_local[1].emplace_back(name), 0; },
     compare_case_string, [](const char *, int) {}, Get_Samba3_Workgroup_Name, run_search,
     [](const char *name, pdc::DirectoryAnswer why) { g_plan->kept[1].push_back({name, pdc::kept_reason(why)}); }},
};

// The library's own sequence (accounts/listing.h), with these runs and the
// actions above.
const pdc::ReconcileOps kDryRunReconcile = {
    controller_answers,
    run_listing,
    [](int kind, char **out) { return kind == 0 ? Get_NAS_User_List_Ex(out) : Get_NAS_Group_List_Ex(out); },
    Get_Samba3_Workgroup_Name,
    {&kDryRunOps[0], &kDryRunOps[1]},
};

Plan plan_reconcile() {
    Plan p;
    g_plan = &p;
    p.status = pdc::reconcile_sequence(kDryRunReconcile);
    g_plan = nullptr;
    return p;
}

// The local accounts in the host's order, and their types.
struct TypedNames {
    std::vector<std::string> order;
    std::map<std::string, int> type;
};

std::optional<TypedNames> typed_accounts(int kind, int *status) {
    auto names = local_names(kind, status);
    if (!names) return std::nullopt;
    TypedNames out;
    for (const auto &n : *names) out.type.emplace(n, account_type(kind, n));
    out.order = std::move(*names);
    return out;
}

// What a reconciliation changed: a domain account (type domain or both) gone
// from the local accounts was removed, one of type both now local was made
// local; in the order of the local list, as the dry run names them.
Plan changes_between(const std::optional<TypedNames> (&before)[2], const std::optional<TypedNames> (&after)[2]) {
    Plan p;
    for (int kind = 0; kind < 2; ++kind) {
        if (!before[kind] || !after[kind]) continue;
        for (const auto &name : before[kind]->order) {
            const int type = before[kind]->type.at(name);
            if (type != PDC_TYPE_BOTH && type != PDC_TYPE_DOMAIN) continue;
            auto now = after[kind]->type.find(name);
            if (now == after[kind]->type.end())
                p.remove[kind].push_back(name);
            else if (type == PDC_TYPE_BOTH && now->second == PDC_TYPE_LOCAL)
                p.make_local[kind].push_back(name);
        }
    }
    return p;
}

std::string jkept(const std::vector<Kept> &kept) {
    std::string out = "[";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += ",";
        out += JsonObject{}.str("name", kept[i].name).str("reason", kept[i].why).text();
    }
    return out + "]";
}

// The dry run also lists what it would keep and why; the real run's keeps
// are in the event log.
void print_plan_json(bool dry_run, const Plan &p, int status) {
    JsonObject o;
    o.add("dry_run", dry_run ? "true" : "false")
        .num("status", status)
        .add("remove_users", jlist(p.remove[0]))
        .add("local_users", jlist(p.make_local[0]))
        .add("remove_groups", jlist(p.remove[1]))
        .add("local_groups", jlist(p.make_local[1]));
    if (dry_run) o.add("kept_users", jkept(p.kept[0])).add("kept_groups", jkept(p.kept[1]));
    o.print();
}

// The plan's lines, in the dry run's words or in those of what was done.
void print_plan(bool dry_run, const Plan &p) {
    const char *kinds[2] = {"user", "group"};
    for (int k = 0; k < 2; ++k) {
        for (const auto &n : p.remove[k])
            std::printf("%s %s %s\n", dry_run ? "would remove" : "removed", kinds[k], n.c_str());
        for (const auto &n : p.make_local[k])
            std::printf("%s %s %s local\n", dry_run ? "would make" : "made", kinds[k], n.c_str());
        for (const auto &kept : p.kept[k])
            std::printf("would keep %s %s: %s\n", kinds[k], kept.name.c_str(), kept.why.c_str());
    }
}

int cmd_reconcile(const Args &a) {
    if (!a.pos.empty()) return usage_error("reconcile takes no arguments");
    if (a.has("--dry-run")) {
        progress("listing the domain's accounts");
        Plan p = plan_reconcile();
        if (g_json) {
            print_plan_json(true, p, p.status);
        } else {
            print_plan(true, p);
            if (p.status != 0) std::printf("reconciliation would stop with status %d\n", p.status);
        }
        return p.status == 0 ? kOk : kFailed;
    }
    // The library reports no more than a status: what it changed is read
    // from the local accounts before and after.
    std::optional<TypedNames> before[2], after[2];
    int list_status[2] = {};
    for (int kind = 0; kind < 2; ++kind) before[kind] = typed_accounts(kind, &list_status[kind]);
    progress("reconciling with the domain");
    int rc = Remove_Redundant_ADS_Remote_Accounts();
    bool listed = true;
    for (int kind = 0; kind < 2; ++kind) {
        int st = 0;
        after[kind] = typed_accounts(kind, &st);
        if (!before[kind] || !after[kind]) {
            listed = false;
            if (before[kind]) list_status[kind] = st;
        }
    }
    Plan done = changes_between(before, after);
    if (g_json) {
        print_plan_json(false, done, rc);
    } else {
        print_plan(false, done);
        if (rc == 0 && listed && done.remove[0].empty() && done.remove[1].empty() &&
            done.make_local[0].empty() && done.make_local[1].empty())
            std::printf("nothing to change\n");
    }
    for (int kind = 0; kind < 2; ++kind) {
        if (!before[kind] || !after[kind])
            fail(kFailed, "the local %s cannot be listed (status %d): their changes are not shown",
                 kind == 0 ? "users" : "groups", list_status[kind]);
    }
    return rc == 0 ? kOk : fail(kFailed, "reconciliation stopped with status %d", rc);
}

int cmd_leave_domain(const Args &a) {
    if (!a.pos.empty()) return usage_error("leave-domain takes no arguments");
    if (!a.has("--yes")) {
        if (isatty(STDIN_FILENO) != 1)
            return fail(kRefused, "leave-domain removes every domain account; confirm with --yes");
        std::fprintf(stderr, "Remove every domain account and domain share entry? [y/N] ");
        int c = std::fgetc(stdin);
        if (c != 'y' && c != 'Y') return fail(kRefused, "not confirmed; nothing changed");
    }
    progress("removing the domain accounts");
    int accounts = Remove_All_ADS_Remote_Accounts();
    progress("sweeping the shares of domain entries");
    int shares = Remove_Domain_User_Share_Privilege();
    if (g_json)
        JsonObject{}.num("accounts_status", accounts).num("shares_status", shares).print();
    else
        std::printf("domain accounts removed (status %d), shares swept (status %d)\n", accounts, shares);
    return accounts == 0 && shares == 0 ? kOk : kFailed;
}

int cmd_sweep(const Args &a) {
    static const std::map<std::string, std::function<int()>> sweeps = {
        {"local", Remove_Local_User_Share_Privilege},
        {"domain", Remove_Domain_User_Share_Privilege},
        {"domain-dc", Remove_Domain_User_Share_Privilege_DC},
        {"trusted", Remove_Trusted_Domain_User_Share_Privilege},
    };
    if (a.pos.size() != 1) return usage_error("sweep takes local, domain, domain-dc or trusted");
    auto it = sweeps.find(a.pos[0]);
    if (it == sweeps.end())
        return usage_error("unknown sweep '%s': use local, domain, domain-dc or trusted", a.pos[0].c_str());
    progress("sweeping the shares");
    int rc = it->second();
    if (g_json)
        JsonObject{}.str("sweep", a.pos[0]).num("status", rc).print();
    else if (rc >= 0)
        std::printf("sweep %s: done\n", a.pos[0].c_str());
    return rc >= 0 ? kOk : fail(kFailed, "sweep %s failed with status %d", a.pos[0].c_str(), rc);
}

int cmd_prune(const Args &a) {
    if (!a.pos.empty()) return usage_error("prune-quick-access takes no arguments");
    int rc = Remove_USB_Quick_Access_Domain_User_Group_v2();
    if (g_json)
        JsonObject{}.num("status", rc).print();
    else
        std::printf("quick-access lists pruned (samba refresh: %d)\n", rc);
    return rc >= 0 ? kOk : kFailed;
}

int cmd_dcs(const Args &a) {
    if (a.pos.size() != 1) return usage_error("dcs takes a domain name");
    char *hosts = nullptr;
    char *shorts = nullptr;
    int n = Get_Domain_Controller(a.pos[0].c_str(), &hosts, &shorts);
    if (n < 0) return fail(kFailed, "controllers of %s cannot be listed (status %d)", a.pos[0].c_str(), n);
    auto h = cells(hosts, n, PDC_DC_SLOT_SIZE);
    auto s = cells(shorts, n, PDC_DC_SLOT_SIZE);
    std::free(hosts);
    std::free(shorts);
    if (g_json) {
        std::string arr = "[";
        for (size_t i = 0; i < h.size(); ++i) {
            if (i) arr += ",";
            arr += JsonObject{}.str("host", h[i]).str("short", s[i]).text();
        }
        JsonObject{}.str("domain", a.pos[0]).add("controllers", arr + "]").print();
    } else {
        for (size_t i = 0; i < h.size(); ++i) std::printf("%s %s\n", h[i].c_str(), s[i].c_str());
        if (h.empty()) std::printf("no controller found for %s\n", a.pos[0].c_str());
    }
    return kOk;
}

int cmd_dc_ip(const Args &a) {
    if (a.pos.size() != 1) return usage_error("dc-ip takes a controller's host name");
    char address[16] = "";
    int rc = get_dc_ip_mapping(a.pos[0].c_str(), address, sizeof address);
    if (rc < 0) return fail(kFailed, "no controller address map yet: run 'pdcctl dcs DOMAIN' first");
    if (address[0] == '\0') return fail(kFailed, "%s is not in the controller address map", a.pos[0].c_str());
    if (g_json)
        JsonObject{}.str("host", a.pos[0]).str("address", address).print();
    else
        std::printf("%s\n", address);
    return kOk;
}

int cmd_run(const std::vector<std::string> &argv) {
    if (argv.empty()) return usage_error("run takes -- COMMAND [ARGS...]");
    std::vector<char *> v;
    std::vector<std::string> copy = argv;
    for (auto &s : copy) v.push_back(s.data());
    v.push_back(nullptr);
    std::fflush(stdout);
    int rc = duvo_execvp(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, nullptr, v.data());
    if (g_json)
        JsonObject{}.str("command", argv[0]).num("exit_code", rc).print();
    else
        std::fprintf(stderr, "pdcctl: %s exited with %d\n", argv[0].c_str(), rc);
    if (rc < 0) return fail(kFailed, "%s could not be launched", argv[0].c_str());
    return rc;
}

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    std::function<int(const Args &)> run;
    std::set<std::string> flags;
};

const std::vector<Command> &commands() {
    static const std::vector<Command> list = {
        {"status", "status", "Domain mode, workgroup, separator and account counts by type.", cmd_status, {}},
        {"check-password", "check-password USER",
         "Check USER's domain password, read without echo from the terminal or from standard input.\n"
         "Exit 0 accepted, 3 refused, 4 must change.",
         cmd_check_password, {}},
        {"user-type", "user-type NAME [local|domain|both]", "Show or set a user's account type.",
         [](const Args &a) { return cmd_type(a, 0); }, {}},
        {"group-type", "group-type NAME [local|domain|both]", "Show or set a group's account type.",
         [](const Args &a) { return cmd_type(a, 1); }, {}},
        {"create-user", "create-user NAME", "Create the local entry of a domain user (DOMAIN\\NAME).",
         [](const Args &a) { return cmd_create(a, 0); }, {}},
        {"create-group", "create-group NAME", "Create the local entry of a domain group (DOMAIN\\NAME).",
         [](const Args &a) { return cmd_create(a, 1); }, {}},
        {"remote", "remote users|groups", "List the domain's accounts of the joined workgroup.", cmd_remote, {}},
        {"reconcile", "reconcile [--dry-run]",
         "Remove local domain accounts the domain no longer lists and make vanished 'both' accounts\n"
         "local. --dry-run lists what would change, and what would be kept and why, and changes nothing.",
         cmd_reconcile, {"--dry-run"}},
        {"leave-domain", "leave-domain [--yes]",
         "Remove every domain account and sweep the shares of domain entries (asks first).",
         cmd_leave_domain, {"--yes"}},
        {"sweep", "sweep local|domain|domain-dc|trusted", "Sweep every share's access lists.", cmd_sweep, {}},
        {"prune-quick-access", "prune-quick-access", "Keep only local accounts in the USB quick-access lists.",
         cmd_prune, {}},
        {"dcs", "dcs DOMAIN", "List the domain's controllers (host name, short name).", cmd_dcs, {}},
        {"dc-ip", "dc-ip HOST", "Look a controller's address up in the controller address map.", cmd_dc_ip, {}},
        {"doctor", "doctor", "Check each link domain logins depend on (ok, FAIL, not-checked); exit 0 when none fails.",
         [](const Args &a) { return a.pos.empty() ? pdcctl::run_doctor(g_json) : usage_error("doctor takes no arguments"); }, {}},
        {"run", "run -- COMMAND [ARGS...]", "Run a command through the launcher, without a shell.", nullptr, {}},
    };
    return list;
}

void print_help() {
    std::printf("usage: pdcctl [--json] COMMAND [ARGS...]\n"
                "       pdcctl COMMAND --help | --help | --version\n\ncommands:\n");
    for (const auto &c : commands()) std::printf("  %s\n", c.synopsis);
    std::printf("\nexit status: 0 success, 1 failed, 2 bad usage, 3 refused, 4 password must change\n");
}

}  // namespace

int main(int argc, char **argv) {
    // pdcctl waits for the tools it runs: a SIGCHLD ignored by whoever started
    // it (inherited across exec) would have the kernel reap them unseen, and
    // every tool would look as if it never answered.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--json") {
            g_json = true;
        } else if (a == "--help" || a == "-h") {
            print_help();
            return kOk;
        } else if (a == "--version") {
            std::printf("pdcctl %s\n", PDCCTL_VERSION);
            return kOk;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '%s'", argv[i]);
        } else {
            break;
        }
    }
    if (i >= argc) return usage_error("no command given");
    std::string name = argv[i++];
    // Every command may reach the host services; --help and --version do not.
    const auto host_ready = [] {
        const std::string why = pdcctl::load_host_services();
        if (why.empty()) return true;
        std::fprintf(stderr, "pdcctl: %s\n", why.c_str());
        return false;
    };
    for (const auto &c : commands()) {
        if (name != c.name) continue;
        if (name == "run") {
            std::vector<std::string> rest;
            if (i < argc && std::string_view(argv[i]) == "--help") {
                std::printf("usage: pdcctl %s\n%s\n", c.synopsis, c.help);
                return kOk;
            }
            if (!host_ready()) return kNoHost;
            if (i < argc && std::string_view(argv[i]) == "--") ++i;
            for (; i < argc; ++i) rest.emplace_back(argv[i]);
            return cmd_run(rest);
        }
        Args args;
        bool no_more_flags = false;
        for (; i < argc; ++i) {
            std::string a = argv[i];
            if (!no_more_flags && a == "--") {
                no_more_flags = true;
            } else if (!no_more_flags && (a == "--help" || a == "-h")) {
                std::printf("usage: pdcctl %s\n%s\n", c.synopsis, c.help);
                return kOk;
            } else if (!no_more_flags && a == "--json") {
                g_json = true;
            } else if (!no_more_flags && a.size() > 1 && a[0] == '-') {
                if (!c.flags.count(a)) return usage_error("%s: unknown option '%s'", c.name, a.c_str());
                args.flags.insert(a);
            } else {
                args.pos.push_back(a);
            }
        }
        if (!host_ready()) return kNoHost;
        return c.run(args);
    }
    return usage_error("unknown command '%s'", name.c_str());
}

// pdcctl as its users run it: argument handling, each subcommand's output and
// exit status on the simulated appliance, the password kept off every command
// line, and a dry run that names exactly what the real run then changes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdcsim.h"
#include "support/sim_tools.h"

extern char **environ;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Runs pdcctl with ARGS, feeding INPUT on its standard input.
Result pdcctl(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {PDCCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Result r;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start pdcctl";
        return r;
    }
    // Inputs are small: they fit in the pipe before pdcctl reads them.
    if (!input.empty()) {
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    r.out = read_all(out[0]);
    r.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), by decoding it with the standard's arithmetic.
bool is_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        unsigned long cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

std::string utf8_of(unsigned long cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// The strings of the JSON array that follows "key": in text, decoded as a
// JSON parser decodes them (to UTF-8). Fails the test on anything that is not
// strict JSON string syntax.
std::vector<std::string> json_strings(const std::string &text, const std::string &key) {
    std::vector<std::string> out;
    size_t i = text.find("\"" + key + "\":[");
    if (i == std::string::npos) {
        ADD_FAILURE() << "no array " << key << " in " << text;
        return out;
    }
    i += key.size() + 4;
    while (i < text.size() && text[i] == '"') {
        std::string s;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20) {
                ADD_FAILURE() << "a raw control character in a JSON string";
                return out;
            }
            if (c != '\\') {
                s += text[i];
                continue;
            }
            const char e = ++i < text.size() ? text[i] : '\0';
            const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
            if (size_t k = simple.find(e); e != '\0' && k != std::string::npos) {
                s += meaning[k];
            } else if (e == 'u' && i + 4 < text.size()) {
                unsigned long cp = std::stoul(text.substr(i + 1, 4), nullptr, 16);
                i += 4;
                if (cp >= 0xd800 && cp <= 0xdfff) {
                    ADD_FAILURE() << "a surrogate escape in pdcctl's output";
                    return out;
                }
                s += utf8_of(cp);
            } else {
                ADD_FAILURE() << "a bad escape \\" << e;
                return out;
            }
        }
        out.push_back(s);
        ++i;
        if (i < text.size() && text[i] == ',') ++i;
    }
    if (i >= text.size() || text[i] != ']') ADD_FAILURE() << "the array " << key << " is not closed";
    return out;
}

// The names in a passwd or group file.
std::set<std::string> names_in(const std::string &path) {
    std::set<std::string> s;
    for (const auto &l : lines(slurp(path))) s.insert(l.substr(0, l.find(':')));
    return s;
}

// Takes a domain account out of the stand-in domain's listing.
void delete_on_domain(const std::string &listing, const std::string &name) {
    std::string path = "/usr/share/pdcsim/" + listing;
    std::string kept;
    for (const auto &l : lines(slurp(path)))
        if (l != "EXAMPLE\\" + name) kept += l + "\n";
    std::ofstream(path, std::ios::trunc) << kept;
}

// ---- usage: no sandbox needed, nothing is touched --------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
};

class PdcctlUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(PdcctlUsage, IsRefusedWithStatusTwoAndOneLineSayingWhatToDo) {
    Result r = pdcctl(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("pdcctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("pdcctl --help"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdcctlUsage,
    ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {"frobnicate"}},
                      UsageCase{"UnknownOption", {"--colour"}},
                      UsageCase{"UnknownCommandOption", {"status", "--force"}},
                      UsageCase{"MissingUser", {"check-password"}},
                      UsageCase{"PasswordOnCommandLine", {"check-password", "alice", "secret"}},
                      UsageCase{"BadTypeWord", {"user-type", "admin", "superuser"}},
                      UsageCase{"BadSweep", {"sweep", "sideways"}},
                      UsageCase{"RemoteWithoutKind", {"remote"}},
                      UsageCase{"RemoteBadKind", {"remote", "computers"}},
                      UsageCase{"DcsWithoutDomain", {"dcs"}},
                      UsageCase{"RunWithoutCommand", {"run", "--"}}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(Pdcctl, HelpAndVersionSucceed) {
    Result help = pdcctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("check-password USER"), std::string::npos);
    Result sub = pdcctl({"reconcile", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("--dry-run"), std::string::npos);
    Result v = pdcctl({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("pdcctl ", 0), 0u);
}

// ---- on the simulated appliance ------------------------------------------------

class PdcctlAppliance : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
    }
};

TEST_F(PdcctlAppliance, StatusShowsModeWorkgroupAndCounts) {
    Result r = pdcctl({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("domain mode: on"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("workgroup:   EXAMPLE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 domain, 0 both"), std::string::npos) << r.out;

    ASSERT_EQ(pdcctl({"create-user", "alice"}).status, 0);
    Result j = pdcctl({"--json", "status"});
    EXPECT_EQ(j.status, 0);
    EXPECT_NE(j.out.find("\"workgroup\":\"EXAMPLE\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"users\":{\"local\":"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"domain\":1,\"both\":0}"), std::string::npos) << j.out;
}

struct PasswordCase {
    const char *name;
    const char *user;
    const char *password;
    int status;
    const char *word;
};

class PdcctlPassword : public PdcctlAppliance, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PdcctlPassword, AnswersAndKeepsThePasswordOffEveryCommandLine) {
    const PasswordCase &c = GetParam();
    Result r = pdcctl({"check-password", c.user}, std::string(c.password) + "\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, std::string(c.user) + ": " + c.word + "\n");
    EXPECT_EQ(r.out.find(c.password), std::string::npos);
    EXPECT_EQ(r.err.find(c.password), std::string::npos);
    auto calls = pdc::test::tool_calls();
    EXPECT_FALSE(calls.empty());
    for (const auto &call : calls) {
        for (const auto &a : call.argv) EXPECT_EQ(a.find(c.password), std::string::npos) << call.tool;
        for (const auto &a : call.cmdline) EXPECT_EQ(a.find(c.password), std::string::npos) << call.tool;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdcctlPassword,
    ::testing::Values(PasswordCase{"Right", "EXAMPLE\\alice", "Alice#2026pw", 0, "accepted"},
                      PasswordCase{"Wrong", "EXAMPLE\\alice", "Wrong#pw", 3, "refused"},
                      PasswordCase{"MustChange", "EXAMPLE\\carol", "Carol#2026pw", 4, "must change"},
                      PasswordCase{"SuccessTextsInPassword", "EXAMPLE\\nosuch", "Success succeeded", 3, "refused"}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(PdcctlAppliance, NoPasswordOnInputIsBadUsage) {
    Result r = pdcctl({"check-password", "EXAMPLE\\alice"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(pdc::test::tool_calls().empty());
}

TEST_F(PdcctlAppliance, TypesAreShownSetAndRefused) {
    ASSERT_EQ(pdcctl({"create-user", "alice"}).status, 0);
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\alice"}).out, "EXAMPLE\\alice: domain\n");
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\alice", "both"}).status, 0);
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\alice"}).out, "EXAMPLE\\alice: both\n");

    ASSERT_EQ(pdcctl({"create-group", "staff"}).status, 0);
    Result g = pdcctl({"--json", "group-type", "EXAMPLE\\staff"});
    EXPECT_NE(g.out.find("\"type\":\"domain\""), std::string::npos) << g.out;
    Result refused = pdcctl({"group-type", "EXAMPLE\\staff", "both"});  // domain -> both
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(lines(refused.err).size(), 1u);
    EXPECT_EQ(pdcctl({"group-type", "no such group", "domain"}).status, 1);
}

TEST_F(PdcctlAppliance, CreatedAccountsCarryTheDomainPrefix) {
    EXPECT_EQ(pdcctl({"create-user", "bob"}).status, 0);
    EXPECT_EQ(pdcctl({"create-group", "nas admins"}).status, 0);
    EXPECT_EQ(names_in("/etc/passwd").count("EXAMPLE\\bob"), 1u);
    EXPECT_EQ(names_in("/etc/group").count("EXAMPLE\\nas admins"), 1u);
}

// Names in a legacy code page, and byte sequences that only look like UTF-8:
// the output stays valid JSON, and each byte outside well-formed UTF-8 reads
// back as the code point of its value (pdcctl(1)).
TEST_F(PdcctlAppliance, JsonIsValidForNamesOfAnyBytes) {
    struct Case {
        const char *name, *reads_as;
    } cases[] = {
        {"J\xf6rg", "J\xc3\xb6rg"},                              // code page 1252: U+00F6
        {"J\xc3\xb6rg", "J\xc3\xb6rg"},                          // the same name in UTF-8
        {"smile\xf0\x9f\x98\x80", "smile\xf0\x9f\x98\x80"},      // four bytes, well-formed
        {"over\xc0\xaf", "over\xc3\x80\xc2\xaf"},                // overlong "/"
        {"sur\xed\xa0\x80", "sur\xc3\xad\xc2\xa0\xc2\x80"},      // a surrogate's encoding
        {"big\xf4\x90\x80\x80", "big\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // above U+10FFFF
        {"cut\xe2\x82x", "cut\xc3\xa2\xc2\x82x"},                // a sequence cut short
        {"end\xe2\x82", "end\xc3\xa2\xc2\x82"},                  // cut short by the end
        {"ff\xff", "ff\xc3\xbf"},
        {"q\"b\\s\x01", "q\"b\\s\x01"},
    };
    std::string listing;
    for (const Case &c : cases) listing += std::string("EXAMPLE\\") + c.name + "\n";
    pdc::test::script_tool("wbinfo", "u", listing, 0);

    Result r = pdcctl({"--json", "remote", "users"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_utf8(r.out)) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const std::vector<std::string> got = json_strings(r.out, "accounts");
    ASSERT_EQ(got.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::string("EXAMPLE\\") + cases[i].reads_as) << "case " << i << ": " << r.out;

    // The plain output keeps the bytes as they are.
    EXPECT_EQ(pdcctl({"remote", "users"}).out, listing);
}

TEST_F(PdcctlAppliance, RemoteListsTheWorkgroupsAccounts) {
    Result u = pdcctl({"remote", "users"});
    EXPECT_EQ(u.status, 0);
    EXPECT_NE(u.out.find("EXAMPLE\\alice\n"), std::string::npos) << u.out;
    Result g = pdcctl({"--json", "remote", "groups"});
    EXPECT_NE(g.out.find("\"EXAMPLE\\\\nas admins\""), std::string::npos) << g.out;
}

TEST_F(PdcctlAppliance, DryRunChangesNothingAndNamesWhatTheRealRunChanges) {
    for (const char *u : {"alice", "bob", "carol", "dave"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    ASSERT_EQ(pdcctl({"user-type", "EXAMPLE\\carol", "both"}).status, 0);
    ASSERT_EQ(pdcctl({"create-group", "staff"}).status, 0);
    delete_on_domain("users", "bob");
    delete_on_domain("users", "carol");
    delete_on_domain("groups", "staff");

    const std::string passwd = slurp("/etc/passwd"), group = slurp("/etc/group");
    const std::string types = slurp("/etc/config/pdcgroup");
    Result dry = pdcctl({"reconcile", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(slurp("/etc/passwd"), passwd);
    EXPECT_EQ(slurp("/etc/group"), group);
    EXPECT_EQ(slurp("/etc/config/pdcgroup"), types);
    const auto dry_lines = lines(dry.out);
    std::set<std::string> said(dry_lines.begin(), dry_lines.end());
    std::set<std::string> want = {"would remove user EXAMPLE\\bob", "would make user EXAMPLE\\carol local",
                                  "would remove group EXAMPLE\\staff"};
    EXPECT_EQ(said, want) << dry.out;

    auto users_before = names_in("/etc/passwd"), groups_before = names_in("/etc/group");
    Result real = pdcctl({"reconcile"});
    EXPECT_EQ(real.status, 0) << real.err;
    // The real run names each change it made, in the dry run's words.
    const auto real_lines = lines(real.out);
    EXPECT_EQ(std::set<std::string>(real_lines.begin(), real_lines.end()),
              (std::set<std::string>{"removed user EXAMPLE\\bob", "made user EXAMPLE\\carol local",
                                     "removed group EXAMPLE\\staff"}))
        << real.out;
    EXPECT_EQ(real_lines.size(), 3u) << real.out;
    auto users_after = names_in("/etc/passwd"), groups_after = names_in("/etc/group");
    std::set<std::string> removed;
    for (const auto &n : users_before)
        if (!users_after.count(n)) removed.insert("would remove user " + n);
    for (const auto &n : groups_before)
        if (!groups_after.count(n)) removed.insert("would remove group " + n);
    EXPECT_EQ(removed, (std::set<std::string>{"would remove user EXAMPLE\\bob", "would remove group EXAMPLE\\staff"}));
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\carol"}).out, "EXAMPLE\\carol: local\n");
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\dave"}).out, "EXAMPLE\\dave: domain\n");
}

TEST_F(PdcctlAppliance, ReconcileListsItsChangesInJsonAsTheDryRunDoes) {
    for (const char *u : {"alice", "bob", "carol"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    ASSERT_EQ(pdcctl({"user-type", "EXAMPLE\\carol", "both"}).status, 0);
    delete_on_domain("users", "bob");
    delete_on_domain("users", "carol");
    const std::string lists =
        "\"remove_users\":[\"EXAMPLE\\\\bob\"],\"local_users\":[\"EXAMPLE\\\\carol\"],"
        "\"remove_groups\":[],\"local_groups\":[]";
    Result dry = pdcctl({"--json", "reconcile", "--dry-run"});
    EXPECT_EQ(dry.out, "{\"dry_run\":true,\"status\":0," + lists +
                           ",\"kept_users\":[],\"kept_groups\":[]}\n");
    Result real = pdcctl({"--json", "reconcile"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "{\"dry_run\":false,\"status\":0," + lists + "}\n");

    // Once more: nothing is left to change, and it says so.
    Result again = pdcctl({"reconcile"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to change\n");
}

// The dry run asks the library's questions: an account the listing lacks
// but the domain still has is kept, and says why; the real run keeps it too.
TEST_F(PdcctlAppliance, DryRunNamesWhatItWouldKeepAndWhy) {
    for (const char *u : {"alice", "bob", "carol"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    ASSERT_EQ(pdcctl({"create-group", "staff"}).status, 0);
    delete_on_domain("users", "bob");
    pdc::test::listing_leaves_out({"EXAMPLE\\carol", "EXAMPLE\\staff"});
    Result dry = pdcctl({"reconcile", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const auto dry_lines = lines(dry.out);
    EXPECT_EQ(std::set<std::string>(dry_lines.begin(), dry_lines.end()),
              (std::set<std::string>{"would remove user EXAMPLE\\bob",
                                     "would keep user EXAMPLE\\carol: the domain still has it",
                                     "would keep group EXAMPLE\\staff: the domain still has it"}))
        << dry.out;
    Result json = pdcctl({"--json", "reconcile", "--dry-run"});
    EXPECT_NE(json.out.find("\"kept_users\":[{\"name\":\"EXAMPLE\\\\carol\",\"reason\":"
                            "\"the domain still has it\"}]"),
              std::string::npos)
        << json.out;
    Result real = pdcctl({"reconcile"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "removed user EXAMPLE\\bob\n");
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\carol"}).out, "EXAMPLE\\carol: domain\n");
}

// The controller goes away right after the listings: the directory's search
// fails, and the dry run keeps what the real run keeps, for the same reason.
TEST_F(PdcctlAppliance, DryRunKeepsWhatTheDirectoryDoesNotAnswerFor) {
    for (const char *u : {"alice", "bob"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    delete_on_domain("users", "bob");
    pdc::test::controller_down_after_pings(2);
    Result dry = pdcctl({"reconcile", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "would keep user EXAMPLE\\bob: the directory search failed (no controller answered, or net "
              "failed)\n");
    pdc::test::set_domain_state(pdc::test::DomainState::kUp);
    pdc::test::controller_down_after_pings(2);
    Result real = pdcctl({"reconcile"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "nothing to change\n");
    EXPECT_EQ(pdcctl({"user-type", "EXAMPLE\\bob"}).out, "EXAMPLE\\bob: domain\n");
}

TEST_F(PdcctlAppliance, DryRunWithTheControllerDownPlansNothingAsTheRealRunDoes) {
    ASSERT_EQ(pdcctl({"create-user", "alice"}).status, 0);
    pdc::test::set_domain_state(pdc::test::DomainState::kControllerDown);
    const std::string passwd = slurp("/etc/passwd");
    Result dry = pdcctl({"reconcile", "--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.out.find("would remove"), std::string::npos) << dry.out;
    EXPECT_EQ(pdcctl({"reconcile"}).status, 1);
    EXPECT_EQ(slurp("/etc/passwd"), passwd);
}

// A listed name longer than a slot is still a listed name: a host whose
// comparison calls it equal to a local account (here a fault switch stands
// in for such a comparison) keeps that account, in the dry run as in the
// real run, without asking the directory.
TEST_F(PdcctlAppliance, DryRunKeepsWhatAListedNameLongerThanASlotNames) {
    for (const char *u : {"alice", "bob"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    delete_on_domain("users", "bob");
    const std::string long_name = "EXAMPLE\\" + std::string(300, 'b');
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\alice\n" + long_name + "\n", 0);
    ASSERT_EQ(pdcsim_fault_set_ex("compare_case_string", long_name.c_str(), 0, 0, -1), 0);
    const std::string passwd = slurp("/etc/passwd");
    Result dry = pdcctl({"reconcile", "--dry-run"});
    Result real = pdcctl({"reconcile"});
    pdcsim_fault_clear_all();
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "") << dry.out;
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, "nothing to change\n");
    EXPECT_EQ(slurp("/etc/passwd"), passwd);
    EXPECT_TRUE(pdc::test::tool_calls("net").empty());
}

// A ping that gives no answer (killed by a signal, over its cap, past its
// deadline), before the listings or after them, is no answer in the dry run
// as in the real run: nothing is planned, and the status is the library's.
TEST_F(PdcctlAppliance, DryRunStopsOnAPingWithoutAnswerAsTheRealRunDoes) {
    for (const char *u : {"alice", "bob"}) ASSERT_EQ(pdcctl({"create-user", u}).status, 0);
    delete_on_domain("users", "bob");
    const std::string passwd = slurp("/etc/passwd");
    struct Case {
        int answered;  // pings that succeed before the one that fails
        const char *action;
        bool real_too;  // the library's own row covers the 30 s deadline
    } cases[] = {
        {0, "kill -SEGV $$", true},
        {1, "kill -SEGV $$", true},
        {0, "head -c 70000 /dev/zero | tr '\\0' x; echo ' succeeded'; exit 0", true},
        {1, "head -c 70000 /dev/zero | tr '\\0' x; echo ' succeeded'; exit 0", true},
        {1, "exec sleep 40", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " after " + std::to_string(c.answered));
        const std::string action =
            "n=$(cat /run/pdc-pings 2>/dev/null || echo 0); echo $((n + 1)) >/run/pdc-pings; "
            "if ((n == " + std::to_string(c.answered) + ")); then " + c.action + "; fi";
        ::unlink("/run/pdc-pings");
        pdc::test::wrap_system_tool("/usr/bin/wbinfo", "-P", action);
        Result dry = pdcctl({"reconcile", "--dry-run"});
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(dry.out, "reconciliation would stop with status -1\n");
        if (c.real_too) {
            ::unlink("/run/pdc-pings");
            Result real = pdcctl({"--json", "reconcile"});
            EXPECT_EQ(real.status, 1);
            EXPECT_NE(real.out.find("\"status\":-1,"), std::string::npos) << real.out;
        }
        pdc::test::unwrap_system_tool("/usr/bin/wbinfo");
        EXPECT_EQ(slurp("/etc/passwd"), passwd);
    }
    ::unlink("/run/pdc-pings");
}

TEST_F(PdcctlAppliance, LeaveDomainNeedsConfirmation) {
    ASSERT_EQ(pdcctl({"create-user", "alice"}).status, 0);
    Result r = pdcctl({"leave-domain"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(names_in("/etc/passwd").count("EXAMPLE\\alice"), 1u);
    Result yes = pdcctl({"leave-domain", "--yes"});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(names_in("/etc/passwd").count("EXAMPLE\\alice"), 0u);
}

TEST_F(PdcctlAppliance, SweepsAndPruningSucceed) {
    for (const char *s : {"local", "domain", "domain-dc", "trusted"}) {
        Result r = pdcctl({"sweep", s});
        EXPECT_EQ(r.status, 0) << s << ": " << r.err;
        EXPECT_EQ(r.out, std::string("sweep ") + s + ": done\n");
    }
    EXPECT_EQ(pdcctl({"prune-quick-access"}).status, 0);
}

TEST_F(PdcctlAppliance, ControllersAndTheirAddresses) {
    Result none = pdcctl({"dc-ip", "dc1.example.test"});
    EXPECT_EQ(none.status, 1);  // no map before the first listing
    Result dcs = pdcctl({"dcs", "EXAMPLE"});
    EXPECT_EQ(dcs.status, 0) << dcs.err;
    EXPECT_EQ(dcs.out, "dc1.example.test dc1\ndc2.example.test dc2\n");
    Result ip = pdcctl({"dc-ip", "DC2.example.test"});
    EXPECT_EQ(ip.status, 0);
    EXPECT_EQ(ip.out, "127.0.0.2\n");
    EXPECT_EQ(pdcctl({"dc-ip", "dc9.example.test"}).status, 1);
}

TEST_F(PdcctlAppliance, RunShowsTheCommandsExitCode) {
    Result r = pdcctl({"--json", "run", "--", "/bin/sh", "-c", "echo out; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n{\"command\":\"/bin/sh\",\"exit_code\":7}\n");
    // An interpreter after a pipe marker is refused by the launcher.
    EXPECT_EQ(pdcctl({"run", "--", "/bin/echo", "x", "|", "sh"}).status, 1);
}

}  // namespace

// The settings-file format and the configuration service's file functions,
// on temporary files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"
#include "pdcsim.h"
#include "settings.h"

namespace {

// Tests the settings parser on text in memory, then the calls that read and edit settings files,
// each on files in its own temporary directory. A typical file test writes a small file, calls the
// function and compares the whole text or a single field, so damage to neighbouring lines shows up
// too. TempDir creates the directory and deletes it with its contents when the test ends. The last
// test runs several writer processes on one file.
class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/pdcsim-test-XXXXXX";
        dir_ = ::mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void write(const std::string &p, const std::string &text) { std::ofstream(p) << text; }
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Makes the sizing call and then the fetching call, and requires the same length from both. The #
// filler makes the check for a final NUL meaningful, since the call must have written it. Errors
// come back as text, so -1 reads "<-1>" and can be compared like a value.
std::string get_field(const std::string &file, const char *section, const char *key) {
    int n = Conf_Get_Field(file.c_str(), section, key, nullptr, 0);
    if (n < 0) {
        std::string err = "<";
        err += std::to_string(n);
        return err += ">";
    }
    std::string v(static_cast<size_t>(n), '#');
    EXPECT_EQ(Conf_Get_Field(file.c_str(), section, key, v.data(), n), n);
    EXPECT_EQ(v.back(), '\0');
    v.pop_back();
    return v;
}

TEST(SettingsFormat, UnchangedFileSurvivesParseAndWriteByteForByte) {
    // Comments, blank lines, odd lines and CRLF endings are kept as written.
    const std::string text =
        "# top\n bare = 1\n\n[global]\n\tworkgroup = EXAMPLE\n; note\nnot a setting\n[ x ]\r\nk=v\r\n";
    auto s = pdcsim::parse_settings(text.data(), text.size());
    // Only the carriage returns differ from the input: the two CRLF lines come back with a plain
    // newline. The blanks inside [ x ] stay in the text although the section is looked up as x.
    EXPECT_EQ(s.serialize(), "# top\n bare = 1\n\n[global]\n\tworkgroup = EXAMPLE\n; note\nnot a setting\n[ x ]\nk=v\n");
    EXPECT_EQ(*s.get(nullptr, "bare"), "1");
    EXPECT_EQ(*s.get("GLOBAL", "workgroup"), "EXAMPLE");
    EXPECT_EQ(*s.get("x", "k"), "v");
    EXPECT_EQ(s.get("global", "Workgroup"), nullptr);  // keys are exact
    // A setting above the first header belongs to no section and is reached only with a null
    // section.
    EXPECT_EQ(s.get("global", "bare"), nullptr);
}

TEST(SettingsFormat, ValuesKeepInnerBlanksEqualsAndBackslashes) {
    // The first equals sign splits the line, so the last setting of a=b keeps its own. A backslash
    // at the end of a line is part of the value and does not join the next line.
    const std::string text = "[s]\nvalid users = root, \"@EXAMPLE\\nas admins\"\nEXAMPLE\\bob x = a=b\nsep = \\\n";
    auto s = pdcsim::parse_settings(text.data(), text.size());
    EXPECT_EQ(*s.get("s", "valid users"), "root, \"@EXAMPLE\\nas admins\"");
    EXPECT_EQ(*s.get("s", "EXAMPLE\\bob x"), "a=b");
    EXPECT_EQ(*s.get("s", "sep"), "\\");
}

// Random edits through the API, each followed by a write and a fresh parse,
// answer like a plain map: nothing the format writes reads back differently.
TEST(SettingsFormat, EditsReadBackAfterEveryWrite) {
    // A fixed seed gives the same edits on every run, so a failing step can be repeated.
    std::mt19937 rng(20261231);
    // Mostly characters that mean something to the format, to provoke misreading. The sizeof - 1
    // below keeps the terminating NUL out of the draw.
    const char alphabet[] = "ab =[]#;\\\t,\"x";
    auto text = [&](size_t max) {
        std::string t;
        for (size_t n = rng() % (max + 1); n > 0; --n) t += alphabet[rng() % (sizeof alphabet - 1)];
        return t;
    };
    const char *sections[] = {nullptr, "global", "GLOBAL", "Public", "home"};
    std::map<std::pair<std::string, std::string>, std::string> model;
    std::string file = "# start\n";
    for (int step = 0; step < 800; ++step) {
        // Parsing again at each step means that state passes from one edit to the next only
        // through the written text.
        auto s = pdcsim::parse_settings(file.data(), file.size());
        const char *sec = sections[rng() % 5];
        std::string key = text(6);
        if (!pdcsim::valid_key(key)) continue;
        std::string folded = sec ? sec : "";
        for (auto &ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The bracket separates "no section" from a named one in the map: null gives "", and both
        // global and GLOBAL give "[global". The check below skips the bracket with c_str() + 1.
        std::string tag;
        if (sec) tag.append("[").append(folded);
        auto id = std::make_pair(tag, key);
        // About one edit in four removes a key, often one that was never set, and that must leave
        // the rest alone.
        if (rng() % 4 == 0) {
            s.remove(sec, key);
            model.erase(id);
        } else {
            // Blanks around a value are lost on reading, so an untrimmed value could not match the
            // model.
            std::string value(pdcsim::trim_blanks(text(10)));
            s.set(sec, key, value);
            model[id] = value;
        }
        file = s.serialize();
        auto back = pdcsim::parse_settings(file.data(), file.size());
        // Compares the whole model, not just the key edited, so an edit that spoils another
        // setting is caught at that step.
        for (auto &[k, v] : model) {
            const char *ks = k.first.empty() ? nullptr : k.first.c_str() + 1;
            const std::string *got = back.get(ks, k.second);
            ASSERT_NE(got, nullptr) << "step " << step << " key '" << k.second << "'\n" << file;
            ASSERT_EQ(*got, v) << "step " << step << "\n" << file;
        }
        ASSERT_EQ(back.serialize(), file);
    }
}

TEST(ConfGetField, TwoCallProtocolAndItsErrors) {
    TempDir d;
    std::string f = d.path("a.conf");
    write(f, "bare = top\n[share]\nvalid users = root,alice\nempty =\n");
    // "root,alice" has 10 characters, and the NUL makes 11.
    EXPECT_EQ(Conf_Get_Field(f.c_str(), "share", "valid users", nullptr, 0), 11);  // NUL included
    EXPECT_EQ(get_field(f, "share", "valid users"), "root,alice");
    EXPECT_EQ(get_field(f, "SHARE", "valid users"), "root,alice");
    EXPECT_EQ(get_field(f, "share", "empty"), "");
    EXPECT_EQ(get_field(f, nullptr, "bare"), "top");
    EXPECT_EQ(get_field(f, "share", "missing"), "<-1>");
    EXPECT_EQ(get_field(f, "nosuch", "valid users"), "<-1>");
    EXPECT_EQ(get_field(d.path("none.conf"), "share", "x"), "<-3>");

    // A buffer too small gets the value cut, NUL-terminated, nothing beyond.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Five bytes hold four characters and the NUL. The return value is still the full 11, which is
    // how a caller can tell that the value was cut.
    EXPECT_EQ(Conf_Get_Field(f.c_str(), "share", "valid users", buf, 5), 11);
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(buf[5], '#');
    // A null buffer is accepted only together with size 0.
    EXPECT_LT(Conf_Get_Field(f.c_str(), "share", "valid users", nullptr, 5), 0);
    EXPECT_LT(Conf_Get_Field(nullptr, "share", "x", nullptr, 0), 0);
}

TEST(ConfSetField, MissingFileIsMinusThreeAndStaysMissing) {
    TempDir d;
    std::string f = d.path("pdcgroup");
    // Setting a field does not create the file, so a caller has to make it first.
    EXPECT_EQ(Conf_Set_Field(f.c_str(), nullptr, "EXAMPLE\\staff", "2"), -3);
    struct stat st;
    EXPECT_NE(::stat(f.c_str(), &st), 0);
}

TEST(ConfSetField, EditsInPlaceAndKeepsTheRest) {
    TempDir d;
    std::string f = d.path("smb.conf");
    write(f, "# head\n[global]\nworkgroup = OLD\n\n# about shares\n[Public]\npath = /share/Public\n");
    ::chmod(f.c_str(), 0640);
    EXPECT_EQ(Conf_Set_Field(f.c_str(), "global", "workgroup", "EXAMPLE"), 0);
    // The section matches in spite of its capital, and the new key goes after the section's last
    // setting, ahead of the blank line that ends it.
    EXPECT_EQ(Conf_Set_Field(f.c_str(), "Global", "security", "ads"), 0);
    EXPECT_EQ(Conf_Set_Field(f.c_str(), "Public", "valid users", ""), 0);
    EXPECT_EQ(Conf_Set_Field(f.c_str(), "Web", "path", "/share/Web"), 0);
    // A setting without a section has to go above the first header, or it would be read as part of
    // a section. Here it lands on the very first line.
    EXPECT_EQ(Conf_Set_Field(f.c_str(), nullptr, "bare", "1"), 0);
    EXPECT_EQ(slurp(f),
              "bare = 1\n# head\n[global]\nworkgroup = EXAMPLE\nsecurity = ads\n\n# about shares\n"
              "[Public]\npath = /share/Public\nvalid users =\n\n[Web]\npath = /share/Web\n");
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mode set before the edits must survive them, also when the file is replaced by a new
    // one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(get_field(f, "Public", "valid users"), "");
}

TEST(ConfSetField, RefusesWhatTheFormatCannotHold) {
    TempDir d;
    std::string f = d.path("x.conf");
    write(f, "");
    // Each key would read back as something else: a=b splits at the equals sign, [x looks like a
    // header, #x is a comment, the blank before x is trimmed and the newline makes two lines.
    for (const char *key : {"", "a=b", "[x", "#x", " x", "a\nb"})
        EXPECT_EQ(Conf_Set_Field(f.c_str(), nullptr, key, "v"), -2) << key;
    EXPECT_EQ(Conf_Set_Field(f.c_str(), nullptr, "k", "two\nlines"), -2);
    EXPECT_EQ(Conf_Set_Field(f.c_str(), "bad]name", "k", "v"), -2);
    EXPECT_EQ(slurp(f), "");
}

TEST(ConfSetField, NeverWritesTheMachinesSystemPathsOutsideTheSandbox) {
    if (pdcsim_in_sandbox()) GTEST_SKIP() << "inside the sandbox these paths are the appliance's";
    EXPECT_EQ(Conf_Set_Field("/etc/config/pdcgroup", nullptr, "x", "2"), -5);
    EXPECT_EQ(Conf_Remove_Field("/etc/passwd", nullptr, "x"), -5);
}

TEST(ConfRemoveField, RemovesEveryCopyInThatSectionOnly) {
    TempDir d;
    std::string f = d.path("pdcgroup");
    // The key g is there twice without a section and once in [s]. Both loose copies must go,
    // because a leftover would become the value again.
    write(f, "g = 2\nh = 3\ng = 3\n[s]\ng = 1\n");
    EXPECT_EQ(Conf_Remove_Field(f.c_str(), nullptr, "g"), 0);
    EXPECT_EQ(slurp(f), "h = 3\n[s]\ng = 1\n");
    EXPECT_EQ(Conf_Remove_Field(f.c_str(), nullptr, "g"), -1);
    EXPECT_EQ(Conf_Remove_Field(d.path("none").c_str(), nullptr, "g"), -3);
}

TEST(GetPrivateProfileString, ValueOrDefaultCutToTheBuffer) {
    TempDir d;
    std::string f = d.path("smb.conf");
    write(f, "[global]\nsecurity = ads\n");
    char buf[257];
    // Returns the length without the NUL, 3 for "ads", where Conf_Get_Field would report 4.
    EXPECT_EQ(Get_Private_Profile_String("global", "security", "user", buf, sizeof buf, f.c_str()), 3);
    EXPECT_STREQ(buf, "ads");
    Get_Private_Profile_String("global", "realm", "user", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "user");
    Get_Private_Profile_String("global", "security", "user", buf, sizeof buf, d.path("none").c_str());
    EXPECT_STREQ(buf, "user");
    // Room for two characters and the NUL.
    char small[3];
    Get_Private_Profile_String("global", "security", "user", small, sizeof small, f.c_str());
    EXPECT_STREQ(small, "ad");
}

// Gives every writer its own keys, such as g2_7 for process 2 and key 7, so a missing key can only
// be a lost update and not an overwrite.
std::string key_of(int p, int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "g%d_%d", p, k);
    return buf;
}

// Writers in several processes at once: every update lands (the rename of
// one writer must not drop another's).
TEST(ConfSetField, ConcurrentWritersLoseNothing) {
    TempDir d;
    std::string f = d.path("pdcgroup");
    write(f, "");
    constexpr int kProcs = 6, kKeys = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        // The child leaves through _exit, which runs no destructors; otherwise its copy of d would
        // delete the directory while the others still write. Its exit status is the number of
        // failed updates, at most 25.
        pid_t pid = ::fork();
        if (pid == 0) {
            int bad = 0;
            for (int k = 0; k < kKeys; ++k)
                bad += Conf_Set_Field(f.c_str(), nullptr, key_of(p, k).c_str(), "2") != 0;
            ::_exit(bad);
        }
        kids.push_back(pid);
    }
    // All writers must have finished before the file is checked below for the 6 * 25 = 150 keys.
    for (pid_t pid : kids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int p = 0; p < kProcs; ++p)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(get_field(f, nullptr, key_of(p, k).c_str()), "2");
}

}  // namespace

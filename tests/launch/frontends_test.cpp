// The launch front-ends and _convert_cmd_str, through the public header and
// the built library alone.
#include <fcntl.h>
#include <ostream>

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "launch/leak_check.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PDC_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PDC_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef PDC_SANITIZER_ALLOCATOR
// The sanitizer runtimes' own count (GCC installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using pdc::testing::LeakCheckedTest;
using pdc::testing::read_file;
using pdc::testing::reap_all;
using pdc::testing::write_file;

class FrontEnds : public LeakCheckedTest {};

struct GrepCase {
    const char *name;
    const char *content;  // null: the file does not exist
    int expected;
    // Named, not dumped byte by byte: the padding after expected is never
    // written, and memcheck reports the dump's read of it.
    friend void PrintTo(const GrepCase &c, std::ostream *os) { *os << c.name; }
};

class GrepExit : public FrontEnds, public ::testing::WithParamInterface<GrepCase> {};

TEST_P(GrepExit, IsTheCommandsExitCode) {
    const std::string file = path("f");
    if (GetParam().content != nullptr) write_file(file, GetParam().content);
    EXPECT_EQ(duvo_exec(nullptr, nullptr, nullptr, "/bin/grep", "NT_STATUS_OK", file.c_str(),
                        nullptr),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrepExit,
                         ::testing::Values(GrepCase{"Found", "a\nNT_STATUS_OK\n", 0},
                                           GrepCase{"NotFound", "NT_STATUS_WRONG\n", 1},
                                           GrepCase{"MissingFile", nullptr, 2}),
                         [](const ::testing::TestParamInfo<GrepCase> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(FrontEnds, OutputIsAppendedAndSharedWithError) {
    const std::string out = path("out");
    write_file(out, "before\n");
    const char *script = "echo out; echo err >&2";
    EXPECT_EQ(duvo_exec(out.c_str(), out.c_str(), nullptr, "/bin/sh", "-c", script, nullptr), 0);
    EXPECT_EQ(duvo_exec(out.c_str(), nullptr, nullptr, "/bin/echo", "second", nullptr), 0);
    EXPECT_EQ(read_file(out), "before\nout\nerr\nsecond\n");
}

TEST_F(FrontEnds, UnopenableOutputStillRunsTheCommand) {
    const std::string out = path("missing/dir/out");
    EXPECT_EQ(duvo_exec(out.c_str(), out.c_str(), nullptr, "/bin/sh", "-c", "echo x; exit 3",
                        nullptr),
              3);
    EXPECT_EQ(duvo_exec_pipe(out.c_str(), nullptr, "/bin/true", nullptr), 0);
}

TEST_F(FrontEnds, NewFilesGetModeSevenSevenFourLessTheUmask) {
    mode_t old = umask(022);
    const std::string a = path("a"), b = path("b"), c = path("c");
    EXPECT_EQ(duvo_exec(a.c_str(), b.c_str(), nullptr, "/bin/true", nullptr), 0);
    char *const argv[] = {nullptr};
    EXPECT_EQ(duvo_exec_v2(nullptr, c.c_str(), nullptr, nullptr, O_WRONLY | O_CREAT | O_TRUNC, 0,
                           "/bin/true", argv),
              0);
    umask(old);
    for (const std::string &p : {a, b, c}) {
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0754u) << p;
    }
}

TEST_F(FrontEnds, VectorFormTakesTheCommandInPlaceOfTheFirstElement) {
    const std::string out = path("out");
    char anything[] = "anything", a[] = "a", b[] = "b", amp[] = "&";
    char *argv[] = {anything, a, b, nullptr};
    EXPECT_EQ(duvo_exec_v(out.c_str(), nullptr, nullptr, "/bin/echo", argv), 0);
    EXPECT_EQ(argv[0], anything);
    EXPECT_EQ(argv[1], a);
    EXPECT_EQ(argv[2], b);
    // Markers fall on the front-end's own vector, not the caller's.
    char *bg[] = {anything, a, amp, nullptr};
    EXPECT_EQ(duvo_exec_v(out.c_str(), nullptr, nullptr, "/bin/echo", bg), 0);
    reap_all();
    EXPECT_EQ(bg[2], amp);
    char *empty[] = {nullptr};
    EXPECT_EQ(duvo_exec_v(out.c_str(), nullptr, nullptr, "/bin/echo", empty), 0);
    EXPECT_EQ(duvo_exec_v(out.c_str(), nullptr, nullptr, "/bin/echo", nullptr), 0);
    EXPECT_EQ(read_file(out), "a b\na\n\n\n");
}

TEST_F(FrontEnds, VectorFormWithFlagsAndInput) {
    const std::string in = path("in"), out = path("out");
    write_file(in, "new\n");
    write_file(out, "old content\n");
    char *const argv[] = {nullptr};
    EXPECT_EQ(duvo_exec_v2(in.c_str(), out.c_str(), nullptr, nullptr, O_WRONLY | O_TRUNC, 0,
                           "/bin/cat", argv),
              0);
    EXPECT_EQ(read_file(out), "new\n");
    EXPECT_EQ(duvo_exec_v2(nullptr, out.c_str(), nullptr, nullptr, O_WRONLY | O_APPEND, 0,
                           "/bin/cat", argv),
              0);
    EXPECT_EQ(read_file(out), "new\n") << "a null input path reads as empty";
}

TEST_F(FrontEnds, SystemRunsTheFirstCommandUntested) {
    EXPECT_EQ(duvo_system("/bin/sh", "-c", "exit 3", nullptr), 3);
    EXPECT_EQ(duvo_exec_pipe(nullptr, nullptr, "ls", "|", "sh", nullptr), 1);
}

TEST_F(FrontEnds, TrailingBackgroundMarkerReturnsAtOnce) {
    const std::string go = path("go");
    // Bounded, and ends with the test's directory, so that it never outlives the test.
    const std::string script = "i=0; while [ ! -e '" + go + "' ] && [ -d '" + path("") +
                               "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
    EXPECT_EQ(duvo_system("/bin/sh", "-c", script.c_str(), "&", nullptr), 0);
    write_file(go, "");
    EXPECT_EQ(reap_all(), 1);
}

TEST_F(FrontEnds, PipelineThroughAFrontEnd) {
    const std::string out = path("out");
    EXPECT_EQ(duvo_exec(out.c_str(), nullptr, nullptr, "/bin/echo", "hi", "|", "/bin/cat", nullptr),
              0);
    EXPECT_EQ(read_file(out), "hi\n");
}

TEST_F(FrontEnds, NoCommandGivesMinusOne) {
    const std::string log = path("log");
    EXPECT_EQ(duvo_exec(nullptr, nullptr, log.c_str(), nullptr), -1);
    EXPECT_EQ(duvo_exec_v(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(duvo_system(nullptr), -1);
    EXPECT_EQ(read_file(log), "[WARN] [" + std::to_string(getpid()) +
                                  "] cannot execvp NULL command\n");
}

// Bytes of heap in use. A sanitizer's allocator stands in for the C
// library's (whose counts then stay still) and keeps counts of its own.
std::size_t heap_in_use() {
#ifdef PDC_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct HeapCase {
    const char *name;
    std::function<int(const std::string &dir)> run;
    int expected;
};

void PrintTo(const HeapCase &c, std::ostream *os) { *os << c.name; }

class HeapAfterRuns : public FrontEnds, public ::testing::WithParamInterface<HeapCase> {};

// Each front-end builds a vector of its own on every run: many runs leave the
// heap in use as it was. The first runs settle the C library's own state.
TEST_P(HeapAfterRuns, IsUnchanged) {
    constexpr int kSettle = 20, kRuns = 300;
    const HeapCase &c = GetParam();
    write_file(path("in"), "x\n");
    int wrong = 0;
    for (int i = 0; i < kSettle; ++i) wrong += c.run(dir_) != c.expected;
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kRuns; ++i) wrong += c.run(dir_) != c.expected;
    const std::size_t after = heap_in_use();
    EXPECT_EQ(wrong, 0);
    // The smallest vector (a null command's) is one pointer: keeping it on
    // every run would add at least that much a run.
    EXPECT_LT(after, before + kRuns * sizeof(char *) / 2) << before << " bytes before, " << after
                                                      << " after " << kRuns << " runs";
}

char kA[] = "a", kB[] = "b", kDash[] = "-";
char *const kGiven[] = {kA, kA, kB, nullptr};
char *const kFromInput[] = {kA, kDash, kDash, nullptr};

INSTANTIATE_TEST_SUITE_P(
    FrontEnds, HeapAfterRuns,
    ::testing::Values(
        HeapCase{"duvo_exec",
                 [](const std::string &d) {
                     const std::string out = d + "/out";
                     return duvo_exec(out.c_str(), nullptr, nullptr, "/bin/true", "a", "b",
                                      nullptr);
                 },
                 0},
        HeapCase{"duvo_exec_pipe",
                 [](const std::string &) {
                     return duvo_exec_pipe(nullptr, nullptr, "/bin/true", "a", "b", nullptr);
                 },
                 0},
        HeapCase{"duvo_system",
                 [](const std::string &) {
                     return duvo_system("/bin/sh", "-c", "exit 3", nullptr);
                 },
                 3},
        HeapCase{"duvo_exec_v",
                 [](const std::string &) {
                     return duvo_exec_v(nullptr, nullptr, nullptr, "/bin/true", kGiven);
                 },
                 0},
        HeapCase{"duvo_exec_v2",
                 [](const std::string &d) {
                     const std::string in = d + "/in", out = d + "/out";
                     return duvo_exec_v2(in.c_str(), out.c_str(), nullptr, nullptr,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0, "/bin/cat", kFromInput);
                 },
                 0},
        HeapCase{"duvo_system_without_a_command",
                 [](const std::string &) { return duvo_system(nullptr); }, -1},
        HeapCase{"duvo_exec_v_without_a_command",
                 [](const std::string &) {
                     return duvo_exec_v(nullptr, nullptr, nullptr, nullptr, kGiven);
                 },
                 -1}),
    [](const ::testing::TestParamInfo<HeapCase> &tp) { return std::string(tp.param.name); });

// ---- _convert_cmd_str -----------------------------------------------------

std::string convert(const std::string &src) {
    std::vector<char> dst(2 * src.size() + 1, '#');
    EXPECT_EQ(_convert_cmd_str(dst.data(), src.c_str()), 0);
    return std::string(dst.data());
}

TEST(ConvertCmdStr, EscapesExactlyTheShellsSpecialBytes) {
    EXPECT_EQ(convert("a$b;c"), "a\\$b\\;c");
    EXPECT_EQ(convert(""), "");
    EXPECT_EQ(convert("   "), "\\ \\ \\ ");
    EXPECT_EQ(convert("plain-text_1.2,+:@^/\x80\xff"), "plain-text_1.2,+:@^/\x80\xff");
    const std::string special = " \t\n\"'`\\!#$%&()*;<=>?[]{|}~";
    ASSERT_EQ(special.size(), 26u);
    std::string expected;
    for (char c : special) expected += std::string("\\") + c;
    EXPECT_EQ(convert(special), expected);
    // Exactly twice the length plus the NUL: nothing past it is written.
    std::vector<char> dst(2 * special.size() + 2, '#');
    _convert_cmd_str(dst.data(), special.c_str());
    EXPECT_EQ(dst[2 * special.size()], '\0');
    EXPECT_EQ(dst[2 * special.size() + 1], '#');
}

TEST(ConvertCmdStr, NullArgumentsAreRefused) {
    char dst[4] = "xyz";
    EXPECT_EQ(_convert_cmd_str(nullptr, "a"), PDC_E_RANGE);
    EXPECT_EQ(_convert_cmd_str(dst, nullptr), PDC_E_RANGE);
    EXPECT_STREQ(dst, "xyz");
}

class ConvertRoundTrip : public FrontEnds, public ::testing::WithParamInterface<const char *> {};

TEST_P(ConvertRoundTrip, ShellGivesBackTheOriginalBytes) {
    const std::string out = path("out");
    const std::string script = "printf %s " + convert(GetParam());
    EXPECT_EQ(duvo_exec(out.c_str(), nullptr, nullptr, "/bin/sh", "-c", script.c_str(), nullptr), 0);
    EXPECT_EQ(read_file(out), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Nasty, ConvertRoundTrip,
    ::testing::Values("$(touch /tmp/pdc-pwned)", "`id`", "a;b&&c||d", "'\"'\"", "*", "~root",
                      "a b\tc", "\\", "\\\\n", "!x", "#comment", "{a,b}", "[ab]?", "%s%n",
                      "x=y", "<in >out 2>&1", "a|b", "$HOME${IFS}", "-n", "\x80\xfe\xff", "",
                      "é ü"));

}  // namespace

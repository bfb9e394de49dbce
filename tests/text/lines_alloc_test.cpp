// The line reader when its long-line buffer cannot grow: the line comes back
// cut between chunks and the next call starts on the next line. Each case
// runs in a thread of its own, so that it starts with empty line state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "text/lines.h"

namespace {

// The n-th resize of the current case fails (1-based; 0: none does).
thread_local int t_fail_at = 0;
thread_local int t_resizes = 0;

void *test_resize(void *block, size_t size) {
    return ++t_resizes == t_fail_at ? nullptr : std::realloc(block, size);
}

constexpr pdc::LineAllocator kTestAlloc{test_resize};

std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The buffer starts at 8192 bytes, room for two 4095-character chunks, and
// each doubling doubles the chunks it holds: resize 1 is the first
// allocation (its failure leaves the line in the chunk buffer), resize k
// the (k-1)-th growth, after 2^(k-1) chunks.
struct AllocCase {
    const char *name;
    size_t before_len;    // a long line read whole first (0: none)
    size_t line_len;
    const char *ending;   // after the line: "\n", "\r\n", or "" for a last line
    int fail_at;
    size_t expected_len;  // of line + ending
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class LineReaderOutOfMemory : public testing::TestWithParam<AllocCase> {};

TEST_P(LineReaderOutOfMemory, CutsTheLineAndKeepsTheNextOne) {
    const AllocCase c = GetParam();
    std::thread([&c] {
        const std::string before = pattern(c.before_len);
        const std::string line = pattern(c.line_len) + c.ending;
        const bool last = *c.ending == '\0';
        std::string text = (c.before_len > 0 ? before + "\n" : "") + line;
        if (!last) text += "next\n";
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(fp, nullptr);

        if (c.before_len > 0) {
            t_fail_at = 0;
            const char *got = pdc::read_line(fp, kTestAlloc);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got, before);
        }
        t_resizes = 0;
        t_fail_at = c.fail_at;
        const char *got = pdc::read_line(fp, kTestAlloc);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), line.substr(0, c.expected_len));
        t_fail_at = 0;
        if (!last) {
            got = pdc::read_line(fp, kTestAlloc);
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, "next");
        }
        EXPECT_EQ(pdc::read_line(fp, kTestAlloc), nullptr);
        std::fclose(fp);
    }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderOutOfMemory,
    testing::Values(
        AllocCase{"FirstAllocationFails", 0, 10000, "\n", 1, 4095},
        AllocCase{"FirstGrowthFails", 0, 10000, "\n", 2, 8190},
        AllocCase{"SecondGrowthFails", 0, 20000, "\n", 3, 16380},
        AllocCase{"DroppedChunkIsOnlyTheLineFeed", 0, 8190, "\n", 2, 8190},
        AllocCase{"DroppedChunkIsTheCrLf", 0, 8190, "\r\n", 2, 8190},
        // The cut falls between the "\r" and the "\n": the "\r" stays, as
        // it does in any line cut short.
        AllocCase{"CutSplitsTheCrLf", 0, 8189, "\r\n", 2, 8190},
        AllocCase{"DroppedChunkHasTextAndLineFeed", 0, 9000, "\n", 2, 8190},
        AllocCase{"LastLineWithoutLineFeed", 0, 10000, "", 2, 8190},
        AllocCase{"ShortLastLineFirstAllocationFails", 0, 100, "", 1, 100},
        // The second line is read straight into the kept buffer.
        AllocCase{"GrowthFailsOnALaterLongLine", 5000, 20000, "\n", 1, 8190},
        // A buffer above the kept size that the last line filled well
        // serves the next long line as it stands.
        AllocCase{"LargeBufferServesTheNextLongLine", 100000, 10000, "\n", 1, 10000},
        AllocCase{"NothingFails", 0, 100000, "\r\n", 0, 100000}),
    [](const auto &p) { return std::string(p.param.name); });

// What each line of a stream costs in resizes: a short line never costs
// one, after a long line too; a buffer up to the kept size (64 KiB) stays
// for the next long line; a larger one is released, not shrunk, by the
// first call after a line that used less than a quarter of it or whose
// line is short, so the next long line starts a new one (8192, then 16384
// bytes for 10,000 characters).
struct CostCase {
    const char *name;
    std::vector<size_t> lines;    // lengths, each line ended by "\n"
    std::vector<int> resizes;     // of each line's call
};

void PrintTo(const CostCase &c, std::ostream *os) { *os << c.name; }

class LineReaderCost : public testing::TestWithParam<CostCase> {};

TEST_P(LineReaderCost, ShortLinesCostNoAllocation) {
    const CostCase c = GetParam();
    ASSERT_EQ(c.lines.size(), c.resizes.size());
    std::thread([&c] {
        std::string text;
        for (size_t len : c.lines) text += pattern(len) + "\n";
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(fp, nullptr);
        t_fail_at = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            t_resizes = 0;
            const char *got = pdc::read_line(fp, kTestAlloc);
            ASSERT_NE(got, nullptr) << "line " << i;
            EXPECT_EQ(got, pattern(c.lines[i])) << "line " << i;
            EXPECT_EQ(t_resizes, c.resizes[i]) << "line " << i << " of " << c.lines[i];
        }
        EXPECT_EQ(pdc::read_line(fp, kTestAlloc), nullptr);
        std::fclose(fp);
    }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderCost,
    testing::Values(
        CostCase{"ShortLinesOnly", {0, 80, 4094}, {0, 0, 0}},
        CostCase{"KeptBufferServesTheNextLongLine", {10000, 80, 4094, 10000}, {2, 0, 0, 0}},
        CostCase{"ShortAfterALineOver64KiB", {100000, 80, 10000}, {5, 0, 2}},
        CostCase{"ShortAfterALineJustOver64KiB", {70000, 0, 10000}, {5, 0, 2}},
        CostCase{"RunOfLongLinesKeepsTheLargeBuffer", {100000, 100000, 40000, 80}, {5, 0, 0, 0}},
        CostCase{"LineUsingLittleOfALargeBufferLetsItGo", {100000, 10000, 80, 10000},
                 {5, 0, 0, 2}},
        CostCase{"HugeLineThenShort", {size_t{4} << 20, 1, 4094}, {11, 0, 0}}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace

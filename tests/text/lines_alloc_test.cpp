// The line reader when memory runs out while a long line is assembled: the
// line comes back cut at a chunk boundary and the next call starts on the
// next line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "Tavix_PDC.h"
#include "text/lines.h"

namespace {

// Which allocation fails: the first copy, or the n-th join (1-based).
bool g_fail_duplicate = false;
int g_fail_join_at = 0;
int g_joins = 0;

char *test_duplicate(const char *text) { return g_fail_duplicate ? nullptr : strdup(text); }

char *test_join(const char *a, const char *b) {
    return ++g_joins == g_fail_join_at ? nullptr : combine_string(a, b);
}

constexpr pdc::LineAllocator kTestAlloc{test_duplicate, test_join};

struct AllocCase {
    const char *name;
    size_t line_len;
    bool fail_duplicate;
    int fail_join_at;
    size_t expected_len;
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class LineReaderOutOfMemory : public testing::TestWithParam<AllocCase> {};

TEST_P(LineReaderOutOfMemory, CutsTheLineAndKeepsTheNextOne) {
    const AllocCase &c = GetParam();
    g_fail_duplicate = c.fail_duplicate;
    g_fail_join_at = c.fail_join_at;
    g_joins = 0;

    std::string line(c.line_len, 'x');
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
    std::string text = line + "\nnext\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(fp, nullptr);

    const char *got = pdc::read_line(fp, kTestAlloc);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), line.substr(0, c.expected_len));
    got = pdc::read_line(fp, kTestAlloc);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "next");
    EXPECT_EQ(pdc::read_line(fp, kTestAlloc), nullptr);
    std::fclose(fp);
}

// A chunk holds 4095 characters. "EndingChunk" cases fail on the join of
// the chunk that carries the line feed: the following line must survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderOutOfMemory,
    testing::Values(AllocCase{"FirstCopyFails", 10000, true, 0, 4095},
                    AllocCase{"FirstJoinFails", 10000, false, 1, 4095},
                    AllocCase{"SecondJoinFails", 10000, false, 2, 8190},
                    AllocCase{"EndingChunkIsOnlyTheLineFeed", 4095, false, 1, 4095},
                    AllocCase{"EndingChunkHasText", 5000, false, 1, 4095},
                    AllocCase{"NothingFails", 10000, false, 0, 10000}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace

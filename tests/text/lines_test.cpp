// Blank trimming, line ends and the line reader, through the public library.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tavix_PDC.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// A read-only stream over a copy of text; closed by the owner.
struct MemStream {
    explicit MemStream(std::string text) : data(std::move(text)) {
        fp = fmemopen(data.data(), data.size(), "r");
    }
    ~MemStream() {
        if (fp != nullptr) std::fclose(fp);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
    std::string data;
    FILE *fp = nullptr;
};

std::string pattern(size_t n, char seed = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 26);
    return s;
}

size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;  // large blocks are mapped on their own
#endif
}

// ---- trimming ---------------------------------------------------------

struct TrimCase {
    const char *name;
    const char *input;
    const char *expected;
};

void PrintTo(const TrimCase &c, std::ostream *os) { *os << c.name; }

class EraseChar : public testing::TestWithParam<TrimCase> {};

TEST_P(EraseChar, TrimsBothEndsInPlace) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", GetParam().input);
    erase_char(buf);
    EXPECT_STREQ(buf, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EraseChar,
    testing::Values(TrimCase{"Empty", "", ""},
                    TrimCase{"AllFourBlanksOnly", " \t\r\n \n\r\t", ""},
                    TrimCase{"WordInBlanksOfAllKinds", " \t\r\nword\n\r\t ", "word"},
                    TrimCase{"InnerBlanksStay", "\t two \t words\r\n", "two \t words"},
                    TrimCase{"NothingToTrim", "x", "x"},
                    TrimCase{"LeadingOnly", "\n\n  abc", "abc"},
                    TrimCase{"OtherControlsAreNotBlanks", "\v x \f", "\v x \f"}),
    [](const auto &p) { return std::string(p.param.name); });

class StripeWhiteSpaceTail : public testing::TestWithParam<TrimCase> {};

TEST_P(StripeWhiteSpaceTail, RemovesTrailingSpacesAndTabsOnly) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", GetParam().input);
    EXPECT_EQ(stripe_white_space_tail(buf), buf);
    EXPECT_STREQ(buf, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripeWhiteSpaceTail,
    testing::Values(TrimCase{"Empty", "", ""},
                    TrimCase{"LineFeedLastKeepsAll", "word \t\n", "word \t\n"},
                    TrimCase{"SpacesAndTabs", "word \t \t", "word"},
                    TrimCase{"OnlySpacesAndTabs", " \t ", ""},
                    TrimCase{"CarriageReturnStays", "a\r \t", "a\r"},
                    TrimCase{"LeadingBlanksStay", "  a  ", "  a"}),
    [](const auto &p) { return std::string(p.param.name); });

struct SkipCase {
    const char *name;
    const char *input;
    size_t offset;
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class SkipWhiteSpace : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipWhiteSpace, PointsPastLeadingSpacesAndTabs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", GetParam().input);
    EXPECT_EQ(skip_white_space(buf), buf + GetParam().offset);
    EXPECT_STREQ(buf, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipWhiteSpace,
    testing::Values(SkipCase{"Empty", "", 0},
                    SkipCase{"LineFeedFirst", "\nabc", 0},
                    SkipCase{"CarriageReturnFirst", "\r abc", 0},
                    SkipCase{"SpacesAndTabs", " \t x y", 3},
                    SkipCase{"BlanksOnlyGiveTheNul", " \t ", 3}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- line ends --------------------------------------------------------

struct EolCase {
    const char *name;
    const char *input;
    int ended;
    int stripped;
    const char *after;
};

void PrintTo(const EolCase &c, std::ostream *os) { *os << c.name; }

class LineEnd : public testing::TestWithParam<EolCase> {};

TEST_P(LineEnd, RecognisesAndStrips) {
    const EolCase &c = GetParam();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.input);
    EXPECT_EQ(string_ended_with_EOL(buf), c.ended);
    EXPECT_EQ(strip_EOL(buf), c.stripped);
    EXPECT_STREQ(buf, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineEnd,
    testing::Values(EolCase{"Empty", "", 0, 0, ""},
                    EolCase{"NoLineEnd", "abc", 0, 0, "abc"},
                    EolCase{"LineFeedAlone", "\n", 1, 1, ""},
                    EolCase{"CrLfAlone", "\r\n", 1, 1, ""},
                    EolCase{"TextLf", "abc\n", 1, 1, "abc"},
                    EolCase{"TextCrLf", "abc\r\n", 1, 1, "abc"},
                    EolCase{"CarriageReturnAloneStays", "abc\r", 0, 0, "abc\r"},
                    EolCase{"TwoCarriageReturnsLoseOne", "a\r\r\n", 1, 1, "a\r"},
                    EolCase{"TwoLineFeedsLoseOne", "a\n\n", 1, 1, "a\n"},
                    EolCase{"LfBeforeCrIsNotCrLf", "a\n\r", 0, 0, "a\n\r"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(TextArguments, NullIsHarmless) {
    erase_char(nullptr);
    EXPECT_EQ(stripe_white_space_tail(nullptr), nullptr);
    EXPECT_EQ(string_ended_with_EOL(nullptr), 0);
    EXPECT_EQ(strip_EOL(nullptr), 0);
    EXPECT_EQ(skip_white_space(nullptr), nullptr);
    EXPECT_EQ(combine_string(nullptr, "x"), nullptr);
    EXPECT_EQ(combine_string("x", nullptr), nullptr);
    skip_to_EOL(nullptr);
    EXPECT_EQ(get_one_line_of_string(nullptr), nullptr);
}

TEST(CombineString, JoinsIntoANewHeapString) {
    char first[] = "dom\\";
    char *joined = combine_string(first, "user");
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "dom\\user");
    EXPECT_NE(joined, first);
    std::free(joined);

    char *empty = combine_string("", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

// ---- skipping the rest of a line --------------------------------------

class SkipToEol : public testing::TestWithParam<size_t> {};

// The skip reads in 1023-character pieces; lines at and around the piece
// size, and one several pieces long, must each end exactly at their line feed.
TEST_P(SkipToEol, StopsRightBehindTheLineFeed) {
    MemStream s(pattern(GetParam()) + "\nnext\n");
    ASSERT_NE(s.fp, nullptr);
    skip_to_EOL(s.fp);
    char buf[16];
    ASSERT_NE(std::fgets(buf, sizeof buf, s.fp), nullptr);
    EXPECT_STREQ(buf, "next\n");
}

INSTANTIATE_TEST_SUITE_P(LineLengths, SkipToEol, testing::Values(0, 1021, 1022, 1023, 3000));

TEST(SkipToEol, FromInsideALongLine) {
    MemStream s(pattern(3000) + "\nnext\n");
    ASSERT_NE(s.fp, nullptr);
    ASSERT_EQ(std::fseek(s.fp, 1500, SEEK_SET), 0);
    skip_to_EOL(s.fp);
    char buf[16];
    ASSERT_NE(std::fgets(buf, sizeof buf, s.fp), nullptr);
    EXPECT_STREQ(buf, "next\n");
}

TEST(SkipToEol, LastLineWithoutLineFeedEndsAtEndOfStream) {
    MemStream s("first\n" + pattern(2000));
    ASSERT_NE(s.fp, nullptr);
    skip_to_EOL(s.fp);
    skip_to_EOL(s.fp);
    EXPECT_EQ(std::fgetc(s.fp), EOF);
}

// ---- the line reader --------------------------------------------------

TEST(GetOneLine, LinesOfEveryLengthComeBackWhole) {
    const std::string l4094 = pattern(4094, 'A');
    const std::string l4095 = pattern(4095, 'b');
    const std::string l10000 = pattern(10000, 'c');
    const std::string cr_split = pattern(4094, 'd');  // its "\r" ends chunk one
    MemStream s("short\n" + std::string("\n") + l4094 + "\n" + l4095 + "\n" + l10000 +
                "\n" + "dos line\r\n" + cr_split + "\r\n" + "kept\r\r\n" + "last");
    ASSERT_NE(s.fp, nullptr);

    const char *shortp = get_one_line_of_string(s.fp);
    ASSERT_NE(shortp, nullptr);
    EXPECT_STREQ(shortp, "short");
    const char *empty = get_one_line_of_string(s.fp);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");

    // 4094 characters and the line feed fill one chunk: no heap copy.
    const char *p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), l4094);
    EXPECT_EQ(p, shortp);

    p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), l4095);
    EXPECT_NE(p, shortp);

    p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), l10000);

    const char *expected[] = {"dos line", cr_split.c_str(), "kept\r", "last"};
    for (const char *want : expected) {
        p = get_one_line_of_string(s.fp);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, want);
    }
    EXPECT_EQ(get_one_line_of_string(s.fp), nullptr);
    EXPECT_EQ(get_one_line_of_string(s.fp), nullptr);
}

TEST(GetOneLine, LongLastLineWithoutLineFeed) {
    const std::string tail = pattern(9000, 'q');
    MemStream s("a\n" + tail);
    ASSERT_NE(s.fp, nullptr);
    ASSERT_NE(get_one_line_of_string(s.fp), nullptr);
    const char *p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), tail);
    EXPECT_EQ(get_one_line_of_string(s.fp), nullptr);
}

TEST(GetOneLine, EmptyStreamGivesNull) {
    MemStream s("x");
    ASSERT_NE(s.fp, nullptr);
    ASSERT_NE(get_one_line_of_string(s.fp), nullptr);
    EXPECT_EQ(get_one_line_of_string(s.fp), nullptr);
    FILE *devnull = std::fopen("/dev/null", "re");
    ASSERT_NE(devnull, nullptr);
    EXPECT_EQ(get_one_line_of_string(devnull), nullptr);
    std::fclose(devnull);
}

// Whatever else read the stream before (a character read or pushed back,
// a position set) the next line starts where the stream stands.
TEST(GetOneLine, StartsWhereOtherReadsLeftTheStream) {
    MemStream s("first\nsecond\nthird\nfourth\n");
    ASSERT_NE(s.fp, nullptr);
    ASSERT_EQ(std::fgetc(s.fp), 'f');
    EXPECT_STREQ(get_one_line_of_string(s.fp), "irst");
    ASSERT_EQ(std::ungetc('S', s.fp), 'S');
    EXPECT_STREQ(get_one_line_of_string(s.fp), "Ssecond");
    ASSERT_EQ(std::fseek(s.fp, -7, SEEK_END), 0);
    EXPECT_STREQ(get_one_line_of_string(s.fp), "fourth");
    ASSERT_EQ(std::fseek(s.fp, 13, SEEK_SET), 0);
    EXPECT_STREQ(get_one_line_of_string(s.fp), "third");
    EXPECT_EQ(std::ftell(s.fp), 19);

    // A pushed-back byte heads a long line too, and the line goes on from
    // the stream's own buffer.
    const std::string long_line = pattern(10000);
    MemStream l(long_line + "\nlast\n");
    ASSERT_NE(l.fp, nullptr);
    ASSERT_EQ(std::fgetc(l.fp), 'a');
    ASSERT_EQ(std::ungetc('Z', l.fp), 'Z');
    const char *got = get_one_line_of_string(l.fp);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), "Z" + long_line.substr(1));
    EXPECT_STREQ(get_one_line_of_string(l.fp), "last");
}

// A wide-oriented stream gives no bytes, as fgets gives none.
TEST(GetOneLine, WideStreamGivesNull) {
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(pwrite(fileno(fp), "line\n", 5, 0), 5);  // leaves the stream unoriented
    ASSERT_GT(fwide(fp, 1), 0);
    EXPECT_EQ(get_one_line_of_string(fp), nullptr);
    char piece[16];
    EXPECT_EQ(std::fgets(piece, sizeof piece, fp), nullptr);
    std::fclose(fp);
}

// The reader as first described: fgets chunks of 4096 bytes, each taken up
// to its first NUL and joined to the line one at a time until a chunk ends
// with a line feed. Sets from_chunk for a line that ended in its first chunk.
std::optional<std::string> reference_line(FILE *fp, bool *from_chunk) {
    char chunk[4096];
    if (std::fgets(chunk, sizeof chunk, fp) == nullptr) return std::nullopt;
    *from_chunk = strip_EOL(chunk) == 1;
    std::string line = chunk;
    if (*from_chunk) return line;
    while (std::fgets(chunk, sizeof chunk, fp) != nullptr) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            break;
        }
    }
    return line;
}

// The chunk buffer's address, from a line that surely comes back from it.
const char *chunk_address() {
    MemStream s("x\n");
    return get_one_line_of_string(s.fp);
}

// Reads text with both readers: the same lines, from the chunk buffer for
// the same ones, and the stream left at the same place after each.
// buffer_size 0 keeps the streams' own buffers; 1 makes them unbuffered;
// any other size gives each a buffer of that size.
void expect_same_as_reference(const std::string &text, const std::string &label,
                              size_t buffer_size = 0) {
    const char *chunk = chunk_address();
    MemStream ours(text), ref(text);
    ASSERT_NE(ours.fp, nullptr);
    ASSERT_NE(ref.fp, nullptr);
    std::vector<char> buffers[2];
    if (buffer_size > 0) {
        int which = 0;
        for (FILE *fp : {ours.fp, ref.fp}) {
            buffers[which].resize(buffer_size);
            ASSERT_EQ(buffer_size == 1 ? setvbuf(fp, nullptr, _IONBF, 0)
                                       : setvbuf(fp, buffers[which].data(), _IOFBF, buffer_size),
                      0);
            ++which;
        }
    }
    for (int n = 0;; ++n) {
        bool from_chunk = false;
        const std::optional<std::string> want = reference_line(ref.fp, &from_chunk);
        const char *got = get_one_line_of_string(ours.fp);
        ASSERT_EQ(got != nullptr, want.has_value()) << label << " line " << n;
        if (!want) break;
        ASSERT_EQ(std::string(got), *want) << label << " line " << n;
        EXPECT_EQ(got == chunk, from_chunk) << label << " line " << n;
        ASSERT_EQ(std::ftell(ours.fp), std::ftell(ref.fp)) << label << " line " << n;
    }
}

struct StreamCase {
    const char *name;
    std::string text;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

std::string line_of(size_t n, const char *ending, char seed = 'a') {
    return pattern(n, seed) + ending;
}

// A chunk holds 4095 characters: lengths at and around one and two chunks,
// line ends split across a chunk boundary, NUL bytes (which end a chunk's
// text early), and short lines after long ones (read into the kept buffer
// first and moved back to the chunk buffer).
const StreamCase kStreamCases[] = {
    {"Lf4093To4097", line_of(4093, "\n") + line_of(4094, "\n") + line_of(4095, "\n") +
                         line_of(4096, "\n") + line_of(4097, "\n")},
    {"Lf8189To8192", line_of(8189, "\n") + line_of(8190, "\n") + line_of(8191, "\n") +
                         line_of(8192, "\n")},
    {"CrLfAroundChunkEnds", line_of(4093, "\r\n") + line_of(4094, "\r\n") +
                                line_of(4095, "\r\n") + line_of(8189, "\r\n") +
                                line_of(8190, "\r\n")},
    {"CrAloneAtAChunkEnd", line_of(4094, "\r") + "tail\n" + line_of(4094, "\r\r\n")},
    {"ShortAfterLong", line_of(10000, "\n") + line_of(80, "\n") + line_of(4094, "\n") +
                           line_of(20000, "\n") + "\n" + line_of(9000, "\n") + "x\n"},
    {"LongAfterVeryLong", line_of(70000, "\n") + line_of(5000, "\n") + line_of(300000, "\r\n") +
                              line_of(70000, "\n") + "end\n"},
    {"LastLine4094NoLf", "a\n" + line_of(4094, "")},
    {"LastLine4095NoLf", "a\n" + line_of(4095, "")},
    {"LastLine8190NoLf", line_of(9000, "\n") + line_of(8190, "")},
    {"LastLineCrNoLf", line_of(5000, "\r")},
    {"NulInAShortLine", std::string("ab\0cd\n", 6) + "next\n" + "after\n"},
    {"NulFirst", std::string("\0\n", 2) + "next\n"},
    {"NulInTheFirstChunkOfALongLine", line_of(100, "") + std::string(1, '\0') +
                                          line_of(6000, "\n") + "next\n"},
    {"NulInALaterChunk", line_of(5000, "") + std::string(1, '\0') + line_of(5000, "\n") +
                             "next\n"},
    {"NulBeforeTheLineFeed", line_of(6000, "") + std::string("\0\n", 2) + "next\n" + "n2\n"},
    {"NulAtAChunkStart", line_of(4095, "") + std::string(1, '\0') + line_of(100, "\n") + "n\n"},
    // The second chunk keeps 2 characters: 4097 in a buffer of 8192 leave
    // room for exactly one more chunk and its NUL.
    {"NulLeavesRoomForOneChunk", line_of(4095, "ab") + std::string(1, '\0') +
                                     line_of(4092 + 4095 + 3000, "\n") + "n\n"},
};

class GetOneLineAgainstReference : public testing::TestWithParam<StreamCase> {};

// Each case in a thread of its own, so that it starts with no kept buffer.
TEST_P(GetOneLineAgainstReference, SameLinesSameBuffersSamePlaces) {
    std::thread([] { expect_same_as_reference(GetParam().text, GetParam().name); }).join();
}

// The same on the calling thread: run alone (as ctest runs each test),
// the process has no other, and the reader then takes no stream lock.
TEST_P(GetOneLineAgainstReference, SameOnTheCallingThread) {
    expect_same_as_reference(GetParam().text, GetParam().name);
}

// The chunks are taken from the stream's buffer and refilled whatever its
// size: unbuffered, a few bytes, less than a chunk, more than one.
TEST_P(GetOneLineAgainstReference, SameWithEveryBufferSize) {
    for (const size_t size : {size_t{1}, size_t{7}, size_t{1000}, size_t{4095}, size_t{10000}}) {
        expect_same_as_reference(GetParam().text,
                                 std::string(GetParam().name) + " buffer " + std::to_string(size),
                                 size);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GetOneLineAgainstReference, testing::ValuesIn(kStreamCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Streams made of lines of the lengths that matter, in random order, with
// LF, CRLF or CR-only ends and now and then a NUL or a CR at a chunk edge.
TEST(GetOneLineAgainstReference, MixedStreams) {
    static constexpr size_t kLengths[] = {0,    1,    79,   4093,  4094,  4095,  4096, 4097,
                                          8189, 8190, 8191, 12285, 12286, 20000, 70000};
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 150; ++round) {
        std::string text;
        const int lines = 1 + static_cast<int>(next(6));
        for (int i = 0; i < lines; ++i) {
            std::string line = pattern(kLengths[next(std::size(kLengths))],
                                       static_cast<char>('a' + next(26)));
            if (!line.empty() && next(8) == 0) {
                const size_t at[] = {0, line.size() - 1, std::min<size_t>(4094, line.size() - 1),
                                     std::min<size_t>(4095, line.size() - 1)};
                line[at[next(4)]] = next(2) ? '\0' : '\r';
            }
            const char *ends[] = {"\n", "\r\n", "\r\n", "\n"};
            line += (i + 1 == lines && next(3) == 0) ? "" : ends[next(4)];
            text += line;
        }
        expect_same_as_reference(text, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

// A stream that hands out its text and then fails every read.
struct FailingStream {
    std::string text;
    size_t pos = 0;
    FILE *fp = nullptr;

    explicit FailingStream(std::string t) : text(std::move(t)) {
        cookie_io_functions_t io{};
        io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
            auto *self = static_cast<FailingStream *>(cookie);
            if (self->pos == self->text.size()) {
                errno = EIO;
                return -1;
            }
            const size_t n = std::min(size, self->text.size() - self->pos);
            std::memcpy(buf, self->text.data() + self->pos, n);
            self->pos += n;
            return static_cast<ssize_t>(n);
        };
        fp = fopencookie(this, "r", io);
    }
    ~FailingStream() {
        if (fp != nullptr) std::fclose(fp);
    }
    FailingStream(const FailingStream &) = delete;
    FailingStream &operator=(const FailingStream &) = delete;
};

// A read error inside a long line ends it after its last whole chunk; the
// partly read chunk is dropped, in a fresh buffer and in the kept one alike.
TEST(GetOneLine, ReadErrorInsideALongLine) {
    const std::string first = pattern(6000, 'f');
    const std::string second = pattern(5000, 's');
    FailingStream s(first + "\n" + second);
    ASSERT_NE(s.fp, nullptr);
    const char *p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), first);
    p = get_one_line_of_string(s.fp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), second.substr(0, 4095));
    EXPECT_EQ(get_one_line_of_string(s.fp), nullptr);

    FailingStream fresh(pattern(5000, 't'));
    ASSERT_NE(fresh.fp, nullptr);
    std::thread([&fresh] {
        const char *q = get_one_line_of_string(fresh.fp);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(std::string(q), pattern(4095, 't'));
    }).join();
}

// A thread keeps a long-line buffer only up to a bound: after a 4 MiB line,
// the next call gives nearly all of it back.
TEST(GetOneLine, HugeLineIsGivenBackByTheNextCall) {
    const std::string text = pattern(4 << 20) + "\nshort\n";
    std::thread([&text] {
        MemStream s(text);
        const size_t before = allocated_bytes();
        const char *p = get_one_line_of_string(s.fp);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::strlen(p), size_t{4} << 20);
        EXPECT_GT(allocated_bytes(), before + (size_t{4} << 20));
        p = get_one_line_of_string(s.fp);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "short");
        EXPECT_LT(allocated_bytes(), before + 256 * 1024);
    }).join();
}

// Each thread has its own state: one thread's long lines never show up in,
// or get released under, another thread's results.
TEST(GetOneLine, ThreadsReadTheirOwnStreams) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &ready] {
            std::vector<std::string> lines;
            std::string text;
            for (int i = 0; i < kLines; ++i) {
                size_t len = (i % 3 == 0) ? 5000 + 97 * i : 10 + i;
                lines.push_back(pattern(len, static_cast<char>('a' + t)) + std::to_string(i));
                text += lines.back() + (i % 2 ? "\r\n" : "\n");
            }
            MemStream s(text);
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (const std::string &want : lines) {
                const char *got = get_one_line_of_string(s.fp);
                if (got == nullptr || want != got) ++failures;
            }
            if (get_one_line_of_string(s.fp) != nullptr) ++failures;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// A thread that ends while its last long line is still held leaves nothing
// behind: 64 threads each holding a 64 KiB line would leak 4 MiB.
TEST(GetOneLine, ThreadEndReleasesItsLongLine) {
    const std::string text = pattern(64 * 1024) + "\n";
    auto run_one = [&text] {
        std::thread th([&text] {
            MemStream s(text);
            const char *p = get_one_line_of_string(s.fp);
            EXPECT_NE(p, nullptr);
        });
        th.join();
    };
    run_one();  // first thread: one-time set-up of the thread machinery
    const size_t before = allocated_bytes();
    for (int i = 0; i < 64; ++i) run_one();
    const size_t after = allocated_bytes();
    EXPECT_LT(after, before + 512 * 1024) << "before " << before << " after " << after;
}

}  // namespace

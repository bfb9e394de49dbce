// The configuration service's string-field and name-compare functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"

namespace {

// An empty want and a null one are different results: "" is a field that exists but holds nothing,
// and null means the function must refuse the index.
struct FieldCase {
    const char *name;
    const char *text;
    int index;
    const char *want;  // nullptr: no such field
};

class GetStringField : public testing::TestWithParam<FieldCase> {};

TEST_P(GetStringField, PicksOneBasedFieldWithoutSurroundingBlanks) {
    const auto &c = GetParam();
    char out[262];
    // The filler leaves no NUL in the buffer, so the string comparison holds only if the function
    // ends the text itself.
    std::memset(out, '#', sizeof out);
    int rc = Get_String_Field(c.text, c.index, ',', out, sizeof out);
    if (!c.want) {
        EXPECT_NE(rc, 0);
        return;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, c.want);
}

// Empty text has no field at all, yet "a," has two, the second one empty. Blanks and tabs around a
// field are dropped, while quotes stay part of it; removing those is left to the trimming function
// tested below.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetStringField,
    testing::Values(FieldCase{"first", "root,alice", 1, "root"}, FieldCase{"last", "root,alice", 2, "alice"},
                    FieldCase{"past_end", "root,alice", 3, nullptr}, FieldCase{"zero", "root", 0, nullptr},
                    FieldCase{"negative", "root", -1, nullptr}, FieldCase{"blanks", "a ,\t root ,b", 2, "root"},
                    FieldCase{"quoted_kept", "a, \"root\"", 2, "\"root\""}, FieldCase{"empty_middle", "a,,b", 2, ""},
                    FieldCase{"empty_text", "", 1, nullptr}, FieldCase{"trailing_sep", "a,", 2, ""},
                    FieldCase{"backslash_name", "EXAMPLE\\bob,x", 1, "EXAMPLE\\bob"}),
    [](const auto &i) { return std::string(i.param.name); });

// The function is told of 5 bytes in an array of 6, so four letters and the NUL fit and the sixth
// byte must keep its filler. A cut still counts as success.
TEST(GetStringFieldCut, CutsAtTheBufferAndWritesNothingBeyond) {
    char out[6];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Get_String_Field("x,abcdefgh", 2, ',', out, 5), 0);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(out[5], '#');
    EXPECT_NE(Get_String_Field(nullptr, 1, ',', out, 5), 0);
    EXPECT_NE(Get_String_Field("a", 1, ',', nullptr, 5), 0);
}

struct RemoveCase {
    const char *name;
    const char *text;
    int index;
    const char *want;  // nullptr: refused, text unchanged
};

// The text is edited in place, so each case works on a writable copy and a refused index must
// leave that copy as it was.
class RemoveStringField : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveStringField, TakesTheFieldAndOneSeparator) {
    const auto &c = GetParam();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.text);
    int rc = Remove_String_Field(buf, c.index, ',');
    if (!c.want) {
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(buf, c.text);
        return;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(buf, c.want);
}

// The blank after a removed separator goes as well: "root, alice" becomes "alice". In "a, root, b"
// one separator with its blank remains, giving "a, b".
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveStringField,
    testing::Values(RemoveCase{"only", "root", 1, ""}, RemoveCase{"first", "root, alice", 1, "alice"},
                    RemoveCase{"middle", "a, root, b", 2, "a, b"}, RemoveCase{"last", "a, root", 2, "a"},
                    RemoveCase{"two_roots_first_goes", "root,root", 1, "root"},
                    RemoveCase{"empty_field", "a,,b", 2, "a,b"}, RemoveCase{"past_end", "a,b", 3, nullptr},
                    RemoveCase{"zero", "a,b", 0, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

// The return value is the new length, so two quotes alone give 0. A quote on one side is enough to
// be removed, and one inside the name stays.
TEST(TrimChars, StripsTheCharacterFromBothEndsOnly) {
    struct {
        const char *in, *out;
    } cases[] = {{"\"root\"", "root"}, {"root", "root"}, {"\"\"", ""}, {"\"ro\"ot\"", "ro\"ot"}, {"\"root", "root"}};
    for (auto &c : cases) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(trim_chars_from_string(buf, '"'), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(CompareNames, ExactCaseInsensitiveAsciiAndCodepage) {
    struct {
        const char *a, *b;
        // Expected equality for the exact comparisons and for the one that ignores case. The code
        // page variant is held to the exact column.
        bool same, same_nocase;
    } cases[] = {
        {"root", "root", true, true},
        {"root", "ROOT", false, true},
        {"EXAMPLE\\Alice", "example\\alice", false, true},
        {"root", "root ", false, false},
        {"", "", true, true},
        {"\xc3\x89", "\xc3\xa9", false, false},  // É / é: only ASCII folds
        {"a", "", false, false},
    };
    int cp = Get_System_Codepage();
    EXPECT_GT(cp, 0);
    for (auto &c : cases) {
        EXPECT_EQ(compare_string(c.a, c.b) == 0, c.same) << c.a << " / " << c.b;
        EXPECT_EQ(compare_string_ex(c.a, c.b, cp) == 0, c.same) << c.a << " / " << c.b;
        EXPECT_EQ(compare_case_string(c.a, c.b) == 0, c.same_nocase) << c.a << " / " << c.b;
    }
    // A null name counts as different from any text here, whichever side it stands on.
    EXPECT_NE(compare_string("a", nullptr), 0);
    EXPECT_NE(compare_case_string(nullptr, "a"), 0);
}

}  // namespace

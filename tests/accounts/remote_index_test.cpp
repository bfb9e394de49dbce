// The remote list index must give the in-order search's answer under any
// comparison the host may use, ASCII folding or not.
#include "accounts/remote_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using pdc::kRemoteSlotSize;

std::vector<char> make_slots(const std::vector<std::string> &names) {
    std::vector<char> block(names.size() * kRemoteSlotSize, '\0');
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&block[i * kRemoteSlotSize], names[i].data(),
                    std::min(names[i].size(), kRemoteSlotSize - 1));
    return block;
}

unsigned char ascii_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// Latin-1 letters fold too: a host comparison that ASCII folding can't see.
unsigned char latin1_fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 32 : c;
}

template <unsigned char (*Fold)(unsigned char)>
int folded_compare(const char *a, const char *b) {
    for (;; ++a, ++b) {
        int d = Fold(static_cast<unsigned char>(*a)) - Fold(static_cast<unsigned char>(*b));
        if (d != 0 || *a == '\0') return d;
    }
}
int exact_compare(const char *a, const char *b) { return std::strcmp(a, b); }
// Trailing blanks don't count.
int blank_tolerant_compare(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    while (la > 0 && a[la - 1] == ' ') --la;
    while (lb > 0 && b[lb - 1] == ' ') --lb;
    if (la != lb) return 1;
    return folded_compare<ascii_fold>(std::string(a, la).c_str(), std::string(b, lb).c_str());
}

struct Comparison {
    const char *label;
    pdc::NameCompare compare;
};
const Comparison kComparisons[] = {
    {"ascii_case", folded_compare<ascii_fold>},
    {"latin1_case", folded_compare<latin1_fold>},
    {"exact", exact_compare},
    {"trailing_blanks", blank_tolerant_compare},
};

class RemoteIndexProperty : public ::testing::TestWithParam<Comparison> {};

std::string random_name(std::mt19937 &rng) {
    static const char alphabet[] = "abcXYZ\\ _\xC9\xE9\xC0\xE0";
    std::uniform_int_distribution<int> len(1, 8), pick(0, sizeof alphabet - 2);
    std::string s = "EXAMPLE\\";
    for (int i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
    return s;
}

std::string vary_case(std::string s, std::mt19937 &rng) {
    for (char &c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (rng() % 2 == 0) continue;
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 32);
        else if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + 32);
        else if (u >= 0xE0 && u <= 0xFE) c = static_cast<char>(u - 32);
        else if (u >= 0xC0 && u <= 0xDE) c = static_cast<char>(u + 32);
    }
    if (rng() % 8 == 0) s += ' ';
    return s;
}

TEST_P(RemoteIndexProperty, SameAnswerAsInOrderSearch) {
    std::mt19937 rng(20261231);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> remote;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) remote.push_back(random_name(rng));
        std::vector<char> slots = make_slots(remote);
        pdc::RemoteIndex index;
        ASSERT_TRUE(index.build(slots.data(), n));
        for (int q = 0; q < 40; ++q) {
            std::string name = rng() % 2 ? vary_case(remote[rng() % remote.size()], rng)
                                         : random_name(rng);
            ASSERT_EQ(index.listed(name.c_str(), GetParam().compare),
                      pdc::listed_in_order(slots.data(), n, name.c_str(), GetParam().compare))
                << GetParam().label << " round " << round << " name " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Comparisons, RemoteIndexProperty, ::testing::ValuesIn(kComparisons),
                         [](const auto &p) { return std::string(p.param.label); });

// Unicode folds the Kelvin sign (U+212A, bytes E2 84 AA) to "k": a host that
// compares so calls a listed name holding it equal to a name of ASCII bytes.
int kelvin_compare(const char *a, const char *b) {
    const auto fold = [](const char *s) {
        std::string out;
        for (; *s != '\0'; ++s) {
            if (std::strncmp(s, "\xE2\x84\xAA", 3) == 0) {
                out += 'k';
                s += 2;
            } else {
                out += static_cast<char>(ascii_fold(static_cast<unsigned char>(*s)));
            }
        }
        return out;
    };
    return fold(a).compare(fold(b));
}

TEST(RemoteIndex, AsciiNameMeetsTheListedNamesOfOtherBytes) {
    const std::vector<std::string> remote = {"EXAMPLE\\alice", "EXAMPLE\\\xE2\x84\xAA" "elvin", "EXAMPLE\\bob"};
    std::vector<char> slots = make_slots(remote);
    pdc::RemoteIndex index;
    ASSERT_TRUE(index.build(slots.data(), 3));
    EXPECT_TRUE(index.listed("EXAMPLE\\kelvin", kelvin_compare));
    EXPECT_TRUE(pdc::listed_in_order(slots.data(), 3, "EXAMPLE\\kelvin", kelvin_compare));
    EXPECT_FALSE(index.listed("EXAMPLE\\kelvim", kelvin_compare));
}

// A slot that fills all 262 bytes without a NUL is read as its first 261.
TEST(RemoteIndex, UnterminatedSlotIsCutNotOverrun) {
    std::vector<char> slot(kRemoteSlotSize, 'a');
    std::string cut(kRemoteSlotSize - 1, 'A');
    pdc::RemoteIndex index;
    ASSERT_TRUE(index.build(slot.data(), 1));
    EXPECT_TRUE(index.listed(cut.c_str(), folded_compare<ascii_fold>));
    EXPECT_TRUE(pdc::listed_in_order(slot.data(), 1, cut.c_str(), folded_compare<ascii_fold>));
    EXPECT_FALSE(index.listed((cut + "a").c_str(), folded_compare<ascii_fold>));
}

}  // namespace

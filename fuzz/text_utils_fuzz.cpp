// The text utilities against plain references: trimming, line ends, joining,
// skipping a line and reading lines of any length from a stream.
#include <cstring>
#include <vector>

#include "Tavix_PDC.h"
#include "fuzz_support.h"

namespace {

bool in(const char *set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

std::string trim_both(const std::string &s, const char *set) {
    size_t b = 0, e = s.size();
    while (b < e && in(set, s[b])) ++b;
    while (e > b && in(set, s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string trim_tail(const std::string &s, const char *set) {
    size_t e = s.size();
    while (e > 0 && in(set, s[e - 1])) --e;
    return s.substr(0, e);
}

// A stream's lines: split at line feeds, one "\r" before each dropped; a
// last line without a line feed counts, an empty tail does not.
std::vector<std::string> reference_lines(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::string line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

void check_string_functions(const std::string &s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');

    std::vector<char> b = buf;
    erase_char(b.data());
    FUZZ_CHECK(std::string(b.data()) == trim_both(s, " \t\r\n"));

    b = buf;
    FUZZ_CHECK(stripe_white_space_tail(b.data()) == b.data());
    FUZZ_CHECK(std::string(b.data()) == trim_tail(s, " \t"));

    b = buf;
    const char *first = skip_white_space(b.data());
    const size_t lead = s.find_first_not_of(" \t");
    FUZZ_CHECK(static_cast<size_t>(first - b.data()) == (lead == std::string::npos ? s.size() : lead));
    FUZZ_CHECK(std::memcmp(b.data(), buf.data(), buf.size()) == 0);

    const bool ends_lf = !s.empty() && s.back() == '\n';
    FUZZ_CHECK(string_ended_with_EOL(buf.data()) == (ends_lf ? 1 : 0));
    b = buf;
    std::string stripped = s;
    if (ends_lf) {
        stripped.pop_back();
        if (!stripped.empty() && stripped.back() == '\r') stripped.pop_back();
    }
    FUZZ_CHECK(strip_EOL(b.data()) == (ends_lf ? 1 : 0));
    FUZZ_CHECK(std::string(b.data()) == stripped);

    const size_t cut = s.empty() ? 0 : static_cast<unsigned char>(s[0]) % (s.size() + 1);
    const std::string a = s.substr(0, cut), z = s.substr(cut);
    char *joined = combine_string(a.c_str(), z.c_str());
    FUZZ_CHECK(joined != nullptr && s == joined);
    std::free(joined);
}

void check_stream_functions(const std::string &s) {
    const std::vector<std::string> expected = reference_lines(s);
    // fmemopen of an empty buffer is refused; a stream over "" is
    // /dev/null's equal here.
    FILE *f = s.empty() ? std::fopen("/dev/null", "r")
                        : fmemopen(const_cast<char *>(s.data()), s.size(), "r");
    FUZZ_CHECK(f != nullptr);
    for (const std::string &want : expected) {
        const char *got = get_one_line_of_string(f);
        FUZZ_CHECK(got != nullptr && want == got);
    }
    FUZZ_CHECK(get_one_line_of_string(f) == nullptr);
    std::fclose(f);

    // skip_to_EOL moves behind the first line, whatever its length.
    if (s.empty()) return;
    f = fmemopen(const_cast<char *>(s.data()), s.size(), "r");
    FUZZ_CHECK(f != nullptr);
    skip_to_EOL(f);
    const char *second = get_one_line_of_string(f);
    if (expected.size() > 1) {
        FUZZ_CHECK(second != nullptr && expected[1] == second);
    } else {
        FUZZ_CHECK(second == nullptr);
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string s = fuzz::text_of(data, size);
    check_string_functions(s);
    check_stream_functions(s);
    return 0;
}

// _convert_cmd_str: the converted text, read back as a POSIX shell reads an
// unquoted word, is the source (a newline is dropped with its backslash),
// it is one word (no unescaped byte that ends, quotes or expands a word),
// and it fits in 2 * strlen(src) + 1 bytes.
#include <cstring>

#include "Tavix_PDC.h"
#include "fuzz_support.h"

namespace {

// Bytes that end a word, quote, expand, glob or start a comment, a tilde or
// an assignment in an unquoted word (POSIX XCU 2.2, 2.6, 2.10, 2.13), and
// the reserved-word and job characters that other shells add.
bool special_unquoted(unsigned char c) {
    return std::strchr(" \t\n|&;<>()$`\\\"'*?[]#~=%!{}", c) != nullptr && c != '\0';
}

// The word as the shell sees it, or false when the text is not one word.
bool read_word(const char *text, std::string *word) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\\') {
            ++p;
            if (*p == '\0') return false;   // a lone final backslash
            if (*p != '\n') *word += *p;    // line continuation
        } else if (special_unquoted(static_cast<unsigned char>(*p))) {
            return false;
        } else {
            *word += *p;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string src(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    // Exactly the documented bound: AddressSanitizer catches a byte beyond it.
    char *dst = static_cast<char *>(std::malloc(2 * src.size() + 1));
    FUZZ_CHECK(dst != nullptr);
    FUZZ_CHECK(_convert_cmd_str(dst, src.c_str()) == 0);
    std::string word;
    FUZZ_CHECK(read_word(dst, &word));
    std::string expected;
    for (char c : src)
        if (c != '\n') expected += c;
    FUZZ_CHECK(word == expected);
    std::free(dst);
    return 0;
}

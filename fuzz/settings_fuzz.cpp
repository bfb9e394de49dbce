// The stand-in host's settings parser: writing a parsed file and reading it
// again changes nothing, and a key and value that the format can hold read
// back as set (blanks at a value's ends are not kept: Conf_Set_Field trims
// them before it sets). Input: one byte each for the key's and the value's length,
// those bytes, then the file.
#include <cstring>

#include "fuzz_support.h"
#include "settings.h"

namespace {

void check_same(const pdcsim::Settings &a, const pdcsim::Settings &b) {
    FUZZ_CHECK(a.lines().size() == b.lines().size());
    for (size_t i = 0; i < a.lines().size(); ++i) {
        const auto &x = a.lines()[i];
        const auto &y = b.lines()[i];
        FUZZ_CHECK(x.kind == y.kind && x.name == y.name && x.value == y.value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t klen = data[0] % 16, vlen = data[1] % 32;
    if (size < 2 + klen + vlen) return 0;
    const std::string key(reinterpret_cast<const char *>(data) + 2, klen);
    const std::string raw_value(reinterpret_cast<const char *>(data) + 2 + klen, vlen);
    const std::string value(pdcsim::trim_blanks(raw_value));
    const char *file = reinterpret_cast<const char *>(data) + 2 + klen + vlen;
    const size_t file_size = size - 2 - klen - vlen;

    // A line that ends in two carriage returns loses one at each write (the
    // format drops one before the line feed); nothing else may change.
    const std::string text(file, file_size);
    if (text.find("\r\r\n") != std::string::npos ||
        (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\r") == 0))
        return 0;
    pdcsim::Settings s = pdcsim::parse_settings(file, file_size);
    const std::string once = s.serialize();
    pdcsim::Settings again = pdcsim::parse_settings(once.data(), once.size());
    check_same(s, again);
    FUZZ_CHECK(again.serialize() == once);

    if (!pdcsim::valid_key(key) || !pdcsim::valid_value(value)) return 0;
    for (const char *section : {"fuzz", static_cast<const char *>(nullptr)}) {
        pdcsim::Settings edited = pdcsim::parse_settings(file, file_size);
        edited.set(section, key, value);
        const std::string written = edited.serialize();
        pdcsim::Settings read = pdcsim::parse_settings(written.data(), written.size());
        const std::string *got = read.get(section, key);
        FUZZ_CHECK(got != nullptr && *got == value);
    }
    return 0;
}

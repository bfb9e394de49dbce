// Shared bits of the fuzz targets: a failed property aborts with a message,
// so that libFuzzer (or the replay driver) keeps the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                  \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace fuzz {

// The bytes as text, with NUL bytes turned into \x01 so that C string rules
// and the byte count agree.
inline std::string text_of(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    for (char &c : s)
        if (c == '\0') c = '\x01';
    return s;
}

}  // namespace fuzz

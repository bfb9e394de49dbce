// Formatting into the fixed-size cells the appliance's files and tools use:
// always NUL-terminated, cut at the cell's size, reporting whether it cut.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace pdc {

// Returns true when the whole text fit.
[[gnu::format(printf, 3, 4)]] inline bool format_into(char *buf, size_t size,
                                                       const char *fmt, ...) {
    if (size == 0) return false;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return false;
    }
    return static_cast<size_t>(n) < size;
}

template <size_t N, typename... Args>
inline bool format_to(char (&buf)[N], const char *fmt, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return format_into(buf, N, fmt, args...);
#pragma GCC diagnostic pop
}

}  // namespace pdc

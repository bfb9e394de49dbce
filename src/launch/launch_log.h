// The launch log: one line per warning or error, "[LEVEL] [pid] text",
// flushed at once so that a child never inherits unwritten entries.
#pragma once

#include <cstdio>

namespace pdc {

template <typename... Args>
inline void log_entry(std::FILE *log, const char *format, Args... args) noexcept {
    if (log == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::fprintf(log, format, args...);
#pragma GCC diagnostic pop
    std::fflush(log);
}

inline constexpr char kLogNullCommand[] = "[WARN] [%d] cannot execvp NULL command\n";
inline constexpr char kLogPipeFail[] = "[ERROR] [%d] create pipe fail: %s\n";
inline constexpr char kLogInsecurePipeline[] = "[WARN] [%d] insecure exec pipeline %s\n";

}  // namespace pdc

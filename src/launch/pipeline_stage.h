// A pipeline stage: the child that becomes the command after the last pipe
// marker, having started everything before it in the background.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pdc {

struct PipelineStage {
    int in_fd;
    int out_fd;
    int err_fd;
    const char *log_path;
    std::FILE *log;        // the caller's open launch log, or null
    int log_pid;           // the pid the caller's invocation read
    char **whole;          // the vector, now ending at the split point's "&"
    char **command;        // the part after the split point
    bool background;
    std::uint64_t command_mask;  // the caller's mask: this child runs with all blocked
};

// [child, fork] Made by fork_with_signals_blocked. Never returns.
[[noreturn]] void run_pipeline_stage(const PipelineStage &stage) noexcept;

}  // namespace pdc

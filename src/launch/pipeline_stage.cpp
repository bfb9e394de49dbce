// [child, fork] The pipeline stage. It opens a launch log, formats entries,
// tests the interpreter pattern (regexec allocates) and launches the left-hand
// part, so it cannot run in a child that shares the caller's memory: the
// launcher makes it with fork, which gives it a copy of that memory. It runs
// with every signal blocked and the caller's handlers reset; each command it
// starts, itself included, gets the caller's mask back just before exec.
#include "launch/pipeline_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include "launch/launch_log.h"
#include "launch/launcher.h"
#include "launch/spawn_child.h"

namespace pdc {

// [child, fork]
void run_pipeline_stage(const PipelineStage &stage) noexcept {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_entry(stage.log, kLogPipeFail, stage.log_pid, stage.command[0]);
        exit_unexecuted(1);
    }
    // The left-hand part ends at the "&" that replaced the split point, so
    // this runs it in the background; a pipe marker in it nests a pipeline.
    launch_vector(stage.in_fd, fds[1], stage.err_fd, stage.log_path, stage.whole,
                  &stage.command_mask);
    close(fds[1]);

    if (!interpreter_pattern_allows(stage.command[0])) {
        log_entry(stage.log, kLogInsecurePipeline, stage.log_pid, stage.command[0]);
        exit_unexecuted(1);
    }
    ChildPlan plan;
    plan.in_fd = fds[0];
    plan.out_fd = stage.out_fd;
    plan.err_fd = stage.err_fd;
    plan.argv = stage.command;
    plan.new_session = stage.background;
    plan.restore_mask = true;
    plan.caller_mask = stage.command_mask;
    exec_planned_child(plan);
}

}  // namespace pdc

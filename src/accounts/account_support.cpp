// Tool launching and event records for the account operations.
#include "accounts/account_support.h"

#include <cstring>

#include "host/host.h"
#include "launch/captured_run.h"
#include "base/fixed_text.h"

namespace pdc {

int run_tool(const char *const argv[]) noexcept { return run_quiet(argv, system_tool_limits()); }

void report_failed_removal(const char *message, const char *name, int code) noexcept {
    nas_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = 1;
    format_into(ev.message, sizeof ev.message, message, name, code);
    naslog_event_add(&ev);
}

void report_kept_account(const char *message, const char *name, const char *why) noexcept {
    nas_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = 1;
    format_into(ev.message, sizeof ev.message, message, name, why);
    naslog_event_add(&ev);
}

}  // namespace pdc

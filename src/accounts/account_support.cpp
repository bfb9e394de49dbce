// Event records for the account operations.
#include "accounts/account_support.h"

#include <cstring>

#include "host/host.h"
#include "base/fixed_text.h"

namespace pdc {

namespace {

// Adds one event record of kind 1 whose message fill(message, size) writes.
template <typename Fill>
void add_event(const Fill &fill) noexcept {
    nas_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = 1;
    fill(ev.message, sizeof ev.message);
    naslog_event_add(&ev);
}

}  // namespace

void report_failed_removal(const char *message, const char *name, int code) noexcept {
    add_event([&](char *text, std::size_t size) { format_into(text, size, message, name, code); });
}

void report_kept_account(const char *message, const char *name, const char *why) noexcept {
    add_event([&](char *text, std::size_t size) { format_into(text, size, message, name, why); });
}

}  // namespace pdc

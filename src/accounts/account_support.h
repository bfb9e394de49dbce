// Helpers shared by the account operations: the event records of a failed
// removal and of a kept account, and name cells.
#pragma once

#include <cstddef>
#include <cstring>

namespace pdc {

inline constexpr char kSyncRemovalFailed[] =
    "Failed to remove remote account \"%s\" while synchronizing with domain controller "
    "(errcode = %d).\n";
inline constexpr char kSweepRemovalFailed[] =
    "Failed to remove remote account \"%s\" while cleaning all domain accounts "
    "(errcode = %d).\n";

// A local domain account that a listing lacks but the domain did not say is
// gone: kept as it is, with the reason.
inline constexpr char kSyncKept[] =
    "Kept remote account \"%s\" while synchronizing with domain controller: %s.\n";

// Adds one event record (kind 1) whose message is `message` filled with the
// account name and the removal's result, cut to the record's message size.
void report_failed_removal(const char *message, const char *name, int code) noexcept;

// Adds one event record (kind 1): `message` filled with the name and the reason.
void report_kept_account(const char *message, const char *name, const char *why) noexcept;

// A NUL-terminated view of a fixed-size name cell: the cell itself when it
// holds a NUL, else a copy cut at cell_size - 1 bytes in `spare` (which must
// hold at least cell_size bytes).
inline const char *cell_text(const char *cell, std::size_t cell_size, char *spare) noexcept {
    if (std::memchr(cell, '\0', cell_size) != nullptr) return cell;
    std::memcpy(spare, cell, cell_size - 1);
    spare[cell_size - 1] = '\0';
    return spare;
}

}  // namespace pdc

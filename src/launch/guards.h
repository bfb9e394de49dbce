// The argument-vector cleanup of the launching family; the owners every
// subsystem uses live in base/owners.h.
#pragma once

#include "base/owners.h"

namespace pdc {

// Frees the array of an argument vector, not its strings, and resets it.
void auto_free_argv(char ***argv) noexcept;

}  // namespace pdc

// pdcctl doctor: walks the chain the library's domain operations depend on,
// one probe a link, read-only, every tool run bounded and the whole walk
// ending within kDoctorLimit.
#pragma once

#include <chrono>

namespace pdcctl {

// Each tool the doctor runs gets at most this long (less when the walk's
// own limit is nearer).
inline constexpr std::chrono::seconds kDoctorToolLimit{4};
// The whole walk ends within this, whatever the tools do.
inline constexpr std::chrono::seconds kDoctorLimit{20};

// Runs every probe and prints one line each (with --json one object with a
// "probes" array). 0 when every probe holds, 1 otherwise.
int run_doctor(bool json);

}  // namespace pdcctl

// Allocation failures for fault tests: this test program's malloc, calloc
// and realloc fail the n-th call that the library itself makes (the caller's
// return address lies in libTavix_PDC.so) once armed. Other callers (the C
// library's stdio, the stand-in host, the test) are never failed.
#pragma once

namespace pdc::faults {

// From now on the n-th allocation by the library fails (n >= 1); 0 disarms.
void fail_library_allocation(long n);
// Whether the armed failure has happened.
bool allocation_failed();

}  // namespace pdc::faults

// A C++ caller whose own code declares functions of the library without
// noexcept, before and after including the header: with
// TAVIX_PDC_NOEXCEPT defined empty first, the declarations agree. Built with
// PDC_KEEP_NOEXCEPT it must not compile, since by default every declaration
// of the header is noexcept.
#ifndef PDC_KEEP_NOEXCEPT
#define TAVIX_PDC_NOEXCEPT
#endif

#include <cstdio>

extern "C" int duvo_system(const char *cmd, ...);

#include <Tavix_PDC.h>

extern "C" int PDC_Check_User_Password(const char *user, const char *password, int unused);

int main() {
    int (*check)(const char *, const char *, int) = PDC_Check_User_Password;
    return duvo_system("/bin/true", static_cast<char *>(nullptr)) == 0 && check != nullptr ? 0 : 1;
}

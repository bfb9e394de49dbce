/* Preloaded into a PAM client (pamtester) to give it the SIGCHLD disposition
 * named by PDC_CLIENT_SIGCHLD before its main runs: "nocldwait" (SA_NOCLDWAIT)
 * or "reaper" (a handler that reaps every ended child, as daemons do). A
 * caught signal and SA_NOCLDWAIT do not survive exec, so a launcher cannot
 * set them; SIG_IGN does, and needs no shim. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

static void reap_all(int sig) {
    (void)sig;
    int saved = errno;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    errno = saved;
}

__attribute__((constructor)) static void set_sigchld(void) {
    const char *mode = getenv("PDC_CLIENT_SIGCHLD");
    if (mode == NULL) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (strcmp(mode, "nocldwait") == 0) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
    } else if (strcmp(mode, "reaper") == 0) {
        sa.sa_handler = reap_all;
        sa.sa_flags = SA_RESTART;
    } else {
        abort(); /* a test asked for a disposition this shim does not know */
    }
    if (sigaction(SIGCHLD, &sa, NULL) != 0) abort();
}

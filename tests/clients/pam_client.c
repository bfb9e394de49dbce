/* A PAM client of its own, as a daemon would be one: sets its SIGCHLD
 * disposition, has a child of its own that has ended and not been waited
 * for, authenticates one user, and then reports what the check did to it.
 *
 *   pdc_pam_client SERVICE USER default|ignore|nocldwait|handler   (password on stdin)
 *
 * Prints one line "pam=N sigchld=N own_child=S" and exits 0: N is
 * pam_authenticate's result and the SIGCHLD deliveries during it ("handler"
 * counts them, then reaps one child for each after the check, as vsftpd's
 * deferred handler does with wait(); an " orphan_sigchld" at the end says one
 * had no child to reap, where vsftpd blocks for good); S is what waitpid
 * on the own child gave after the check: its exit code, "gone" (someone else
 * took it) or "none" (the disposition lets the kernel reap it). Exits 2 when
 * the client could not be set up. */
#define _GNU_SOURCE
#include <errno.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t sigchld_count;
static const char *password;

static void count_sigchld(int sig) {
    (void)sig;
    ++sigchld_count;
}

static int conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
    (void)data;
    struct pam_response *r = calloc((size_t)n, sizeof *r);
    if (r == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i) {
        if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            r[i].resp = strdup(password);
            if (r[i].resp == NULL) {
                for (int j = 0; j < i; ++j) free(r[j].resp);
                free(r);
                return PAM_BUF_ERR;
            }
        }
    }
    *resp = r;
    return PAM_SUCCESS;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SERVICE USER default|ignore|nocldwait|handler\n", argv[0]);
        return 2;
    }
    const char *mode = argv[3];
    static char line[512];
    if (fgets(line, sizeof line, stdin) == NULL) return 2;
    line[strcspn(line, "\n")] = '\0';
    password = line;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    int handler = 0;
    if (strcmp(mode, "default") == 0) {
        sa.sa_handler = SIG_DFL;
    } else if (strcmp(mode, "ignore") == 0) {
        sa.sa_handler = SIG_IGN;
    } else if (strcmp(mode, "nocldwait") == 0) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
    } else if (strcmp(mode, "handler") == 0) {
        sa.sa_handler = count_sigchld;
        sa.sa_flags = SA_RESTART;
        handler = 1;
    } else {
        return 2;
    }
    if (sigaction(SIGCHLD, &sa, NULL) != 0) return 2;

    /* The own child ends before the check: with a handler, its SIGCHLD is
     * counted here, before the count starts. SIGCHLD stays blocked until
     * sigsuspend, so one that comes between the test and the wait cannot be
     * lost (pause() there would wait for good). */
    sigset_t chld, before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, &before) != 0) return 2;
    pid_t own = fork();
    if (own < 0) return 2;
    if (own == 0) _exit(7);
    if (handler) {
        while (sigchld_count == 0) sigsuspend(&before);
        if (sigprocmask(SIG_SETMASK, &before, NULL) != 0) return 2;
    } else {
        if (sigprocmask(SIG_SETMASK, &before, NULL) != 0) return 2;
        /* Until it has ended, reaping nothing (or ECHILD once the kernel
         * reaped it). */
        siginfo_t info;
        while (waitid(P_PID, (id_t)own, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    sigchld_count = 0;

    struct pam_conv conv = {conversation, NULL};
    pam_handle_t *pamh = NULL;
    if (pam_start(argv[1], argv[2], &conv, &pamh) != PAM_SUCCESS) return 2;
    int result = pam_authenticate(pamh, 0);
    int during = sigchld_count;
    pam_end(pamh, result);

    char own_state[16];
    int status;
    pid_t got;
    while ((got = waitpid(own, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == own && WIFEXITED(status))
        snprintf(own_state, sizeof own_state, "%d", WEXITSTATUS(status));
    else if (got == own)
        snprintf(own_state, sizeof own_state, "signal");
    else if (got == 0)
        snprintf(own_state, sizeof own_state, "running");
    else if (handler || strcmp(mode, "default") == 0)
        snprintf(own_state, sizeof own_state, "gone");
    else
        snprintf(own_state, sizeof own_state, "none");
    if (handler) {
        /* What the handler of a daemon does next: reap the child each
         * SIGCHLD told of. One it cannot find would be a blocking wait()
         * that never returns. */
        for (int i = 0; i < during; ++i) {
            if (waitpid(-1, NULL, WNOHANG) <= 0) {
                printf("pam=%d sigchld=%d own_child=%s orphan_sigchld\n", result, during, own_state);
                return 0;
            }
        }
    }
    printf("pam=%d sigchld=%d own_child=%s\n", result, during, own_state);
    return 0;
}

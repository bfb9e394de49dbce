/*
 * Tavix_PDC.h - the domain account library (libTavix_PDC.so.0).
 *
 * Ties the appliance's local users, groups and share access lists to the
 * Windows domain that its Samba server joined, and carries a family of
 * shell-free process launchers and small text utilities.
 *
 * Conventions for every function below:
 *  - Results are plain ints: 0 (or a count) on success, else a status code
 *    (PDC_E_*). Launch functions return the command's exit code instead.
 *  - Arrays handed to the caller come from malloc/realloc and are released
 *    with free().
 *  - Nothing is written to stdout or stderr.
 *  - The account and share operations use the C library's non-reentrant
 *    account enumeration: do not run them from several threads at once.
 *    The launch family, the child streams and the text utilities are
 *    thread-safe unless stated otherwise.
 *  - The tools the library runs for itself (Samba's, the system's, the
 *    appliance's) are never the caller's children: no SIGCHLD reaches the
 *    caller for them, no wait of the caller's sees them, and every SIGCHLD
 *    disposition (default, ignored, SA_NOCLDWAIT, a handler that reaps)
 *    gives the same answers. The launch family's commands (and a child
 *    stream's intermediate child) are the caller's, as with system(3).
 *  - The system tools (usermod, userdel, groupdel, rm, mv, appriv) run with
 *    standard output and error on /dev/null (nothing is read, nothing is
 *    capped) under a deadline of minutes, which a working tool never meets:
 *    a tool still running then gets SIGTERM and, a few seconds later,
 *    SIGKILL. Their launch result is duvo_execvp's: the exit code, 128 plus
 *    the signal number when a signal ended the tool (the deadline's too),
 *    -1 only when it could not be started.
 *  - Every such tool is held by a keeper, a child of the caller with no
 *    exit signal that never executes anything, and the keeper holds the
 *    run's deadline itself. When the caller goes away during a run (it is
 *    killed, exits from another thread or executes another program), a
 *    system tool runs on to its end or its own deadline, since cutting it
 *    off would leave an account half changed, and its answer reaches no one
 *    (it runs in a session of its own, so a signal to the caller's process
 *    group, such as a terminal's interrupt or hang-up, does not reach it;
 *    SIGKILL there ends the keeper, and the tool then runs on to its end
 *    with no one holding its deadline);
 *    a question to the domain (ntlm_auth, wbinfo, net, getDomainServers)
 *    ends at once, and with its keeper when that is killed. Short of a
 *    killed keeper, no tool runs past its deadline plus grace, even when the
 *    caller is stopped or a forked copy of the caller holds its ends open
 *    (then a question ends at its deadline, not at once).
 *  - After another thread of the caller calls execve during a run, the
 *    keeper is left a child of the new program: it ends when its tool
 *    does (a question at once, a system tool at its end), the new program
 *    gets a SIGCHLD for it, and, having no exit signal, it stays a zombie
 *    until a wait with __WALL reaps it (waitid(P_ALL, 0, &info, WEXITED |
 *    __WALL), or any wait that passes __WALL) or the new program ignores
 *    SIGCHLD. No other caller state leaves anything behind.
 *  - Under valgrind (any tool; valgrind runs a memory-sharing child only
 *    as vfork makes it) the answers are the same; what differs: the keeper
 *    is a forked copy of the caller (exit signal 0 still: no SIGCHLD, no
 *    status for the caller's waits), so each tool run costs what fork
 *    costs at the caller's size, and the keeper is ended by SIGKILL from
 *    the caller once it has reported, so valgrind writes no report for it;
 *    the launchers' and child streams' children share the caller's memory
 *    as vfork does (valgrind copies it) but not its descriptor table, and
 *    one that ends without executing its command (a child stream's
 *    intermediate child, a command that cannot be executed, a refused
 *    pipeline stage) executes /bin/false for its exit code 1, since
 *    valgrind's end of such a copy would write a report, flush the
 *    caller's stdio buffers a second time and could change the code.
 *  - Under a seccomp filter that refuses these clones with an error (EPERM,
 *    EINVAL or any other) the answers are the same too: a refused
 *    CLONE_VM (without CLONE_THREAD) makes the keeper, and the launchers'
 *    children, forked copies as under valgrind (a launcher's child still
 *    suspends the caller until it has executed), with fork's cost; a
 *    refused CLONE_PIDFD makes the keeper look at its tool's end every
 *    5 ms instead of waiting on a pidfd. A filter that kills the process
 *    or traps instead of failing the call is not survived.
 *  - In C++ every function is declared noexcept, and none lets an exception
 *    out. A caller whose own code also declares some of them without
 *    noexcept defines TAVIX_PDC_NOEXCEPT empty before
 *    including this header ("#define TAVIX_PDC_NOEXCEPT"); the functions
 *    are the same either way.
 *
 * The host services (the appliance's configuration and account libraries)
 * are supplied by the loading process.
 */
#ifndef TAVIX_PDC_H
#define TAVIX_PDC_H

#include <stddef.h>
#include <stdio.h>

#if defined(__GNUC__)
#define TAVIX_PDC_API __attribute__((visibility("default")))
#else
#define TAVIX_PDC_API
#endif

/* What follows every declaration below (noexcept in C++); a caller may
 * define it first, empty, to declare the functions without noexcept. */
#ifndef TAVIX_PDC_NOEXCEPT
#ifdef __cplusplus
#define TAVIX_PDC_NOEXCEPT noexcept
#else
#define TAVIX_PDC_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------ */
#define PDC_E_LAUNCH (-1)          /* launch failed, listing failed, file not opened */
#define PDC_E_RANGE (-2)           /* bad argument, type change refused, empty list */
#define PDC_E_FILE (-3)            /* group type file missing, not creatable */
#define PDC_E_TOOL (-7)            /* account-modification tool failed */
#define PDC_E_NOMEM_DC (-9)        /* out of memory listing domain controllers */
#define PDC_E_NOMEM (-10)          /* out of memory (account lists, share sweeps) */
#define PDC_E_NO_SUCH (-12)        /* no such local user / system group */
#define PDC_E_AUTH (-19)           /* password refused, or check not prepared */
#define PDC_E_MUST_CHANGE (-222)   /* accepted, but the password must change */
#define PDC_E_AUTH_FAILED (-503)   /* PDC_Check_User_Password: any other failure */

/* Sizes of the fixed text cells that cross this interface, NUL included. */
#define PDC_USER_NAME_SIZE 33      /* local user name cell */
#define PDC_GROUP_NAME_SIZE 257    /* local group name cell */
#define PDC_ACCOUNT_SLOT_SIZE 262  /* remote account / share entry slot */
#define PDC_DC_SLOT_SIZE 257       /* domain controller list slot */

/* Account types. */
#define PDC_TYPE_LOCAL 1
#define PDC_TYPE_DOMAIN 2
#define PDC_TYPE_BOTH 3

/* ------------------------------------------------------------------------
 * Resource guards and scratch names
 * ------------------------------------------------------------------------ */

/* Scope-exit cleanups, e.g. int fd __attribute__((cleanup(duvo_auto_close_fd))).
 * Each takes the variable's address (null is accepted), releases what it
 * holds and resets it (-1 or NULL), so a second run does nothing. Errors of
 * close()/fclose() are not reported. */
TAVIX_PDC_API void duvo_auto_close_fd(int *fd) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API void duvo_auto_free_char(char **ptr) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API void duvo_auto_close_file(FILE **fp) TAVIX_PDC_NOEXCEPT;

/* Creates a unique empty file (mode 0600) from a writable template whose
 * last six characters are "XXXXXX", which are replaced in place.
 * Returns 0, or -1 for a null or malformed template or when nothing can be
 * created. The file stays; removing it is the caller's business. */
TAVIX_PDC_API int duvo_mktmpname(char *path_template) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Launcher core
 * ------------------------------------------------------------------------ */
/* Runs argv[0] (looked up through PATH) with argv, without a shell. The
 * command's descriptors 0, 1 and 2 are in_fd, out_fd and err_fd (a negative
 * one means /dev/null); it holds no other descriptor.
 *
 * Markers: an element that is exactly "&" ends the vector there (it is
 * overwritten with NULL) and makes a background run in a new session. The
 * last element that is exactly "|" before that splits a pipeline: it is
 * overwritten with a constant "&", everything before it runs in the
 * background feeding the command after it, and every command after a pipe
 * marker that names an interpreter (a shell, busybox, php, python...) is
 * refused with exit code 1. The caller's vector stays changed.
 *
 * log_path, when not NULL, is opened "a+" for the call; warnings and errors
 * go there as "[WARN] [pid] ..." / "[ERROR] [pid] ..." lines.
 *
 * Result of a foreground run: the command's exit code (of the last one in a
 * pipeline), 1 when it could not be executed. The wait is repeated while a
 * signal interrupts it, so the result is never that of a command still
 * running; a command ended by a signal gives 128 plus the signal number; a
 * wait that fails otherwise (e.g. the caller ignores SIGCHLD) gives -1.
 * A background run gives 0 while the command runs (its exit code if it had
 * already ended); it is not waited for again, reaping it is the caller's.
 * -1 when there is no command or no child could be made.
 * Signals: none of the caller's handlers runs in a child of the library;
 * every command starts with the calling thread's signal mask, and a signal
 * sent to a child before it executes is held until then.
 * Thread-safe: the calling thread alone waits, for its own child. */
TAVIX_PDC_API int duvo_execvp(int in_fd, int out_fd, int err_fd,
                              const char *log_path,
                              char **argv) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Launch front-ends
 * ------------------------------------------------------------------------ */
/* Front-ends of duvo_execvp: each builds a vector of its own (the caller's
 * strings and vector are never changed), opens the named files, runs the
 * command and closes them. Any path may be NULL; a NULL path or a file that
 * cannot be opened sends that stream to /dev/null and the command still
 * runs. Output and error files are opened appending (O_RDWR | O_CREAT |
 * O_APPEND), never truncated, created with mode 0774 less the umask; both
 * may name the same file. Markers work as in duvo_execvp.
 * Results as duvo_execvp's, and -1 when the vector cannot be allocated.
 *
 * duvo_exec:      stdin /dev/null; cmd, then strings up to a NULL.
 * duvo_exec_v:    stdin /dev/null; cmd, then argv[1], argv[2], ... (argv[0]
 *                 is not used; a NULL or empty argv runs cmd alone).
 * duvo_exec_v2:   as duvo_exec_v, stdin from in_path (read-only), output
 *                 and error opened with the caller's flags (mode 0774 when
 *                 they create).
 * duvo_exec_pipe: as duvo_exec without a launch log.
 * duvo_system:    every stream /dev/null, no launch log. */
TAVIX_PDC_API int duvo_exec(const char *out_path, const char *err_path,
                            const char *log_path, const char *cmd,
                            ...) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int duvo_exec_v(const char *out_path, const char *err_path,
                              const char *log_path, const char *cmd,
                              char *const argv[]) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int duvo_exec_v2(const char *in_path, const char *out_path,
                               const char *err_path, const char *log_path,
                               int out_flags, int err_flags, const char *cmd,
                               char *const argv[]) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int duvo_exec_pipe(const char *out_path, const char *err_path,
                                 const char *cmd, ...) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int duvo_system(const char *cmd, ...) TAVIX_PDC_NOEXCEPT;
/* Copies src to dst with a backslash before every byte a POSIX shell treats
 * specially in an unquoted word (blanks, newline, quotes, backslash and
 * !#$%&()*;<=>?[]{|}~), so the result is one shell word standing for src.
 * dst must hold 2 * strlen(src) + 1 bytes; the size is not checked. The two
 * must not overlap. Returns 0, or PDC_E_RANGE when either is NULL. */
TAVIX_PDC_API int _convert_cmd_str(char *dst, const char *src) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Child streams
 * ------------------------------------------------------------------------ */
/* Child streams. The openers run cmd with the strings up to a NULL as a
 * background run (new session) started by a short-lived intermediate child,
 * and return a stream that belongs to the caller until duvo_pclose.
 * mode: "r" reads the command's standard output, "w" writes its standard
 * input (the other stream is /dev/null); any mode holding '+' gives a
 * two-way stream ("r+", over a Unix socket pair) wired to both. Any other
 * mode, a NULL mode or a NULL cmd gives NULL. Markers and the interpreter
 * test of duvo_execvp apply; a command that cannot start or is refused
 * still gives a stream, which meets end of input at once.
 * duvo_popen_log sends standard error to err_path (appending, created 0774
 * less the umask; /dev/null when NULL or unopenable) and logs failures to
 * log_path; the others log nothing and send standard error to /dev/null.
 * The opener returns once the intermediate child has ended; without a pipe
 * marker the command has then executed (or failed to), and neither the
 * caller's memory nor its descriptor table is copied. With one, the
 * intermediate child is forked and the pipeline's stages start after it.
 * NULL when the stream cannot be made (nothing is left behind).
 * Thread-safe; one thread closes a given stream. */
TAVIX_PDC_API FILE *duvo_popen(const char *mode, const char *cmd,
                               ...) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API FILE *duvo_popen_log(const char *mode, const char *err_path,
                                   const char *log_path, const char *cmd,
                                   ...) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API FILE *duvo_popen_pipe(const char *cmd, ...) TAVIX_PDC_NOEXCEPT;
/* Closes a stream from an opener (fclose) and reaps its intermediate child.
 * Returns that child's raw wait status, 256 (exit code 1) for every stream
 * opened successfully, whatever the command did; the command is not waited
 * for. -1 for NULL or a stream no opener made (left open), or when the wait
 * fails (the entry is released all the same). Never fclose such a stream
 * directly: its intermediate child would stay unreaped. */
TAVIX_PDC_API int duvo_pclose(FILE *stream) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int duvo_pclose_pipe(FILE *stream) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Domain authentication
 * ------------------------------------------------------------------------ */

/* 1 when domain security is in force: the appliance's Samba service is
 * switched on and "security" in [global] of "/etc/config/smb.conf" is
 * anything but "user" (in any letter case; a missing key counts as "user").
 * Else 0; Samba's configuration is not read while the service is off. */
TAVIX_PDC_API int PDC_Is_Enabled(void) TAVIX_PDC_NOEXCEPT;

/* Checks a domain user's password with Samba's ntlm_auth, and with wbinfo
 * when ntlm_auth gives no useful answer. user may be bare or "DOMAIN\name".
 * Returns 0 (accepted), PDC_E_MUST_CHANGE (-222: right password, but it must
 * be changed) or PDC_E_AUTH (-19: refused, no answer, or the check could not
 * be prepared). Also -19, before any tool runs, for a null or empty user, a
 * user or password longer than 245 characters (never cut), a password
 * holding a line feed, or a user holding "%".
 * The password reaches the tools on their standard input only, never on a
 * command line; the library's copies are wiped before it returns. Each
 * tool's output is captured in memory (no file is made anywhere) and bounded
 * by 30 s and 64 KiB. An ntlm_auth that ended without a useful answer
 * (neither exit status 0 nor one of its status texts; ended by a signal or
 * crashed; past 64 KiB; or it could not be started) hands the check to
 * wbinfo; only an ntlm_auth still running at its deadline refuses the check
 * (-19) at once, since wbinfo asks the same winbindd. A wbinfo past either
 * bound or ended by a signal has given no answer: -19.
 * Thread-safe; it starts ntlm_auth, and wbinfo when needed, and waits for
 * them. */
TAVIX_PDC_API int authenticate_remote_user(const char *user,
                                           const char *password) TAVIX_PDC_NOEXCEPT;

/* authenticate_remote_user for callers: 0 and PDC_E_MUST_CHANGE (-222) as
 * there, PDC_E_AUTH_FAILED (-503) for every other outcome (null arguments
 * included). The third argument is neither read nor forwarded. */
TAVIX_PDC_API int PDC_Check_User_Password(const char *user,
                                          const char *password,
                                          int unused) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Account types and local look-ups
 *
 * A user's type is the tag in its comment field of /etc/passwd ("local",
 * "pdc", "both"); a group's type is its field in /etc/config/pdcgroup
 * (value "2" or "3"; no field: local). Reading a type back is the host's
 * (NAS_Get_User_Type, NAS_Get_Group_Type). Names reach usermod, userdel and
 * groupdel as one argument each, after "--", without a shell: blanks,
 * quotes, "$", "\" and names that are exactly "|" or "&" go through as
 * they are, and a name beginning with "-" is never read as an option. The
 * tools run as every system tool does (see the top): their output is not
 * read and their launch result is duvo_execvp's. Not thread-safe (file
 * parsers).
 * ------------------------------------------------------------------------ */

/* Name-check record of IsLocalUserEx, owned and filled by the caller. */
typedef struct PDC_Name_Check {
    char (*names)[PDC_USER_NAME_SIZE]; /* count names, 33 bytes each */
    int *found;                        /* count flags; only ever set to 1 */
    int count;
} PDC_Name_Check;

/* Sets the comment of user to the tag of type (usermod -c). 0; PDC_E_RANGE
 * for a type other than 1, 2, 3 or a null name (nothing run); PDC_E_TOOL
 * when usermod fails, is ended by a signal (its deadline's too) or can't be
 * started (also for an unknown user). */
TAVIX_PDC_API int Set_NAS_User_Type(const char *user, int type) TAVIX_PDC_NOEXCEPT;
/* Moves a group between local (1) and domain (2) or both (3).
 * PDC_E_NO_SUCH when the system has no such group; PDC_E_RANGE for a null
 * name or any other change (2 to 3, 3 to 2, to the same type); otherwise the
 * result of writing or removing the group's field (0 on success). */
TAVIX_PDC_API int Set_NAS_Group_Type(const char *group, int type) TAVIX_PDC_NOEXCEPT;
/* Writes type (unchecked, as decimal text) as group's field of the group
 * type file, creating the file empty when it is missing. The host's result
 * (0 on success); PDC_E_FILE when the file can't be created; PDC_E_RANGE
 * for a null name. */
TAVIX_PDC_API int write_group_type(const char *group, int type) TAVIX_PDC_NOEXCEPT;
/* Deletes a local user (userdel), then drops its NFS settings and hands the
 * files of the uid of its /etc/passwd entry to the administrator, whatever
 * userdel did; the files of uid 0 are never handed over, whatever the name.
 * 0; PDC_E_NO_SUCH (nothing run, nothing handed over) when /etc/passwd has
 * no entry of exactly that name, also for a user that another name service
 * (winbind) knows, and for the names of NIS compat lines ("+", "+name",
 * "-name", "+@netgroup", "-@netgroup"), which are no accounts;
 * PDC_E_LAUNCH when /etc/passwd fails to read before the entry, PDC_E_NOMEM
 * when memory runs out reading it (nothing done either way); PDC_E_RANGE
 * for null; otherwise userdel's non-zero launch result (its exit code, 128
 * plus the signal number, or -1 when it could not be started). The type is
 * not touched. */
TAVIX_PDC_API int remove_user(const char *user) TAVIX_PDC_NOEXCEPT;
/* Deletes a group (groupdel): 0, or its non-zero launch result (as
 * remove_user's); PDC_E_RANGE for null. The group's field in the type file
 * stays. */
TAVIX_PDC_API int remove_group(const char *group) TAVIX_PDC_NOEXCEPT;
/* 1 when /etc/passwd (/etc/group) itself has an entry whose name compares
 * equal under the host's compare_string; 0 otherwise, for null, and when
 * the file can't be read. Accounts known only from other name services
 * are not local. */
TAVIX_PDC_API int IsLocalUser(const char *user) TAVIX_PDC_NOEXCEPT;
TAVIX_PDC_API int IsLocalGroup(const char *group) TAVIX_PDC_NOEXCEPT;
/* For each /etc/passwd entry, sets to 1 the flag of the first name in the
 * record that compares equal under compare_string_ex and the system's code
 * page. Never clears a flag; changes nothing when the file can't be read
 * or the record is null or empty. Always 0. */
TAVIX_PDC_API int IsLocalUserEx(PDC_Name_Check *check) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Reconciliation with the domain
 * ------------------------------------------------------------------------ */

/* Lists the domain's users (kind 0) or groups (any other kind) with
 * "wbinfo -u"/"-g", run without a shell, its output captured in memory (the
 * tool's error output is discarded). The listing counts only when wbinfo
 * exited 0 within 300 s and all its output, at most 64 MiB, was read. One
 * line is one name, ended by the line feed or by a NUL byte in it (what
 * follows the NUL on that line is no part of any name): each name whose
 * text before the first backslash equals the workgroup name without regard
 * to case, and that is at most 256 characters long, is taken; a longer one
 * names an account that no slot can hold and is left out, whole.
 * *list receives a malloc'd block of count slots of PDC_ACCOUNT_SLOT_SIZE
 * bytes, each the name as printed ("DOMAIN\name"), or NULL when none was
 * taken or on failure; the caller frees it. The count; PDC_E_LAUNCH when
 * wbinfo fails, cannot be run or gives no answer (deadline, cap, signal, a
 * read that failed); PDC_E_NOMEM; the host's negative result when the
 * workgroup can't be read; PDC_E_RANGE when list is null. */
TAVIX_PDC_API int get_all_remote_accounts(char **list, int kind) TAVIX_PDC_NOEXCEPT;
/* Walks the local names (cells of PDC_USER_NAME_SIZE for kind 0, of
 * PDC_GROUP_NAME_SIZE for kind 1) in order against the remote slots: an
 * account of type 2 that no slot names (compare_case_string) is removed
 * through the host, one of type 3 becomes local; type 1 is left alone. Such
 * an account is removed or retyped only on the word of the domain
 * controller's directory: "net ads search -P FILTER sAMAccountName"
 * (/usr/bin/net, no shell, bounded by 30 s and 4 MiB, its output in memory)
 * exited 0 with a readable "Got N replies" and no reply is that account
 * (the directory compares without regard to case and answers with the
 * stored case). Many names go in one search, an OR filter of at most 1,000
 * names and 64 KiB, each value escaped as LDAP filters require ("(" ")" "*"
 * "\" NUL as \28 \29 \2a \5c \00; other bytes as they are, which net
 * converts from the unix charset). The part after the workgroup's prefix is
 * the sAMAccountName; a name without a prefix is the workgroup's own; an
 * account of another domain is not this directory's to answer and is kept.
 * Anything else (net missing, a non-zero exit such as 255 when no
 * controller answers, no answer within the deadline or the cap, output of
 * another shape, a reply that is none of the names asked) keeps every
 * account that search asked about and adds one event record "Kept remote
 * account \"NAME\" while synchronizing with domain controller: REASON.".
 * The directory knows a deletion at once, whatever winbind still caches.
 * The types are read and the directory asked first; the changes follow in
 * the local list's order. A failed removal adds one event record and the
 * walk goes on. 0; PDC_E_RANGE (nothing touched) for a null list, a count
 * of 0 or less, or another kind. A listed name costs about one hash probe;
 * an unlisted name of ASCII bytes (not ending in a blank) is compared in
 * order only with the slots that are not, any other name with every slot,
 * so the decisions are exactly those of an in-order search under
 * compare_case_string. */
TAVIX_PDC_API int sync_pdc_acc_list(const char *remote, int remote_count,
                                    const char *local, int local_count,
                                    int kind) TAVIX_PDC_NOEXCEPT;
/* Reconciles users, then groups, with the domain's listings. Both listings
 * are taken between two answers of the domain controller ("wbinfo -P"
 * before the user listing and after the group listing; a ping that gives no
 * answer -- killed, over its cap, past its deadline -- is none), and each
 * counts only when it counts for get_all_remote_accounts: while the
 * controller is unreachable winbind may list nothing, a cached or a partial
 * set. The accounts a listing lacks are then confirmed in the controller's
 * directory, as sync_pdc_acc_list does (one search a side for up to 1,000
 * such names). A listed name too long for a slot is matched whole (it keeps
 * only the local account of that whole name).
 * Results: PDC_E_LAUNCH when the controller does not answer before or after
 * the listings, or a negative listing status of the user side or of the
 * host's local user list, before anything changed; PDC_E_RANGE when a
 * side's remote or local list is empty; otherwise the group walk's result,
 * or 0 when the group side could not be listed (then only the users were
 * reconciled). */
TAVIX_PDC_API int Remove_Redundant_ADS_Remote_Accounts(void) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Creation and bulk removal
 * ------------------------------------------------------------------------ */

/* The host account service's user creation record; its layout is the
 * host's (nas_user_info in the host headers). */
struct nas_user_info;

/* Creates the local user for a domain account: the record's name gets the
 * domain prefix ("WORKGROUP\") unless it already begins with it in any
 * letter case; primary group "everyone", pointer field 0, type 2; created
 * with the host's Create_System_User_Ex_2, then given its default quota
 * (0 when quotas are off). On return the record's name is the caller's own
 * pointer again, unchanged; its group points at a constant text of the
 * library (do not write through it); the other fields keep the values set.
 * The host's creation result (0 on success); the host's negative result
 * when the workgroup can't be read (record untouched); PDC_E_RANGE for a
 * null record or name; PDC_E_NOMEM. */
TAVIX_PDC_API int Create_NAS_ADS_User(struct nas_user_info *user) TAVIX_PDC_NOEXCEPT;
/* Creates the local group "WORKGROUP\group" (always prefixed) of type 2
 * carrying value. The host's creation result; its negative workgroup
 * result; PDC_E_RANGE for null; PDC_E_NOMEM. */
TAVIX_PDC_API int Create_NAS_ADS_Group(const char *group, int value) TAVIX_PDC_NOEXCEPT;
/* Walks /etc/passwd: users tagged exactly "pdc" leave every share's access
 * lists and are removed (remove_user), users tagged "both" become "local".
 * The number removed; each failed removal adds an event record and is not
 * counted. PDC_E_LAUNCH, with nothing changed, when /etc/passwd can't be
 * read to its end (a failed read is no end of file); PDC_E_NOMEM. */
TAVIX_PDC_API int Remove_All_PDC_Users(void) TAVIX_PDC_NOEXCEPT;
/* Walks /etc/group: groups of type 2 leave the share access lists and are
 * removed (remove_group); then the group type file is deleted (/bin/rm, a
 * system tool), which makes every group of type 3 local. The number removed
 * (failures as above).
 * PDC_E_LAUNCH when /etc/group can't be read to its end: then nothing is
 * removed and the type file is kept. PDC_E_NOMEM. */
TAVIX_PDC_API int Remove_All_PDC_Groups(void) TAVIX_PDC_NOEXCEPT;
/* Both sweeps, users first: 0, or the first negative result (the group
 * sweep does not run after a failed user sweep). */
TAVIX_PDC_API int Remove_All_ADS_Remote_Accounts(void) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Share access cleanup
 *
 * The sweeps walk the 'R', 'W' and 'I' access lists of every share through
 * the host account service and hand each entry that goes to
 * Remove_NAS_User_For_Share. An entry is a user name or "@" and a group
 * name; "local" means that /etc/passwd or /etc/group has an entry of that
 * name (as IsLocalUser/IsLocalGroup answer), read once per call.
 *
 * Results of the four sweeps: 0 after a full pass; the host's share count
 * itself when it is below 1 (0 shares, or the host's failure), and then
 * nothing else runs; PDC_E_NOMEM when a snapshot cannot be allocated (the
 * shares swept until then keep their changes, no closing step runs).
 * Not thread-safe; two sweeps, or a sweep and the pruning, must not run at
 * the same time anywhere on the appliance (the pruning's temporary lists
 * have fixed names).
 * ------------------------------------------------------------------------ */

/* Removes local users, local groups and the entry "root" (exact case), and
 * takes root out of each share's "valid users" (remove_valid_root). The
 * entry "%D%w%U" stays. No closing step. */
TAVIX_PDC_API int Remove_Local_User_Share_Privilege(void) TAVIX_PDC_NOEXCEPT;
/* Removes every entry that is not local, except "%D%w%U" (exact case); then
 * prunes the quick-access lists, rebuilds the FTP settings and runs
 * "/sbin/appriv --remove_domain" (a system tool, see the top).
 * PDC_E_LAUNCH, with nothing changed, when /etc/passwd or /etc/group cannot
 * be read to its end (a read that fails part way is no end of file): an
 * entry is never removed for want of an answer. */
TAVIX_PDC_API int Remove_Domain_User_Share_Privilege(void) TAVIX_PDC_NOEXCEPT;
/* As Remove_Domain_User_Share_Privilege, but leaves the shares named
 * exactly "netlogon" and "sysvol" alone and does not run /sbin/appriv. */
TAVIX_PDC_API int Remove_Domain_User_Share_Privilege_DC(void) TAVIX_PDC_NOEXCEPT;
/* Removes every entry that is neither local nor begins (letter case
 * ignored) with the workgroup name and the winbind separator; "%D%w%U" goes
 * too, empty slots stay. Leaves the share "home" alone while home folders
 * are on. Closes with Refresh_Samba, FTP_Create_Conf and Reconfig_AFP.
 * Also returns the negative result of Get_Samba3_Workgroup_Name, before any
 * share is touched; PDC_E_LAUNCH as the domain sweep. */
TAVIX_PDC_API int Remove_Trusted_Domain_User_Share_Privilege(void) TAVIX_PDC_NOEXCEPT;
/* Removes the first field of share's "valid users" in /etc/smb.conf that is
 * root (double quotes stripped, letter case ignored) and writes the value
 * back, even when it becomes empty. Writes nothing when no field matches or
 * the key is missing; a null share does nothing. */
TAVIX_PDC_API void remove_valid_root(const char *share) TAVIX_PDC_NOEXCEPT;
/* Keeps in /etc/config/USB_QUICK_SHARE_USER and .../USB_QUICK_SHARE_GROUP
 * only the lines (each one name whatever its length, up to the line feed or
 * to a NUL byte in the line, nothing else trimmed) that name a local user
 * or group; order and duplicates stay. Each list is rewritten
 * through "<list>_t" and /bin/mv; a list that is missing, or whose account
 * file, content or temporary copy cannot be read to its end or written, is
 * left exactly as it was. Returns the result of Refresh_Samba, which always
 * runs. */
TAVIX_PDC_API int Remove_USB_Quick_Access_Domain_User_Group_v2(void) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Domain controllers
 * ------------------------------------------------------------------------ */

/* Lists the controllers of domain with the appliance's getDomainServers
 * ("k" and domain, each one argument as given: "|" and "&" are plain words),
 * its output captured in memory; each line of it is read up to its line
 * feed, or to a NUL byte in it. *hosts and *short_names receive parallel
 * malloc'd blocks of count slots of PDC_DC_SLOT_SIZE bytes, slot i of both
 * for the same controller: the full host name (cut at 249 characters) and
 * the text before its first "." (the whole name when it has none). The
 * caller releases both with free(). Returns the count; when it is 0 both
 * pointers are set to NULL. Returns 0 without writing either pointer, and
 * leaves the map as it was, when the tool cannot be run or gives no answer
 * (past 60 s or 1 MiB of output, or ended by a signal); PDC_E_NOMEM_DC (-9)
 * without writing either when a list or the capture cannot be grown;
 * PDC_E_RANGE (-2) for a NULL argument. Set both pointers to NULL first.
 * As a side effect the controller address map "/tmp/dcip_mapping" (mode
 * 0644) is rebuilt: written to a new file beside it and renamed over it.
 * Anything at that name other than a regular file of root's or the
 * caller's (a directory, FIFO, socket, link, another user's file) is never
 * followed or deleted: a root caller moves it aside, whole, to the new
 * file's unique name "/tmp/dcip_mapping.XXXXXX" as it puts the map in
 * place; another caller leaves it and the map as they were. It needs a
 * /tmp it can create files in, with renameat2's flags (RENAME_NOREPLACE,
 * RENAME_EXCHANGE) or hard links: where the flags are refused, a free name
 * is taken with link and unlink and the caller's own old map is replaced by
 * rename, as readers see it whole either way; a foreign object at the name
 * then stays, for root too (no safe swap exists without the exchange), and
 * the map is not rebuilt while it stands. Not for several callers at once
 * on one appliance. */
TAVIX_PDC_API int Get_Domain_Controller(const char *domain, char **hosts,
                                        char **short_names) TAVIX_PDC_NOEXCEPT;
/* Looks host up in the controller address map, ignoring letter case, and
 * copies its dotted IPv4 address (at most 15 characters) as strncpy does
 * with size: NUL-padded up to size, no NUL when size is 15 or less and the
 * address fills it. Returns 0 whether or not host was found (address is left
 * as it was then); -1 when there is no map, or it is not a regular file of
 * root's or of this process's user (it is opened without following a link
 * and without waiting on a FIFO: the call never blocks); PDC_E_RANGE (-2)
 * for a NULL argument. */
TAVIX_PDC_API int get_dc_ip_mapping(const char *host, char *address,
                                    size_t size) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Text utilities
 *
 * Strings are NUL-terminated and belong to the caller; nothing is allocated
 * except by combine_string and (for long lines) get_one_line_of_string.
 * A null argument does nothing and gives 0 or NULL. Thread-safe: only
 * get_one_line_of_string keeps state, and that state is per thread.
 * ------------------------------------------------------------------------ */

/* Trims spaces, tabs, carriage returns and line feeds from both ends, in
 * place; the text is moved to the start of the same memory. */
TAVIX_PDC_API void erase_char(char *text) TAVIX_PDC_NOEXCEPT;
/* Removes trailing spaces and tabs (only those) in place; returns text. */
TAVIX_PDC_API char *stripe_white_space_tail(char *text) TAVIX_PDC_NOEXCEPT;
/* 1 when the last character is a line feed, else 0 (also for ""). */
TAVIX_PDC_API int string_ended_with_EOL(const char *text) TAVIX_PDC_NOEXCEPT;
/* Removes a final line feed and one carriage return right before it.
 * Returns 1 when a line feed was removed, else 0 (a lone final "\r" stays). */
TAVIX_PDC_API int strip_EOL(char *text) TAVIX_PDC_NOEXCEPT;
/* A new malloc'd string of first followed by second, released by the caller
 * with free(); NULL when memory runs out or an argument is NULL. */
TAVIX_PDC_API char *combine_string(const char *first,
                                   const char *second) TAVIX_PDC_NOEXCEPT;
/* Reads and discards up to and including the next line feed, or to the end
 * of the stream (or a read error). */
TAVIX_PDC_API void skip_to_EOL(FILE *stream) TAVIX_PDC_NOEXCEPT;
/* The first character of text that is neither space nor tab (the final NUL
 * when there is none); text is not changed. */
TAVIX_PDC_API char *skip_white_space(char *text) TAVIX_PDC_NOEXCEPT;
/* The next line of stream, of any length, without its "\n" or "\r\n"; NULL
 * at the end of the stream or on a read error before the line's first
 * character. A last line without a line feed comes back whole.
 * The text belongs to the library: it stays valid until the same thread's
 * next call and must not be freed; a thread's state is released when the
 * thread ends. Lines of up to 4094 characters cost no allocation, also
 * after a long line: a thread keeps up to 64 KiB for long lines and frees
 * (never shrinks) a larger buffer once a shorter line follows. When
 * memory runs out on a longer line, the line comes back cut at a multiple of
 * 4095 characters and the stream is moved behind its end. Threads may read
 * their own streams at once; one stream is not shared between threads. */
TAVIX_PDC_API char *get_one_line_of_string(FILE *stream) TAVIX_PDC_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Identity look-ups
 *
 * Results are the id's 32 bits as an int, or -1 when not found (an id of
 * 4294967295 cannot be told from that). They use the C library's
 * non-reentrant look-ups (getpwnam, getgrnam, fgetpwent): do not run them
 * from several threads at once.
 * ------------------------------------------------------------------------ */

/* The user's id from the system's user database; -1 if none (or NULL). */
TAVIX_PDC_API int get_uid_by_name(const char *user) TAVIX_PDC_NOEXCEPT;
/* The group's id from the system's group database; -1 if none (or NULL). */
TAVIX_PDC_API int get_gid_by_name(const char *group) TAVIX_PDC_NOEXCEPT;
/* The user id of the first entry of the passwd-format file at path whose name
 * equals user ignoring letter case; -1 when none matches or the file cannot
 * be opened. */
TAVIX_PDC_API int get_uid_by_name_from_file(const char *user,
                                            const char *path) TAVIX_PDC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TAVIX_PDC_H */

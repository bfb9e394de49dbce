/* A PAM module that checks a domain password with PDC_Check_User_Password:
 * what a real PAM client (pamtester, vsftpd) loads to reach the library. It
 * links the stand-in host services itself; the loading process supplies
 * nothing.
 *
 * A right password that must change passes authentication and is refused by
 * the account step (PAM_NEW_AUTHTOK_REQD), as Samba's pam_winbind does:
 * pam_sm_authenticate may not return that code, and a client then tells the
 * must-change account apart from a wrong password. */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <stddef.h>

#include "Tavix_PDC.h"

#define PDC_PAM_EXPORT __attribute__((visibility("default")))

static const char kMustChangeKey[] = "pdc_check_must_change";
static char must_change_marker;

PDC_PAM_EXPORT int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)flags;
    (void)argc;
    (void)argv;
    /* A handle reused for another try forgets the last one's verdict. */
    pam_set_data(pamh, kMustChangeKey, NULL, NULL);
    const char *user = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL || *user == '\0')
        return PAM_USER_UNKNOWN;
    const char *password = NULL;
    int got = pam_get_authtok(pamh, PAM_AUTHTOK, &password, NULL);
    if (got != PAM_SUCCESS) return got == PAM_CONV_AGAIN ? PAM_INCOMPLETE : PAM_AUTH_ERR;
    if (password == NULL) return PAM_AUTH_ERR;
    switch (PDC_Check_User_Password(user, password, 0)) {
    case 0:
        return PAM_SUCCESS;
    case PDC_E_MUST_CHANGE:
        if (pam_set_data(pamh, kMustChangeKey, &must_change_marker, NULL) != PAM_SUCCESS)
            return PAM_AUTH_ERR;
        return PAM_SUCCESS;
    default:
        return PAM_AUTH_ERR;
    }
}

PDC_PAM_EXPORT int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}

PDC_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    (void)flags;
    (void)argc;
    (void)argv;
    const void *must_change = NULL;
    if (pam_get_data(pamh, kMustChangeKey, &must_change) == PAM_SUCCESS && must_change != NULL)
        return PAM_NEW_AUTHTOK_REQD;
    return PAM_SUCCESS;
}

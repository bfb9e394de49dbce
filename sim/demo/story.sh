#!/usr/bin/env bash
# The demo's story, run inside the simulated appliance by ./demo:
#   story.sh MODE PDCCTL     MODE is "real" (private Samba domain) or "stand-in"
# Every step prints what it does and pdcctl's answer.
set -uo pipefail
mode=$1 pdcctl=$2
domain_admin=${PDC_DEMO_DOMAIN_ADMIN:-}     # real mode: runs samba-tool on the controller
domain_refresh=${PDC_DEMO_DOMAIN_REFRESH:-} # real mode: restarts the member's winbindd
dc_stop=${PDC_DEMO_DC_STOP:-}               # real mode: stops the controller (the member keeps running)

bold=$'\e[1m' dim=$'\e[2m' off=$'\e[0m'
[ -t 1 ] || { bold="" dim="" off=""; }
n=0
step() { n=$((n + 1)); printf '\n%s%d. %s%s\n' "$bold" "$n" "$*" "$off"; }
# A word as a user types it at a shell: quoted when it holds anything but
# plain characters (EXAMPLE\carol would lose its backslash unquoted).
shell_word() {
  case $1 in
    '' | *[!A-Za-z0-9_@%+=:,./-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
shell_line() {
  local w line=""
  for w; do line+="${line:+ }$(shell_word "$w")"; done
  printf '%s' "$line"
}
run() {
  local shown=("$@")
  [ "$1" = "$pdcctl" ] && shown[0]=pdcctl
  printf '%s$ %s%s\n' "$dim" "$(shell_line "${shown[@]}")" "$off"
  "$@" 2>&1 | sed 's/^/  /'
  local rc=${PIPESTATUS[0]}
  printf '  %s(exit %d)%s\n' "$dim" "$rc" "$off"
}
say() { printf '  %s\n' "$*"; }
show_share() {
  printf '%s$ access lists of share %s%s\n' "$dim" "$1" "$off"
  awk -v s="[$1]" '$0==s{on=1;next} /^\[/{on=0} on && /^(R|W|I) *=/{print "  " $0}' /etc/config/shares.conf
}
password() {  # USER PASSWORD: the password goes in on standard input
  printf "%s$ echo '********' | pdcctl check-password %s%s\n" "$dim" "$(shell_word "$1")" "$off"
  printf '%s\n' "$2" | "$pdcctl" check-password "$1" 2>&1 | sed 's/^/  /'
  printf '  %s(exit %d)%s\n' "$dim" "${PIPESTATUS[1]}" "$off"
}
delete_on_domain() {
  if [ "$mode" = real ]; then
    $domain_admin user delete "$1" >/dev/null 2>&1 && say "deleted $1 on the controller (samba-tool user delete $1)"
  else
    sed -i "/^EXAMPLE\\\\$1\$/d" /usr/share/pdcsim/users && say "deleted $1 from the stand-in domain's listing"
  fi
}

echo "${bold}libTavix_PDC at work, against the $mode domain EXAMPLE${off}"

step "Domain mode: Samba is on and security is ads"
run "$pdcctl" status

step "Passwords are checked by Samba's tools (never on a command line)"
password 'EXAMPLE\alice' 'Alice#2026pw'
password 'EXAMPLE\alice' 'not-her-password'
password 'EXAMPLE\carol' 'Carol#2026pw'
password 'EXAMPLE\nobody succeeded' 'succeeded'

step "Domain users and groups get local entries"
run "$pdcctl" remote users
run "$pdcctl" create-user alice
run "$pdcctl" create-user bob
run "$pdcctl" create-user carol
run "$pdcctl" user-type 'EXAMPLE\carol' both
run "$pdcctl" create-group staff
run "$pdcctl" group-type 'EXAMPLE\staff'
run "$pdcctl" status

step "The domain's controllers, and a controller's address"
run "$pdcctl" dcs EXAMPLE.TEST
run "$pdcctl" dc-ip dc1.example.test

step "Share access lists hold local, domain and trusted-domain entries"
cat >>/etc/config/shares.conf <<'CONF'

[Projects]
path = /share/Projects
R = anna,EXAMPLE\bob,@EXAMPLE\staff,OTHER\eve,@OTHER\auditors
W = admin,EXAMPLE\alice,%D%w%U
CONF
show_share Projects
run "$pdcctl" sweep trusted
say "entries of the other domain OTHER are gone:"
show_share Projects

step "A user is deleted on the domain side; the reconciliation's dry run, then the real run"
delete_on_domain bob
delete_on_domain carol
if [ "$mode" = real ]; then
  # A running winbindd trusts its cached listing for 300 s; a restarted one asks the controller.
  $domain_refresh >/dev/null 2>&1 && say "the member's winbindd restarted, so its listing is fresh"
fi
run "$pdcctl" reconcile --dry-run
run "$pdcctl" reconcile
run "$pdcctl" user-type 'EXAMPLE\carol'
run "$pdcctl" status

step "Leaving the domain: every domain account goes, and the shares are swept of domain entries"
run "$pdcctl" leave-domain --yes

step "Final state"
run "$pdcctl" status
show_share Projects
run "$pdcctl" run -- /usr/bin/getent passwd admin anna

step "The doctor walks the chain domain logins stand on, one line a link"
run "$pdcctl" doctor

step "The controller stops: the doctor names the links that broke, and what to do"
if [ "$mode" = real ]; then
  $dc_stop >/dev/null 2>&1 && say "stopped the controller dc1 (the member NAS1 and its winbindd keep running)"
else
  echo controller-down >/run/pdcsim/tools/domain && say "the stand-in domain's controller no longer answers"
fi
run "$pdcctl" doctor
echo
echo "${bold}done${off}"

#!/bin/bash
# pdcctl's bash completion, run as bash runs it: each case a command line
# (the cursor at its last word) and the words offered. The commands offered
# are those `pdcctl --help` lists, and every option offered for a command is
# one pdcctl takes there.
# Usage: completion_test.sh PDCCTL COMPLETION_FILE
set -u
pdcctl=$1
. "$2" || { echo "the completion file does not load"; exit 1; }
complete -p pdcctl | grep -q -- '-F _pdcctl' || { echo "pdcctl has no completion"; exit 1; }
fail=0

# complete WORD...: what _pdcctl offers for the line, the cursor on the last word.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _pdcctl pdcctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//'
}

expect() {  # EXPECTED WORD...
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [[ $got != "$want" ]]; then
    echo "'$*': offered '$got', expected '$want'"
    fail=1
  fi
}

commands=$("$pdcctl" --help | sed -n '/^commands:/,/^$/{/^  /{s/^  \([^ ]*\).*/\1/;p}}' | sort | tr '\n' ' ' | sed 's/ $//')
[[ -n $commands ]] || { echo "pdcctl --help lists no commands"; exit 1; }

expect "$commands"                        pdcctl ''
expect "--help --json --version"          pdcctl --
expect "sweep"                            pdcctl --json sw
expect "dc-ip dcs doctor"                 pdcctl d
expect "domain domain-dc"                 pdcctl sweep d
expect ""                                 pdcctl sweep local ''
expect "groups users"                     pdcctl remote ''
expect "both domain local"                pdcctl user-type root ''
expect "both domain local"                pdcctl --json group-type root ''
expect ""                                 pdcctl user-type root local ''
expect "root"                             pdcctl user-type roo
expect "root"                             pdcctl group-type roo
expect "root"                             pdcctl check-password roo
expect "--dry-run"                        pdcctl reconcile --d
expect "--help --json --yes"              pdcctl leave-domain --
expect "--help --json"                    pdcctl doctor --
expect "-- --help"                        pdcctl run ''
expect "getent"                           pdcctl run -- getent
expect "local"                            pdcctl user-type --json root lo

# Every option offered for a command is one it takes: with --help after it,
# pdcctl shows the command's usage instead of refusing the option.
for cmd in $commands; do
  [[ $cmd == run ]] && continue
  for opt in $(complete_line pdcctl "$cmd" --); do
    [[ $opt == --help ]] && continue
    "$pdcctl" "$cmd" "$opt" --help >/dev/null 2>&1 || { echo "pdcctl $cmd refuses $opt, which completion offers"; fail=1; }
  done
done

[[ $fail == 0 ]] && echo "completion: every case offers what it should"
exit "$fail"

# Sourced by run-tests and demo. The simulated appliance replaces /tmp and
# /run and lays its own layers over /etc, /usr, /var and /home, so nothing it
# runs may lie there: a checkout under one of those is copied to /opt (as
# root; readable by every user, as the unprivileged sandbox tests need) and
# the command runs from the copy.
pdc_run_outside_tmp() { # TOP COMMAND [ARGS...]
  local top=$1 cmd=$2
  shift 2
  case "$top/" in
    /tmp/* | /run/* | /var/* | /home/* | /etc/* | /usr/*) ;;
    *) return 0 ;;
  esac
  local copy rc
  if [ "$(id -u)" -ne 0 ]; then
    echo "$top lies in a tree that the simulated appliance replaces (/tmp /run /var /home /etc /usr): clone it elsewhere" >&2
    exit 2
  fi
  mkdir -p /opt
  copy=$(mktemp -d /opt/tavix-pdc.XXXXXX)
  echo "=== $top lies in a tree that the simulated appliance replaces: running from $copy"
  (cd "$top" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
  chmod 0755 "$copy"  # after tar, which gives it the mode of the checkout's top
  rc=0
  "$copy/$cmd" "$@" || rc=$?
  rm -rf -- "$copy"
  exit "$rc"
}

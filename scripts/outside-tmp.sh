# Sourced by run-tests and demo. The simulated appliance replaces /tmp and
# /run with fresh ones, so nothing it runs may lie there: a checkout under
# /tmp or /run is copied to /var/tmp and the command runs from the copy.
pdc_run_outside_tmp() { # TOP COMMAND [ARGS...]
  local top=$1 cmd=$2
  shift 2
  case "$top/" in
    /tmp/* | /run/*) ;;
    *) return 0 ;;
  esac
  local copy rc
  copy=$(mktemp -d /var/tmp/tavix-pdc.XXXXXX)
  echo "=== $top lies under /tmp or /run, which the simulated appliance replaces: running from $copy"
  (cd "$top" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
  rc=0
  "$copy/$cmd" "$@" || rc=$?
  rm -rf -- "$copy"
  exit "$rc"
}

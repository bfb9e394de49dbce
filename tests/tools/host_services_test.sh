#!/bin/bash
# How pdcctl finds the appliance's host services when it starts, inside the
# simulated appliance: each row a host library list (or none) and what
# pdcctl does with it. Where they cannot be loaded it prints one line and
# exits 5, for every command but --help and --version; a list or a library
# that others could write, or a relative path, is refused.
# Usage: host_services_test.sh PDCCTL HOST_LIBRARY
set -u
pdcctl=$1 host=$2
[[ -n ${PDC_SANDBOX:-} ]] || { echo "runs only inside the simulated appliance (pdc-sandbox)"; exit 1; }
list=/etc/pdcctl/host-libraries
lib=/usr/lib/pdcsim-test/libhost.so
mkdir -p /etc/pdcctl /usr/lib/pdcsim-test
install -m 0644 "$host" "$lib"
fail=0

# row NAME WANT_STATUS WANT_TEXT COMMAND...: WANT_TEXT in the one line of
# stderr (status 5) or in stdout (status 0).
row() {
  local name=$1 want=$2 text=$3 out err rc=0
  shift 3
  out=$("$@" 2>/tmp/err) || rc=$?
  err=$(cat /tmp/err)
  if [[ $rc != "$want" ]]; then
    echo "FAIL $name: status $rc, want $want ($err)"; fail=1; return
  fi
  if [[ $want == 5 ]]; then
    [[ -z $out && $(wc -l </tmp/err) == 1 && $err == "pdcctl: "*"$text"* ]] ||
      { echo "FAIL $name: stdout [$out], stderr [$err], want one line with [$text]"; fail=1; return; }
  else
    [[ $out == *"$text"* ]] || { echo "FAIL $name: stdout [$out], want [$text]"; fail=1; return; }
  fi
  echo "ok   $name"
}

rm -f "$list"
row "no list: status" 5 "host services are not loaded (Get_Profile_Boolean and" "$pdcctl" status
row "no list: names the list" 5 "$list: No such file or directory" "$pdcctl" user-type root
row "no list: run" 5 "host services are not loaded" "$pdcctl" run -- /bin/true
row "no list: --version" 0 "pdcctl " "$pdcctl" --version
row "no list: --help" 0 "commands:" "$pdcctl" --help
row "no list: a command's --help" 0 "usage: pdcctl status" "$pdcctl" status --help
# A sanitizer's runtime must come first among preloaded libraries.
first=$(ldd "$pdcctl" | awk '$1 ~ /^lib(asan|ubsan|tsan)\./ { printf "%s ", $3 }')
row "preloaded host, no list" 0 "domain mode:" env LD_PRELOAD="$first$lib" "$pdcctl" status

printf '# the host\n\n  %s  \n' "$lib" >"$list"; chmod 0644 "$list"
row "listed host" 0 "domain mode:" "$pdcctl" status
chmod 0666 "$list"
row "list writable by others" 5 "$list: writable by group or others" "$pdcctl" status
chmod 0644 "$list"
chmod 0664 "$lib"
row "library writable by its group" 5 "$lib: writable by group or others" "$pdcctl" status
chmod 0644 "$lib"
if [[ $PDC_SANDBOX == root ]]; then
  chown 65534 "$lib"
  row "library of another user" 5 "$lib: owned by another user" "$pdcctl" status
  chown 0 "$lib"
fi
printf 'usr/lib/pdcsim-test/libhost.so\n' >"$list"
row "relative path" 5 "not an absolute path" "$pdcctl" status
# The domain account library itself: loaded already, and of the caller's,
# it refers to the host services but defines none of them.
pdclib=$(ldd "$pdcctl" | awk '$1 ~ /^libTavix_PDC\.so/ { print $3 }')
printf '%s\n' "$pdclib" >"$list"
row "a library without the host services" 5 "do not define them" "$pdcctl" status
printf '/nonexistent/libhost.so\n' >"$list"
row "a library that is missing" 5 "/nonexistent/libhost.so: No such file or directory" "$pdcctl" status
rm -f "$list"; mkfifo "$list"
row "a FIFO for a list (never waited on)" 5 "$list: not a regular file" timeout 10 "$pdcctl" status
exit "$fail"

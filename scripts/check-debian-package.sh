#!/bin/sh
# Builds the Debian packages from a copy of the tree and runs lintian on them.
# With HOST_LIBRARY (the stand-in host, build/release/sim/host/libpdcsim_host.so)
# it then installs all three in the simulated appliance, as an operator would
# on the appliance, and checks that pdcctl and the pages work there, and that
# the installed pdcctl says what it needs where the host library is not listed.
# Usage: scripts/check-debian-package.sh WORK_DIR [HOST_LIBRARY]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$1
host=${2:-}
rm -rf "$work"
mkdir -p "$work/src"
(cd "$top" && git ls-files -z | xargs -0 tar -cf - ) | tar -xf - -C "$work/src"
cd "$work/src"
dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
lintian --fail-on error "$work"/*.changes
ls "$work"/*.deb
[ -n "$host" ] || exit 0

sandbox=$top/sim/sandbox/pdc-sandbox
"$sandbox" --share "$work" --host "$host" -- /bin/sh -euc '
  cd "$1"
  dpkg -i libtavix-pdc0_*.deb libtavix-pdc-dev_*.deb pdcctl_*.deb >dpkg.log 2>&1 ||
    { cat dpkg.log; echo "dpkg -i failed in the appliance"; exit 1; }
  # The fixture has no account "man": man-db says so, and works on.
  ! grep "^dpkg: " dpkg.log || { echo "dpkg -i complained"; exit 1; }
  pdcctl status | grep -q "^domain mode:" || { echo "pdcctl status failed"; exit 1; }
  man 3 Tavix_PDC 2>&1 | grep -q "^NAME" || { echo "man 3 Tavix_PDC failed"; exit 1; }
  man 3 PDC_Check_User_Password 2>&1 | grep -q PDC_Check_User_Password || { echo "man 3 PDC_Check_User_Password failed"; exit 1; }
  man pdcctl 2>&1 | grep -q "^NAME" || { echo "man pdcctl failed"; exit 1; }
  pkg-config --libs Tavix_PDC | grep -q -- -lTavix_PDC || { echo "pkg-config failed"; exit 1; }
  test -f /usr/share/bash-completion/completions/pdcctl
  rm /etc/pdcctl/host-libraries
  rc=0; pdcctl status >out 2>err || rc=$?
  [ "$rc" -eq 5 ] && [ ! -s out ] && [ "$(wc -l <err)" -eq 1 ] ||
    { echo "pdcctl without its host library: status $rc"; cat out err; exit 1; }
  echo "the packages install and work in the simulated appliance"
' sh "$work"

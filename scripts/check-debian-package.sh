#!/bin/sh
# Builds the Debian packages from a copy of the tree and runs lintian on them.
# Usage: scripts/check-debian-package.sh WORK_DIR
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work/src"
(cd "$top" && git ls-files -z | xargs -0 tar -cf - ) | tar -xf - -C "$work/src"
cd "$work/src"
dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
lintian --fail-on error "$work"/*.changes
ls "$work"/*.deb

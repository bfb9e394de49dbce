#!/bin/sh
# The Debian symbols file must list exactly the exported names.
set -eu
top=$1
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$top/scripts/gen-debian-symbols.sh" "$tmp"
if ! cmp -s "$tmp" "$top/debian/libtavix-pdc0.symbols"; then
  echo "debian/libtavix-pdc0.symbols is stale; run scripts/gen-debian-symbols.sh"
  diff "$top/debian/libtavix-pdc0.symbols" "$tmp" || true
  exit 1
fi
echo "symbols file matches"

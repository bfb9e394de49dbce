#!/bin/sh
# A C++ caller may switch the header's noexcept off and declare functions
# itself; without that switch the same program does not compile.
# Usage: check_own_declarations.sh CXX INCLUDE_DIR SOURCE
set -eu
cxx=$1 inc=$2 src=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for std in c++11 c++17 c++20; do
  "$cxx" -std=$std -pedantic -Wall -Wextra -Werror -I"$inc" -c "$src" -o "$tmp/own.o"
done
if "$cxx" -std=c++17 -DPDC_KEEP_NOEXCEPT -I"$inc" -c "$src" -o "$tmp/kept.o" 2> "$tmp/err"; then
  echo "own declarations compiled although the header kept noexcept"
  exit 1
fi
if ! grep -qi 'exception spec' "$tmp/err"; then
  echo "the program with noexcept kept failed for another reason:"
  cat "$tmp/err"
  exit 1
fi
echo "own declarations compile with TAVIX_PDC_NOEXCEPT empty (C++11, 17, 20), not without"

#!/bin/sh
# Writes debian/libtavix-pdc0.symbols from abi/exported-symbols.txt.
# Usage: scripts/gen-debian-symbols.sh [OUTPUT]   (default: the file in debian/)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/debian/libtavix-pdc0.symbols}
{
  echo "libTavix_PDC.so.0 libtavix-pdc0 #MINVER#"
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$top/abi/exported-symbols.txt" | sort -u |
    sed 's/.*/ &@Base 0.1.0/'
} > "$out"

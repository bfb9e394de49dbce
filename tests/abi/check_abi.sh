#!/bin/sh
# Compares the built library's ABI (public types, record layouts, signatures)
# with the stored baseline. An intended change updates the baseline with
# scripts/update-abi-baseline.sh in the same commit.
set -eu
lib=$1 baseline=$2 headers=$3
if ! command -v abidiff >/dev/null 2>&1; then
  echo "abidiff missing (Debian package abigail-tools)"; exit 1
fi
if ! readelf -S "$lib" | grep -q debug_info; then
  echo "library built without debug info; the ABI is compared in a RelWithDebInfo/Debug build"; exit 77
fi
abidiff --headers-dir2 "$headers" --drop-private-types --no-added-syms "$baseline" "$lib" && {
  echo "ABI matches the baseline"; exit 0; }
rc=$?
echo "abidiff exit $rc: the ABI differs from abi/libTavix_PDC.abi"
exit 1

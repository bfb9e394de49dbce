#!/bin/sh
# Records the ABI of a built library as the baseline the tests compare with.
# Usage: scripts/update-abi-baseline.sh BUILD_DIR   (a RelWithDebInfo build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
lib=$1/libTavix_PDC.so.0
abidw --headers-dir "$top/include" --drop-private-types --no-corpus-path \
  --out-file "$top/abi/libTavix_PDC.abi" "$lib"
echo "baseline written: abi/libTavix_PDC.abi"

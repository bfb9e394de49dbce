#!/bin/sh
# libTavix_PDC.so -> libTavix_PDC.so.0 -> libTavix_PDC.so.0.x.y, SONAME .so.0
set -eu
lib=$1 dir=$(dirname "$1")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libTavix_PDC.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
[ -L "$dir/libTavix_PDC.so" ] && [ -L "$dir/libTavix_PDC.so.0" ] || { echo "missing links"; exit 1; }
real=$(readlink -f "$dir/libTavix_PDC.so")
case "$real" in */libTavix_PDC.so.0.*.*) [ -f "$real" ] ;; *) echo "real file is $real"; exit 1 ;; esac
echo "ok: $soname -> $(basename "$real")"

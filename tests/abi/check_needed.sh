#!/bin/sh
# Fails on any NEEDED entry other than libc and the dynamic loader.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
bad=0
for n in $needed; do
  case "$n" in
    libc.so.6|ld-linux-x86-64.so.2) ;;
    *) echo "unexpected run-time dependency: $n"; bad=1 ;;
  esac
done
# The C++ runtime must not leak out as exported or versioned symbols.
if nm -D --defined-only "$1" | grep -E ' _Z|GLIBCXX|CXXABI' ; then
  echo "C++ runtime symbols are exported"; bad=1
fi
exit $bad

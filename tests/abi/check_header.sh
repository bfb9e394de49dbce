#!/bin/sh
# The public header stands alone and compiles cleanly as C and as C++.
set -eu
inc=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include <Tavix_PDC.h>\nint main(void) { return PDC_E_AUTH_FAILED == -503 ? 0 : 1; }\n' > "$tmp/t.c"
cp "$tmp/t.c" "$tmp/t.cpp"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$inc" -c "$tmp/t.c" -o "$tmp/c.o"
c++ -std=c++11 -pedantic -Wall -Wextra -Werror -I"$inc" -c "$tmp/t.cpp" -o "$tmp/cxx.o"
echo "header compiles as C99 and C++11"

#!/bin/sh
# The API's manual pages as installed: every exported name opens, with
# `man 3 NAME`, the page of its family, whose NAME line carries it; no page
# names a function the library does not export; man renders each page
# without a warning (as lintian checks them).
# Usage: check_man_pages.sh BUILD_DIR EXPORTED_SYMBOLS
set -eu
build=$1 exports=$2
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr --component development >/dev/null
mandir=$root/usr/share/man
fail=0

names=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$exports")
for name in $names; do
  page=$(man -M "$mandir" -w 3 "$name" 2>/dev/null) || { echo "no page for $name"; fail=1; continue; }
  # The page it opens lists the name in its NAME line.
  real=$(readlink -f "$page")
  line=$(sed -n '/^\.SH NAME$/{n;p;q}' "$real")
  case ", ${line%% \\- *}, " in
    *", $name, "*) ;;
    *) echo "$name opens $(basename "$real"), whose NAME line does not carry it"; fail=1 ;;
  esac
done

# Every name a page carries is exported (or is the overview page itself).
for page in "$mandir"/man3/*.3; do
  [ -L "$page" ] && continue
  line=$(sed -n '/^\.SH NAME$/{n;p;q}' "$page")
  for name in $(printf '%s\n' "${line%% \\- *}" | tr -d ','); do
    [ "$name.3" = "$(basename "$page")" ] && continue
    printf '%s\n' "$names" | grep -qx "$name" || { echo "$(basename "$page") names $name, which is not exported"; fail=1; }
  done
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "$(basename "$page"): $warnings"; fail=1; }
done

# Links stay inside the directory, so a package's compression can follow them.
for link in "$mandir"/man3/*.3; do
  [ -L "$link" ] || continue
  case $(readlink "$link") in */*) echo "$(basename "$link") links out of man3"; fail=1 ;; esac
done

[ "$fail" = 0 ] && echo "$(printf '%s\n' "$names" | wc -l) exported names, each with its page"
exit "$fail"

#!/bin/sh
# Compares the defined dynamic symbols of the library with the list.
set -eu
lib=$1 list=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list" | sort -u > "$tmp/want"
nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sed 's/@.*//' | sort -u > "$tmp/have"
if ! cmp -s "$tmp/want" "$tmp/have"; then
  echo "exported names differ from $list (< listed only, > exported only):"
  diff "$tmp/want" "$tmp/have" || true
  exit 1
fi
echo "exports match: $(wc -l < "$tmp/have") names"

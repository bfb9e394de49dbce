#!/bin/sh
# Installs the build into a scratch prefix as an integrator would, then:
# - builds the consumer against it with pkg-config and with CMake, each linked
#   with a host library at the appliance's own place (not the build tree's),
#   and runs both in the simulated appliance;
# - runs the installed pdcctl off the appliance (one line naming what it
#   needs, status 5, no loader error) and on it (SANDBOX_COMMAND's --host).
# Usage: run.sh BUILD_DIR HOST_LIBRARY SANDBOX_COMMAND...
set -eu
build=$1 host=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/consumer.XXXXXX")  # not /tmp: the sandbox has its own
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer: $*" >&2; exit 1; }
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc="$work/prefix/lib/pkgconfig"
[ -d "$pc" ] || pc=$(dirname "$(find "$work/prefix" -name Tavix_PDC.pc | head -n1)")

# The appliance's host library, where the appliance keeps it: the consumer
# links it by name from there, as README's "Linking a program" says.
appliance=$work/appliance/lib
mkdir -p "$appliance"
cp "$host" "$appliance/"
hostname=$(basename "$host" .so)
hostname=${hostname#lib}

# pkg-config
cc -o "$work/consumer-pc" "$here/project/consumer.c" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs Tavix_PDC) -L"$appliance" -l"$hostname" \
  -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir Tavix_PDC)" -Wl,-rpath,"$appliance"
# CMake package
cmake -S "$here/project" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DPDC_HOST_LIBRARY="$appliance/$(basename "$host")" -DCMAKE_BUILD_RPATH="$appliance" >/dev/null
cmake --build "$work/cm" >/dev/null
# Neither links anything of the build tree.
for exe in "$work/consumer-pc" "$work/cm/consumer"; do
  if ldd "$exe" | grep -F -- "$build/" | grep -v -F -- "$work/"; then
    fail "$exe links the build tree"
  fi
done

"$@" "$work/consumer-pc"
"$@" "$work/cm/consumer"

# The installed pdcctl. Off the appliance: no host library list on this
# machine (the row is meaningless where one exists).
pdcctl=$work/prefix/bin/pdcctl
"$pdcctl" --version >/dev/null || fail "installed pdcctl --version failed"
if [ ! -e /etc/pdcctl/host-libraries ]; then
  rc=0
  "$pdcctl" status >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 5 ] || fail "installed pdcctl off the appliance: status $rc, want 5 ($(cat "$work/err"))"
  [ ! -s "$work/out" ] || fail "installed pdcctl off the appliance printed: $(cat "$work/out")"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "installed pdcctl off the appliance: want one line: $(cat "$work/err")"
  grep -q "host services are not loaded.*/etc/pdcctl/host-libraries" "$work/err" ||
    fail "installed pdcctl off the appliance: $(cat "$work/err")"
fi
# On the appliance.
"$@" "$pdcctl" status >"$work/out" 2>&1 || fail "installed pdcctl status in the appliance: $(cat "$work/out")"
grep -q '^domain mode:' "$work/out" || fail "installed pdcctl status: $(cat "$work/out")"
echo "consumer: pkg-config and CMake consumers ran; installed pdcctl off and on the appliance"

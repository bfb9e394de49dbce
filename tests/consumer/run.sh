#!/bin/sh
# Installs the build into a scratch prefix, builds the consumer against it
# with pkg-config and with CMake, and runs both in the simulated appliance.
# Usage: run.sh BUILD_DIR HOST_LIBRARY SANDBOX_COMMAND...
set -eu
build=$1 host=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/consumer.XXXXXX")  # not /tmp: the sandbox has its own
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
hostdir=$(dirname "$host")
pc="$work/prefix/lib/pkgconfig"
[ -d "$pc" ] || pc=$(dirname "$(find "$work/prefix" -name Tavix_PDC.pc | head -n1)")

# pkg-config
cc -o "$work/consumer-pc" "$here/project/consumer.c" \
  $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs Tavix_PDC) "$host" \
  -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir Tavix_PDC)" -Wl,-rpath,"$hostdir"
# CMake package
cmake -S "$here/project" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DPDC_HOST_LIBRARY="$host" -DCMAKE_BUILD_RPATH="$hostdir" >/dev/null
cmake --build "$work/cm" >/dev/null

"$@" "$work/consumer-pc"
"$@" "$work/cm/consumer"

# Debian packages the build, the tests and the demo need. Sourced.
PDC_DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  binutils passwd grep coreutils util-linux iproute2
  samba winbind samba-ad-dc krb5-user smbclient dnsutils
  abigail-tools debhelper lintian devscripts
)

pdc_missing_deps() {
  local p missing=()
  for p in "${PDC_DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

pdc_install_deps() {
  local missing
  missing=$(pdc_missing_deps)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "=== installing: $missing"
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
  else
    echo "missing Debian packages (install them as root): $missing" >&2
    echo "continuing; tests that need them are skipped" >&2
  fi
}

# Debian packages the build, the tests and the demo need. Sourced.
PDC_DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  binutils passwd grep coreutils util-linux iproute2
  libnss-systemd
  libpam0g-dev pamtester vsftpd valgrind
  abigail-tools debhelper dpkg-dev lintian
  python3
)
# The private Samba domain is installed as it was measured: with the packages
# that Samba's own packages recommend.
PDC_DEB_PACKAGES_WITH_RECOMMENDS=(
  samba winbind samba-ad-dc krb5-user smbclient dnsutils ldb-tools
)

pdc_missing_deps() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

pdc_install_deps() {
  local plain with_rec
  plain=$(pdc_missing_deps "${PDC_DEB_PACKAGES[@]}")
  with_rec=$(pdc_missing_deps "${PDC_DEB_PACKAGES_WITH_RECOMMENDS[@]}")
  [ -z "$plain$with_rec" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "=== installing: $plain $with_rec"
    apt-get update -qq
    # shellcheck disable=SC2086
    [ -z "$plain" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $plain >/dev/null
    # shellcheck disable=SC2086
    [ -z "$with_rec" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $with_rec >/dev/null
  else
    echo "missing Debian packages (install them as root): $plain $with_rec" >&2
    echo "continuing; tests that need them are skipped" >&2
  fi
}

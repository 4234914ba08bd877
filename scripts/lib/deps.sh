# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared by the scripts: make sure the Debian packages a command needs are
# installed.  As root they are installed with apt-get; otherwise the exact
# command is printed and the caller stops.

# The packages the library and the examples need (-Dtests=false).
DOVRIK_LIBRARY_PACKAGES=(meson ninja-build pkg-config g++ libglib2.0-dev libfcgi-dev
  libsystemd-dev)
# The packages every build with the test suites needs.
DOVRIK_BUILD_PACKAGES=("${DOVRIK_LIBRARY_PACKAGES[@]}" googletest libgtest-dev binutils)

dovrik_missing_packages() {
  local p missing=()
  for p in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$p")
    fi
  done
  printf '%s\n' "${missing[@]}"
}

# ensure_packages PKG...: returns non-zero (after printing what to run) when
# something is missing and we may not install it.
ensure_packages() {
  local missing
  mapfile -t missing < <(dovrik_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] || [ -z "${missing[0]}" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

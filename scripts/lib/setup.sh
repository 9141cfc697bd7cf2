# shellcheck shell=bash disable=SC2034
# Sourced by the entry points in scripts/. Installs the Debian packages a run
# needs when they are missing; quick and silent when they are all there.

BMC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BMC_JOBS=$(nproc 2>/dev/null || echo 2)

# What each part of the build needs.
BMC_PACKAGES_NATIVE=(cmake ninja-build g++ pkgconf libgtest-dev libgmock-dev googletest libbenchmark-dev
                     libcli11-dev python3-serial locales)
# clang's libFuzzer (-fsanitize=fuzzer) comes with its compiler-rt package.
BMC_PACKAGES_FUZZ=(clang libclang-rt-14-dev)
BMC_PACKAGES_WINDOWS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                      mingw-w64-tools wine wine64 libwine-dev)
# The Python module, its tests and its benchmark, for Debian's own python3;
# pip install ./python builds with Debian's setuptools and pybind11 in a venv,
# and mypy checks the example against the stubs.
BMC_PACKAGES_PYTHON=(python3 python3-dev pybind11-dev python3-pytest python3-serial python3-pybind11
                     python3-setuptools python3-wheel python3-pip python3-venv mypy)

bmc_missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || echo "$pkg"
  done
}

# bmc_install_packages <package>...: installs the missing ones when run as root.
bmc_install_packages() {
  local missing
  mapfile -t missing < <(bmc_missing_packages "$@")
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

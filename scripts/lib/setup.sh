# shellcheck shell=bash disable=SC2034
# Sourced by the entry points in scripts/. Installs the Debian packages a run
# needs when they are missing; quick and silent when they are all there.

BMC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Parallel jobs for builds and tests: BMC_JOBS when set, never more than the
# machine's cores (Ninja's own default runs two more).
BMC_CORES=$(nproc 2>/dev/null || echo 2)
[[ ${BMC_JOBS:-} =~ ^[1-9][0-9]*$ ]] || BMC_JOBS=$BMC_CORES
if ((BMC_JOBS > BMC_CORES)); then BMC_JOBS=$BMC_CORES; fi

# What each part of the build needs.
BMC_PACKAGES_NATIVE=(cmake ninja-build g++ pkgconf libgtest-dev libgmock-dev googletest libbenchmark-dev
                     libcli11-dev python3-serial locales ser2net socat)
# clang's libFuzzer (-fsanitize=fuzzer) comes with its compiler-rt package.
BMC_PACKAGES_FUZZ=(clang libclang-rt-14-dev)
# Both bitnesses: the 32-bit DLL runs under Debian's 32-bit Wine in a WOW64
# prefix beside the 64-bit one; windowed controls need a display (xvfb).
BMC_PACKAGES_WINDOWS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                      g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
                      mingw-w64-tools wine wine64 wine32:i386 libwine-dev xvfb)
# The Python module, its tests and its benchmark, for Debian's own python3;
# pip install ./python builds with Debian's setuptools and pybind11 in a venv,
# and mypy checks the example against the stubs.
BMC_PACKAGES_PYTHON=(python3 python3-dev pybind11-dev python3-pytest python3-serial python3-pybind11
                     python3-setuptools python3-wheel python3-pip python3-venv mypy)
# brenikctl console: its HTTP server and JSON (the MQTT bridge's JSON too),
# npm for its chart library (a Node.js from elsewhere brings its own npm),
# and the browser its tests run.
BMC_PACKAGES_NATIVE+=(libcpp-httplib-dev nlohmann-json3-dev)
command -v npm >/dev/null 2>&1 || BMC_PACKAGES_NATIVE+=(npm)
BMC_PACKAGES_CONSOLE=(chromium chromium-driver python3-selenium python3-pytest)
# brenikctl mqtt: the C++ client (the first does not pull in the second), its
# Sparkplug B payloads (its JSON comes with the console's, above), and for
# its tests a broker of their own with its tools, a second client library
# and certificates for TLS; npm's sparkplug-payload comes with npm (above).
BMC_PACKAGES_MQTT=(libpaho-mqttpp-dev libpaho-mqtt-dev protobuf-compiler libprotobuf-dev
                   mosquitto mosquitto-clients python3-paho-mqtt python3-pytest openssl)
# The packages: the Windows installer (makensis), the Debian package's checks
# (lintian) and the library dependencies CPack reads (dpkg-shlibdeps).
BMC_PACKAGES_PACKAGING=(nsis lintian dpkg-dev)
# BrenikMotion, the Tango device server: Debian's Tango for building it,
# pytango clients, and a Tango database on a MariaDB server of the test's
# own (dbconfig-no-thanks: the database is the test's, not the machine's).
BMC_PACKAGES_TANGO=(libtango-dev python3-tango python3-pytest tango-test tango-db dbconfig-no-thanks mariadb-server
                    mariadb-client)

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
  # Packages of another architecture (wine32:i386) need it enabled first.
  local pkg arch
  for pkg in "${missing[@]}"; do
    [[ $pkg == *:* ]] || continue
    arch=${pkg##*:}
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch" || return 1
  done
  bmc_apt_get update -qq &&
    bmc_apt_get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# A fresh machine may be running its unattended upgrades. apt-get waits for
# the dpkg lock itself (DPkg::Lock::Timeout); the package lists' lock of
# apt-get update it does not wait for, so that is tried again until the same
# time has passed.
BMC_APT_LOCK_WAIT=600
bmc_apt_get() {
  local deadline=$((SECONDS + BMC_APT_LOCK_WAIT)) err rc
  err=$(mktemp) || return 1
  while :; do
    apt-get -o DPkg::Lock::Timeout="$BMC_APT_LOCK_WAIT" "$@" 2>"$err" && rc=0 || rc=$?
    ((rc != 0)) && grep -q 'Could not get lock' "$err" && ((SECONDS < deadline)) || break
    echo "== waiting for another package manager: $(grep -m 1 'Could not get lock' "$err")"
    sleep 5
  done
  cat "$err" >&2
  rm -f "$err"
  return "$rc"
}

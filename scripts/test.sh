#!/usr/bin/env bash
# The whole test suite: the layer check, the native suite, the installed
# package, the Python module, brenikctl's browser console and its MQTT bridge,
# the Debian package (installed and removed again), the Tango device server
# (without a database and with one on MariaDB), the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the thread tests
# under ThreadSanitizer, the fuzz harnesses for a short run, the Windows cross builds (64-bit and
# 32-bit), and the Windows legs under Wine on a virtual display: each
# bitness's cross-compiled suite and VBScript host scripts against its
# registered DLL, both bitnesses registered side by side, and the
# registration for the current user only.
#
# Every leg runs even when an earlier one fails. Each prints one line as it
# ends (name, passed, failed, seconds); a failing leg also shows the end of
# its log. Full logs stay in build/logs/. The last line is "N passed, N failed".
set -u -o pipefail
# shellcheck source=lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
cd "$BMC_ROOT" || exit 1

logs=build/logs
mkdir -p "$logs"
passed=0
failed=0
failures=()

# leg <name> <function> [args...]: runs the function with its output in
# build/logs/<name>.log. The function leaves "<passed> <failed>" in
# $leg_result; without one, the leg counts one check by its exit status.
leg() {
  local name=$1 log=$logs/$1.log start=$SECONDS rc ok bad
  shift
  leg_result=""
  "$@" >"$log" 2>&1 </dev/null
  rc=$?
  if [[ -n $leg_result ]]; then read -r ok bad <<<"$leg_result"
  elif ((rc == 0)); then ok=1 bad=0
  else ok=0 bad=1; fi
  # A leg that exits badly with no failure counted still fails.
  if ((rc != 0 && bad == 0)); then bad=1; fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  printf '%-10s %5d passed %4d failed %5ds\n' "$name" "$ok" "$bad" $((SECONDS - start))
  if ((bad > 0)); then
    failures+=("$name")
    echo "---- $name: end of $log"
    grep -E '\*\*\*Failed|FAILED|^FAIL|Failure$|: error|error:' "$log" | tail -n 40 | sed 's/^/    /'
    echo "----"
  fi
}

# ctest_leg <preset>: configure, build and run CTest; counts CTest's tests.
ctest_leg() {
  local preset=$1 out
  cmake --preset "$preset" && cmake --build --preset "$preset" -j "$BMC_JOBS" || return 1
  out=$(ctest --preset "$preset" -j "$BMC_JOBS" --no-tests=error 2>&1)
  local rc=$?
  echo "$out"
  # "100% tests passed, 0 tests failed out of 42"
  local bad total
  read -r bad total < <(sed -n 's/.* tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' <<<"$out" | tail -n 1)
  [[ -n ${total:-} ]] && leg_result="$((total - bad)) $bad"
  return "$rc"
}

# results_leg <results file> <command...>: a harness that writes "<passed> <failed>".
results_leg() {
  local results=$1
  shift
  rm -f "$results"
  "$@"
  local rc=$?
  [[ -r $results ]] && leg_result=$(<"$results")
  return "$rc"
}

# pip install ./python into a fresh venv over Debian's packages (nothing is
# downloaded), then pytest against that installed module; counts its passed,
# failed and errors.
python_leg() {
  local build=build/native venv=build/native/python-venv out
  compgen -G "$build/python/brenik*.so" >/dev/null || { echo "the brenik module was not built"; return 1; }
  rm -rf "$venv" python/build python/brenik.egg-info
  /usr/bin/python3 -m venv --system-site-packages --without-pip "$venv" &&
    BRENIK_BUILD_DIR=$PWD/$build "$venv/bin/python" -m pip install --no-build-isolation --no-index -q ./python ||
    { echo "pip install ./python failed"; return 1; }
  out=$(PYTHONDONTWRITEBYTECODE=1 BRENIK_SIM=$build/tools/brenik-sim \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q tests/python 2>&1)
  pytest_result $? "$out"
}

# pytest_result <exit status> <output>: shows the output, leaves pytest's
# counts in $leg_result and returns the exit status.
pytest_result() {
  local rc=$1 out=$2 summary ok bad
  echo "$out"
  # "2 failed, 21 passed, 1 xfailed, 1 error in 6.12s"
  summary=$(tail -n 1 <<<"$out")
  ok=$(grep -o '[0-9]* passed' <<<"$summary" | grep -o '[0-9]*')
  bad=$(( $(grep -o '[0-9]* failed' <<<"$summary" | grep -o '[0-9]*' || echo 0) +
          $(grep -o '[0-9]* error' <<<"$summary" | grep -o '[0-9]*' || echo 0) ))
  leg_result="${ok:-0} $bad"
  return "$rc"
}

# brenikctl console in headless Chromium against the simulator, and its
# request guards; the screenshot and the figures go to build/logs.
console_leg() {
  local build=build/native out
  [[ -x $build/tools/brenikctl ]] || { echo "brenikctl was not built"; return 1; }
  rm -f "$logs/console-figures.txt"
  out=$(PYTHONDONTWRITEBYTECODE=1 BRENIKCTL=$build/tools/brenikctl BRENIK_SIM=$build/tools/brenik-sim \
    BRENIK_LOGS=$logs /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/console 2>&1)
  pytest_result $? "$out"
}

# brenikctl mqtt against a mosquitto the tests start on loopback and
# brenik-sim; npm's sparkplug-payload is installed into build/mqtt/npm, and
# the figures go to build/logs/mqtt-figures.txt.
mqtt_leg() {
  local build=build/native out
  [[ -x $build/tools/brenikctl ]] || { echo "brenikctl was not built"; return 1; }
  rm -f "$logs/mqtt-figures.txt"
  out=$(PYTHONDONTWRITEBYTECODE=1 BRENIKCTL=$build/tools/brenikctl BRENIK_SIM=$build/tools/brenik-sim \
    BRENIK_NPM=$PWD/build/mqtt/npm BRENIK_LOGS=$logs /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/mqtt 2>&1)
  pytest_result $? "$out"
}

# Each fuzz harness for a short fixed number of runs from an empty corpus;
# fuzz/README.md gives the long run.
fuzz_leg() {
  cmake --preset fuzz && cmake --build --preset fuzz -j "$BMC_JOBS" || return 1
  local harness ok=0 bad=0
  for harness in frame_fuzz dispatch_fuzz control_fuzz http_fuzz; do
    echo "== $harness"
    if ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz/$harness -runs=3000 -seed=1 -max_len=512 \
        -artifact_prefix=build/fuzz/$harness- 2>&1 | tail -n 3; then
      ok=$((ok + 1))
    else
      echo "FAIL $harness"
      bad=$((bad + 1))
    fi
  done
  leg_result="$ok $bad"
}

# cross_leg <preset>: a Windows cross build.
cross_leg() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$BMC_JOBS"
}

# wine_leg <name> <build preset> <results file> <command...>: a Wine leg,
# which counts as failed without its build.
wine_leg() {
  local name=$1 build=$2
  shift 2
  if [[ " ${failures[*]} " == *" $build "* ]]; then
    echo "$name: skipped, no $build build"
    failed=$((failed + 1))
    failures+=("$name")
  else
    leg "$name" results_leg "$@"
  fi
}

# The Wine legs show windowed controls on a display of their own: Xvfb picks
# a free display number and reports it, so runs side by side never collide.
xvfb_pid=""
start_xvfb() {
  command -v Xvfb >/dev/null || { echo "warning: no Xvfb: the Wine legs have no display" >&2; return 1; }
  local fifo=$logs/xvfb.display display=""
  rm -f "$fifo" && mkfifo "$fifo" || return 1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >"$logs/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  read -r -t 30 display <"$fifo"
  rm -f "$fifo"
  if [[ -z $display ]]; then
    echo "warning: Xvfb reported no display (see $logs/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=:$display
}
stop_xvfb() {
  [[ -n $xvfb_pid ]] || return 0
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
}
trap stop_xvfb EXIT

echo "== packages"
bmc_install_packages "${BMC_PACKAGES_NATIVE[@]}" "${BMC_PACKAGES_PYTHON[@]}" "${BMC_PACKAGES_CONSOLE[@]}" \
  "${BMC_PACKAGES_MQTT[@]}" "${BMC_PACKAGES_FUZZ[@]}" "${BMC_PACKAGES_WINDOWS[@]}" "${BMC_PACKAGES_PACKAGING[@]}" \
  "${BMC_PACKAGES_TANGO[@]}" >"$logs/packages.log" 2>&1 ||
  echo "warning: packages could not be installed (see $logs/packages.log); legs that need them will fail" >&2

leg layers results_leg build/layers/results bash tests/layers/run.sh
leg native ctest_leg native
leg install results_leg build/install/results bash tests/install/run.sh
leg python python_leg
leg console console_leg
leg mqtt mqtt_leg
# The tools table against the brenikctl the install leg built from the package.
leg tools results_leg build/tools/results env PYTHONDONTWRITEBYTECODE=1 BRENIKCTL=build/install/brenikctl/brenikctl \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/tools
# BrenikMotion built from the installed package, its pytango tests without
# a database and with one.
leg tango results_leg build/tango/results bash tests/tango/run.sh

# The Debian package, built, checked by lintian, installed, used and removed
# (as root; tests/packaging/deb.sh leaves the machine as it found it).
deb_leg() {
  cmake --preset package && cmake --build --preset package -j "$BMC_JOBS" || return 1
  rm -f build/package/brenikmotionctrl_*.deb
  cpack --preset package || return 1
  results_leg build/deb/results bash tests/packaging/deb.sh build/package
}
leg deb deb_leg

# Any report stops the test that made it; LeakSanitizer is on with ASan.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=exitcode=23
leg asan ctest_leg asan
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# The thread tests (the preset's filter) under ThreadSanitizer.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
leg tsan ctest_leg tsan
unset TSAN_OPTIONS

leg fuzz fuzz_leg

leg windows cross_leg windows
leg windows32 cross_leg windows32
# The Windows installer carries both builds' DLLs.
if [[ " ${failures[*]} " == *" windows "* || " ${failures[*]} " == *" windows32 "* ]]; then
  echo "installer: skipped, no Windows builds"; failed=$((failed + 1)); failures+=(installer)
else
  leg installer cmake --build --preset windows -j "$BMC_JOBS" --target installer
fi
unset DISPLAY
start_xvfb
wine_leg wine windows build/windows/wine/results bash tests/wine/run.sh 64
wine_leg wine32 windows32 build/windows32/wine/results bash tests/wine/run.sh 32
wine_leg wine-both windows32 build/wine-both/results bash tests/wine/side_by_side.sh
wine_leg wine-user windows32 build/wine-user/results bash tests/wine/per_user.sh
wine_leg wine-installer installer build/wine-installer/results bash tests/wine/installer.sh
stop_xvfb

echo
if ((${#failures[@]})); then echo "failed: ${failures[*]} (logs in $logs/)"; fi
echo "$passed passed, $failed failed"
((failed == 0))

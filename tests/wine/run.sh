#!/usr/bin/env bash
# The Windows leg: the cross-compiled suite and the VBScript host scripts, run
# under Wine against the registered DLL, each talking to a native device
# simulator on a pseudo-terminal that Wine sees as a COM port; a
# multi-threaded C++ host; then the module unregistered (twice), registered
# from a folder the ANSI code page cannot spell, and unregistered again.
#
# run.sh [64|32]: the bitness (64 by default). The 64-bit leg needs
# build/windows, the 32-bit leg build/windows32 (DLL, suite, host), both
# build/native (brenik-sim). The 32-bit leg runs the 32-bit loader in a WOW64
# prefix, as 32-bit hosts run on 64-bit Windows. Windowed controls need a
# display (DISPLAY; scripts/test.sh starts Xvfb).
# Writes "<passed> <failed>" to <build>/wine/results for scripts/test.sh.
#
# Overrides (for trying the harness on its own): BRENIK_SIM, BMC_DLL,
# BMC_TESTS_EXE, BMC_HOST_SCRIPTS (a folder), BMC_GTEST_ARGS, BMC_WINE_LOADER.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

bits=${1:-64}
native_build=${BMC_NATIVE_BUILD:-$root/build/native}
case $bits in
  64) windows_build=${BMC_WINDOWS_BUILD:-$root/build/windows} loader=$wine64 ;;
  32) windows_build=${BMC_WINDOWS_BUILD:-$root/build/windows32} loader=$wine32 ;;
  *) echo "usage: $0 [64|32]" >&2; exit 2 ;;
esac
use_loader "${BMC_WINE_LOADER:-$loader}"
sim=${BRENIK_SIM:-$native_build/tools/brenik-sim}
host_scripts=${BMC_HOST_SCRIPTS:-$root/tests/host}
work=$windows_build/wine

dll=${BMC_DLL:-$(find_built "$windows_build" BrenikMotionCtrl.dll)}
tests_exe=${BMC_TESTS_EXE:-$(find_built "$windows_build" brenik_tests.exe)}
threads_exe=$(find_built "$windows_build" threads_host.exe)

# --- checks before anything runs ---------------------------------------------

missing=$(wine_missing "$wine")
[[ -n $dll && -f $dll ]] || missing+=" BrenikMotionCtrl.dll (under $windows_build)"
if [[ -n $missing ]]; then
  fail "wine leg" "missing:$missing"
  write_results
  exit 1
fi
# Windowed controls are shown and painted on a real display; without one that
# check fails, it is never skipped.
if [[ -z ${DISPLAY:-} ]]; then
  fail "display" "no X display (DISPLAY is not set): the windowed controls cannot be shown; scripts/test.sh starts Xvfb"
fi

echo "== Wine leg, $bits-bit: loader $wine ($("$wine" --version 2>&1)), server $WINESERVER, prefix $work/prefix, display ${DISPLAY:-none}"
make_prefix || { write_results; exit 1; }

dll_windows=$(windows_path "$dll")
if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 "$dll_windows"; then
  pass "regsvr32 $(basename "$dll")"
else
  fail "regsvr32 $(basename "$dll")" "$(tr -d '\r' <"$work/regsvr32.log")"
fi

# --- registration entries, read back as an administrator would ----------------
classes=(TolAxis TolNetInterface TolXYTable TolvaController TolvaControlSystem)
libid=""
for class in "${classes[@]}"; do
  p="HKCR\\BrenikMotionCtrl.$class"
  clsid=$(reg_value "$p\\CLSID")
  [[ -n $clsid ]] || { fail "reg query $class" "no CLSID under $p"; continue; }
  c="HKCR\\CLSID\\$clsid"
  expect_reg "$class.1" "C$class Object" "$p.1"
  expect_reg "$class CurVer" "BrenikMotionCtrl.$class.1" "$p\\CurVer"
  expect_reg "$class InprocServer32" "$dll_windows" "$c\\InprocServer32"
  expect_reg "$class ThreadingModel" apartment "$c\\InprocServer32" ThreadingModel
  expect_reg "$class ToolboxBitmap32" "$dll_windows, 1" "$c\\ToolboxBitmap32"
  expect_reg "$class MiscStatus" 131473 "$c\\MiscStatus\\1"
  libid=$(reg_value "$c\\TypeLib")
done
lib="HKCR\\TypeLib\\${libid:-?}\\1.0"
expect_reg "type library, locale 409" "$dll_windows" "$lib\\409\\win$bits"
expect_reg "type library, locale 0" "$dll_windows" "$lib\\0\\win$bits"

# --- the cross-compiled suite ------------------------------------------------

if [[ -z $tests_exe || ! -f $tests_exe ]]; then
  fail "brenik_tests.exe" "not built under $windows_build"
elif start_sim suite --control; then
  echo "== brenik_tests.exe (COM1 line, COM2 control)"
  out=$work/brenik_tests.out
  # shellcheck disable=SC2086
  BRENIK_SIM_LINE_PORT=COM1 BRENIK_SIM_CONTROL_PORT=COM2 BRENIK_SIM_LOG=$(windows_path "$sim_log") \
    run_logged 900 "$out.raw" "$wine" "$tests_exe" ${BMC_GTEST_ARGS:-}
  rc=$?
  stop_sims
  tr -d '\r' <"$out.raw" >"$out"
  cat "$out"
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$out" | tail -n 1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$out" | tail -n 1)
  passed=$((passed + ${ok:-0}))
  failed=$((failed + ${bad:-0}))
  if [[ -z $ok && -z $bad ]]; then
    # No summary line: the suite died on the way (Wine may still exit 0).
    fail "brenik_tests.exe" "no test summary (exit status $rc)"
  elif ((rc != 0)) && [[ -z $bad ]]; then
    fail "brenik_tests.exe" "exit status $rc"
  fi
  if crash=$(crash_in "$out"); then fail "brenik_tests.exe exits cleanly" "$crash"; fi
else
  fail "brenik_tests.exe" "no simulator"
fi

# --- the VBScript host scripts ------------------------------------------------

shopt -s nullglob
for script in "$host_scripts"/*.vbs; do
  run_host_script "$script" "$(basename "$script")"
done

# --- a multi-threaded C++ host --------------------------------------------------

# threads_host <mode> <port>...: the host against one simulator per port.
threads_host() {
  local mode=$1 port out rc
  shift
  for port in "$@"; do
    start_sim "threads-$mode-$port" --com "${port#COM}" || { stop_sims; fail "threads_host $mode" "no simulator"; return; }
  done
  echo "== threads_host $mode $*"
  out=$work/threads_host_$mode.out
  run_logged 300 "$out.raw" "$wine" "$threads_exe" "$mode" "$@"
  rc=$?
  stop_sims
  tr -d '\r' <"$out.raw" >"$out"
  sed 's/^/    /' "$out"
  if ((rc == 0)) && ! grep -q '^FAIL' "$out" && ! crash_in "$out" >/dev/null; then
    pass "threads_host $mode"
  else
    fail "threads_host $mode" "exit status $rc; $(grep -m 1 '^FAIL' "$out")$(crash_in "$out")"
  fi
}
if [[ -z $threads_exe ]]; then
  fail "threads_host.exe" "not built under $windows_build"
else
  threads_host own COM1 COM2 COM3 COM4
  threads_host shared COM1
fi

# --- unregistration, and registration from a folder of any name ---------------

# keys_gone <label>: no ProgID key and no type library is left.
keys_gone() {
  local class left=""
  for class in "${classes[@]}"; do
    reg_key_exists "HKCR\\BrenikMotionCtrl.$class.1" && left+=" BrenikMotionCtrl.$class.1"
    reg_key_exists "HKCR\\BrenikMotionCtrl.$class" && left+=" BrenikMotionCtrl.$class"
  done
  reg_key_exists "$lib" && left+=" $lib"
  if [[ -z $left ]]; then pass "$1: no keys left"; else fail "$1: keys left" "$left"; fi
}
# regsvr <label> <args...>: regsvr32 quietly, passing on exit status 0.
regsvr() {
  local label=$1
  shift
  if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 /s "$@"; then pass "$label"
  else fail "$label" "exit status $?"; fi
}

regsvr "unregister" /u "$dll_windows"
regsvr "unregister again, nothing left" /u "$dll_windows"
keys_gone "unregistered"

wide_dir="$work/Prüfstand Ω 测试"
mkdir -p "$wide_dir" && cp "$dll" "$wide_dir/"
wide_dll=$(windows_path "$wide_dir/BrenikMotionCtrl.dll")
regsvr "register from $(basename "$wide_dir")" "$wide_dll"
BMC_EXPECT_DLL=$wide_dll run_host_script "$here/every_class.vbs" "every class by ProgID from $(basename "$wide_dir")"
regsvr "unregister from $(basename "$wide_dir")" /u "$wide_dll"
keys_gone "unregistered from $(basename "$wide_dir")"

write_results
echo "wine leg ($bits-bit): $passed passed, $failed failed"
((failed == 0))

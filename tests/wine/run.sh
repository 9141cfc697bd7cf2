#!/usr/bin/env bash
# The Windows leg: the cross-compiled suite and the VBScript host scripts, run
# under Wine against the registered DLL, each talking to a native device
# simulator on a pseudo-terminal that Wine sees as a COM port.
#
# run.sh [64|32]: the bitness (64 by default). The 64-bit leg needs
# build/windows, the 32-bit leg build/windows32 (DLL, suite), both
# build/native (brenik-sim). The 32-bit leg runs the 32-bit loader in a WOW64
# prefix, as 32-bit hosts run on 64-bit Windows.
# Writes "<passed> <failed>" to <build>/wine/results for scripts/test.sh.
#
# Overrides (for trying the harness on its own): BRENIK_SIM, BMC_DLL,
# BMC_TESTS_EXE, BMC_HOST_SCRIPTS (a folder), BMC_GTEST_ARGS, BMC_WINE_LOADER.
set -u -o pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bits=${1:-64}
native_build=${BMC_NATIVE_BUILD:-$root/build/native}
case $bits in
  64) windows_build=${BMC_WINDOWS_BUILD:-$root/build/windows} loader=/usr/lib/wine/wine64 ;;
  32) windows_build=${BMC_WINDOWS_BUILD:-$root/build/windows32} loader=/usr/lib/wine/wine ;;
  *) echo "usage: $0 [64|32]" >&2; exit 2 ;;
esac

# --- the loader this leg means -------------------------------------------------
# /usr/bin/wine takes the 32-bit loader whenever one is installed; its reg then
# reads the other registry view and its cscript runs a 64-bit DLL out of
# process. So every Wine program here is started by one named loader, which is
# also the one Wine starts further programs with (WINELOADER). The prefix is
# always 64-bit (WOW64 for the 32-bit leg): it is made by the 64-bit loader
# and served by the 64-bit server.
export WINELOADER=${BMC_WINE_LOADER:-$loader}
export WINESERVER=/usr/lib/wine/wineserver64
wine64=/usr/lib/wine/wine64
wine=$WINELOADER
sim=${BRENIK_SIM:-$native_build/tools/brenik-sim}
host_scripts=${BMC_HOST_SCRIPTS:-$root/tests/host}
work=$windows_build/wine

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }

# Windows path of a Unix path: Wine's Z: drive is the Unix root.
windows_path() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

find_built() {  # find_built <dir> <file name>: the one the build made, not a CMake probe
  find "$1" -name "$2" -type f -not -path '*/CMakeFiles/*' 2>/dev/null | head -n 1
}

dll=${BMC_DLL:-$(find_built "$windows_build" BrenikMotionCtrl.dll)}
tests_exe=${BMC_TESTS_EXE:-$(find_built "$windows_build" brenik_tests.exe)}

# --- Wine prefix of our own -------------------------------------------------

export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts

wine_started=0
sim_pid=""
sim_in_fd=""
sim_out_fd=""

stop_sim() {
  [[ -n $sim_pid ]] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  [[ -n $sim_in_fd ]] && exec {sim_in_fd}>&-
  # A simulator that ignores SIGTERM must not hang the run. The deadline is a
  # builtin read with a time-out on a fifo nobody writes: no extra process.
  (read -r -t 10 <>"$work/never"; kill -KILL "$sim_pid" 2>/dev/null) &
  local watchdog=$!
  wait "$sim_pid" 2>/dev/null
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  [[ -n $sim_out_fd ]] && exec {sim_out_fd}<&-
  sim_pid="" sim_in_fd="" sim_out_fd=""
}

# run_logged <seconds> <output file> <command>...: a command with a deadline,
# its output into a file, never a pipe (Wine's service processes inherit it and
# would hold a pipe open until wineserver ends). In the background, so that a
# signal to this harness is acted on at once and ends the command too.
child_pid=""
run_logged() {
  local seconds=$1 out=$2; shift 2
  timeout "$seconds" "$@" >"$out" 2>&1 &
  child_pid=$!
  wait "$child_pid"
  local rc=$?
  child_pid=""
  return "$rc"
}

cleanup() {
  if [[ -n $child_pid ]]; then
    kill -TERM "$child_pid" 2>/dev/null
    wait "$child_pid" 2>/dev/null
  fi
  stop_sim
  if ((wine_started)); then
    "$WINESERVER" -k 2>/dev/null
    "$WINESERVER" -w 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

write_results() { mkdir -p "$work"; echo "$passed $failed" >"$work/results"; }

# start_sim <name> [brenik-sim options...]
# Starts a simulator and points COM1 (and COM2 with --control) at its ptys.
# Sets sim_log to its frame log. Readiness is the simulator printing its pty
# paths; nothing is timed.
start_sim() {
  local name=$1; shift
  local dir=$work/sim/$name control=0 arg
  for arg in "$@"; do [[ $arg == --control ]] && control=1; done
  rm -rf "$dir"; mkdir -p "$dir"
  mkfifo "$dir/stdin" "$dir/stdout"
  sim_log=$dir/frames.log
  "$sim" --log "$sim_log" "$@" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
  sim_pid=$!
  # The simulator never reads its stdin; the fifo only gives it one.
  exec {sim_in_fd}>"$dir/stdin"
  exec {sim_out_fd}<"$dir/stdout"
  local line_pty="" control_pty=""
  if ! IFS= read -r -t 20 -u "$sim_out_fd" line_pty || [[ -z $line_pty ]] ||
     { ((control)) && ! IFS= read -r -t 20 -u "$sim_out_fd" control_pty; }; then
    echo "brenik-sim $* did not report its pty:" >&2
    sed 's/^/    /' "$dir/stderr" >&2
    stop_sim
    return 1
  fi
  ln -sfn "$line_pty" "$work/com1"
  if ((control)); then ln -sfn "$control_pty" "$work/com2"; fi
  return 0
}

# Header lines of a host script, "' <key>: <value>", from its leading comment block.
script_header() {  # script_header <file> <key>
  tr -d '\r' <"$1" | awk -v key="$2" '
    !/^'"'"'/ { exit }
    { line = $0; sub(/^'"'"'[[:space:]]*/, "", line) }
    index(line, key ":") == 1 { line = substr(line, length(key) + 2); sub(/^[[:space:]]+/, "", line); print line }'
}

# Frame bytes as a pattern: case-insensitive hex, any separator between bytes.
frame_pattern() {
  local pattern="" byte
  for byte in $1; do pattern+="${pattern:+[^0-9A-Fa-f]*}$byte"; done
  printf '%s' "$pattern"
}

# frame_sent <log> <bytes>: the host sent that frame. Where the log marks
# direction ("rx" is what the simulator received), only received frames count:
# a reply that merely echoes the request is no proof that it was sent.
frame_sent() {
  [[ -f $1 ]] || return 1
  local pattern
  pattern=$(frame_pattern "$2")
  if grep -qw rx "$1"; then
    grep -Eiq "(^|[[:space:]])rx[[:space:]].*$pattern" "$1"
  else
    grep -Eiq "$pattern" "$1"
  fi
}

# --- checks before anything runs ---------------------------------------------

missing=""
[[ -x $sim ]] || missing+=" brenik-sim ($sim)"
[[ -n $dll && -f $dll ]] || missing+=" BrenikMotionCtrl.dll (under $windows_build)"
[[ -x $WINELOADER ]] || missing+=" Wine loader $WINELOADER"
[[ -x $WINESERVER ]] || missing+=" $WINESERVER"
[[ -x $wine64 ]] || missing+=" $wine64"
if [[ -n $missing ]]; then
  fail "wine leg" "missing:$missing"
  write_results
  exit 1
fi

# Windowed controls are shown and painted on a real display (scripts/test.sh
# starts Xvfb); without one that check fails, it is never skipped.
if [[ -z ${DISPLAY:-} ]]; then
  fail "display" "no X display (DISPLAY is not set): the windowed controls cannot be shown; scripts/test.sh starts Xvfb"
fi

echo "== Wine leg, $bits-bit: loader $WINELOADER ($("$WINELOADER" --version 2>&1)), server $WINESERVER, prefix $WINEPREFIX, display ${DISPLAY:-none}"
rm -rf "$work"; mkdir -p "$work"
mkfifo "$work/never"
wine_started=1
if ! run_logged 300 "$work/wineboot.log" "$wine64" wineboot -i; then
  fail "wineboot" "see $work/wineboot.log"
  write_results
  exit 1
fi

# COM1 and COM2 are fixed links inside the work folder; each simulator
# retargets them, so the registry and wineserver are set up only once.
ln -sfn /dev/null "$work/com1"
ln -sfn /dev/null "$work/com2"
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$work/com1" /f >/dev/null &&
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM2 /t REG_SZ /d "$work/com2" /f >/dev/null ||
  { fail "COM port mapping"; write_results; exit 1; }
# The port mapping is read when wineserver starts.
"$WINESERVER" -k; "$WINESERVER" -w
# One persistent server for the whole run; its own output goes to a log.
"$WINESERVER" -p 2>>"$work/wineserver.log"

if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 "$(windows_path "$dll")"; then
  pass "regsvr32 $(basename "$dll")"
else
  fail "regsvr32 $(basename "$dll")" "$(tr -d '\r' <"$work/regsvr32.log")"
fi

# --- registration entries, read back as an administrator would ----------------
# reg_value <key> [<value name>]: the data of a string value ("" for the default).
reg_value() {
  local key=$1 name=${2:-}
  # Into a file, like every Wine program here, never a pipe.
  if [[ -n $name ]]; then
    "$wine" reg query "$key" /v "$name" >"$work/reg.out" 2>/dev/null
  else
    "$wine" reg query "$key" /ve >"$work/reg.out" 2>/dev/null
  fi
  tr -d '\r' <"$work/reg.out" | sed -n 's/^    [^ ].*    REG_SZ    //p' | head -n 1
}
# expect_reg <label> <wanted> <key> [<value name>]
expect_reg() {
  local got
  got=$(reg_value "$3" "${4:-}")
  if [[ $got == "$2" ]]; then pass "reg query $1"; else fail "reg query $1" "'$got', wanted '$2'"; fi
}
dll_windows=$(windows_path "$dll")
for class in TolAxis TolNetInterface TolXYTable TolvaController TolvaControlSystem; do
  p="HKCR\\BrenikMotionCtrl.$class"
  clsid=$(reg_value "$p\\CLSID")
  [[ -n $clsid ]] || continue  # a class this build does not have yet
  c="HKCR\\CLSID\\$clsid"
  expect_reg "$class.1" "C$class Object" "$p.1"
  expect_reg "$class CurVer" "BrenikMotionCtrl.$class.1" "$p\\CurVer"
  expect_reg "$class InprocServer32" "$dll_windows" "$c\\InprocServer32"
  expect_reg "$class ThreadingModel" apartment "$c\\InprocServer32" ThreadingModel
  expect_reg "$class ToolboxBitmap32" "$dll_windows, 1" "$c\\ToolboxBitmap32"
  expect_reg "$class MiscStatus" 131473 "$c\\MiscStatus\\1"
done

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
  stop_sim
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
else
  fail "brenik_tests.exe" "no simulator"
fi

# --- the VBScript host scripts ------------------------------------------------
# A script passes when cscript exits 0, no line starts with "FAIL", and every
# frame it expects ("' expect-frame: 01 28 ...") is in the simulator's log
# (and none it rules out with "' expect-no-frame: ...").
# "' sim: <options>" gives the simulator's options; "' sim: none" runs without.
# The script finds its frame log in the environment as BRENIK_SIM_LOG.

shopt -s nullglob
for script in "$host_scripts"/*.vbs; do
  name=$(basename "$script" .vbs)
  opts=$(script_header "$script" sim | head -n 1)
  sim_log=""
  if [[ $opts != none ]]; then
    # shellcheck disable=SC2086
    if ! start_sim "$name" $opts; then fail "$name.vbs" "no simulator"; continue; fi
  fi
  echo "== $name.vbs${opts:+ (sim: $opts)}"
  out=$work/$name.out
  BRENIK_SIM_LOG=${sim_log:+$(windows_path "$sim_log")} \
    run_logged 300 "$out.raw" "$wine" cscript //nologo "$(windows_path "$script")"
  rc=$?
  stop_sim
  tr -d '\r' <"$out.raw" >"$out"
  sed 's/^/    /' "$out"
  why=""
  ((rc == 0)) || why="exit status $rc"
  grep -q '^FAIL' "$out" && why=${why:-"reported FAIL"}
  while IFS= read -r frame; do
    [[ -n $frame ]] || continue
    frame_sent "$sim_log" "$frame" || why+="${why:+; }frame not sent: $frame"
  done < <(script_header "$script" expect-frame)
  while IFS= read -r frame; do
    [[ -n $frame ]] || continue
    frame_sent "$sim_log" "$frame" && why+="${why:+; }frame sent: $frame"
  done < <(script_header "$script" expect-no-frame)
  if [[ -z $why ]]; then pass "$name.vbs"; else fail "$name.vbs" "$why"; fi
done

write_results
echo "wine leg ($bits-bit): $passed passed, $failed failed"
((failed == 0))

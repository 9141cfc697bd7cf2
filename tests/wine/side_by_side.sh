#!/usr/bin/env bash
# Both bitnesses registered in one WOW64 prefix, as 32-bit and 64-bit hosts
# meet them on 64-bit Windows: each bitness's cscript drives the simulator
# with its own DLL, loaded in process, and unregistering either one leaves
# the other working. Shared keys (ProgIDs, the type library's key) stay while
# a registration needs them; the type library's entries are per bitness.
#
# Needs build/windows, build/windows32 and build/native (brenik-sim).
# Writes "<passed> <failed>" to build/wine-both/results for scripts/test.sh.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

work=$root/build/wine-both
sim=${BRENIK_SIM:-$root/build/native/tools/brenik-sim}
dll64=$(find_built "$root/build/windows" BrenikMotionCtrl.dll)
dll32=$(find_built "$root/build/windows32" BrenikMotionCtrl.dll)
host_script=$root/tests/host/axis_road.vbs

missing=$(wine_missing "$wine32")
[[ -n $dll64 ]] || missing+=" the 64-bit BrenikMotionCtrl.dll (build/windows)"
[[ -n $dll32 ]] || missing+=" the 32-bit BrenikMotionCtrl.dll (build/windows32)"
if [[ -n $missing ]]; then
  fail "side by side" "missing:$missing"
  write_results
  exit 1
fi

echo "== both bitnesses in one prefix: $work/prefix"
make_prefix || { write_results; exit 1; }

# as_bits <64|32>: that bitness's loader and DLL for what follows.
as_bits() {
  if [[ $1 == 64 ]]; then use_loader "$wine64"; dll=$dll64 other_dll=$dll32
  else use_loader "$wine32"; dll=$dll32 other_dll=$dll64; fi
  dll_windows=$(windows_path "$dll")
  platform=win$1 other_platform=win$((96 - $1))
}

regsvr() {  # regsvr <64|32> [/u]
  as_bits "$1"
  local flags=("${@:2}") label="regsvr32 ${2:+$2 }$1-bit"
  if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 /s "${flags[@]}" "$dll_windows"; then pass "$label"
  else fail "$label" "exit status $?"; fi
}

# Wine's loader trace names each DLL a process loads, with backslashes doubled.
trace_name() { local p; p=$(windows_path "$1"); printf 'Loaded L"%s"' "${p//\\/\\\\}"; }
loaded_its_own_dll() {
  grep -qF "$(trace_name "$dll")" "$1" && ! grep -qF "$(trace_name "$other_dll")" "$1"
}
drives() {  # drives <64|32>: that bitness's cscript runs a host script on its own DLL
  as_bits "$1"
  WINEDEBUG=-all,+loaddll run_host_script "$host_script" "$1-bit cscript drives the simulator" loaded_its_own_dll
}

lib=""
class_key=""
# registered <64|32> <yes|no>: that bitness's view has the class, and the
# type library its entry.
registered() {
  as_bits "$1"
  local has=no
  reg_key_exists "$class_key" && has=yes
  if [[ $has == "$2" ]]; then pass "$1-bit class key: $2"; else fail "$1-bit class key" "$has, wanted $2"; fi
  has=no
  [[ -n $(reg_value "$lib\\409\\$platform") && -n $(reg_value "$lib\\0\\$platform") ]] && has=yes
  if [[ $has == "$2" ]]; then pass "$platform type library entries: $2"; else fail "$platform type library entries" "$has, wanted $2"; fi
}
progids_kept() {
  if reg_key_exists 'HKCR\BrenikMotionCtrl.TolAxis.1' && reg_key_exists 'HKCR\BrenikMotionCtrl.TolAxis'; then
    pass "ProgIDs kept while $1 is registered"
  else
    fail "ProgIDs kept while $1 is registered"
  fi
}
helpdir_of() {  # helpdir_of <64|32>: the shared help directory is that module's folder
  as_bits "$1"
  local want
  want=$(windows_path "$(dirname "$dll")")
  expect_reg "HELPDIR is the $1-bit module's folder" "$want" "$lib\\HELPDIR"
}

regsvr 64
regsvr 32
as_bits 64
clsid=$(reg_value 'HKCR\BrenikMotionCtrl.TolAxis\CLSID')
libid=$(reg_value "HKCR\\CLSID\\$clsid\\TypeLib")
class_key="HKCR\\CLSID\\$clsid"
lib="HKCR\\TypeLib\\$libid\\1.0"
registered 64 yes
registered 32 yes
drives 64
drives 32

regsvr 32 /u
registered 32 no
registered 64 yes
progids_kept "the 64-bit DLL"
helpdir_of 64
drives 64

regsvr 32
regsvr 64 /u
registered 64 no
registered 32 yes
progids_kept "the 32-bit DLL"
helpdir_of 32
drives 32

regsvr 32 /u
if reg_key_exists 'HKCR\BrenikMotionCtrl.TolAxis.1' || reg_key_exists "$lib"; then
  fail "both unregistered" "ProgID or type library key left"
else
  pass "both unregistered: no ProgID or type library key left"
fi

write_results
echo "side by side: $passed passed, $failed failed"
((failed == 0))

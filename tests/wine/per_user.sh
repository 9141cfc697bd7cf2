#!/usr/bin/env bash
# Registration for the current user only, as a user without administrator
# rights makes it: regsvr32 /n /i:user puts the classes, ProgIDs and type
# library under HKCU\Software\Classes and writes nothing under
# HKLM\Software\Classes; /u /n /i:user takes all of it away again. Each
# bitness that was built is registered with the regsvr32 of its own loader.
#
# A host finds a per-user class only where HKEY_CLASSES_ROOT merges the
# user's classes into the machine's. Whether this Wine does is probed with a
# per-user alias of a class Wine itself provides; where it does not, the
# host check is reported as not possible here rather than passed.
#
# Needs build/windows (and build/windows32 for the 32-bit case).
# Writes "<passed> <failed>" to build/wine-user/results for scripts/test.sh.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

work=$root/build/wine-user
sim=${BRENIK_SIM:-$root/build/native/tools/brenik-sim}
dll64=$(find_built "$root/build/windows" BrenikMotionCtrl.dll)
dll32=$(find_built "$root/build/windows32" BrenikMotionCtrl.dll)
classes=(TolAxis TolNetInterface TolXYTable TolvaController TolvaControlSystem)

missing=$(wine_missing)
[[ -n $dll64 ]] || missing+=" the 64-bit BrenikMotionCtrl.dll (build/windows)"
if [[ -n $missing ]]; then
  fail "per-user registration" "missing:$missing"
  write_results
  exit 1
fi

echo "== per-user registration: $work/prefix"
make_prefix || { write_results; exit 1; }

# snapshot <name>: both class roots as reg export writes them.
snapshot() {
  local root
  for root in HKLM HKCU; do
    "$wine64" reg export "$root\\Software\\Classes" "$(windows_path "$work/$1.$root.reg")" /y >"$work/reg.out" 2>&1 ||
      fail "reg export $root ($1)" "$(tr -d '\r' <"$work/reg.out")"
  done
}
same_as() {  # same_as <label> <root> <snapshot> <snapshot>
  if cmp -s "$work/$3.$2.reg" "$work/$4.$2.reg"; then pass "$1"
  else fail "$1" "$(diff <(iconv -f UTF-16LE -t UTF-8 "$work/$3.$2.reg" | tr -d '\r') \
                          <(iconv -f UTF-16LE -t UTF-8 "$work/$4.$2.reg" | tr -d '\r') | head -n 8 | tr '\n' ' ')"; fi
}

# Does a host of this Wine find a class registered for the user alone?
reads_user_classes=0
"$wine64" reg add 'HKCU\Software\Classes\BrenikProbe.Dictionary\CLSID' /ve /d '{EE09B103-97E0-11CF-978F-00A02463E06F}' /f \
  >/dev/null 2>&1
printf 'Set d = CreateObject("BrenikProbe.Dictionary")\r\nWScript.Echo "created"\r\n' >"$work/probe.vbs"
use_loader "$wine64"
run_logged 120 "$work/probe.out" "$wine64" cscript //nologo "$(windows_path "$work/probe.vbs")"
grep -q '^created' "$work/probe.out" && reads_user_classes=1
"$wine64" reg delete 'HKCU\Software\Classes\BrenikProbe.Dictionary' /f >/dev/null 2>&1
echo "== this Wine's HKEY_CLASSES_ROOT $( ((reads_user_classes)) && echo merges || echo does not merge) the user's classes"

regsvr() {  # regsvr <label> <args...>
  local label=$1
  shift
  if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 /s "$@"; then pass "$label"
  else fail "$label" "exit status $?"; fi
}

for bits in 64 32; do
  if [[ $bits == 64 ]]; then dll=$dll64 loader=$wine64
  else dll=$dll32 loader=$wine32; fi
  if [[ -z $dll ]]; then
    fail "$bits-bit per-user registration" "no $bits-bit BrenikMotionCtrl.dll built"
    continue
  fi
  [[ -x $loader ]] || { fail "$bits-bit per-user registration" "no loader $loader"; continue; }
  use_loader "$loader"
  dll_windows=$(windows_path "$dll")
  snapshot "before$bits"

  regsvr "$bits-bit regsvr32 /n /i:user" /n /i:user "$dll_windows"
  snapshot "user$bits"
  same_as "$bits-bit: nothing written under HKLM\\Software\\Classes" HKLM "before$bits" "user$bits"

  # What a host looks up, read from the user's classes in this bitness's view.
  for class in "${classes[@]}"; do
    p="HKCU\\Software\\Classes\\BrenikMotionCtrl.$class"
    clsid=$(reg_value "$p.1\\CLSID")
    [[ -n $clsid ]] || { fail "$bits-bit $class for the user" "no CLSID under $p.1"; continue; }
    [[ $(reg_value "$p\\CurVer") == "BrenikMotionCtrl.$class.1" ]] || fail "$bits-bit $class CurVer for the user"
    expect_reg "$bits-bit $class InprocServer32 for the user" "$dll_windows" \
      "HKCU\\Software\\Classes\\CLSID\\$clsid\\InprocServer32"
    libid=$(reg_value "HKCU\\Software\\Classes\\CLSID\\$clsid\\TypeLib")
  done
  expect_reg "$bits-bit type library for the user" "$dll_windows" \
    "HKCU\\Software\\Classes\\TypeLib\\${libid:-?}\\1.0\\409\\win$bits"

  if ((reads_user_classes)); then
    BMC_EXPECT_DLL=$dll_windows run_host_script "$here/every_class.vbs" "$bits-bit host creates every class (per user)"
  else
    echo "NOTE  $bits-bit host creating every class: not possible with this Wine (no per-user classes in HKCR)"
  fi

  regsvr "$bits-bit regsvr32 /u /n /i:user" /u /n /i:user "$dll_windows"
  regsvr "$bits-bit regsvr32 /u /n /i:user again, nothing left" /u /n /i:user "$dll_windows"
  snapshot "after$bits"
  same_as "$bits-bit: the user's classes as before" HKCU "before$bits" "after$bits"
  same_as "$bits-bit: the machine's classes as before" HKLM "before$bits" "after$bits"
  # An unknown option is refused, never taken for a machine-wide registration.
  if run_logged 120 "$work/regsvr32.log" "$wine" regsvr32 /s /n /i:everyone "$dll_windows"; then
    fail "$bits-bit regsvr32 /n /i:everyone refused"
  else
    pass "$bits-bit regsvr32 /n /i:everyone refused"
  fi
  snapshot "refused$bits"
  same_as "$bits-bit: a refused option writes nothing" HKLM "before$bits" "refused$bits"
done

write_results
echo "per-user registration: $passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# The Windows installer under Wine, in a 64-bit prefix with both loaders, as
# lab IT would use it: installed silently (/S), both DLLs registered, a
# 64-bit and a 32-bit VBScript host each driving the simulator by ProgID
# with its own installed DLL, the entry under Add/Remove Programs; installed
# again over itself, and a newer build over an older one, with both hosts
# still working; uninstalled silently, after which the registry and the
# prefix's files are as they were before the first install and neither host
# can create the objects. Then the same for the current user alone
# (/CURRENTUSER): nothing under HKLM, and all of it gone after uninstalling.
# Last, in a 32-bit prefix, as on 32-bit Windows: only the 32-bit DLL.
#
# Needs build/windows (with its installer target built), build/windows32
# and build/native (brenik-sim). The older build is made here from the same
# files with version 1.0.0.0.
# Writes "<passed> <failed>" to build/wine-installer/results for scripts/test.sh.
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

work=$root/build/wine-installer
sim=${BRENIK_SIM:-$root/build/native/tools/brenik-sim}
win64=$root/build/windows
installer=$(find "$win64" -maxdepth 1 -name 'BrenikMotionCtrl-*-setup.exe' | sort | tail -n 1)
dll32=$(find_built "$root/build/windows32" BrenikMotionCtrl.dll)
host_script=$root/tests/host/axis_road.vbs

missing=$(wine_missing "$wine32")
[[ -n $installer ]] || missing+=" the installer (cmake --build --preset windows --target installer)"
[[ -n $dll32 ]] || missing+=" the 32-bit BrenikMotionCtrl.dll (build/windows32)"
command -v makensis >/dev/null || missing+=" makensis (nsis)"
if [[ -n $missing ]]; then
  fail "installer" "missing:$missing"
  write_results
  exit 1
fi
version=$(basename "$installer" | sed 's/^BrenikMotionCtrl-\(.*\)-setup\.exe$/\1/')

echo "== the installer $(basename "$installer") ($(stat -c %s "$installer") bytes) in $work/prefix"
make_prefix || { write_results; exit 1; }

# The older build: the same files, an older version.
older=$work/BrenikMotionCtrl-1.0.0.0-setup.exe
if makensis -V1 -DVERSION=1.0.0.0 -DDLL64="$(find_built "$win64" BrenikMotionCtrl.dll)" -DDLL32="$dll32" \
     -DREFERENCE="$win64/BrenikMotionCtrl-reference.html" -DEXAMPLES="$win64/installer/examples" \
     -DEXAMPLES_DELETE="$win64/installer/examples_delete.nsh" -DOUTFILE="$older" \
     "$root/packaging/windows/BrenikMotionCtrl.nsi" >"$work/makensis.log" 2>&1; then
  pass "an older build of the installer (1.0.0.0)"
else
  fail "an older build of the installer" "$(tail -n 5 "$work/makensis.log")"
fi

# The prefix's own loader (64-bit here; the 32-bit prefix below has only the other).
own=$wine64
program_files='C:\Program Files\BrenikMotionCtrl'
unix_dir() { printf '%s/drive_c/%s' "$WINEPREFIX" "$1"; }
installed_dir=$(unix_dir "Program Files/BrenikMotionCtrl")
wine_user=$(id -un)
user_dir=$(unix_dir "users/$wine_user/AppData/Local/Programs/BrenikMotionCtrl")
user_files="C:\\users\\$wine_user\\AppData\\Local\\Programs\\BrenikMotionCtrl"
uninst_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenikMotionCtrl'

# The registry and the prefix's files, as a comparison sees them. Wine's own
# bookkeeping of a run (temp folders, the system parameters it keeps for a
# session under HKCU\Software\Wine) is no file or key of the installer's.
snapshot() {  # snapshot <name>
  local root
  for root in HKLM HKCU; do
    "$own" reg export "$root\\Software" "$(windows_path "$work/$1.$root.reg")" /y >"$work/reg.out" 2>&1 ||
      fail "reg export $root ($1)"
    iconv -f UTF-16LE -t UTF-8 "$work/$1.$root.reg" | tr -d '\r' |
      awk '/^\[/ { skip = index($0, "[HKEY_CURRENT_USER\\Software\\Wine\\Temporary System Parameters") == 1 } !skip' \
      >"$work/$1.$root.txt"
  done
  (cd "$WINEPREFIX/drive_c" && find . \( -path './users/*/Temp' -o -path './users/*/AppData/Local/Temp' \
     -o -path './windows/temp' \) -prune -o -print | sort) >"$work/$1.files"
}
same_as() {  # same_as <label> <snapshot> <snapshot>
  local diffs="" part
  for part in HKLM.txt HKCU.txt files; do
    diff "$work/$2.$part" "$work/$3.$part" >"$work/$3.$part.diff" || diffs+=" $part: $(grep '^[<>]' "$work/$3.$part.diff" | head -n 4 | tr '\n' ' ')"
  done
  if [[ -z $diffs ]]; then pass "$1"; else fail "$1" "$diffs"; fi
}

# run_setup <label> <exe> <args...>: the installer, with the 32-bit loader it needs.
run_setup() {
  local label=$1 exe=$2
  shift 2
  use_loader "$wine32"
  if run_logged 300 "$work/setup.log" "$wine32" "$(windows_path "$exe")" "$@"; then pass "$label"
  else fail "$label" "exit status $?; $(tr -d '\r' <"$work/setup.log" | tail -n 3)"; fi
}

# A silent uninstaller copies itself away and returns at once; it is done
# when its key and its folder are gone.
wait_gone() {  # wait_gone <label> <hive> <folder>
  local deadline=$((SECONDS + 120))
  while reg_key_exists "$2\\$uninst_key" || [[ -e $3 ]]; do
    if ((SECONDS > deadline)); then fail "$1" "still there after 120 s: $(ls "$3" 2>&1 | head -n 3 | tr '\n' ' ')"; return; fi
    read -r -t 1 <>"$work/never"
  done
  pass "$1"
}
run_uninstall() {  # run_uninstall <label> <Windows folder> <its Unix path> <hive> [/CURRENTUSER]
  local label=$1 windir=$2 dir=$3 hive=$4
  shift 4
  use_loader "$wine32"
  if ! run_logged 300 "$work/uninstall.log" "$wine32" "$windir\\uninstall.exe" /S "$@"; then
    fail "$label" "exit status $?"
    return
  fi
  use_loader "$own"
  wait_gone "$label" "$hive" "$dir"
}

listed() {  # listed <version>: Add/Remove Programs (Wine's uninstaller) lists that version
  use_loader "$own"
  run_logged 120 "$work/list.out" "$own" uninstaller --list
  if tr -d '\r' <"$work/list.out" | grep -q "BrenikMotionCtrl $1"; then pass "Add/Remove Programs lists BrenikMotionCtrl $1"
  else fail "Add/Remove Programs lists BrenikMotionCtrl $1" "$(tr -d '\r' <"$work/list.out" | tr '\n' ' ')"; fi
}

# Wine's loader trace names each DLL a process loads, with backslashes doubled.
trace_name() { local p=$1; printf 'Loaded L"%s"' "${p//\\/\\\\}"; }
expected_dll=""
loaded_installed_dll() { grep -qiF "$(trace_name "$expected_dll")" "$1"; }
drive() {  # drive <64|32> <label>: that bitness's cscript drives the simulator with its installed DLL
  if [[ $1 == 64 ]]; then use_loader "$wine64"; expected_dll="$program_files\\x64\\BrenikMotionCtrl.dll"
  else use_loader "$wine32"; expected_dll="$program_files\\x86\\BrenikMotionCtrl.dll"; fi
  WINEDEBUG=-all,+loaddll run_host_script "$host_script" "$1-bit host drives the simulator $2" loaded_installed_dll
}

printf 'On Error Resume Next\r\nSet o = CreateObject("BrenikMotionCtrl.TolAxis.1")\r\nIf Err.Number = 0 Then WScript.Echo "created" Else WScript.Echo "refused " & Hex(Err.Number)\r\n' \
  >"$work/create.vbs"
cannot_create() {  # cannot_create <64|32>
  if [[ $1 == 64 ]]; then use_loader "$wine64"; else use_loader "$wine32"; fi
  run_logged 120 "$work/create.out" "$wine" cscript //nologo "$(windows_path "$work/create.vbs")"
  if tr -d '\r' <"$work/create.out" | grep -q '^refused'; then pass "$1-bit host cannot create the objects"
  else fail "$1-bit host cannot create the objects" "$(tr -d '\r' <"$work/create.out")"; fi
}

# Wine's first run of each program writes its own keys; that happens here,
# before the snapshot the uninstall is held against. Windows always has the
# user's class root; a fresh prefix gets it here.
"$own" reg add 'HKCU\Software\Classes' /f >/dev/null 2>&1
cannot_create 64
cannot_create 32
run_logged 120 "$work/list.out" "$own" uninstaller --list
snapshot before

# --- machine-wide ------------------------------------------------------------------
run_setup "silent install $version" "$installer" /S
for f in x64/BrenikMotionCtrl.dll x86/BrenikMotionCtrl.dll BrenikMotionCtrl-reference.html examples/move_axis.vbs \
         examples/move.py uninstall.exe; do
  [[ -f $installed_dir/$f ]] || fail "installed $f" "not in $installed_dir"
done
listed "$version"
drive 64 "after a silent install"
drive 32 "after a silent install"

run_setup "the same version again over itself" "$installer" /S
drive 64 "after installing the same version again"
drive 32 "after installing the same version again"

run_uninstall "silent uninstall" "$program_files" "$installed_dir" HKLM
run_setup "silent install of the older build" "$older" /S
listed 1.0.0.0
run_setup "silent install of $version over 1.0.0.0" "$installer" /S
listed "$version"
use_loader "$own"
expect_reg "one entry, the newer version" "$version" "HKLM\\$uninst_key" DisplayVersion
drive 64 "after the newer build over the older"
drive 32 "after the newer build over the older"

# A host's own file in the folder stays, and so does the folder it is in.
echo "keep me" >"$installed_dir/examples/mine.txt"
run_logged 300 "$work/uninstall.log" "$wine32" "$program_files\\uninstall.exe" /S
use_loader "$own"
deadline=$((SECONDS + 120))
while reg_key_exists "HKLM\\$uninst_key" || [[ -e $installed_dir/uninstall.exe ]]; do
  ((SECONDS < deadline)) || break
  read -r -t 1 <>"$work/never"
done
if [[ -f $installed_dir/examples/mine.txt ]] && [[ -z $(find "$installed_dir" -type f ! -name mine.txt) ]]; then
  pass "uninstall leaves a host's own file and takes every file of its own"
else
  fail "uninstall leaves a host's own file and takes every file of its own" "$(find "$installed_dir" -type f | head -n 5 | tr '\n' ' ')"
fi
rm -rf "$installed_dir"

snapshot after
same_as "after the silent uninstall the registry and the files are as before the first install" before after
cannot_create 64
cannot_create 32

# --- for the current user only -------------------------------------------------------
run_setup "silent install for the current user only" "$installer" /S /CURRENTUSER
snapshot user
if diff "$work/before.HKLM.txt" "$work/user.HKLM.txt" >"$work/user.HKLM.diff"; then
  pass "a current-user install writes nothing under HKLM"
else
  fail "a current-user install writes nothing under HKLM" "$(grep '^[<>]' "$work/user.HKLM.diff" | head -n 4 | tr '\n' ' ')"
fi
use_loader "$own"
expect_reg "the user's Add/Remove Programs entry" "BrenikMotionCtrl $version" "HKCU\\$uninst_key" DisplayName
[[ -f $user_dir/x64/BrenikMotionCtrl.dll && -f $user_dir/x86/BrenikMotionCtrl.dll ]] &&
  pass "both DLLs in the user's programs folder" || fail "both DLLs in the user's programs folder" "$(ls -R "$user_dir" 2>&1 | head -n 5)"
clsid=$(reg_value 'HKCU\Software\Classes\BrenikMotionCtrl.TolAxis.1\CLSID')
expect_reg "TolAxis registered for the user (64-bit)" "$user_files\\x64\\BrenikMotionCtrl.dll" \
  "HKCU\\Software\\Classes\\CLSID\\$clsid\\InprocServer32"
run_uninstall "silent uninstall for the current user" "$user_files" "$user_dir" HKCU /CURRENTUSER
snapshot user_after
same_as "after the current user's uninstall the registry and the files are as before" before user_after

# --- 32-bit Windows: only the 32-bit DLL ------------------------------------------------
"$WINESERVER" -k; "$WINESERVER" -w
export WINEARCH=win32 WINESERVER=/usr/lib/wine/wineserver32 WINEPREFIX=$work/prefix32
own=$wine32
use_loader "$wine32"
installed_dir=$(unix_dir "Program Files/BrenikMotionCtrl")
if ! [[ -x $WINESERVER ]] || ! run_logged 300 "$work/wineboot32.log" "$wine32" wineboot -i; then
  fail "a 32-bit prefix" "see $work/wineboot32.log"
else
  "$wine32" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  for n in 1 2 3 4; do
    "$wine32" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$work/com$n" /f >/dev/null
  done
  "$WINESERVER" -k; "$WINESERVER" -w
  "$WINESERVER" -p 2>>"$work/wineserver.log"
  "$wine32" reg add 'HKCU\Software\Classes' /f >/dev/null 2>&1
  cannot_create 32
  run_logged 120 "$work/list.out" "$own" uninstaller --list
  snapshot before32
  run_setup "32-bit Windows: silent install" "$installer" /S
  if [[ -f $installed_dir/x86/BrenikMotionCtrl.dll && ! -e $installed_dir/x64 ]]; then
    pass "32-bit Windows: only the 32-bit DLL installed"
  else
    fail "32-bit Windows: only the 32-bit DLL installed" "$(ls "$installed_dir" 2>&1 | tr '\n' ' ')"
  fi
  listed "$version"
  drive 32 "on 32-bit Windows"
  run_uninstall "32-bit Windows: silent uninstall" "$program_files" "$installed_dir" HKLM
  snapshot after32
  same_as "32-bit Windows: after the uninstall the registry and the files are as before" before32 after32
  cannot_create 32
fi

write_results
echo "installer: $passed passed, $failed failed"
((failed == 0))

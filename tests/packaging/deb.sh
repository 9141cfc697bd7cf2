#!/usr/bin/env bash
# The Debian package as a user meets it: lintian's verdict, then installed
# with apt-get install ./brenikmotionctrl_*.deb and used with no environment
# set (brenikctl --sim scan, the Python module, the example built with
# pkg-config alone and run against the installed simulator, the reference
# page), then removed with apt-get remove, after which no file of the
# package is left (dpkg's record of it is purged afterwards). Run as root on a machine where the package is not
# installed; whatever happens, the package is removed again on the way out.
#
# deb.sh [package build folder]: build/package by default (cpack --preset package).
# Writes "<passed> <failed>" to build/deb/results for scripts/test.sh, and
# the package's size and lintian's warnings to build/deb/figures.txt.
set -u -o pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Absolute: apt-get takes a relative path without "./" for a package name.
build=$(cd "${1:-$root/build/package}" && pwd) || exit 1
work=$root/build/deb
rm -rf "$work"; mkdir -p "$work"
package=brenikmotionctrl

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
finish() { echo "$passed $failed" >"$work/results"; exit $((failed > 0)); }

installed() { dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; }
we_installed=0
remove_package() {
  ((we_installed)) || return 0
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$package" >>"$work/apt.log" 2>&1 </dev/null
  we_installed=0
}
trap remove_package EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mapfile -t debs < <(find "$build" -maxdepth 1 -name "${package}_*.deb" | sort)
if ((${#debs[@]} != 1)); then
  fail "one ${package}_*.deb in $build" "found ${#debs[@]} (cpack --preset package makes it)"
  finish
fi
deb=${debs[0]}
size=$(stat -c %s "$deb")
pass "$(basename "$deb"): $size bytes"

# --- lintian -------------------------------------------------------------------
lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1
errors=$(grep -c '^E:' "$work/lintian.txt")
if ((errors == 0)); then pass "lintian: no error"
else fail "lintian: $errors errors" "$(grep '^E:' "$work/lintian.txt" | head -n 10 | tr '\n' ';')"; fi
{
  echo "package $(basename "$deb") $size bytes"
  echo "lintian warnings:"
  grep '^W:' "$work/lintian.txt" | sed 's/^W: [^:]*: /  /' | sort -u
} >"$work/figures.txt"
cat "$work/figures.txt"

# --- installed -------------------------------------------------------------------
if [[ $(id -u) != 0 ]]; then
  fail "install" "run as root: the package is installed into /usr and removed again"
  finish
fi
if installed; then
  fail "install" "$package is installed already; this check needs it absent, and leaves it as it found it"
  finish
fi
# The package's own files (not its folders), as dpkg will own them.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/files"
left_before=$(while IFS= read -r f; do [[ -e $f || -L $f ]] && echo "$f"; done <"$work/files")
[[ -z $left_before ]] || fail "no file of the package before installing" "$(head -n 5 <<<"$left_before" | tr '\n' ' ')"

we_installed=1
if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 </dev/null && installed; then
  pass "apt-get install ./$(basename "$deb")"
else
  fail "apt-get install ./$(basename "$deb")" "$(tail -n 5 "$work/apt.log")"
  finish
fi

# Nothing of this tree or of the caller's environment: a login's PATH alone.
clean() { (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 timeout 120 "$@"); }
check() {  # check <label> <command...>
  local label=$1 out
  shift
  if out=$(clean "$@" 2>&1); then pass "$label"; else fail "$label" "$(tail -n 5 <<<"$out")"; fi
}

check "brenikctl --sim scan" brenikctl --sim scan
check "python3: import brenik; brenik.Dispatch('BrenikMotionCtrl.TolAxis.1')" \
  /usr/bin/python3 -c "import brenik; brenik.Dispatch('BrenikMotionCtrl.TolAxis.1')"
check "Python's help shows the reference" /usr/bin/python3 -c "
import brenik
doc = brenik.Dispatch('BrenikMotionCtrl.TolAxis.1').MoveAbsolute.__doc__
assert 'Line: (40, Destination high word' in doc, doc"
check "the stubs are installed for type checkers" test -f /usr/lib/python3/dist-packages/brenik-stubs/__init__.pyi
check "brenikctl members TolAxis --long" sh -c 'brenikctl members TolAxis --long | grep -q "^-- TolAxis.MoveAbsolute"'
check "the reference page" test -s /usr/share/doc/$package/BrenikMotionCtrl-reference.html

# The example with pkg-config alone, run against the installed simulator.
if clean sh -c "g++ /usr/share/doc/$package/examples/move_axis.cpp \$(pkg-config --cflags --libs BrenikMotionCtrl) \
      -o '$work/move_axis'" >"$work/example.log" 2>&1; then
  pass "the example builds with pkg-config alone"
  coproc SIM { exec env -i PATH=/usr/bin:/bin brenik-sim; }
  sim_pid=$SIM_PID
  if IFS= read -r -t 20 -u "${SIM[0]}" pty; then
    out=$(clean "$work/move_axis" "$pty" 2>&1)
    [[ $out == "axis 1 at 1000" ]] && pass "the example moves the simulator's axis" || fail "the example runs" "$out"
  else
    fail "the example runs" "brenik-sim reported no pty"
  fi
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
else
  fail "the example builds with pkg-config alone" "$(tail -n 5 "$work/example.log")"
fi

# --- removed ---------------------------------------------------------------------
remove_package
if installed; then fail "apt-get remove $package" "still installed"; else pass "apt-get remove $package"; fi
# dpkg's own record of the removed package goes too: the machine is as it was.
dpkg --purge "$package" >>"$work/apt.log" 2>&1
left=$(while IFS= read -r f; do [[ -e $f || -L $f ]] && echo "$f"; done <"$work/files")
if [[ -z $left ]]; then pass "no file of the package left ($(wc -l <"$work/files") files)"
else fail "files left after apt-get remove" "$(head -n 5 <<<"$left" | tr '\n' ' ')"; fi
for dir in /usr/include/BrenikMotionCtrl /usr/share/doc/$package /usr/lib/python3/dist-packages/brenik-stubs; do
  [[ -e $dir ]] && fail "folder left after apt-get remove" "$dir"
done
finish

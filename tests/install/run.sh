#!/usr/bin/env bash
# The library as a Linux user gets it: installed into a fresh prefix, the
# example built out of tree with find_package and again with pkg-config,
# and from the sources with add_subdirectory, each run against the installed
# simulator on a pty as the README shows, the installed brenikctl run,
# brenikctl built out of tree (for the tools table), and the export list
# checked.
# Prints one "PASS"/"FAIL" line per check; writes "<passed> <failed>" to
# build/install/results for scripts/test.sh.
set -u -o pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$root/build/install
source "$root/tests/support/prefix.sh"
install_prefix

lib=$(find "$prefix" -name 'libBrenikMotionCtrl.so.*.*' | head -n 1)
libdir=$(dirname "$lib")

# The export list is the public API and nothing else.
nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | c++filt | sed 's/@@.*//' | sort >"$work/exports"
sort "$root/tests/install/exports.txt" >"$work/exports.expected"
if diff -u "$work/exports.expected" "$work/exports" >"$work/exports.diff"; then
  pass "exports: $(wc -l <"$work/exports") symbols, as listed"
else fail "exports" "$(cat "$work/exports.diff")"; fi
# The installed headers declare what the library exports and nothing more:
# each compiles on its own, and one program takes the address of every
# function they declare, built with find_package and with pkg-config. Every
# export is declared, but for the entry points COM finds by name (Dll*).
inc=$prefix/include/BrenikMotionCtrl every=$work/every_function
mkdir -p "$every"
mapfile -t headers < <(cd "$inc" && find . -name '*.h' | sed 's|^\./||' | sort)
alone=()
for h in "${headers[@]}"; do
  g++ -fsyntax-only -Wall -Wextra -Werror -x c++ -I"$inc" - <<<"#include <$h>" 2>>"$every/alone.log" || alone+=("$h")
done
((${#alone[@]} == 0)) && pass "each of the ${#headers[@]} installed headers compiles on its own" ||
  fail "installed headers compile on their own" "${alone[*]}: $(head -n 5 "$every/alone.log")"
if printf '#include <%s>\n' "${headers[@]}" | g++ -E -x c++ -I"$inc" - >"$every/all.i" 2>"$every/gen.log" &&
   python3 "$root/tests/install/every_function.py" "$inc" names <"$every/all.i" >"$every/declared" 2>>"$every/gen.log" &&
   python3 "$root/tests/install/every_function.py" "$inc" program "${headers[@]}" <"$every/all.i" \
     >"$every/every_function.cpp" 2>>"$every/gen.log"; then
  sed -e 's/(.*//' -e 's/\[abi:[a-z0-9]*\]//g' "$work/exports" | grep -v '^Dll' | sort >"$every/exported"
  if diff -u "$every/exported" "$every/declared" >"$every/names.diff"; then
    pass "the headers declare $(wc -l <"$every/declared") functions: every export but Dll*, nothing else"
  else fail "declared functions equal the exports (- exported only, + declared only)" "$(cat "$every/names.diff")"; fi
  if cmake -S "$root/tests/install/every_function" -B "$every/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
       -DBMC_EVERY_FUNCTION="$every/every_function.cpp" >"$every/cmake.log" 2>&1 &&
     cmake --build "$every/cmake" >>"$every/cmake.log" 2>&1 && out=$("$every/cmake/every_function" 2>&1); then
    pass "every declared function links with find_package ($out)"
  else fail "every declared function links with find_package" "$(grep -m 8 -iE 'error|undefined' "$every/cmake.log")"; fi
  if g++ "$every/every_function.cpp" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs BrenikMotionCtrl) \
       -o "$every/every_function_pc" 2>"$every/pc.log" && out=$(LD_LIBRARY_PATH=$libdir "$every/every_function_pc" 2>&1); then
    pass "every declared function links with pkg-config ($out)"
  else fail "every declared function links with pkg-config" "$(grep -m 8 -iE 'error|undefined' "$every/pc.log")"; fi
else fail "list of declared functions" "$(cat "$every/gen.log")"; fi

soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libBrenikMotionCtrl.so.1 ]] && pass "soname $soname" || fail "soname" "$soname"

# Out of tree, with find_package.
if cmake -S "$root/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/examples.log" 2>&1 &&
   cmake --build "$work/examples" -j "$jobs" >>"$work/examples.log" 2>&1; then pass "example built with find_package"
else fail "example built with find_package" "$(tail -n 5 "$work/examples.log")"; fi

# And with pkg-config, whose flags leave the language standard to the user.
export PKG_CONFIG_PATH=$libdir/pkgconfig
if flags=$(pkg-config --cflags --libs BrenikMotionCtrl) &&
   g++ "$root/examples/move_axis.cpp" $flags -o "$work/move_axis_pc" 2>"$work/pc.log"; then
  pass "example built with pkg-config"
else fail "example built with pkg-config" "$(cat "$work/pc.log")"; fi
if [[ $flags != *-std=* ]] &&
   g++ -std=c++20 -c "$root/examples/move_axis.cpp" $flags -o "$work/move_axis_20.o" 2>"$work/pc20.log"; then
  pass "pkg-config states no standard; the example builds as C++20"
else fail "pkg-config states no standard; the example builds as C++20" "$flags $(cat "$work/pc20.log")"; fi

# And from the sources, with add_subdirectory.
if cmake -S "$root/tests/install/subdir" -B "$work/subdir" -G Ninja -DBMC_SOURCE_DIR="$root" >"$work/subdir.log" 2>&1 &&
   cmake --build "$work/subdir" -j "$jobs" --target move_axis >>"$work/subdir.log" 2>&1; then pass "example built with add_subdirectory"
else fail "example built with add_subdirectory" "$(grep -m 5 -i error "$work/subdir.log")"; fi

# Run them against the installed simulator, with nothing of the build tree
# on the search path.
[[ -x $prefix/bin/brenik-sim && -x $prefix/bin/brenikctl ]] && pass "brenikctl and brenik-sim installed" ||
  fail "brenikctl and brenik-sim installed" "$(ls "$prefix/bin" 2>&1)"
run_example() {  # run_example <name> <binary>
  local out sim_pid pty
  [[ -x $2 ]] || { fail "$1 runs" "not built"; return; }
  [[ -x $prefix/bin/brenik-sim ]] || { fail "$1 runs" "no installed brenik-sim"; return; }
  coproc SIM { exec "$prefix/bin/brenik-sim"; }
  sim_pid=$SIM_PID
  if ! IFS= read -r -t 20 -u "${SIM[0]}" pty; then fail "$1 runs" "no simulator"; kill "$sim_pid"; return; fi
  out=$(LD_LIBRARY_PATH=$libdir timeout 60 "$2" "$pty" 2>&1)
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
  [[ $out == "axis 1 at 1000" ]] && pass "$1 moves the axis" || fail "$1 moves the axis" "$out"
}
run_example "example (find_package)" "$work/examples/move_axis"
run_example "example (pkg-config)" "$work/move_axis_pc"
run_example "example (add_subdirectory)" "$work/subdir/move_axis"

# The installed host finds its library and the simulator next to itself.
if out=$(cd "$work" && env -u LD_LIBRARY_PATH -u BRENIK_SIM timeout 60 "$prefix/bin/brenikctl" --sim scan 2>&1); then
  pass "installed brenikctl --sim scan"
else fail "installed brenikctl --sim scan" "$out"; fi

# brenikctl from its own sources against the package alone, as any user's
# program is built; the tools table (tests/tools) runs against this build.
# The chart library comes from the native build's download when there is
# one, as on a machine without npm.
ctl=$work/brenikctl
uplot=()
[[ -r $build/tools/uplot/uplot.tgz ]] && uplot=(-DBMC_UPLOT_TARBALL="$build/tools/uplot/uplot.tgz")
if cmake -S "$root/tools" -B "$ctl" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" \
     "${uplot[@]}" >"$ctl.log" 2>&1 && cmake --build "$ctl" -j "$jobs" >>"$ctl.log" 2>&1; then
  pass "brenikctl built with find_package"
else fail "brenikctl built with find_package" "$(grep -m 8 -iE 'error|undefined' "$ctl.log")"; fi
# What it compiled is its own sources and the installed headers (the
# protocol's among them), and nothing else of this tree.
if ninja -C "$ctl" -t deps >"$ctl.deps" 2>&1; then
  sed -n 's/^ \{4\}//p' "$ctl.deps" | sort -u >"$ctl.headers"
  others=$(awk -v root="$root/" -v own="$root/tools/" -v prefix="$prefix/" -v bin="$ctl/" \
    'index($0, root) == 1 && index($0, own) != 1 && index($0, prefix) != 1 && index($0, bin) != 1' "$ctl.headers")
  if [[ -z $others ]] && grep -qxF "$inc/BrenikMotionCtrl.h" "$ctl.headers" &&
     grep -qxF "$inc/protocol/protocol.h" "$ctl.headers"; then
    pass "brenikctl compiled from its own sources and the installed headers only"
  else fail "brenikctl compiled from its own sources and the installed headers only" \
    "${others:-the installed BrenikMotionCtrl.h or protocol/protocol.h not used}"; fi
else fail "brenikctl compiled from its own sources and the installed headers only" "$(cat "$ctl.deps")"; fi
# It loads the installed library with no search path, and drives the
# installed simulator.
out=""
if [[ $(env -u LD_LIBRARY_PATH ldd "$ctl/brenikctl" 2>&1) == *"libBrenikMotionCtrl.so.1 => $libdir/"* ]] &&
   out=$(cd "$work" && env -u LD_LIBRARY_PATH timeout 60 "$ctl/brenikctl" --sim --sim-path "$prefix/bin/brenik-sim" \
     scan 2>&1); then
  pass "brenikctl built with find_package: --sim scan on the installed library"
else fail "brenikctl built with find_package: --sim scan on the installed library" \
  "$(env -u LD_LIBRARY_PATH ldd "$ctl/brenikctl" 2>&1 | grep -i brenik) ${out:-}"; fi
finish

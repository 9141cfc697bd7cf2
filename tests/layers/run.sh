#!/usr/bin/env bash
# The build holds the layers. The layer check passes on the tree; then, in a
# scratch copy of the sources, a file of transport/ is made to include a
# higher layer, and both the build and the file's own compile command (the
# include roots alone, without the check) must refuse it. The unchanged copy
# builds. Two headers of the tree outside the package, included by the
# Tango server, fail the check.
# Prints one "PASS"/"FAIL" line per check; writes "<passed> <failed>" to
# build/layers/results for scripts/test.sh.
set -u -o pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$root/build/layers
rm -rf "$work"; mkdir -p "$work/src"
jobs=${BMC_JOBS:-$(nproc)}

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
finish() { echo "$passed $failed" >"$work/results"; exit $((failed > 0)); }

if out=$(bash "$root/scripts/check_layers.sh" 2>&1); then pass "layer check"; else fail "layer check" "$out"; fi

tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
if cmake -S "$work/src" -B "$work/build" -G Ninja -DBMC_BUILD_TESTS=OFF -DBMC_BUILD_BENCH=OFF -DBMC_BUILD_TOOLS=OFF \
     -DBMC_BUILD_PYTHON=OFF >"$work/configure.log" 2>&1 &&
   cmake --build "$work/build" -j "$jobs" --target bmc_transport >"$work/build.log" 2>&1; then
  pass "transport builds as it is"
else fail "transport builds as it is" "$(tail -n 5 "$work/configure.log" "$work/build.log")"; finish; fi

victim=transport/frame.cpp
cp "$work/src/$victim" "$work/original"
# The compile command of the victim, as the build would run it.
compile=$(python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith(sys.argv[2]): print(e["command"])' "$work/build/compile_commands.json" "$victim")

# include line | how it is tried: the build, or the compiler alone
cases=(
  '#include "../server/pc.h"|build'
  '#include <axis/mcaxis.h>|build'
  '#include <axis/mcaxis.h>|compiler'
  '#include "server/pc.h"|compiler'
  '#include <module/module.h>|compiler'
)
for row in "${cases[@]}"; do
  line=${row%|*} how=${row##*|}
  cp "$work/original" "$work/src/$victim"
  echo "$line" >>"$work/src/$victim"
  if [[ $how == build ]]; then
    out=$(cmake --build "$work/build" -j "$jobs" --target bmc_transport 2>&1)
  else
    out=$(cd "$work/build" && eval "$compile" 2>&1)
  fi
  rc=$?
  header=$(sed -E 's/.*[<"](.*)[">].*/\1/' <<<"$line")
  if ((rc != 0)) && grep -qF "$header" <<<"$out"; then pass "$victim with $line: refused by the $how"
  else fail "$victim with $line: refused by the $how" "exit $rc; $(tail -n 5 <<<"$out")"; fi
done
cp "$work/original" "$work/src/$victim"

# The Tango server is built against the package and the host headers it
# shares; any other header of the tree is refused by the check.
cp "$work/src/tango/line.cpp" "$work/tango_line.cpp"
for line in '#include "ctl_line.h"' '#include <server/pc.h>'; do
  cp "$work/tango_line.cpp" "$work/src/tango/line.cpp"
  echo "$line" >>"$work/src/tango/line.cpp"
  out=$(bash "$work/src/scripts/check_layers.sh" 2>&1)
  rc=$?
  header=$(sed -E 's/.*[<"](.*)[">].*/\1/' <<<"$line")
  if ((rc != 0)) && grep -qF "tango/line.cpp" <<<"$out" && grep -qF "$header" <<<"$out"; then
    pass "tango/line.cpp with $line: refused by the check"
  else fail "tango/line.cpp with $line: refused by the check" "exit $rc; $out"; fi
done
cp "$work/tango_line.cpp" "$work/src/tango/line.cpp"
finish

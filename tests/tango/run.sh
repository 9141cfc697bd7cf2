#!/usr/bin/env bash
# BrenikMotion as a lab gets it: the package installed into a fresh prefix,
# the server built out of tree against it alone (as any user's program is),
# then the pytango tests against the installed simulator, without a database
# and then with a real one (DataBaseds on a MariaDB server of the test's
# own, on loopback), that one with the installed bin/BrenikMotion.
# Prints pytest's output; writes "<passed> <failed>" to build/tango/results
# for scripts/test.sh, and the database leg's time to build/logs.
set -u -o pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$root/build/tango
logs=$root/build/logs
source "$root/tests/support/prefix.sh"
mkdir -p "$logs"
install_prefix
[[ -x $prefix/bin/BrenikMotion ]] && pass "bin/BrenikMotion installed" ||
  fail "bin/BrenikMotion installed" "$(ls "$prefix/bin")"

server=$work/server
if cmake -S "$root/tango" -B "$server" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" \
     >"$server.log" 2>&1 && cmake --build "$server" -j "$jobs" >>"$server.log" 2>&1; then
  pass "BrenikMotion built with find_package"
else fail "BrenikMotion built with find_package" "$(grep -m 8 -iE 'error|undefined' "$server.log")"; finish; fi
libdir=$(dirname "$(find "$prefix" -name 'libBrenikMotionCtrl.so.1' | head -n 1)")
[[ $(env -u LD_LIBRARY_PATH ldd "$server/BrenikMotion" 2>&1) == *"libBrenikMotionCtrl.so.1 => $libdir/"* ]] &&
  pass "BrenikMotion loads the installed library" || fail "BrenikMotion loads the installed library"

# pytest_counts <output>: adds pytest's passed and failed (errors too).
pytest_counts() {
  local summary
  summary=$(tail -n 1 <<<"$1")
  passed=$((passed + $(grep -o '[0-9]* passed' <<<"$summary" | grep -o '[0-9]*' || echo 0)))
  failed=$((failed + $(grep -o '[0-9]* failed' <<<"$summary" | grep -o '[0-9]*' || echo 0) +
            $(grep -o '[0-9]* error' <<<"$summary" | grep -o '[0-9]*' || echo 0)))
}
export PYTHONDONTWRITEBYTECODE=1 BRENIK_MOTION=$server/BrenikMotion BRENIK_SIM=$prefix/bin/brenik-sim
cd "$root/tests/tango" || finish
out=$(/usr/bin/python3 -m pytest -p no:cacheprovider -q -W ignore::DeprecationWarning test_tango.py 2>&1)
rc=$?
echo "$out"
pytest_counts "$out"
((rc == 0)) || [[ $out == *failed* || $out == *error* ]] || fail "pytest test_tango.py" "exit status $rc"

# The database leg runs the installed server, the one a lab deploys.
start=$SECONDS
out=$(BRENIK_MOTION=$prefix/bin/BrenikMotion /usr/bin/python3 -m pytest -p no:cacheprovider -q -W ignore::DeprecationWarning test_database.py 2>&1)
rc=$?
echo "$out"
pytest_counts "$out"
((rc == 0)) || [[ $out == *failed* || $out == *error* ]] || fail "pytest test_database.py" "exit status $rc"
echo "database leg: $((SECONDS - start)) s" | tee "$logs/tango-figures.txt"
finish

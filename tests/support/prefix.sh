# Sourced by the scripts that test the package as a user gets it, with root
# (the tree) and work (their folder under build/) set: a fresh work folder,
# their PASS/FAIL lines, "<passed> <failed>" in $work/results for
# scripts/test.sh, and install_prefix, which installs the native build into
# $prefix and ends the script when that fails.
build=${BMC_NATIVE_BUILD:-$root/build/native}
rm -rf "$work"; mkdir -p "$work"
prefix=$work/prefix
jobs=${BMC_JOBS:-$(nproc)}

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
finish() { echo "$passed $failed" >"$work/results"; exit $((failed > 0)); }

install_prefix() {
  if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then pass "cmake --install"
  else fail "cmake --install" "$(tail -n 3 "$work/install.log")"; finish; fi
}

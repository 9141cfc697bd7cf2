#!/usr/bin/env bash
# The whole test suite: the native suite, the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows cross build, and the Windows leg
# under Wine (cross-compiled suite and VBScript host scripts against the
# registered DLL). Every leg runs even when an earlier one fails; the exit
# status and the last line ("N passed, N failed") count them all.
set -u -o pipefail
# shellcheck source=lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
cd "$BMC_ROOT" || exit 1

passed=0
failed=0
failures=()
count() {  # count <passed> <failed> [what failed]
  passed=$((passed + $1))
  failed=$((failed + $2))
  if (($2 > 0)); then failures+=("${3:-?}"); fi
}

bmc_install_packages "${BMC_PACKAGES_NATIVE[@]}" "${BMC_PACKAGES_FUZZ[@]}" "${BMC_PACKAGES_WINDOWS[@]}" ||
  echo "warning: packages could not be installed; legs that need them will fail" >&2

# Configure, build and run CTest for one preset; counts CTest's tests.
native_leg() {
  local preset=$1 log
  echo "===== $preset: configure and build"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j "$BMC_JOBS"; then
    count 0 1 "$preset build"
    return
  fi
  echo "===== $preset: tests"
  log=build/$preset/ctest.log
  ctest --preset "$preset" -j "$BMC_JOBS" --no-tests=error 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} total bad
  # "100% tests passed, 0 tests failed out of 42"
  read -r bad total < <(sed -n 's/.* tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [[ -n ${total:-} ]]; then
    count $((total - bad)) "$bad" "$preset tests"
  fi
  if ((rc != 0)) && [[ -z ${bad:-} || ${bad:-0} == 0 ]]; then
    count 0 1 "$preset ctest"
  fi
}

native_leg native

# Any report stops the test that made it; LeakSanitizer is on with ASan.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=exitcode=23
native_leg asan
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# The thread tests (the preset's filter) under ThreadSanitizer.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
native_leg tsan
unset TSAN_OPTIONS

# Each fuzz harness for a short fixed number of runs from an empty corpus;
# fuzz/README.md gives the long run.
echo "===== fuzz: configure and build"
if cmake --preset fuzz && cmake --build --preset fuzz -j "$BMC_JOBS"; then
  for harness in frame_fuzz dispatch_fuzz control_fuzz; do
    echo "===== fuzz: $harness"
    if ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz/$harness -runs=3000 -seed=1 -max_len=512 \
        -artifact_prefix=build/fuzz/$harness- 2>&1 | tail -n 3; then
      count 1 0
    else
      count 0 1 "fuzz $harness"
    fi
  done
else
  count 0 1 "fuzz build"
fi

echo "===== windows: configure and build"
if cmake --preset windows && cmake --build --preset windows -j "$BMC_JOBS"; then
  count 1 0
  echo "===== windows: under Wine"
  rm -f build/windows/wine/results
  bash tests/wine/run.sh
  rc=$?
  if read -r ok bad <build/windows/wine/results 2>/dev/null; then
    count "$ok" "$bad" "wine leg"
    ((rc != 0 && bad == 0)) && count 0 1 "wine leg"
  else
    count 0 1 "wine leg"
  fi
else
  count 0 1 "windows build"
fi

echo
if ((${#failures[@]})); then echo "failed: ${failures[*]}"; fi
echo "$passed passed, $failed failed"
((failed == 0))

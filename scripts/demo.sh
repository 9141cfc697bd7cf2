#!/usr/bin/env bash
# Builds the native library and tools, then runs the demo: the command-line
# host driving a simulated controller. The drawing, xy-path.svg, goes to the
# folder the script is run from (or to --svg FILE).
set -euo pipefail
# shellcheck source=lib/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"
bmc_install_packages "${BMC_PACKAGES_NATIVE[@]}"
(
  cd "$BMC_ROOT"
  cmake --preset native
  cmake --build --preset native -j "$BMC_JOBS" --target brenikctl brenik-sim
)

brenikctl=$BMC_ROOT/build/native/tools/brenikctl
if [[ ! -x $brenikctl ]]; then
  echo "demo: $brenikctl was not built" >&2
  exit 1
fi
exec "$brenikctl" demo "$@"

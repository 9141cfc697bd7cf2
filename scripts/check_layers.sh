#!/usr/bin/env bash
# Fails when a layer includes a higher one. The layers, lowest first:
#   runtime <- transport <- server <- axis, controller, xytable <- module
# The simulator stands on the transport; tools, tests, benchmarks, examples
# and the Python module stand on everything. Outside runtime/ only the
# choice of serial port implementation may test the platform.
set -u -o pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

declare -A allowed=(
  [runtime]="runtime"
  [transport]="runtime transport"
  [server]="runtime transport server"
  [axis]="runtime transport server axis"
  [controller]="runtime transport server controller"
  [xytable]="runtime transport server xytable"
  [module]="runtime transport server axis controller xytable module"
  [sim]="runtime transport sim"
)
layers="runtime transport server axis controller xytable module sim"

bad=0
for layer in $layers; do
  [[ -d $layer ]] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -n 's/.*#include "\([a-z_]*\)\/.*/\1/p' <<<"$hit")
    [[ -z $target || ! -d $target ]] && continue
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "layer violation: $file includes $target/ ($hit)"
      bad=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' "$layer")
done

# Platform tests outside runtime/: only where the serial port is chosen.
while IFS= read -r hit; do
  case $hit in
    transport/serialport.cpp:*) ;;
    *) echo "platform test outside runtime/: $hit"; bad=1 ;;
  esac
done < <(grep -rnw --include='*.h' --include='*.cpp' '_WIN32' transport server axis controller xytable module 2>/dev/null)

if ((bad)); then echo "layers: FAILED"; exit 1; fi
echo "layers: ok"

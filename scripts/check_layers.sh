#!/usr/bin/env bash
# Fails when a layer includes a higher one. The layers, lowest first:
#   runtime <- protocol <- transport <- server <- axis, controller, xytable <- module
# The simulator stands on the transport; tools, tests, benchmarks, examples
# and the Python module stand on everything. The Tango server is built
# against the installed package alone: besides its own files it includes
# the public headers and the three command-line host headers it shares
# (ctl.h, path_axis.h, ctl_pace.h), nothing else of this tree. An include that climbs out of
# its folder ("../server/pc.h") is refused everywhere: it would reach past
# the include roots that keep the layers apart in the build. Outside
# runtime/ only the choice of serial port implementation may test the
# platform. The build runs this check too.
set -u -o pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

declare -A allowed=(
  [runtime]="runtime"
  [protocol]="runtime protocol"
  [transport]="runtime protocol transport"
  [server]="runtime protocol transport server"
  [axis]="runtime protocol transport server axis"
  [controller]="runtime protocol transport server controller"
  [xytable]="runtime protocol transport server xytable"
  [module]="runtime protocol transport server axis controller xytable module"
  [sim]="runtime protocol transport sim"
)
layers="runtime protocol transport server axis controller xytable module sim"
# Everything written in C++, layers or not.
sources="$layers tools tests bench fuzz examples python include tango"

# includes <folder>...: "file:line:include-path" for every #include, quoted
# or angled.
includes() {
  local dirs=()
  for d in "$@"; do [[ -d $d ]] && dirs+=("$d"); done
  ((${#dirs[@]})) || return 0
  grep -rnE --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${dirs[@]}" |
    sed -E 's/^([^:]*:[0-9]*):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">].*/\1:\2/'
}

bad=0
while IFS= read -r hit; do
  path=${hit##*:}
  if [[ $path == ../* || $path == */../* ]]; then
    echo "include climbs out of its folder: ${hit%:*} includes $path"
    bad=1
  fi
done < <(includes $sources)

for layer in $layers; do
  while IFS= read -r hit; do
    path=${hit##*:}
    [[ $path == */* ]] || continue
    target=${path%%/*}
    [[ -d $target && " $sources " == *" $target "* ]] || continue
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "layer violation: ${hit%:*} ($layer/) includes $path"
      bad=1
    fi
  done < <(includes "$layer")
done

# The Tango server: the public set as cmake/public.cmake lists it.
read -r -a public < <(sed -n '/^set(BMC_PUBLIC_HEADERS/,/)/p' cmake/public.cmake | tr '()' '  ' |
  tr -s ' ' '\n' | grep '\.h$' | tr '\n' ' ')
read -r -a public_folders < <(sed -n 's/^set(BMC_PUBLIC_FOLDERS \(.*\))/\1/p' cmake/public.cmake)
shared_tools=" ctl.h path_axis.h ctl_pace.h "
tree_files() {  # the tree's files of this name, outside tango/
  local d
  for d in $sources; do [[ $d != tango && -d $d ]] && find "$d" -name "$1" -print -quit; done
}
while IFS= read -r hit; do
  path=${hit##*:}
  [[ $path == BrenikMotionCtrl.h || " ${public[*]} " == *" $path "* || -f tango/$path ||
     $shared_tools == *" $path "* ]] && continue
  for folder in "${public_folders[@]}"; do [[ $path == "$folder"/* ]] && continue 2; done
  target=${path%%/*}
  if [[ ($path == */* && -d $target && " $sources " == *" $target "*) || -n $(tree_files "${path##*/}") ]]; then
    echo "layer violation: ${hit%:*} (tango/) includes $path, not a public header"
    bad=1
  fi
done < <(includes tango)

# Platform tests outside runtime/: only where the serial port is chosen.
while IFS= read -r hit; do
  case $hit in
    transport/serialport.cpp:*) ;;
    *) echo "platform test outside runtime/: $hit"; bad=1 ;;
  esac
done < <(grep -rnw --include='*.h' --include='*.cpp' '_WIN32' protocol transport server axis controller xytable module 2>/dev/null)

if ((bad)); then echo "layers: FAILED"; exit 1; fi
echo "layers: ok"

# shellcheck shell=bash
# What the Wine harnesses share: the loaders, a prefix of their own with COM
# ports mapped to simulator ptys, commands with deadlines, the checks of a
# host script. The sourcing script sets work (its folder) and sim (brenik-sim)
# and may set wine (the loader its programs run with) before calling these.

# /usr/bin/wine takes the 32-bit loader whenever one is installed; its reg then
# reads the other registry view and its cscript runs a 64-bit DLL out of
# process. So every Wine program here is started by a loader named outright,
# which is also the one Wine starts further programs with (WINELOADER). The
# prefix is always 64-bit (WOW64 for 32-bit programs): made by the 64-bit
# loader and served by the 64-bit server.
wine64=/usr/lib/wine/wine64
wine32=/usr/lib/wine/wine
export WINESERVER=/usr/lib/wine/wineserver64
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
write_results() { mkdir -p "$work"; echo "$passed $failed" >"$work/results"; }

# Windows path of a Unix path: Wine's Z: drive is the Unix root.
windows_path() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

find_built() {  # find_built <dir> <file name>: the one the build made, not a CMake probe
  find "$1" -name "$2" -type f -not -path '*/CMakeFiles/*' 2>/dev/null | head -n 1
}

# use_loader <loader>: the loader the following Wine programs run with.
use_loader() {
  wine=$1
  export WINELOADER=$1
}

# Missing pieces of the Wine set-up, as a list for a FAIL line.
wine_missing() {
  local missing="" f
  for f in "$wine64" "$WINESERVER" "$@"; do [[ -x $f ]] || missing+=" $f"; done
  [[ -x $sim ]] || missing+=" brenik-sim ($sim)"
  printf '%s' "$missing"
}

# --- simulators ----------------------------------------------------------------
# Each runs until stop_sims; their ptys are the COM ports' targets.
wine_started=0
sim_pids=()
sim_in_fds=()
sim_out_fds=()

stop_sims() {
  local pid fd watchdog
  for pid in "${sim_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for fd in "${sim_in_fds[@]}"; do exec {fd}>&-; done
  # bash may reap one simulator while waiting for another and says so on
  # its own stderr, which is no news here.
  for pid in "${sim_pids[@]}"; do
    # A simulator that ignores SIGTERM must not hang the run. The deadline is
    # a builtin read with a time-out on a fifo nobody writes: no extra process.
    (read -r -t 10 <>"$work/never"; kill -KILL "$pid" 2>/dev/null) &
    watchdog=$!
    wait "$pid"
    kill "$watchdog"
    wait "$watchdog"
  done 2>/dev/null
  for fd in "${sim_out_fds[@]}"; do exec {fd}<&-; done
  sim_pids=() sim_in_fds=() sim_out_fds=()
  # A line that hangs up can take the prefix's server with it (the pty may
  # have become its terminal). The next server is started here, its output
  # into its log, rather than by the next program into that one's output.
  if ((wine_started)); then "$WINESERVER" -p 2>>"$work/wineserver.log"; fi
  return 0
}

# start_sim <name> [--com N] [brenik-sim options...]
# Starts a simulator and points COM<N> (COM1 unless given; and COM2 with
# --control) at its ptys. Sets sim_log to its frame log. Readiness is the
# simulator printing its pty paths; nothing is timed.
start_sim() {
  local name=$1 com=1; shift
  if [[ ${1:-} == --com ]]; then com=$2; shift 2; fi
  local dir=$work/sim/$name control=0 arg in_fd out_fd
  for arg in "$@"; do [[ $arg == --control ]] && control=1; done
  rm -rf "$dir"; mkdir -p "$dir"
  mkfifo "$dir/stdin" "$dir/stdout"
  sim_log=$dir/frames.log
  "$sim" --log "$sim_log" "$@" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
  sim_pids+=($!)
  # The simulator never reads its stdin; the fifo only gives it one.
  exec {in_fd}>"$dir/stdin"
  exec {out_fd}<"$dir/stdout"
  sim_in_fds+=("$in_fd")
  sim_out_fds+=("$out_fd")
  local line_pty="" control_pty=""
  if ! IFS= read -r -t 20 -u "$out_fd" line_pty || [[ -z $line_pty ]] ||
     { ((control)) && ! IFS= read -r -t 20 -u "$out_fd" control_pty; }; then
    echo "brenik-sim $* did not report its pty:" >&2
    sed 's/^/    /' "$dir/stderr" >&2
    stop_sims
    return 1
  fi
  ln -sfn "$line_pty" "$work/com$com"
  if ((control)); then ln -sfn "$control_pty" "$work/com2"; fi
  return 0
}

# --- commands with deadlines ---------------------------------------------------
# run_logged <seconds> <output file> <command>...: a command with a deadline,
# its output into a file, never a pipe (Wine's service processes inherit it and
# would hold a pipe open until wineserver ends). In the background, so that a
# signal to the harness is acted on at once and ends the command too.
child_pid=""
run_logged() {
  local seconds=$1 out=$2; shift 2
  timeout "$seconds" "$@" >"$out" 2>&1 &
  child_pid=$!
  wait "$child_pid"
  local rc=$?
  child_pid=""
  return "$rc"
}

wine_cleanup() {
  if [[ -n $child_pid ]]; then
    kill -TERM "$child_pid" 2>/dev/null
    wait "$child_pid" 2>/dev/null
  fi
  stop_sims
  if ((wine_started)); then
    "$WINESERVER" -k 2>/dev/null
    "$WINESERVER" -w 2>/dev/null
  fi
}
trap wine_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# make_prefix: a fresh prefix in $work/prefix with COM1 to COM4 mapped to
# links in $work, and one wineserver for the rest of the run.
make_prefix() {
  export WINEPREFIX=$work/prefix
  rm -rf "$work"; mkdir -p "$work"
  mkfifo "$work/never"
  wine_started=1
  # The prefix is the 64-bit loader's work, whichever loader runs the rest.
  local -x WINELOADER=$wine64
  if ! run_logged 300 "$work/wineboot.log" "$wine64" wineboot -i; then
    fail "wineboot" "see $work/wineboot.log"
    return 1
  fi
  # A program that faults ends with the debugger's report in its output, not
  # with a crash dialog waiting on the display.
  "$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null ||
    { fail "crash dialog off"; return 1; }
  # Fixed links inside the work folder; each simulator retargets one, so the
  # registry and wineserver are set up only once.
  local n
  for n in 1 2 3 4; do
    ln -sfn /dev/null "$work/com$n"
    "$wine64" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$work/com$n" /f >/dev/null ||
      { fail "COM port mapping"; return 1; }
  done
  # The port mapping is read when wineserver starts.
  "$WINESERVER" -k; "$WINESERVER" -w
  # One persistent server for the whole run; its own output goes to a log.
  "$WINESERVER" -p 2>>"$work/wineserver.log"
}

# crash_in <output file>: the line where Wine reported a fault, if any. A
# program can fault on its way out after its last check and still end with
# exit status 0.
crash_in() { grep -m 1 -E '^wine: Unhandled|^Unhandled exception' "$1"; }

# --- the registry as an administrator reads it -----------------------------------
# reg_query <reg query arguments...>: reg's answer in $work/reg.out, its
# complaints in $work/reg.err. An answer is what reg itself says: the key's
# lines, or that it has no such key or value. A program that ends without
# either (Wine could not start it, on a machine busy enough) has told nothing
# about the registry and is run again; $work/reg.why says why it never did.
reg_query() {
  local try rc
  : >"$work/reg.why"
  for try in 1 2 3; do
    # Into files, like every Wine program here, never a pipe.
    "$wine" reg query "$@" >"$work/reg.out" 2>"$work/reg.err"
    rc=$?
    if grep -q 'HKEY_' "$work/reg.out" || grep -q '^reg: ' "$work/reg.err"; then
      ((try == 1)) || echo "reg query $*: answered at try $try" >>"$work/reg.retries"
      return "$rc"
    fi
    echo "reg query $* ended with status $rc and no answer: $(tr -d '\r' <"$work/reg.err" | head -n 3)" >"$work/reg.why"
  done
  return 1
}

# reg_value <key> [<value name>]: the data of a string value ("" for the
# default), in the view of the present loader's bitness.
reg_value() {
  local key=$1 name=${2:-}
  if [[ -n $name ]]; then reg_query "$key" /v "$name"; else reg_query "$key" /ve; fi
  tr -d '\r' <"$work/reg.out" | sed -n 's/^    [^ ].*    REG_SZ    //p' | head -n 1
}
reg_key_exists() { reg_query "$1"; }

# expect_reg <label> <wanted> <key> [<value name>]
expect_reg() {
  local got
  got=$(reg_value "$3" "${4:-}")
  local why
  why=$(cat "$work/reg.why")
  if [[ $got == "$2" ]]; then pass "reg query $1"; else fail "reg query $1" "'$got', wanted '$2'${why:+ ($why)}"; fi
}

# --- host scripts ------------------------------------------------------------------
# Header lines of a host script, "' <key>: <value>", from its leading comment block.
script_header() {  # script_header <file> <key>
  tr -d '\r' <"$1" | awk -v key="$2" '
    !/^'"'"'/ { exit }
    { line = $0; sub(/^'"'"'[[:space:]]*/, "", line) }
    index(line, key ":") == 1 { line = substr(line, length(key) + 2); sub(/^[[:space:]]+/, "", line); print line }'
}

# Frame bytes as a pattern: case-insensitive hex, any separator between bytes.
frame_pattern() {
  local pattern="" byte
  for byte in $1; do pattern+="${pattern:+[^0-9A-Fa-f]*}$byte"; done
  printf '%s' "$pattern"
}

# frame_sent <log> <bytes>: the host sent that frame. Where the log marks
# direction ("rx" is what the simulator received), only received frames count:
# a reply that merely echoes the request is no proof that it was sent.
frame_sent() {
  [[ -f $1 ]] || return 1
  local pattern
  pattern=$(frame_pattern "$2")
  if grep -qw rx "$1"; then
    grep -Eiq "(^|[[:space:]])rx[[:space:]].*$pattern" "$1"
  else
    grep -Eiq "$pattern" "$1"
  fi
}

# run_host_script <script> <label> [<check>...]: runs a VBScript host with the
# present loader's cscript. It passes when cscript exits 0, no line starts
# with "FAIL", every frame it expects ("' expect-frame: 01 28 ...") is in the
# simulator's log (and none it rules out with "' expect-no-frame: ..."), and
# each further check (a command, given the output file) holds.
# "' sim: <options>" gives the simulator's options; "' sim: none" runs without.
# The script finds its frame log in the environment as BRENIK_SIM_LOG.
run_host_script() {
  local script=$1 label=$2 name opts out rc why frame check
  shift 2
  name=$(basename "$script" .vbs)
  opts=$(script_header "$script" sim | head -n 1)
  sim_log=""
  if [[ $opts != none ]]; then
    # shellcheck disable=SC2086
    if ! start_sim "$name" $opts; then fail "$label" "no simulator"; return; fi
  fi
  echo "== $label${opts:+ (sim: $opts)}"
  out=$work/${label//[^A-Za-z0-9._-]/_}.out
  BRENIK_SIM_LOG=${sim_log:+$(windows_path "$sim_log")} \
    run_logged 300 "$out.raw" "$wine" cscript //nologo "$(windows_path "$script")"
  rc=$?
  stop_sims
  tr -d '\r' <"$out.raw" >"$out"
  sed 's/^/    /' "$out"
  why=""
  ((rc == 0)) || why="exit status $rc"
  grep -q '^FAIL' "$out" && why=${why:-"reported FAIL"}
  local crash
  crash=$(crash_in "$out") && why+="${why:+; }$crash"
  while IFS= read -r frame; do
    [[ -n $frame ]] || continue
    frame_sent "$sim_log" "$frame" || why+="${why:+; }frame not sent: $frame"
  done < <(script_header "$script" expect-frame)
  while IFS= read -r frame; do
    [[ -n $frame ]] || continue
    frame_sent "$sim_log" "$frame" && why+="${why:+; }frame sent: $frame"
  done < <(script_header "$script" expect-no-frame)
  for check in "$@"; do
    $check "$out" || why+="${why:+; }$check"
  done
  if [[ -z $why ]]; then pass "$label"; else fail "$label" "$why"; fi
}

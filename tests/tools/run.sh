#!/usr/bin/env bash
# The command-line tools as a user meets them: brenikctl --sim through every
# command, its answers to bad arguments, and brenik-sim on its own (in the
# background of a script, its options, its control line).
# Prints one "PASS"/"FAIL"/"SKIP" line per check; writes "<passed> <failed>"
# to build/tools/results for scripts/test.sh.
set -u -o pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BMC_NATIVE_BUILD:-$root/build/native}
ctl=$build/tools/brenikctl
sim=$build/tools/brenik-sim
work=$root/build/tools
rm -rf "$work"; mkdir -p "$work"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS  $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
skip() { echo "SKIP  $1: $2"; }
finish() { echo "$passed $failed" >"$work/results"; exit $((failed > 0)); }

for exe in "$ctl" "$sim"; do
  [[ -x $exe ]] || { fail "built" "$exe is missing"; finish; }
done

# run <args...>: brenikctl's output (both streams) in $out, exit code in $rc.
run() { out=$(timeout 60 "$ctl" "$@" 2>&1); rc=$?; }

# expect <name> <code> <text>... -- <args...>: exit code and every text.
expect() {
  local name=$1 code=$2 texts=() t
  shift 2
  while [[ $1 != -- ]]; do texts+=("$1"); shift; done
  shift
  run "$@"
  if [[ $rc != "$code" ]]; then fail "$name" "exit $rc, not $code: $(head -c 400 <<<"$out")"; return; fi
  for t in "${texts[@]}"; do
    [[ $out == *"$t"* ]] || { fail "$name" "no \"$t\" in: $(head -c 600 <<<"$out")"; return; }
  done
  pass "$name"
}

# ---- brenikctl --sim, every command ---------------------------------------
expect "--help" 0 "Usage: brenikctl" "scan" "axis" "trace" "info" "log" "xy" "demo" -- --help
expect "xy --help" 0 "line" "ellipse" "arc" "home" "--svg" "--x-step" -- xy --help
expect "axis --help" 0 "enable" "move" "jog" "stop" "limits" "read" -- axis --help
expect "scan: found at once" 0 "[#....] 1/5    9600 baud answered" \
  "controller found at 9600 baud; line now at 115200 baud" -- --sim scan
expect "scan: a bar over the rates" 0 "[#....] 1/5    9600 baud no answer" "[##...] 2/5   19200 baud no answer" \
  "[###..] 3/5  115200 baud no answer" "[####.] 4/5  460800 baud answered" \
  "controller found at 460800 baud; line now at 115200 baud" -- --sim --sim-rate 460800 --timeout 50 scan
expect "axis: enable, move, read" 0 "axis 1 enabled" "axis 1 at 1000" "enabled            1" \
  "encoder position   1000" "position setpoint  1000" "done               1" -- --sim axis 1 enable move 1000 read
expect "axis: relative move" 0 "axis 3 at -250" -- --sim --rate 0 axis 3 move -250 --relative
# The limits are scaled integers on the device: 1e6 comes back as 999985.
expect "axis: jog, stop, limits" 0 "axis 2 jogging at -5000" "axis 2 stopped" \
  "axis 2 limits: velocity 1000  acceleration 999985  jerk 1e+09" \
  -- --sim axis 2 jog -5000 stop limits --velocity 1000 --acceleration 1000000 --jerk 1000000000
expect "axis: limit switches" 0 "axis 1 negative limit switch on input 3, sense 1" \
  "axis 1 positive limit switch off" "ParameterPut      cmd 150  p1    45  p2     2" \
  "ParameterPut      cmd 150  p1    46  p2     1" "ParameterPut      cmd 150  p1    44  p2     1" \
  "ParameterPut      cmd 150  p1    41  p2     0" \
  -- --sim trace axis 1 limits --negative-switch 3:1 --positive-switch off
expect "axis: with wire timing, at a given rate" 0 "axis 4 at 77" -- --sim --wire-timing --rate 921600 axis 4 move 77
run --sim --rate 115200 trace axis 4 read
[[ $rc == 0 && $out != *"RateSwitch"* && $out == *"115200 baud  host -> device  addr   4"* ]] &&
  pass "--rate: no search, the simulator at that rate" || fail "--rate: no search, the simulator at that rate" "$out"
expect "trace: a command's frames decoded" 0 \
  "host -> device  addr   0  Echo              cmd  14  p1     0  p2     0   | 00 0E 00 00 00 00 00 0E" \
  "host -> device  addr   0  RateSwitch        cmd   8  p1  1032  p2  2048   | 00 08 04 08 08 00 0C 00" \
  "115200 baud  host -> device  addr   1  MoveAbsolute      cmd  40  p1     0  p2   500" \
  "device -> host  reply     MoveAbsolute      msg 0x0128" "addr   1  Go                cmd  50" \
  "axis 1 at 500" -- --sim trace axis 1 move 500
[[ $out =~ ([0-9]+)\ frames ]] && ((BASH_REMATCH[1] >= 12)) && pass "trace: counts its frames" ||
  fail "trace: counts its frames" "$(tail -n 2 <<<"$out")"

# ---- xy: the table on axes 1 and 2 ----------------------------------------
# svg_points <file> <id>: the number of points of that polyline ("" if none).
svg_points() { grep -o "<polyline id=\"$2\"[^>]*points=\"[^\"]*\"" "$1" 2>/dev/null | sed 's/.*points="//; s/"$//' | wc -w; }
# The staircase of LineTo(1000, 300) with steps of 100, as its frames: X
# 100, 200, ... 800 then 1000; Y one step in three, then 300.
expect "xy line: the staircase, a bar over its points" 0 "9/9 points line to (1000, 300)" \
  "line: 9 points, table at (1000, 300)" "path written to $work/line.svg" \
  "addr   1  MoveAbsolute      cmd  40  p1     0  p2   800" "addr   2  MoveAbsolute      cmd  40  p1     0  p2   200" \
  "addr   1  MoveAbsolute      cmd  40  p1     0  p2  1000" "addr   2  MoveAbsolute      cmd  40  p1     0  p2   300" \
  -- --sim trace xy --svg "$work/line.svg" line 1000 300
[[ $(grep -c 'MoveAbsolute      cmd  40' <<<"$out") == 18 ]] && pass "xy line: one MoveAbsolute per axis and point" ||
  fail "xy line: one MoveAbsolute per axis and point" "$(grep -c 'MoveAbsolute      cmd  40' <<<"$out")"
# Commanded and actual: the start and the nine points each.
[[ $(svg_points "$work/line.svg" commanded-line-1) == 10 && $(svg_points "$work/line.svg" actual-line-1) == 10 ]] &&
  grep -q 'commanded path, the MoveAbsolute targets' "$work/line.svg" && grep -q 'actual track, where the simulator' "$work/line.svg" &&
  pass "xy line: the SVG has the commanded path and the track, and says which is which" ||
  fail "xy line: SVG" "$(head -c 600 "$work/line.svg" 2>&1)"
expect "xy line --from: a move first, then a diagonal" 0 "3/3 points line to (500, 500)" "table at (500, 500)" \
  -- --sim xy line 500 500 --from 100 100
expect "xy line: negative coordinates" 0 "line: 4 points, table at (-500, -300)" -- --sim xy line -500 -300
# The ellipse of Ellipse(0, 400, 600, 0): twelve points from (300, 400) clockwise to (200, 400).
expect "xy ellipse" 0 "12/12 points ellipse" "ellipse: 12 points, table at (200, 400)" \
  -- --sim xy --svg "$work/ellipse.svg" ellipse 0 400 600 0
# The top row (Y 400: the first, second and last points) is the highest on the page.
top_row() {
  grep -o '<polyline id="commanded-ellipse-1"[^>]*points="[^"]*"' "$1" | sed 's/.*points="//; s/"$//' | tr ' ' '\n' |
    awk -F, '{ y[NR] = $2; if (NR == 1 || $2 < min) min = $2 } END { print (y[1] == y[2] && y[1] == y[NR] && y[1] == min) }'
}
[[ $(top_row "$work/ellipse.svg") == 1 && $(svg_points "$work/ellipse.svg" commanded-ellipse-1) == 12 && $(svg_points "$work/ellipse.svg" actual-ellipse-1) == 12 ]] &&
  pass "xy ellipse: the SVG has both polylines, starting at the top" || fail "xy ellipse: SVG" "$(head -c 900 "$work/ellipse.svg" 2>&1)"
expect "xy ellipse: larger steps, fewer points" 0 "ellipse: 4 points" -- --sim xy --x-step 300 --y-step 200 ellipse 0 400 600 0
# The upper half from the left point to the right one, and the lower half back.
expect "xy arc: the upper half" 0 "7/7 points arc" "arc: 7 points, table at (600, 200)" -- --sim xy arc 0 400 600 0 0 1 600 1
expect "xy arc: the lower half" 0 "arc: 7 points, table at (0, 200)" -- --sim xy arc 0 400 600 0 600 -1 0 -1
expect "xy home: limits, index, encoders zeroed" 0 "table homed at (-20002, -20002)" "encoder positions set to 0 there" \
  "ParameterPut      cmd 150  p1    68  p2     1" "addr   1  SeekIndex" "addr   2  SeekIndex" -- --sim trace xy home
expect "xy home: directions and distances, no reset" 0 "table homed at (1000, -1002)" -- \
  --sim xy home --x-direction 1 --x-distance 500 --y-distance 500 --no-reset
[[ $out != *"set to 0"* ]] && pass "xy home --no-reset keeps the positions" || fail "xy home --no-reset" "$out"
expect "xy home: nothing to draw" 0 "no path to draw: $work/home.svg not written" -- --sim xy --svg "$work/home.svg" home
[[ ! -e $work/home.svg ]] && pass "xy home: no SVG written" || fail "xy home: no SVG written" "$work/home.svg exists"
# An SVG that cannot be written is found out before the table moves.
expect "xy: an unwritable SVG fails first" 1 "cannot write $work/missing/x.svg: No such file or directory" \
  -- --sim trace xy --svg "$work/missing/x.svg" line 100 100
[[ $out != *"MoveAbsolute"* ]] && pass "xy: nothing moved for an unwritable SVG" || fail "xy: nothing moved for an unwritable SVG" "$out"

# ---- the demo ----------------------------------------------------------------
mkdir -p "$work/demo"
out=$(cd "$work/demo" && timeout 120 "$ctl" demo 2>&1); rc=$?
missing=""
for t in "1. rate search" "[##...] 2/5   19200 baud answered" "2. the controller" "serial number" "software version" \
  "software date" "faults            0x00000000 (none)" "3. homing the table" "table homed at" "4. a line, an ellipse and an arc" \
  "39/39 points line to (4000, 2000)" "88/88 points ellipse" "26/26 points arc" "path written to xy-path.svg" \
  "5. summary: " "controller faults 0x00000000 (none)" "demo finished"; do
  [[ $out == *"$t"* ]] || missing+="\"$t\" "
done
[[ $rc == 0 && -z $missing ]] && pass "demo: runs to its end" || fail "demo: runs to its end" "exit $rc; no $missing in: $(head -c 800 <<<"$out")"
[[ $out =~ summary:\ ([0-9]+)\ frames\ \(([0-9]+)\ requests,\ ([0-9]+)\ replies\),\ 153\ points,\ [0-9.]+\ s ]] &&
  ((BASH_REMATCH[1] == BASH_REMATCH[2] + BASH_REMATCH[3] && BASH_REMATCH[2] > 12 * 153)) &&
  pass "demo: the summary counts frames and points" || fail "demo: the summary" "$(grep summary <<<"$out")"
svg=$work/demo/xy-path.svg
ok=1
for id in commanded-line-1 actual-line-1 commanded-ellipse-2 actual-ellipse-2 commanded-arc-3 actual-arc-3; do
  n=$(svg_points "$svg" "$id")
  [[ -n $n && $n -gt 1 ]] || ok=0
done
[[ $ok == 1 && $(svg_points "$svg" commanded-ellipse-2) == 88 && $(svg_points "$svg" commanded-line-1) == 40 ]] &&
  pass "demo: xy-path.svg shows the line, the ellipse and the arc" || fail "demo: xy-path.svg" "$(head -c 600 "$svg" 2>&1)"
expect "demo --svg" 0 "path written to $work/demo.svg" "demo finished" -- demo --svg "$work/demo.svg"
[[ -s $work/demo.svg ]] && pass "demo --svg: written there" || fail "demo --svg: written there" "no $work/demo.svg"
expect "demo: an unwritable SVG fails" 1 "cannot write $work/missing/demo.svg" -- demo --svg "$work/missing/demo.svg"

# info and log need the controller class; without it they must say so.
controller_cmd() {  # controller_cmd <name> <texts...> -- <args...>
  local name=$1 texts=()
  shift
  while [[ $1 != -- ]]; do texts+=("$1"); shift; done
  shift
  run "$@"
  if [[ $rc == 3 && $out == *"creating BrenikMotionCtrl.TolvaController.1 failed"* ]]; then
    skip "$name" "no controller class in this build (BrenikMotionCtrl.TolvaController.1)"
    [[ $(grep -c . <<<"$out") == 1 ]] && pass "$name: says at once why it cannot run" || fail "$name: says why" "$out"
    return
  fi
  expect "$name" 0 "${texts[@]}" -- "$@"
}
controller_cmd "info" "controller 1" "serial number" "software version" "software date" "faults" -- --sim info
controller_cmd "log: CSV and SVG" "data log of controller 1" "channel 0: signal 2" "samples written to $work/log.csv" \
  "plot written to $work/log.svg" -- --sim log --channel 0=2 --time 10 --trigger --samples 20 \
  --csv "$work/log.csv" --svg "$work/log.svg"
if [[ -f $work/log.csv ]]; then
  [[ $(head -n 1 "$work/log.csv") == sample,channel0 && $(wc -l <"$work/log.csv") == 21 ]] &&
    pass "log: CSV has a header and 20 samples" || fail "log: CSV" "$(head -n 3 "$work/log.csv")"
  grep -q '<polyline' "$work/log.svg" && pass "log: SVG has the plot" || fail "log: SVG" "no polyline"
fi

# The same two commands against a stand-in controller class (preloaded; it
# sends nothing), so that their output is checked whatever the build holds.
standin=$build/tests/tools/libbrenikctl_standin.so
if [[ -f $standin ]]; then
  # A sanitizer build wants its runtime first among the preloaded libraries.
  preload=$standin
  asan_rt=$(ldd "$ctl" | awk '/libasan/ {print $3; exit}')
  [[ -n $asan_rt ]] && preload=$asan_rt:$standin
  standin_expect() { LD_PRELOAD=$preload expect "$@"; }
  rm -f "$work/standin.csv" "$work/standin.svg"
  standin_expect "info (stand-in controller)" 0 "controller 7" "serial number     4711" \
    "software version  131075 (0x00020003)" "software date     539365922 (0x20261222)" \
    "faults            0x00000081" "    stand-in fault 1" "    stand-in fault 8" -- --sim info --address 7
  standin_expect "log (stand-in controller)" 0 "data log of controller 1: sample time 10, auto trigger on" \
    "channel 0: signal 2" "channel 2: signal 5" "5 samples a channel" -- --sim log --channel 0=2 --channel 2=5 \
    --time 10 --auto-trigger on --trigger --samples 5 --csv "$work/standin.csv" --svg "$work/standin.svg"
  [[ $(tr '\n' ' ' <"$work/standin.csv" 2>/dev/null) == "sample,channel0,channel2 0,-10,-10 1,-9,-7 2,-8,-4 3,-7,-1 4,-6,2 " ]] &&
    pass "log: the CSV holds the samples" || fail "log: the CSV holds the samples" "$(cat "$work/standin.csv" 2>&1)"
  [[ $(grep -c '<polyline' "$work/standin.svg" 2>/dev/null) == 2 ]] && grep -q 'channel 2: signal 5' "$work/standin.svg" &&
    pass "log: the SVG plots both channels" || fail "log: the SVG plots both channels" "$(head -c 300 "$work/standin.svg" 2>&1)"
  standin_expect "log: an unwritable CSV fails" 1 "cannot write $work/missing/x.csv" \
    -- --sim log --samples 2 --csv "$work/missing/x.csv"
else
  fail "stand-in controller" "$standin was not built"
fi

# ---- bad arguments ----------------------------------------------------------
while IFS='|' read -r name text args; do
  [[ -z $name ]] && continue
  # shellcheck disable=SC2086
  expect "bad: $name" 2 "$text" -- $args
done <<'EOF'
no command|A subcommand is required|
no line|say where the controller is: --sim, --port COMn or --device PATH|scan
unknown command|unknown command or argument 'bogus'|--sim bogus
unknown axis step|unknown command or argument 'spin'|--sim axis 1 spin
extra argument|not expected: junk|demo extra junk
rate without value|--rate|demo --rate
rate not a number|'abc' is not a number; the rates are 9600, 19200, 115200, 460800, 921600|demo --rate abc
rate overflows|99999999999 is not a rate the controller can have|--sim --rate 99999999999 scan
rate not of the controller|12345 is not a rate the controller can have|--sim --sim-rate 12345 scan
port COM0|a port is COM1..COM9, not COM0|--port COM0 scan
port lower case|a port is COM1..COM9, not com1|--port com1 scan
sim with a port|--sim excludes --port|--sim --port COM2 scan
negative time-out|--timeout: -5 is out of range; give a time-out in ms from 0 to 60000|--sim --timeout -5 scan
axis out of range|N: 255 is out of range; give an axis number from 0 to 254|--sim axis 255 read
axis without step|A subcommand is required|--sim axis 1
move without position|POS is required|--sim axis 1 move
move to a word|POS: 'abc' is not a whole number; give a position from -2147483648 to 2147483647|--sim axis 1 move abc
limit switch|--negative-switch: expected off or INPUT:SENSE (INPUT from 1 to 65535, SENSE 0 or 1), got 0:1|--sim axis 1 limits --negative-switch 0:1
log channel|expected C=SIGNAL with C 0..2 and SIGNAL 0..8, got 3=1|--sim log --channel 3=1
trace without --sim|trace shows the simulator's frames|--port COM1 trace scan
trace without command|trace needs a command to run|--sim trace
trace of a missing log|File does not exist|trace --file /nonexistent/frames.log
demo on a port|demo runs against the simulator|--port COM1 demo
xy without shape|A subcommand is required|--sim xy
xy unknown shape|unknown command or argument 'spiral'|--sim xy spiral
xy line short|X Y: At least 2 required but received 1|--sim xy line 100
xy line long|X Y: At Most 2 required but received 3|--sim xy line 1 2 3
xy line word|X Y: 'abc' is not a whole number; give a position from -2147483648 to 2147483647|--sim xy line abc 10
xy line overflows|X Y: 99999999999 is out of range; give a position from -2147483648 to 2147483647|--sim xy line 99999999999 0
xy line --from short|At least 2 required|--sim xy line 10 10 --from 5
xy ellipse short|LEFT TOP RIGHT BOTTOM: At least 4 required but received 3|--sim xy ellipse 0 400 600
xy ellipse flat|the rectangle 0 0 600 1 holds no ellipse: RIGHT must be at least LEFT + 2 and TOP at least BOTTOM + 2|--sim xy ellipse 0 0 600 1
xy ellipse upside down|the rectangle 0 0 600 400 holds no ellipse|--sim xy ellipse 0 0 600 400
xy arc short|At least 8 required but received 6|--sim xy arc 0 400 600 0 0 1
xy arc narrow|xy arc: the rectangle 0 400 1 0 holds no ellipse|--sim xy arc 0 400 1 0 0 1 1 1
xy same axes|xy: X and Y must be different axes (both are 2)|--sim xy --x-axis 2 line 10 10
xy axis out of range|--y-axis: 255 is out of range; give an axis number from 0 to 254|--sim xy --y-axis 255 line 10 10
xy zero step|--x-step: 0 is out of range; give a step from 1 to 2147483647|--sim xy --x-step 0 line 10 10
xy home direction|--x-direction: '0' is not a direction; give 1 (positive) or -1 (negative)|--sim xy home --x-direction 0
xy home distance|--y-distance: -1 is out of range; give a distance from 0 to 2147483647|--sim xy home --y-distance -1
EOF
expect "bad: no such simulator" 3 "--sim: the simulator /nonexistent/brenik-sim reported no pty" \
  -- --sim --sim-path /nonexistent/brenik-sim scan
expect "bad: no such device" 1 "opening COM1 (/nonexistent/tty) failed" -- --device /nonexistent/tty scan

# Ended by a signal in the middle of a rate search, brenikctl takes its
# simulator and its frame log with it.
mkfifo "$work/never"
tick() { read -r -t 0.05 <>"$work/never"; }
"$ctl" --sim --sim-rate 921600 --timeout 5000 scan >/dev/null 2>&1 &
ctl_pid=$!
child="" tries=0
while [[ -z $child ]] && ((tries++ < 200)); do tick; child=$(pgrep -P "$ctl_pid" brenik-sim); done
logdir=$(ls -d /proc/"$child"/fd/* 2>/dev/null | xargs -r readlink 2>/dev/null | grep -m 1 '/brenikctl\.' | xargs -r dirname)
kill -TERM "$ctl_pid"; wait "$ctl_pid" 2>/dev/null
gone=0 tries=0
while ((tries++ < 200)); do
  state=$(awk '/^State:/ {print $2}' "/proc/$child/status" 2>/dev/null)
  [[ -z $state || $state == Z ]] && { gone=1; break; }
  tick
done
[[ -n $child && $gone == 1 && -n $logdir && ! -e $logdir ]] &&
  pass "SIGTERM to brenikctl ends its simulator and removes its frame log" ||
  fail "SIGTERM to brenikctl ends its simulator and removes its frame log" "child '$child' gone $gone log '$logdir'"

# ---- brenik-sim on its own --------------------------------------------------
# start_sim <args...>: in the background as a script starts it, stdin
# /dev/null; sets sim_pid, line_pty (and control_pty with --control).
start_sim() {
  local control=0 a
  for a in "$@"; do [[ $a == --control ]] && control=1; done
  rm -f "$work/sim.out"; mkfifo "$work/sim.out"
  "$sim" "$@" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec {sim_fd}<"$work/sim.out"
  line_pty="" control_pty=""
  IFS= read -r -t 20 -u "$sim_fd" line_pty
  ((control)) && IFS= read -r -t 20 -u "$sim_fd" control_pty
  [[ -n $line_pty ]] && { ((!control)) || [[ -n $control_pty ]]; }
}
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid"; sim_rc=$?
  exec {sim_fd}<&-
}

if start_sim --log "$work/frames.log" --control; then
  # The line is served after its parent script's stdin ended long ago.
  run --device "$line_pty" --timeout 200 axis 5 move 42
  [[ $rc == 0 && $out == *"axis 5 at 42"* ]] && pass "brenik-sim: serves in the background (stdin /dev/null)" ||
    fail "brenik-sim: serves in the background (stdin /dev/null)" "$out"
  run --port COM3 --device "$line_pty" --rate 115200 axis 5 read
  [[ $rc == 0 && $out == *"encoder position   42"* ]] && pass "--port COM3 --device: the port map, at a given rate" ||
    fail "--port COM3 --device: the port map, at a given rate" "$out"
  # On a line whose frames it cannot see, the commanded path is the table's
  # own, computed beforehand; there is no track. Axis 5 stands at 42.
  run --device "$line_pty" --rate 115200 xy --x-axis 5 --y-axis 6 --svg "$work/port.svg" line 300 300
  [[ $rc == 0 && $out == *"2/2 points line to (300, 300)"* && $out == *"table at (300, 300)"* &&
     $(svg_points "$work/port.svg" commanded-line-1) == 3 ]] && ! grep -q 'id="actual-' "$work/port.svg" &&
    grep -q "the table's points (computed beforehand" "$work/port.svg" && grep -q 'only under --sim' "$work/port.svg" &&
    pass "xy on a device: the planned path, no track, and the SVG says so" ||
    fail "xy on a device: the planned path, no track, and the SVG says so" "exit $rc: $out"
  run trace --file "$work/frames.log"
  [[ $rc == 0 && $out == *"addr   5  MoveAbsolute      cmd  40  p1     0  p2    42"* && $out =~ [0-9]+\ frames ]] &&
    pass "trace --file decodes a simulator's log" || fail "trace --file decodes a simulator's log" "$out"

  stty -F "$control_pty" raw -echo
  exec {ctl_fd}<>"$control_pty"
  while IFS='|' read -r line want; do
    [[ -z $line ]] && continue
    printf '%s\n' "$line" >&"$ctl_fd"
    answer=""; IFS= read -r -t 5 -u "$ctl_fd" answer
    [[ $answer == "$want" ]] && pass "control: $line -> $want" || fail "control: $line" "answer \"$answer\", not \"$want\""
  done <<'EOF'
reply 14 1 2|err usage: reply CMD MSG P1 P2 [ADDR]
reply 14 1 2 3|ok
fault 1 late:-5|err bad fault kind
fault 1 late:5|ok
ping|ok
EOF
  # A line that stops answering part-way: the bar shows how far the table
  # got, and the failure is the library's.
  printf 'fault after 30 noreply\n' >&"$ctl_fd"
  answer=""; IFS= read -r -t 5 -u "$ctl_fd" answer
  run --device "$line_pty" --rate 115200 --timeout 100 xy --x-axis 7 --y-axis 8 line 1000 300
  [[ $answer == ok && $rc == 1 && $out =~ \]\ [1-8]/9\ points\ line\ to && $out == *"brenikctl: xy line failed: "* ]] &&
    pass "xy: a line that stops answering part-way fails, showing how far it got" ||
    fail "xy: a line that stops answering part-way" "control $answer, exit $rc: $out"
  exec {ctl_fd}>&-
  stop_sim
  [[ $sim_rc == 0 ]] && pass "brenik-sim: ends cleanly on SIGTERM" || fail "brenik-sim: ends cleanly on SIGTERM" "exit $sim_rc"
else
  fail "brenik-sim: starts in the background" "$(cat "$work/sim.err")"
  stop_sim
fi

# A dead line: every rate tried, each for the short time-out, and said so.
if start_sim --fault 0=noreply; then
  run --device "$line_pty" --timeout 50 scan
  [[ $rc == 1 && $out == *"[#####] 5/5  921600 baud no answer"* &&
     $out == *"rate search: no controller answered at any rate"* ]] &&
    pass "scan of a dead line: every rate, then a clear failure" || fail "scan of a dead line" "exit $rc: $out"
  stop_sim
fi

sim_expect() {  # sim_expect <name> <code> <text> -- <args...>
  local name=$1 code=$2 text=$3
  shift 4
  out=$(timeout 10 "$sim" "$@" </dev/null 2>&1); rc=$?
  [[ $rc == "$code" && $out == *"$text"* ]] && pass "brenik-sim: $name" || fail "brenik-sim: $name" "exit $rc: $out"
}
sim_expect "--help" 0 "--wire-timing" -- --help
sim_expect "rejects --rate 12345" 2 "--rate: 12345 not in {9600,19200,115200,460800,921600}" -- --rate 12345
sim_expect "rejects --rate abc" 2 "--rate" -- --rate abc
sim_expect "names the log it cannot write" 1 \
  "cannot write the frame log $work/missing/frames.log: No such file or directory" -- --log "$work/missing/frames.log"
sim_expect "rejects a negative late fault" 2 "--fault 1=late:-5: bad fault kind" -- --fault 1=late:-5
sim_expect "rejects a short --reply" 2 "--reply 14=1,2: usage: reply CMD MSG P1 P2 [ADDR]" -- --reply 14=1,2
sim_expect "rejects an unknown option" 2 "--bogus" -- --bogus
finish

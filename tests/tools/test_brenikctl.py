"""brenikctl and brenik-sim as a user meets them, one row a command line:
its exit code, the texts its output (both streams, in the order written)
must hold and must not, and for some rows a check of the files it wrote.
The scenarios that need a running process (a signal part-way, a simulator
of its own) follow the table."""
import dataclasses
import os
import pathlib
import re
import grp
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import tty
from typing import Callable, Optional, Sequence

import pytest

from conftest import CTL, SIM, STANDIN, WORK, simproc


def run(args, cwd=None, env=None, timeout=120, exe=CTL, state=None):
    """exe with args: its exit code and output. Rates are remembered in
    state, by default a folder of the run's own, so that runs share none."""
    env = dict(os.environ if env is None else env)
    env["XDG_STATE_HOME"] = str(state) if state else tempfile.mkdtemp(dir=WORK, prefix="state-")
    done = subprocess.run([str(exe), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=timeout)
    return done.returncode, done.stdout


def svg_points(file, element_id):
    """The number of points of the polyline with that id, or None."""
    m = re.search(r'<polyline id="%s"[^>]*points="([^"]*)"' % re.escape(element_id), pathlib.Path(file).read_text())
    return len(m.group(1).split()) if m else None


@dataclasses.dataclass
class Row:
    name: str
    args: str                      # {work} stands for the work folder
    code: int
    has: Sequence[str] = ()        # texts the output holds
    lacks: Sequence[str] = ()      # texts it does not
    matches: Sequence[str] = ()    # regular expressions it matches
    then: Optional[Callable] = None  # then(output, work): further checks
    cwd: str = ""                  # under the work folder
    env: Optional[dict] = None     # more environment; {work} stands for the work folder

    def __str__(self):
        return self.name


# ---- checks of what a row wrote -------------------------------------------------

def frame_count_at_least(n):
    def check(out, work):
        counts = re.findall(r"(\d+) frames", out)
        assert counts and int(counts[-1]) >= n, out[-200:]
    return check


def line_staircase(out, work):
    assert out.count("MoveAbsolute      cmd  40") == 18, "one MoveAbsolute per axis and point"
    svg = work / "line.svg"
    # Commanded and actual: the start and the nine points each.
    assert svg_points(svg, "commanded-line-1") == 10 and svg_points(svg, "actual-line-1") == 10
    text = svg.read_text()
    assert "commanded path, the MoveAbsolute targets" in text and "actual track, where the simulator" in text
    assert "line: 9 points" in text, "the legend counts as the console does"


def ellipse_svg(out, work):
    svg = work / "ellipse.svg"
    assert svg_points(svg, "commanded-ellipse-1") == 12 and svg_points(svg, "actual-ellipse-1") == 12
    # The top row (Y 400: the first, second and last points) is the highest on the page.
    points = re.search(r'<polyline id="commanded-ellipse-1"[^>]*points="([^"]*)"', svg.read_text()).group(1).split()
    ys = [float(p.split(",")[1]) for p in points]
    assert ys[0] == ys[1] == ys[-1] == min(ys)


def in_order(*texts):
    def check(out, work):
        at = 0
        for text in texts:
            found = out.find(text, at)
            assert found >= 0, f"{text!r} after position {at}: {out}"
            at = found + len(text)
    return check


def empty_folder(name):
    def check(out, work):
        assert list((work / name).iterdir()) == []
    return check


def no_file(name):
    def check(out, work):
        assert not (work / name).exists()
    return check


def demo_checks(out, work):
    m = re.search(r"summary: (\d+) frames \((\d+) requests, (\d+) replies\), 153 points, [0-9.]+ s", out)
    assert m, out
    frames, requests, replies = map(int, m.groups())
    assert frames == requests + replies and requests > 12 * 153
    svg = work / "demo/xy-path.svg"
    for element in ("commanded-line-1", "actual-line-1", "commanded-ellipse-2", "actual-ellipse-2",
                    "commanded-arc-3", "actual-arc-3"):
        assert (svg_points(svg, element) or 0) > 1, element
    assert svg_points(svg, "commanded-ellipse-2") == 88 and svg_points(svg, "commanded-line-1") == 40
    # The legend counts the points moved to, as the console does.
    assert "line: 39 points" in svg.read_text() and "39/39 points line to" in out


def written(name):
    def check(out, work):
        assert (work / name).stat().st_size > 0
    return check


def every_code_named(out, work):
    assert " ? " not in out and "cmd " in out
    assert out.count("host -> device") == len(LIBRARY_CODES)


# Every command code the library sends, as raw numbers: the independent check.
LIBRARY_CODES = [4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 16, 20, 21, 22, 23, 30, 31, 32, 33, 40, 41, 42, 43, 44, 50, 51,
                 60, 61, 63, 64, 70, 80, 100, 102, 111, 112, 149, 150, 151, 200, 254]

RATES = "9600, 19200, 115200, 460800, 921600"

ROWS = [
    # ---- help
    Row("--help", "--help", 0, ["Usage: brenikctl [OPTIONS] SUBCOMMAND", "scan", "axis", "trace", "info", "log", "xy",
                                "demo", "--poll-ms"], lacks=["Excludes"]),
    Row("xy --help", "xy --help", 0, ["line", "ellipse", "arc", "home", "--svg", "--x-step"], lacks=["Examples:"]),
    Row("axis --help", "axis --help", 0, ["Usage: brenikctl axis [OPTIONS] N SUBCOMMAND", "enable", "move", "jog",
                                          "stop", "limits", "read"]),
    Row("second-level usage names N", "axis 1 move --help", 0, ["Usage: brenikctl axis N move [OPTIONS] POS",
                                                                "--wait-ms"]),
    Row("xy second-level usage", "xy line --help", 0, ["Usage: brenikctl xy line [OPTIONS] X Y"]),
    # ---- the rate search
    Row("scan: found at once", "--sim scan", 0, ["[#....] 1/5    9600 baud answered",
                                                 "controller found at 9600 baud; line now at 115200 baud"]),
    Row("scan: the controller at the search's address", "--sim scan", 0,
        ["address 0: serial number ", "1 of 1 address answered"]),
    Row("scan: an address range", "--sim scan --addresses 1-3", 0,
        then=in_order("controller found at", "address 1: serial number ", "address 2: ", "address 3: ",
                      "3 of 3 addresses answered")),
    Row("scan: a bar over the rates", "--sim --sim-rate 460800 --timeout 50 scan", 0,
        ["[#....] 1/5    9600 baud no answer", "[##...] 2/5   19200 baud no answer",
         "[###..] 3/5  115200 baud no answer", "[####.] 4/5  460800 baud answered",
         "controller found at 460800 baud; line now at 115200 baud"]),
    # ---- axis
    Row("axis: enable, move, read", "--sim axis 1 enable move 1000 read", 0,
        ["axis 1 enabled", "axis 1 at 1000", "enabled            1", "encoder position   1000",
         "position setpoint  1000", "done               1"]),
    Row("axis: relative move", "--sim --rate 0 axis 3 move -250 --relative", 0, ["axis 3 at -250"]),
    # The limits are scaled integers on the device: 1e6 comes back as 999985.
    Row("axis: jog, stop, limits",
        "--sim axis 2 jog -5000 stop limits --velocity 1000 --acceleration 1000000 --jerk 1000000000", 0,
        ["axis 2 jogging at -5000", "axis 2 stopped", "axis 2 limits: velocity 1000  acceleration 999985  jerk 1e+09"]),
    Row("axis: the smallest limits the device holds", "--sim axis 2 limits --velocity 0 --acceleration 15.26", 0,
        ["axis 2 limits: velocity 0  acceleration 15.2588"]),
    Row("axis: limit switches", "--sim trace axis 1 limits --negative-switch 3:1 --positive-switch off", 0,
        ["axis 1 negative limit switch on input 3, sense 1", "axis 1 positive limit switch off",
         "ParameterPut      cmd 150  p1    45  p2     2", "ParameterPut      cmd 150  p1    46  p2     1",
         "ParameterPut      cmd 150  p1    44  p2     1", "ParameterPut      cmd 150  p1    41  p2     0"]),
    # Each step as often as given, in its place: the second read sees what
    # the enable between them did.
    Row("axis: steps in their order, repeats included", "--sim axis 1 read enable read", 0,
        then=in_order("enabled            0", "axis 1 enabled", "enabled            1")),
    Row("axis: the same step with its own values each time", "--sim axis 1 move 100 move 200 move -50 --relative", 0,
        then=in_order("axis 1 at 100", "axis 1 at 200", "axis 1 at 150")),
    Row("axis: a step's help", "axis 1 read move --help", 0, ["Usage: brenikctl axis N move [OPTIONS] POS"],
        lacks=["encoder position"]),
    # The simulator ends with brenikctl, and its axes with it.
    Row("axis: a jog on the simulator needs no stop", "--sim axis 1 jog 5000", 0, ["axis 1 jogging at 5000"],
        lacks=["still jogging"]),
    Row("axis: with wire timing, at a given rate", "--sim --wire-timing --rate 921600 axis 4 move 77", 0,
        ["axis 4 at 77"]),
    Row("--rate: no search, the simulator at that rate", "--sim --rate 115200 trace axis 4 read", 0,
        ["115200 baud  host -> device  addr   4"], lacks=["RateSwitch"]),
    # ---- trace
    Row("trace: a command's frames decoded", "--sim trace axis 1 move 500", 0,
        ["host -> device  addr   0  Echo              cmd  14  p1     0  p2     0   | 00 0E 00 00 00 00 00 0E",
         "host -> device  addr   0  RateSwitch        cmd   8  p1  1032  p2  2048   | 00 08 04 08 08 00 0C 00",
         "115200 baud  host -> device  addr   1  MoveAbsolute      cmd  40  p1     0  p2   500",
         "device -> host  reply     MoveAbsolute      msg 0x0128", "addr   1  Go                cmd  50",
         "axis 1 at 500"], then=frame_count_at_least(12)),
    Row("trace: the controller's codes by name", "trace --file {work}/codes.log", 0,
        ["SoftwareVersion   cmd   9", "ErrorWord         cmd  61", "RecoverParameters cmd 254"],
        then=every_code_named),
    # ---- xy
    # The staircase of LineTo(1000, 300) with steps of 100, as its frames: X
    # 100, 200, ... 800 then 1000; Y one step in three, then 300.
    Row("xy line: the staircase, a bar over its points", "--sim trace xy --svg {work}/line.svg line 1000 300", 0,
        ["9/9 points line to (1000, 300)", "line: 9 points, table at (1000, 300)", "path written to {work}/line.svg",
         "addr   1  MoveAbsolute      cmd  40  p1     0  p2   800",
         "addr   2  MoveAbsolute      cmd  40  p1     0  p2   200",
         "addr   1  MoveAbsolute      cmd  40  p1     0  p2  1000",
         "addr   2  MoveAbsolute      cmd  40  p1     0  p2   300"], then=line_staircase),
    Row("xy line --from: a move first, then a diagonal", "--sim xy line 500 500 --from 100 100", 0,
        ["3/3 points line to (500, 500)", "table at (500, 500)"]),
    Row("xy line: negative coordinates", "--sim xy line -500 -300", 0, ["line: 4 points, table at (-500, -300)"]),
    # The ellipse of Ellipse(0, 400, 600, 0): twelve points from (300, 400) clockwise to (200, 400).
    Row("xy ellipse", "--sim xy --svg {work}/ellipse.svg ellipse 0 400 600 0", 0,
        ["12/12 points ellipse", "ellipse: 12 points, table at (200, 400)"], then=ellipse_svg),
    Row("xy ellipse: larger steps, fewer points", "--sim xy --x-step 300 --y-step 200 ellipse 0 400 600 0", 0,
        ["ellipse: 4 points"]),
    # The upper half from the left point to the right one, and the lower half back.
    Row("xy arc: the upper half", "--sim xy arc 0 400 600 0 0 1 600 1", 0,
        ["7/7 points arc", "arc: 7 points, table at (600, 200)"]),
    Row("xy arc: the lower half", "--sim xy arc 0 400 600 0 600 -1 0 -1", 0, ["arc: 7 points, table at (0, 200)"]),
    Row("xy ellipse beyond the 32-bit range", "--sim trace xy ellipse -1500000000 1500000000 1500000000 -1500000000", 1,
        ["xy ellipse failed: CTolvaControlSystem: Error parameter"], lacks=["MoveAbsolute"]),
    Row("xy home: limits, index, encoders zeroed", "--sim trace xy home", 0,
        ["table homed at (-20002, -20002)", "encoder positions set to 0 there",
         "ParameterPut      cmd 150  p1    68  p2     1", "addr   1  SeekIndex", "addr   2  SeekIndex"]),
    Row("xy home: directions and distances, no reset",
        "--sim xy home --x-direction 1 --x-distance 500 --y-distance 500 --no-reset", 0,
        ["table homed at (1000, -1002)"], lacks=["set to 0"]),
    Row("xy home: nothing to draw", "--sim xy --svg {work}/home.svg home", 0,
        ["no path to draw: {work}/home.svg not written"], then=no_file("home.svg")),
    # An SVG that cannot be written is found out before the table moves.
    Row("xy: an unwritable SVG fails first", "--sim trace xy --svg {work}/missing/x.svg line 100 100", 1,
        ["cannot write {work}/missing/x.svg: No such file or directory"], lacks=["MoveAbsolute"]),
    # ---- the demo
    Row("demo: runs to its end", "demo", 0,
        ["1. rate search", "[##...] 2/5   19200 baud answered", "2. the controller", "serial number",
         "software version", "software date", "faults            0x00000000 (none)", "3. homing the table",
         "table homed at", "4. a line, an ellipse and an arc", "39/39 points line to (4000, 2000)",
         "88/88 points ellipse", "26/26 points arc", "path written to xy-path.svg", "5. summary: ",
         "controller faults 0x00000000 (none)", "demo finished"], then=demo_checks, cwd="demo"),
    Row("demo --svg", "demo --svg {work}/demo.svg", 0, ["path written to {work}/demo.svg", "demo finished"],
        then=written("demo.svg")),
    Row("demo: an unwritable SVG fails", "demo --svg {work}/missing/demo.svg", 1,
        ["cannot write {work}/missing/demo.svg"]),
    # ---- bad arguments: each message names the option and what it takes
    Row("bad: no command", "", 2, ["A subcommand is required"]),
    Row("bad: no line", "scan", 2, ["say where the controller is: --sim, --port COMn or --device PATH"]),
    Row("bad: unknown command", "--sim bogus", 2, ["unknown command or argument 'bogus'"]),
    Row("bad: unknown axis step", "--sim axis 1 spin", 2, ["unknown command or argument 'spin'"]),
    Row("bad: extra argument", "demo extra junk", 2, ["not expected: junk"]),
    Row("bad: rate without value", "demo --rate", 2, ["--rate"]),
    Row("bad: rate not a number", "demo --rate abc", 2, [f"--rate: 'abc' is not a number; the rates are {RATES}"]),
    Row("bad: rate overflows", "--sim --rate 99999999999 scan", 2,
        ["--rate: 99999999999 is not a rate the controller can have"]),
    Row("bad: negative rate", "--sim --rate -1 scan", 2,
        [f"--rate: -1 is not a rate the controller can have; the rates are 0 (search), {RATES}"]),
    Row("bad: rate not of the controller", "--sim --sim-rate 12345 scan", 2,
        [f"--sim-rate: 12345 is not a rate the controller can have; the rates are {RATES}"]),
    Row("bad: demo with a global rate", "--rate 115200 demo", 2,
        ["demo searches the line's rate itself and takes no --rate; give the simulated controller's rate at start "
         "as demo --rate RATE"]),
    Row("bad: demo with a simulator rate", "--sim-rate 9600 demo", 2, ["takes no --sim-rate"]),
    Row("bad: port COM0", "--port COM0 scan", 2, ["--port: a port is COM1..COM9, not COM0"]),
    Row("bad: port lower case", "--port com1 scan", 2, ["a port is COM1..COM9, not com1"]),
    Row("bad: a device path as the port", "--port /dev/ttyUSB0 scan", 2,
        ["--port: a port is COM1..COM9, not /dev/ttyUSB0; a device is named with --device /dev/ttyUSB0"]),
    Row("bad: time-out 0", "--sim --timeout 0 scan", 2,
        ["--timeout: 0 waits no time at all for a reply, so every exchange would fail; give the time in ms a reply "
         "may take, from 1 to 60000 (default 300)"]),
    # The program's own options after the command, in each place a command
    # can end: its options, a step's, and a step's values.
    Row("bad: --sim after the command", "scan --sim", 2,
        ["--sim is an option of brenikctl itself and goes before the command, as in: brenikctl --sim COMMAND"]),
    Row("bad: --timeout after the steps", "--sim axis 1 read --timeout 100", 2,
        ["--timeout is an option of brenikctl itself and goes before the command, as in: brenikctl --timeout 100 "
         "COMMAND"]),
    Row("bad: --device after a step's value", "axis 1 move 5 --device=/dev/ttyUSB0", 2,
        ["--device is an option of brenikctl itself and goes before the command, as in: brenikctl "
         "--device=/dev/ttyUSB0 COMMAND"]),
    Row("bad: --device before the steps", "axis 1 --device /dev/ttyUSB0 read", 2,
        ["--device is an option of brenikctl itself and goes before the command, as in: brenikctl --device "
         "/dev/ttyUSB0 COMMAND"]),
    # Every step is read before the line is opened: a bad value in the last
    # one sends nothing.
    Row("bad: a later step's value", "--sim trace axis 1 enable move 100 move abc", 2,
        ["POS: 'abc' is not a whole number"], lacks=["Enable", "MoveAbsolute", "frames"]),
    Row("bad: a step's option before its step", "--sim axis 1 --relative move 5", 2,
        ["unknown command or argument '--relative'; the steps of axis N are enable, disable, move, jog, stop, "
         "limits, read"]),
    Row("bad: scan range backwards", "--sim scan --addresses 5-3", 2,
        ["--addresses: 5-3 runs backwards; give the lower address first, as in 1-16"]),
    Row("bad: scan range past the bus", "--sim scan --addresses 1-255", 2,
        ["--addresses: 255 is out of range; give a bus address from 0 to 254"]),
    Row("bad: scan range not a number", "--sim scan --addresses 1-x", 2, ["--addresses: 'x' is not a whole number"]),
    Row("bad: ports with a line", "--sim ports", 2, ["ports looks at this machine's devices; it takes no --sim"]),
    # The simulator's folder goes where TMPDIR says, and goes again.
    Row("TMPDIR: the simulator's folder there", "--sim scan", 0, ["controller found"], env={"TMPDIR": "{work}/tmp"},
        then=empty_folder("tmp")),
    Row("bad: TMPDIR missing", "--sim scan", 1,
        ["--sim: cannot make a folder for the frame log in {work}/missing: No such file or directory"],
        env={"TMPDIR": "{work}/missing"}),
    Row("bad: sim with a port", "--sim --port COM2 scan", 2, ["--sim excludes --port"]),
    Row("bad: negative time-out", "--sim --timeout -5 scan", 2,
        ["--timeout: -5 is out of range; give a time-out in ms from 1 to 60000"]),
    Row("bad: poll interval", "--sim --poll-ms 0 axis 1 read", 2,
        ["--poll-ms: 0 is out of range; give an interval in ms from 1 to 1000"]),
    Row("bad: axis out of range", "--sim axis 255 read", 2,
        ["N: 255 is out of range; give an axis number from 0 to 254"]),
    Row("bad: axis without step", "--sim axis 1", 2, ["A subcommand is required"]),
    Row("bad: move without position", "--sim axis 1 move", 2, ["POS is required"]),
    Row("bad: move to a word", "--sim axis 1 move abc", 2,
        ["POS: 'abc' is not a whole number; give a position from -2147483648 to 2147483647"]),
    Row("bad: move past 32 bits", "--sim axis 1 move 2147483648", 2,
        ["POS: 2147483648 is out of range; give a position from -2147483648 to 2147483647"]),
    Row("bad: velocity not a number", "--sim axis 1 limits --velocity nan", 2,
        ["--velocity: 'nan' is not a finite number; give 0, or a number from 0.01526 to 32767998"]),
    Row("bad: velocity infinite", "--sim axis 1 limits --velocity inf", 2, ["--velocity: 'inf' is not a finite number"]),
    Row("bad: velocity that wraps", "--sim axis 1 limits --velocity 1e9", 2,
        ["--velocity: 1e9 is beyond what the device holds (it would wrap); give 0, or a number from 0.01526 to "
         "32767998"]),
    Row("bad: acceleration truncated to nothing", "--sim trace axis 1 limits --acceleration 2.5", 2,
        ["--acceleration: 2.5 is below the device's smallest step (it would send 0); give 0, or a number from 15.26 "
         "to"], lacks=["MaxAcceleration"]),
    Row("bad: negative jerk", "--sim axis 1 limits --jerk -1", 2, ["--jerk: -1 is out of range; give 0, or a number"]),
    Row("bad: jog the device would see as 0", "--sim trace axis 1 jog 500", 2,
        ["VEL: 500 is below the device's smallest step of 1000 (it would send 0); give 0, or a velocity from 1000 "
         "to 32767999 either way"], lacks=["Jog "]),
    Row("bad: jog that would wrap", "--sim axis 1 jog 32768000", 2,
        ["VEL: 32768000 is out of range; give a velocity from -32767999 to 32767999"]),
    Row("bad: limit switch", "--sim axis 1 limits --negative-switch 0:1", 2,
        ["--negative-switch: expected off or INPUT:SENSE (INPUT from 1 to 65535, SENSE 0 or 1), got 0:1"]),
    Row("bad: log channel", "--sim log --channel 3=1", 2,
        ["--channel: expected C=SIGNAL with C 0..2 and SIGNAL 0..8, got 3=1"]),
    Row("bad: log auto trigger", "--sim log --auto-trigger maybe", 2,
        ["--auto-trigger: 'maybe' is neither on nor off; give on or off (true or false, 1 or 0)"]),
    Row("bad: log samples", "--sim log --samples 0", 2,
        ["--samples: 0 is out of range; give a number of samples from 1 to 1001"]),
    Row("bad: trace without a line", "trace axis 1 read", 2,
        ["say where the controller is: --sim, --port COMn or --device PATH"]),
    Row("bad: trace on a device that is not there", "--device /nonexistent/tty trace scan", 1,
        ["brenikctl: COM1 (/nonexistent/tty): No such file or directory", "0 frames"]),
    Row("bad: trace --record of a log", "trace --file {work}/codes.log --record {work}/r.txt", 2,
        ["trace --record records a command it runs; --file runs none"]),
    Row("bad: trace --record unwritable", "--sim trace --record {work}/missing/r.txt axis 1 read", 1,
        ["cannot write {work}/missing/r.txt"], lacks=["host -> device"]),
    Row("bad: trace without command", "--sim trace", 2, ["trace needs a command to run"]),
    Row("bad: trace of a missing log", "trace --file /nonexistent/frames.log", 2, ["File does not exist"]),
    Row("bad: demo on a port", "--port COM1 demo", 2, ["demo runs against the simulator"]),
    Row("bad: xy without shape", "--sim xy", 2, ["A subcommand is required"]),
    Row("bad: xy unknown shape", "--sim xy spiral", 2, ["unknown command or argument 'spiral'"]),
    Row("bad: xy line short", "--sim xy line 100", 2, ["X Y: At least 2 required but received 1"]),
    Row("bad: xy line long", "--sim xy line 1 2 3", 2, ["X Y: At Most 2 required but received 3"]),
    Row("bad: xy line word", "--sim xy line abc 10", 2,
        ["X Y: 'abc' is not a whole number; give a position from -2147483648 to 2147483647"]),
    Row("bad: xy line overflows", "--sim xy line 99999999999 0", 2,
        ["X Y: 99999999999 is out of range; give a position from -2147483648 to 2147483647"]),
    Row("bad: xy line --from short", "--sim xy line 10 10 --from 5", 2, ["At least 2 required"]),
    Row("bad: xy ellipse short", "--sim xy ellipse 0 400 600", 2,
        ["LEFT TOP RIGHT BOTTOM: At least 4 required but received 3"]),
    Row("bad: xy ellipse flat", "--sim xy ellipse 0 0 600 1", 2,
        ["the rectangle 0 0 600 1 holds no ellipse: RIGHT must be at least LEFT + 2 and TOP at least BOTTOM + 2"]),
    Row("bad: xy ellipse upside down", "--sim xy ellipse 0 0 600 400", 2, ["the rectangle 0 0 600 400 holds no ellipse"]),
    Row("bad: xy arc short", "--sim xy arc 0 400 600 0 0 1", 2, ["At least 8 required but received 6"]),
    Row("bad: xy arc narrow", "--sim xy arc 0 400 1 0 0 1 1 1", 2, ["xy arc: the rectangle 0 400 1 0 holds no ellipse"]),
    Row("bad: xy same axes", "--sim xy --x-axis 2 line 10 10", 2,
        ["xy: X and Y must be different axes (both are 2)"]),
    Row("bad: xy axis out of range", "--sim xy --y-axis 255 line 10 10", 2,
        ["--y-axis: 255 is out of range; give an axis number from 0 to 254"]),
    Row("bad: xy zero step", "--sim xy --x-step 0 line 10 10", 2,
        ["--x-step: 0 is out of range; give a step from 1 to 2147483647"]),
    Row("bad: xy home direction", "--sim xy home --x-direction 0", 2,
        ["--x-direction: '0' is not a direction; give 1 (positive) or -1 (negative)"]),
    Row("bad: xy home distance", "--sim xy home --y-distance -1", 2,
        ["--y-distance: -1 is out of range; give a distance from 0 to 2147483647"]),
    Row("bad: no such simulator", "--sim --sim-path /nonexistent/brenik-sim scan", 3,
        ["--sim: the simulator /nonexistent/brenik-sim reported no pty"]),
    Row("bad: no such device", "--device /nonexistent/tty scan", 1,
        ["brenikctl: COM1 (/nonexistent/tty): No such file or directory"]),
    Row("bad: device server port 0", "--device rfc2217://127.0.0.1:0 info", 2,
        ["brenikctl: --device rfc2217://127.0.0.1:0: COM1: port '0' is not a number from 1 to 65535 in "
         "rfc2217://127.0.0.1:0; the form is"], lacks=["opening"]),
    Row("bad: device server without a port", "--port COM4 --device socket://nohostport info", 2,
        ["brenikctl: --device socket://nohostport: COM4: no port in socket://nohostport; the form is"],
        lacks=["opening"]),
    Row("bad: device server scheme", "--device tcp://127.0.0.1:4000 scan", 2,
        ["brenikctl: --device tcp://127.0.0.1:4000: COM1: unknown scheme 'tcp://' (device servers are rfc2217:// "
         "or socket://)"]),
    # ---- members, from the type information
    Row("members: every axis member, its kind and signature", "members TolAxis", 0,
        ["TolAxis\n", "  get    unsigned long Address()", "  put    void Address(unsigned long)",
         "  method void MoveAbsolute(long Destination, long MoveMode)",
         "  get    void VelocityData([in, out] long* actVelocity, [in, out] long* setVelocity)",
         "  put    void Parameter(long ParamNum, long)", "  put    void System(IUnknown*)"],
        then=lambda out, work: (out.count("\n  ") == 44) or pytest.fail(f"{out.count(chr(10) + '  ')} members")),
    Row("members: by ProgID, objects by their interface", "members BrenikMotionCtrl.TolvaController.1", 0,
        ["  get    TolAxis* Axis(long AxisNumber)",
         "  method void GetDataLogInfo(long Signal, long AxisNumber, [in, out] long* ipOutAxisNumber"]),
    Row("members: a hidden member is not listed", "members TolvaControlSystem", 0,
        ["  method TolXYTable* CreateXYTable(TolAxis* X, TolAxis* Y)"], lacks=["SystemIdentity"]),
    Row("bad: members of no class", "members TolMotor", 2, ["members: no class TolMotor"]),
]


@pytest.fixture(scope="module")
def codes_log(work):
    """A frame log with one request of every code the library sends."""
    lines = []
    for i, code in enumerate(LIBRARY_CODES):
        b = [1, code, 0, 0, 0, 0]
        b += [b[0] ^ b[2] ^ b[4], b[1] ^ b[3] ^ b[5]]
        lines.append(f"{i} rx 115200 " + " ".join(f"{x:02X}" for x in b))
    (work / "codes.log").write_text("\n".join(lines) + "\n")


def check(row, rc, out, work):
    """What the row says of the exit code and the output."""
    assert rc == row.code, out[-1500:]
    for text in row.has:
        assert text.replace("{work}", str(work)) in out, out[-1500:]
    for text in row.lacks:
        assert text not in out, out[-1500:]
    for pattern in row.matches:
        assert re.search(pattern, out), out[-1500:]
    if row.then:
        row.then(out, work)


def run_row(row, work, exe=CTL, env=None, timeout=120):
    args = row.args.replace("{work}", str(work)).split()
    if row.env:
        env = dict(os.environ if env is None else env, **{k: v.replace("{work}", str(work)) for k, v in row.env.items()})
    return run(args, cwd=work / row.cwd if row.cwd else None, env=env, exe=exe, timeout=timeout)


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_command_line(row, work, codes_log):
    (work / "demo").mkdir(exist_ok=True)
    (work / "tmp").mkdir(exist_ok=True)
    check(row, *run_row(row, work), work)


# ---- the controller's commands ------------------------------------------------------

def standin_env():
    """The stand-in controller preloaded (after a sanitizer's runtime, which
    wants to be first)."""
    preload = str(STANDIN)
    ldd = subprocess.run(["ldd", str(CTL)], stdout=subprocess.PIPE, text=True).stdout
    asan = re.search(r"(\S*libasan\S*) => (\S+)", ldd)
    if asan:
        preload = asan.group(2) + ":" + preload
    return dict(os.environ, LD_PRELOAD=preload)


CONTROLLER_ROWS = [
    Row("info", "--sim info", 0, ["controller 1", "serial number", "software version", "software date", "faults"]),
    Row("log: CSV and SVG", "--sim log --channel 0=2 --time 10 --trigger --samples 20 --csv {work}/log.csv "
        "--svg {work}/log.svg", 0, ["data log of controller 1", "channel 0: signal 2",
                                    "reading the data log: 20 of 20 samples",
                                    "samples written to {work}/log.csv", "plot written to {work}/log.svg"],
        then=lambda out, work: log_files(work)),
]


def log_files(work):
    csv = (work / "log.csv").read_text().splitlines()
    assert csv[0] == "sample,channel0" and len(csv) == 21
    assert "<polyline" in (work / "log.svg").read_text()


def standin_files(work):
    assert (work / "standin.csv").read_text().split() == [
        "sample,channel0,channel2", "0,-10,-10", "1,-9,-7", "2,-8,-4", "3,-7,-1", "4,-6,2"]
    svg = (work / "standin.svg").read_text()
    assert svg.count("<polyline") == 2 and "channel 2: signal 5" in svg


@pytest.mark.parametrize("row", CONTROLLER_ROWS, ids=str)
def test_controller_command(row, work):
    rc, out = run_row(row, work)
    if rc == 3 and "creating BrenikMotionCtrl.TolvaController.1 failed" in out:
        # A build without the class says so at once, in one line.
        assert len(out.strip().splitlines()) == 1, out
        pytest.skip("no controller class in this build (BrenikMotionCtrl.TolvaController.1)")
    check(row, rc, out, work)


STANDIN_ROWS = [
    Row("info (stand-in controller)", "--sim info --address 7", 0,
        ["controller 7", "serial number     4711", "software version  131075 (0x00020003)",
         "software date     539365922 (0x20261222)", "faults            0x00000081", "    stand-in fault 1",
         "    stand-in fault 8"]),
    Row("log (stand-in controller)", "--sim log --channel 0=2 --channel 2=5 --time 10 --auto-trigger on --trigger "
        "--samples 5 --csv {work}/standin.csv --svg {work}/standin.svg", 0,
        ["data log of controller 1: sample time 10, auto trigger on", "channel 0: signal 2", "channel 2: signal 5",
         "5 samples a channel"], then=lambda out, work: standin_files(work)),
    Row("log: an unwritable CSV fails", "--sim log --samples 2 --csv {work}/missing/x.csv", 1,
        ["cannot write {work}/missing/x.csv"]),
    Row("scan: a controller's identity (stand-in controller)", "--sim scan --addresses 7", 0,
        ["address 7: serial number 4711, software version 131075 (0x00020003), software date 539365922 "
         "(0x20261222)", "1 of 1 address answered"]),
]


@pytest.mark.parametrize("row", STANDIN_ROWS, ids=str)
def test_standin_controller(row, work):
    assert STANDIN.exists(), f"{STANDIN} was not built"
    check(row, *run_row(row, work, env=standin_env()), work)


# ---- brenik-sim on its own ----------------------------------------------------------

SIM_ROWS = [
    Row("--help", "--help", 0, ["--wire-timing"]),
    Row("rejects --rate 12345", "--rate 12345", 2, ["--rate: 12345 not in {9600,19200,115200,460800,921600}"]),
    Row("rejects --rate abc", "--rate abc", 2, ["--rate"]),
    Row("names the log it cannot write", "--log {work}/missing/frames.log", 1,
        ["cannot write the frame log {work}/missing/frames.log: No such file or directory"]),
    Row("rejects a negative late fault", "--fault 1=late:-5", 2, ["--fault 1=late:-5: bad fault kind"]),
    Row("rejects a short --reply", "--reply 14=1,2", 2, ["--reply 14=1,2: usage: reply CMD MSG P1 P2 [ADDR]"]),
    Row("rejects an unknown option", "--bogus", 2, ["--bogus"]),
]


@pytest.mark.parametrize("row", SIM_ROWS, ids=str)
def test_brenik_sim_options(row, work):
    check(row, *run_row(row, work, exe=SIM, timeout=10), work)


def test_brenik_sim_serves_in_the_background(start_sim, work):
    sim = start_sim("frames", "--control")
    # The line is served after its parent script's stdin ended long ago.
    rc, out = run(["--device", sim.pty, "--timeout", "200", "axis", "5", "move", "42"])
    assert rc == 0 and "axis 5 at 42" in out, out
    # The port map, at a given rate.
    rc, out = run(["--port", "COM3", "--device", sim.pty, "--rate", "115200", "axis", "5", "read"])
    assert rc == 0 and "encoder position   42" in out, out
    # On a line whose frames it cannot see, the commanded path is the table's
    # own, computed beforehand; there is no track. Axis 5 stands at 42.
    svg = work / "port.svg"
    rc, out = run(["--device", sim.pty, "--rate", "115200", "xy", "--x-axis", "5", "--y-axis", "6", "--svg", str(svg),
                   "line", "300", "300"])
    assert rc == 0 and "2/2 points line to (300, 300)" in out and "table at (300, 300)" in out, out
    text = svg.read_text()
    assert svg_points(svg, "commanded-line-1") == 3 and 'id="actual-' not in text
    assert "the table's points (computed beforehand" in text and "only under --sim" in text
    rc, out = run(["trace", "--file", str(sim.log)])
    assert rc == 0 and "addr   5  MoveAbsolute      cmd  40  p1     0  p2    42" in out
    assert re.search(r"\d+ frames", out)
    # The library's own frames, on a line the host did not start; the line
    # took axis 5 to 300.
    rc, out = run(["--device", sim.pty, "--rate", "115200", "trace", "axis", "5", "read"])
    assert rc == 0 and "encoder position   300" in out, out
    assert re.search(r" us  115200 baud  host -> device  addr   5  EncoderPosition   cmd   5", out), out
    assert "device -> host  reply     EncoderPosition" in out

    for line, want in [("reply 14 1 2", "err usage: reply CMD MSG P1 P2 [ADDR]"), ("reply 14 1 2 3", "ok"),
                       ("fault 1 late:-5", "err bad fault kind"), ("fault 1 late:5", "ok"), ("ping", "ok")]:
        assert sim.command(line) == want, line

    # A line that stops answering part-way: the bar shows how far the table
    # got, and the failure is the library's, written after the bar.
    assert sim.command("fault after 30 noreply") == "ok"
    rc, out = run(["--device", sim.pty, "--rate", "115200", "--timeout", "100", "xy", "--x-axis", "7", "--y-axis", "8",
                   "line", "1000", "300"])
    assert rc == 1, out
    bar = re.search(r"\] [1-8]/9 points line to", out)
    assert bar and "brenikctl: xy line failed: " in out, out
    assert out.index("brenikctl: xy line failed: ") > bar.start(), "stdout comes out before the error"
    assert sim.stop() == 0, "brenik-sim ends cleanly on SIGTERM"


def test_scan_of_a_dead_line(start_sim):
    # Every rate tried, each for the short time-out, and said so.
    sim = start_sim("dead", "--fault", "0=noreply")
    rc, out = run(["--device", sim.pty, "--timeout", "50", "scan"])
    assert rc == 1, out
    assert "[#####] 5/5  921600 baud no answer" in out and "rate search: no controller answered at any rate" in out


def test_scan_lists_who_answered_and_tells_progress_on_stderr(start_sim):
    sim = start_sim("addresses", "--fault", "2=noreply", "--fault", "4=noreply")
    # A time-out wide enough for a busy machine: the answers must come in it.
    done = subprocess.run([str(CTL), "--device", sim.pty, "--timeout", "1000", "scan", "--addresses", "1-4"],
                          env=dict(os.environ, XDG_STATE_HOME=tempfile.mkdtemp(dir=WORK, prefix="state-")),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    listed = [line.split(":")[0] for line in done.stdout.splitlines() if line.startswith("address ")]
    assert listed == ["address 1", "address 3"], done.stdout
    assert "2 of 4 addresses answered" in done.stdout
    assert done.stderr.splitlines() == ["address 2: no answer", "address 4: no answer"], done.stderr


ECHO_0 = "00 0E 00 00 00 00 00 0E"


def is_rate_switch(frame):
    return frame.startswith("00 08 ")


def test_a_second_command_on_a_line_starts_with_one_echo_at_its_rate(start_sim, work):
    sim = start_sim("remembered")
    state = work / "state-remembered"
    rc, out = run(["--device", sim.pty, "axis", "1", "read"], state=state)
    assert rc == 0 and "controller found at 9600 baud; line now at 115200 baud" in out, out
    assert (state / "brenikctl/rates").read_text() == f"115200 {os.path.realpath(sim.pty)}\n"
    first = len(sim.requests())
    rc, out = run(["--device", sim.pty, "axis", "1", "read"], state=state)
    assert rc == 0 and "controller answered at 115200 baud, the rate it was found at last time" in out, out
    assert "baud answered" not in out, "no search"
    second = sim.requests()[first:]
    assert second[0] == ECHO_0 and ECHO_0 not in second[1:] and not any(map(is_rate_switch, second)), second
    # Another line has a rate of its own, and is searched.
    other = start_sim("not-remembered")
    rc, out = run(["--device", other.pty, "axis", "1", "read"], state=state)
    assert rc == 0 and "controller found at 9600 baud" in out, out
    assert len((state / "brenikctl/rates").read_text().splitlines()) == 2


@pytest.mark.parametrize("name, saved, said", [
    # Damaged, foreign or truncated content is passed over, never trusted.
    ("damaged", lambda pty: b"\x00\xff\xfe garbage\n99999 " + pty.encode() + b"\n115200\n 115200 x\n", None),
    ("another line's rate only", lambda pty: b"115200 /dev/no-such-line\n", None),
    # A controller no longer at the rate it was found at: one echo, then the search.
    ("stale", lambda pty: b"921600 " + pty.encode() + b"\n",
     "no answer at 921600 baud, the rate the controller was found at last time; searching"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_rate_memory_that_does_not_hold_costs_a_search_only(start_sim, work, name, saved, said):
    sim = start_sim("memory-" + name.replace(" ", "-"))
    state = work / ("state-" + name.replace(" ", "-"))
    (state / "brenikctl").mkdir(parents=True)
    (state / "brenikctl/rates").write_bytes(saved(os.path.realpath(sim.pty)))
    rc, out = run(["--device", sim.pty, "--timeout", "1000", "axis", "1", "read"], state=state)
    assert rc == 0 and "controller found at 9600 baud; line now at 115200 baud" in out, out
    assert said is None or said in out, out
    assert any(map(is_rate_switch, sim.requests()))
    rates = (state / "brenikctl/rates").read_bytes().decode(errors="replace").splitlines()
    assert rates[0] == f"115200 {os.path.realpath(sim.pty)}", rates


def test_a_state_folder_that_cannot_be_written_costs_nothing_but_the_memory(start_sim, work):
    sim = start_sim("unwritable-state")
    blocked = work / "state-is-a-file"
    blocked.write_text("")
    for _ in range(2):
        rc, out = run(["--device", sim.pty, "axis", "1", "read"], state=blocked)
        assert rc == 0 and "controller found at" in out, out


STOP_TO_2 = "02 3C 00 00 00 00 02 3C"


@pytest.mark.parametrize("steps, left", [
    ("enable jog 5000", "jogging"),
    ("jog -5000 read", "jogging"),
    ("jog 5000 stop", None),
    ("jog 5000 jog 0", None),
    ("jog 5000 disable", None),
    ("move 100 --no-wait", "moving"),
    ("move 100", None),
])
def test_a_motion_left_running_is_said_with_the_command_that_stops_it(start_sim, steps, left):
    sim = start_sim("left-" + steps.replace(" ", "-"), "--rate", "115200")
    rc, out = run(["--device", sim.pty, "--rate", "115200", "axis", "2", *steps.split()])
    assert rc == 0, out
    if left is None:
        assert "still" not in out, out
        return
    said = re.search(r"brenikctl: axis 2 is still (\w+); stop it with: (.*)", out)
    assert said and said.group(1) == left, out
    assert said.group(2) == f"brenikctl --device {sim.pty} --rate 115200 axis 2 stop"
    # The command it names is the one that stops it.
    rc, out = run(shlex.split(said.group(2))[1:])
    assert rc == 0 and "axis 2 stopped" in out and sim.requests()[-1] == STOP_TO_2, out


# After a search whose first rate went unanswered, the failure is told with
# its own reason, not the search's.
@pytest.mark.parametrize("sim_options, line", [
    ((), ("--rate", "9600")),
    (("--rate", "19200"), ()),
], ids=["at a given rate", "after a search"])
def test_a_silent_controller_is_called_a_time_out(start_sim, sim_options, line):
    sim = start_sim("silent", "--fault", "1=noreply", *sim_options)
    rc, out = run(["--device", sim.pty, *line, "--timeout", "200", "info"])
    if rc == 3 and "creating BrenikMotionCtrl.TolvaController.1 failed" in out:
        pytest.skip("no controller class in this build (BrenikMotionCtrl.TolvaController.1)")
    assert rc == 1, out
    assert re.search(r"brenikctl: \S+ failed: CTolvaControlSystem: Internal Error\([0-9A-F]{8}\): "
                     r"no reply from address 1 within 200 ms", out), out
    assert "address 0" not in out, out


@pytest.fixture
def fake_dev(work):
    """A stand-in for /dev: an adapter with its stable name, ports in an
    order to sort, one only its group may open."""
    dev = work / "dev"
    shutil.rmtree(dev, ignore_errors=True)
    (dev / "serial/by-id").mkdir(parents=True)
    for name in ("ttyS10", "ttyS2", "ttyACM0", "ttyUSB0", "tty0", "ttyUSBx", "console"):
        (dev / name).write_text("")
        (dev / name).chmod(0o666)
    (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A9X-if00-port0").symlink_to("../../ttyUSB0")
    (dev / "ttyUSB0").chmod(0o660)
    return dev


def test_ports_lists_the_lines_and_their_stable_names(fake_dev):
    rc, out = run(["ports", "--dev", str(fake_dev)])
    assert rc == 0, out
    assert f"  {fake_dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X-if00-port0 -> {fake_dev}/ttyUSB0\n" in out, out
    devices = [line.strip() for line in out.split("devices:\n")[1].splitlines() if line.startswith("  ")]
    assert devices == [f"{fake_dev}/{n}" for n in ("ttyUSB0", "ttyACM0", "ttyS2", "ttyS10")], out
    assert f"brenikctl --device {fake_dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X-if00-port0 scan" in out
    rc, out = run(["ports"])
    assert rc == 0 and ("devices:" in out or "no serial ports under /dev" in out), out


def test_ports_says_which_group_opens_a_line(fake_dev, work):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root, to run brenikctl as another user")
    try:
        dialout = grp.getgrnam("dialout").gr_gid
    except KeyError:
        pytest.skip("no group dialout here")
    os.chown(fake_dev / "ttyUSB0", 0, dialout)
    ctl = pathlib.Path(CTL).resolve()
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(ctl), "ports", "--dev",
                           str(fake_dev)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, XDG_STATE_HOME=str(work)))
    if done.returncode == 126 or "Permission denied" in done.stderr or "cannot open shared object" in done.stderr:
        pytest.skip(f"brenikctl cannot run as nobody from here (a folder closed to others): {done.stderr.strip()}")
    assert done.returncode == 0, done.stdout + done.stderr
    line = next(l for l in done.stdout.splitlines() if l.strip().startswith(f"{fake_dev}/ttyUSB0"))
    assert line.endswith("no access for you: it is -rw-rw---- root:dialout, and you are not in group dialout; join "
                         "it with: sudo usermod -aG dialout $USER (then log in again)"), line
    assert not any("ttyACM0 " in l and "no access" in l for l in done.stdout.splitlines()), done.stdout


@pytest.fixture
def raw_tcp_sim(start_sim):
    """A simulator at 9600 baud behind a raw TCP server (socket://): the
    bytes pass, a change of rate cannot, as with a fixed-rate device server."""
    sim = start_sim("raw-tcp")
    line = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(line)
    attrs = termios.tcgetattr(line)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(line, termios.TCSANOW, attrs)
    server = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            if not select.select([server], [], [], 0.05)[0]:
                continue
            peer, _ = server.accept()
            with peer:
                while not stop.is_set():
                    ready = select.select([peer, line], [], [], 0.05)[0]
                    if peer in ready:
                        data = peer.recv(4096)
                        if not data:
                            break
                        os.write(line, data)
                    if line in ready:
                        peer.sendall(os.read(line, 4096))

    bridge = threading.Thread(target=serve, daemon=True)
    bridge.start()
    yield "socket://127.0.0.1:%d" % server.getsockname()[1]
    stop.set()
    bridge.join(timeout=5)
    server.close()
    os.close(line)


def test_scan_on_a_line_that_cannot_take_the_fast_rate(raw_tcp_sim):
    # Found, left where it was found, and still answering there.
    rc, out = run(["--device", raw_tcp_sim, "--timeout", "200", "scan"])
    assert rc == 0, out
    assert ("controller found at 9600 baud; the line cannot run at 115200 baud, so the controller stays at "
            "9600 baud and answers there") in out, out
    assert "no controller answered" not in out, out
    rc, out = run(["--device", raw_tcp_sim, "--timeout", "200", "--rate", "9600", "axis", "1", "read"])
    assert rc == 0, out


# ---- signals and waits that run out ---------------------------------------------------

def wait_for(condition, what, seconds=20):
    return simproc.wait_for(condition, seconds, what)


STOP_TO_1 = "01 3C 00 00 00 00 01 3C"
GO_TO_1 = "01 32 00 01 00 00 01 33"


@pytest.fixture
def slow_sim(start_sim):
    """A simulator whose moves never end by themselves."""
    return start_sim("slow", "--rate", "115200", "--do", "motion,100000000")


def interrupted(args, sim, started, sig=signal.SIGINT):
    """brenikctl with args, sent sig once started(requests) holds; its exit
    code and output."""
    ctl = subprocess.Popen([str(CTL), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: started(sim.requests()), "the motion's start")
        ctl.send_signal(sig)
        out, _ = ctl.communicate(timeout=20)
    finally:
        if ctl.poll() is None:
            ctl.kill()
            ctl.communicate()
    return ctl.returncode, out


def go_to_1(requests):
    return GO_TO_1 in requests


def test_a_wait_that_runs_out_stops_the_axis(slow_sim):
    rc, out = run(["--device", slow_sim.pty, "--rate", "115200", "--poll-ms", "20", "axis", "1", "move", "5000",
                   "--wait-ms", "300"])
    assert rc == 1, out
    assert "axis 1: move not done after 300 ms; sent Stop to axis 1" in out
    requests = slow_sim.requests()
    assert requests[-1] == STOP_TO_1, requests[-3:]
    # The wait polls at its interval, not back to back: 300 ms at 20 ms.
    polls = [r for r in requests if r.startswith("01 64 00 00")]
    assert 5 <= len(polls) <= 20, len(polls)


@pytest.mark.parametrize("sig, code, name", [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")])
def test_a_signal_in_the_middle_of_a_move_stops_the_axis(slow_sim, sig, code, name):
    rc, out = interrupted(["--device", slow_sim.pty, "--rate", "115200", "axis", "1", "move", "5000"], slow_sim,
                          go_to_1, sig)
    assert rc == code, out
    assert f"interrupted by {name}; sent Stop to axis 1" in out
    requests = slow_sim.requests()
    assert STOP_TO_1 in requests[requests.index(GO_TO_1):]


def test_a_signal_during_a_path_stops_both_axes_and_moves_nothing_more(slow_sim):
    rc, out = interrupted(["--device", slow_sim.pty, "--rate", "115200", "xy", "line", "1000", "300"], slow_sim,
                          lambda requests: any(r.startswith("02 32") for r in requests))
    assert rc == 130, out
    assert "interrupted by SIGINT; sent Stop to axis 1, axis 2" in out
    requests = slow_sim.requests()
    first_stop = requests.index(STOP_TO_1)
    assert "02 3C 00 00 00 00 02 3C" in requests[first_stop:]
    assert not any(r[3:5] in ("28", "32") for r in requests[first_stop:]), "no move started after the Stop"


def test_sigterm_during_a_rate_search_ends_the_simulator_and_removes_its_log(work):
    # Nothing moves yet: the program ends at once, taking its simulator and
    # its frame log with it.
    ctl = subprocess.Popen([str(CTL), "--sim", "--sim-rate", "921600", "--timeout", "5000", "scan"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children = pathlib.Path(f"/proc/{ctl.pid}/task/{ctl.pid}/children")
    child = []
    wait_for(lambda: child.extend(children.read_text().split()) or child, "simulator child")
    sim_pid = int(child[0])
    logdir = []

    def find_log():
        for fd in pathlib.Path(f"/proc/{sim_pid}/fd").iterdir():
            target = os.readlink(fd) if fd.is_symlink() else ""
            if "/brenikctl." in target:
                logdir.append(os.path.dirname(target))
                return True
        return False

    wait_for(find_log, "frame log")
    ctl.send_signal(signal.SIGTERM)
    ctl.wait(timeout=20)

    def gone():
        try:
            state = [l for l in pathlib.Path(f"/proc/{sim_pid}/status").read_text().splitlines()
                     if l.startswith("State:")]
            return not state or state[0].split()[1] == "Z"
        except FileNotFoundError:
            return True

    wait_for(gone, "end of the simulator")
    assert not os.path.exists(logdir[0])


def test_a_recorded_session_replays(start_sim, work):
    live = start_sim("live", "--rate", "115200")
    recording = work / "session.txt"
    rc, out = run(["--device", live.pty, "--rate", "115200", "trace", "--record", str(recording), "axis", "3", "move",
                   "1234", "read"])
    assert rc == 0 and f"recording written to {recording}" in out, out
    text = recording.read_text().splitlines()
    assert text[0] == "# brenik recording 1: times in microseconds"
    assert text[1].startswith("0 rx 115200 03 ")
    # The simulator answers from the recording: the same session, the same
    # answers, without a model of its own.
    replay = start_sim("replay", "--rate", "115200", "--replay", str(recording))
    rc, again = run(["--device", replay.pty, "--rate", "115200", "axis", "3", "move", "1234", "read"])
    assert rc == 0 and "axis 3 at 1234" in again and "encoder position   1234" in again, again


def test_a_line_in_use_says_so(slow_sim):
    holder = subprocess.Popen([str(CTL), "--device", slow_sim.pty, "--rate", "115200", "axis", "1", "move", "5000"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: go_to_1(slow_sim.requests()), "Go frame")
        rc, out = run(["--port", "COM3", "--device", slow_sim.pty, "--rate", "115200", "axis", "1", "read"])
        assert rc == 1, out
        assert f"brenikctl: COM3 ({slow_sim.pty}) is in use by another program" in out
    finally:
        holder.send_signal(signal.SIGINT)
        holder.communicate(timeout=20)


def test_a_signal_keeps_the_trace_and_its_recording(slow_sim, work):
    recording = work / "interrupted.txt"
    rc, out = interrupted(["--device", slow_sim.pty, "--rate", "115200", "trace", "--record", str(recording), "axis", "1",
                           "move", "5000"], slow_sim, go_to_1)
    assert rc == 130, out
    assert "addr   1  Stop              cmd  60" in out and f"recording written to {recording}" in out, out
    assert recording.read_text().splitlines()[-2].endswith(" rx 115200 " + STOP_TO_1)

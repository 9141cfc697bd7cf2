"""What the Python suites share about the processes they start: brenik-sim on
a pseudo-terminal with its control line and frame log, waiting on a condition
with a deadline, a free loopback port, and the figures a test measures.

Each suite's conftest puts this folder on sys.path and keeps its own
defaults (programs, deadlines, where figures go).
"""
import os
import select
import signal
import socket
import subprocess
import time
import tty


def wait_for(condition, timeout=30.0, what="the condition", poll=0.01):
    """condition() until it gives something true, or fail at the deadline: a
    bound for a failure, far past what the condition normally takes."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(poll)


def ask_control(fd, command, pending=b"", seconds=10.0):
    """One command on a simulator's open control line: its answer line ("ok
    ..." or "err ..."), and what was read past it."""
    os.write(fd, (command + "\n").encode())
    deadline = time.monotonic() + seconds
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = line.decode().strip()
            if text.startswith(("ok", "err")):
                return text, pending
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"the simulator did not answer {command!r}")
        pending += os.read(fd, 4096)


def figure_log(path):
    """figure(name, text): a measured figure, printed and appended to path."""

    def figure(name, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        line = f"{name}: {text}"
        print(line)
        with open(path, "a") as out:
            out.write(line + "\n")

    return figure


def ended_after(make, end):
    """A fixture's body: yields start(...), which makes one with make; every
    one made is ended with end after the test."""
    made = []

    def start(*args, **kwargs):
        thing = make(*args, **kwargs)
        made.append(thing)
        return thing

    yield start
    for thing in made:
        end(thing)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(process, sig=signal.SIGTERM, timeout=10):
    """Signals a process that is still running; kills it when it does not end in time."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Frame:
    """One line of the simulator's frame log."""

    def __init__(self, line):
        parts = line.split()
        self.time_ms = int(parts[0])
        self.to_device = parts[1] == "rx"
        self.bytes = [int(b, 16) for b in parts[3:]]
        self.address = self.bytes[0]
        self.command = self.bytes[1]
        self.value = (self.bytes[2] << 24 | self.bytes[3] << 16 | self.bytes[4] << 8 | self.bytes[5])
        if self.value >= 1 << 31:
            self.value -= 1 << 32


def read_frames(log):
    """Every frame of a frame log, both ways."""
    if not log.exists():
        return []
    with open(log) as f:
        return [Frame(l) for l in f if l.strip() and l.split()[1] in ("rx", "tx")]


def received_hex(log):
    """The whole frames the simulator received, as upper-case hex strings."""
    if not log.exists():
        return []
    return [" ".join(p[3:]) for p in (line.split() for line in log.read_text().splitlines())
            if len(p) == 11 and p[1] == "rx"]


class SimProcess:
    """brenik-sim started with args; it prints its line's pty and, with
    --control among args, its control pty. It serves until it is signalled."""

    def __init__(self, program, *args, stderr=None):
        self.process = subprocess.Popen([program, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=stderr, text=True)
        self.control_fd = None
        self.answers = b""
        self.pty = self.process.stdout.readline().strip()
        self.control_pty = self.process.stdout.readline().strip() if "--control" in args else ""
        if not self.pty or ("--control" in args and not self.control_pty):
            self.stop()
            why = self.process.stderr.read() if stderr == subprocess.PIPE else ""
            raise RuntimeError(f"brenik-sim {' '.join(args)} reported no pty: {why}")

    def ask(self, command, seconds=10.0):
        """One control command; the simulator's answer line ("ok ..." or "err ...")."""
        if self.control_fd is None:
            self.control_fd = os.open(self.control_pty, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.control_fd)
        text, self.answers = ask_control(self.control_fd, command, self.answers, seconds)
        return text

    def stop(self):
        if self.control_fd is not None:
            os.close(self.control_fd)
            self.control_fd = None
        stop_process(self.process)
        self.process.stdout.close()

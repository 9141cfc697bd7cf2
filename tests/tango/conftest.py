"""Fixtures for the BrenikMotion tests: brenik-sim on a pseudo-terminal,
BrenikMotion servers on loopback, and pytango clients.

BRENIK_MOTION names the server, BRENIK_SIM the simulator; by default the
native build's.
"""
import os
import pathlib
import select
import socket
import subprocess
import time

import pytest
import tango

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER = os.environ.get("BRENIK_MOTION", str(ROOT / "build/native/tango/BrenikMotion"))
SIM = os.environ.get("BRENIK_SIM", str(ROOT / "build/native/tools/brenik-sim"))
DEADLINE = 20.0  # seconds: a bound for what normally takes milliseconds


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, seconds=DEADLINE):
    """condition's first true value; fails the test after the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"still waiting for {what} after {seconds} s")
        time.sleep(0.01)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Sim:
    """brenik-sim with its frame log and control line."""

    def __init__(self, folder, name, *options):
        self.log = folder / f"{name}.frames"
        self.process = subprocess.Popen([SIM, "--log", str(self.log), "--control", *options],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.pty = self.process.stdout.readline().strip()
        self.control_pty = self.process.stdout.readline().strip()
        if not self.pty or not self.control_pty:
            stop_process(self.process)
            raise RuntimeError(f"brenik-sim {' '.join(options)}: {self.process.stderr.read()}")
        subprocess.run(["stty", "-F", self.control_pty, "raw", "-echo"], check=True)
        self.control_fd = os.open(self.control_pty, os.O_RDWR | os.O_NOCTTY)

    def command(self, line):
        """One control command; its last answer line ("ok ..." or "err ...")."""
        os.write(self.control_fd, (line + "\n").encode())
        answer = b""
        deadline = time.monotonic() + DEADLINE
        while True:
            lines = answer.split(b"\n")
            done = [x for x in lines[:-1] if x.startswith(b"ok") or x.startswith(b"err")]
            if done:
                return done[-1].decode().strip()
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.control_fd], [], [], left)[0]:
                raise RuntimeError(f"no answer to {line!r}")
            answer += os.read(self.control_fd, 4096)

    def requests(self):
        """The frames the host sent, as upper-case hex strings."""
        if not self.log.exists():
            return []
        return [" ".join(p[3:]) for p in (line.split() for line in self.log.read_text().splitlines())
                if len(p) == 11 and p[1] == "rx"]

    def sent(self, address, command):
        """The requests to one address with one command code."""
        head = f"{address:02X} {command:02X}"
        return [f for f in self.requests() if f.startswith(head)]

    def stop(self):
        os.close(self.control_fd)
        stop_process(self.process)


class Server:
    """One BrenikMotion process without a database, on a loopback port."""

    def __init__(self, folder, name, sim, devices, *options):
        self.port = free_port()
        dlist = ",".join(f"{cls}::{dev}" for cls, names in devices.items() for dev in names)
        self.output = folder / f"{name}.out"
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(
                [SERVER, name, "-nodb", "-dlist", dlist, "--port", sim.pty, *options,
                 "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: "Ready to accept request" in self.output.read_text() or self.process.poll() is not None,
                 "the server to start")
        if self.process.poll() is not None:
            raise RuntimeError(f"BrenikMotion ended: {self.output.read_text()}")

    def proxy(self, device):
        """A client of one device, reading from the device, not the polling cache."""
        p = tango.DeviceProxy(f"tango://127.0.0.1:{self.port}/{device}#dbase=no")
        p.set_source(tango.DevSource.DEV)
        return p

    def stop(self):
        stop_process(self.process)


@pytest.fixture
def start_sim(tmp_path):
    started = []

    def start(*options, name="line"):
        sim = Sim(tmp_path, name, *options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def start_server(tmp_path):
    started = []

    def start(sim, devices, *options, name="test"):
        server = Server(tmp_path, name, sim, devices, *options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


AXES = {"BrenikLine": ["test/brenik/line"], "BrenikController": ["test/brenik/controller1"],
        "BrenikAxis": ["test/brenik/axis1", "test/brenik/axis2"]}


@pytest.fixture
def rig(start_sim, start_server):
    """A line with a controller and two axes, and the server over it."""
    sim = start_sim("--do", "version,1,0x00020105")
    server = start_server(sim, AXES)
    return sim, server

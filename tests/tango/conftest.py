"""Fixtures for the BrenikMotion tests: brenik-sim on a pseudo-terminal,
BrenikMotion servers on loopback, and pytango clients.

BRENIK_MOTION names the server, BRENIK_SIM the simulator; by default the
native build's.
"""
import os
import pathlib
import subprocess
import sys

import pytest
import tango

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))
import simproc  # noqa: E402
from simproc import free_port, stop_process  # noqa: E402,F401
SERVER = os.environ.get("BRENIK_MOTION", str(ROOT / "build/native/tango/BrenikMotion"))
SIM = os.environ.get("BRENIK_SIM", str(ROOT / "build/native/tools/brenik-sim"))
DEADLINE = 20.0  # seconds: a bound for what normally takes milliseconds


def wait_for(condition, what, seconds=DEADLINE):
    """condition's first true value; fails the test after the deadline."""
    return simproc.wait_for(condition, seconds, what)


class Sim(simproc.SimProcess):
    """brenik-sim with its frame log and control line."""

    def __init__(self, folder, name, *options):
        self.log = folder / f"{name}.frames"
        super().__init__(SIM, "--log", str(self.log), "--control", *options, stderr=subprocess.PIPE)

    def command(self, line):
        """One control command; its answer line ("ok ..." or "err ...")."""
        return self.ask(line, DEADLINE)

    def requests(self):
        """The frames the host sent, as upper-case hex strings."""
        return simproc.received_hex(self.log)

    def sent(self, address, command):
        """The requests to one address with one command code."""
        head = f"{address:02X} {command:02X}"
        return [f for f in self.requests() if f.startswith(head)]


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
    yield from simproc.ended_after(lambda *options, name="line": Sim(tmp_path, name, *options), Sim.stop)


@pytest.fixture
def start_server(tmp_path):
    yield from simproc.ended_after(
        lambda sim, devices, *options, name="test": Server(tmp_path, name, sim, devices, *options), Server.stop)


AXES = {"BrenikLine": ["test/brenik/line"], "BrenikController": ["test/brenik/controller1"],
        "BrenikAxis": ["test/brenik/axis1", "test/brenik/axis2"]}


@pytest.fixture
def rig(start_sim, start_server):
    """A line with a controller and two axes, and the server over it."""
    sim = start_sim("--do", "version,1,0x00020105")
    server = start_server(sim, AXES)
    return sim, server

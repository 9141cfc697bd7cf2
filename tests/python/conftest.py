"""Fixtures for the brenik tests: brenik-sim on a pseudo-terminal, mapped to COM1.

BRENIK_SIM names the simulator, by default the native build's. The module is
the installed one (pip install ./python); BRENIK_MODULE_DIR names a folder
that holds a built module to test instead, and without an installed module
the native build's is taken.
"""
import os
import pathlib
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = os.environ.get("BRENIK_SIM", str(ROOT / "build/native/tools/brenik-sim"))
sys.path.insert(0, str(ROOT / "tests/support"))
import simproc  # noqa: E402
if "BRENIK_MODULE_DIR" in os.environ:
    sys.path.insert(0, os.environ["BRENIK_MODULE_DIR"])
try:
    import brenik  # noqa: E402
except ImportError:
    sys.path.insert(0, str(ROOT / "build/native/python"))
    import brenik  # noqa: E402

SYSTEM = "BrenikMotionCtrl.TolvaControlSystem.1"
AXIS = "BrenikMotionCtrl.TolAxis.1"


class Sim(simproc.SimProcess):
    """One brenik-sim process; it serves until it is signalled. With
    --control, command() drives it through its control pty."""

    def __init__(self, folder, *options):
        self.log = folder / "frames.log"
        super().__init__(SIM, "--log", str(self.log), *options)

    def command(self, line):
        """One control command and the simulator's answer line."""
        return self.ask(line)

    def received(self):
        """The frames the simulator received, as upper-case hex strings."""
        return simproc.received_hex(self.log)

    def wait_received(self, frame, seconds=5.0):
        """True once the simulator has received frame; False after the deadline."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if frame in self.received():
                return True
            time.sleep(0.002)
        return False


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(*options): a simulator whose line pty is COM1."""
    started = []

    def start(*options):
        sim = Sim(tmp_path, *options)
        started.append(sim)
        brenik.map_port(1, sim.pty)
        return sim

    yield start
    brenik.map_port(1, "")
    for sim in started:
        sim.stop()


@pytest.fixture
def line(start_sim):
    """A system object whose network interface is open on the simulator at 9600."""
    sim = start_sim("--rate", "9600", "--fault", "2=noreply")
    system = brenik.Dispatch(SYSTEM)
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    net.Timeout = 300
    return sim, system, net


@pytest.fixture
def axis(line):
    """The axis at bus address 1 of that system; address 2 never answers."""
    sim, system, net = line
    ax = brenik.Dispatch(AXIS)
    ax.System = system
    ax.Address = 1
    return ax

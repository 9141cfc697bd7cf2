"""Fixtures for the brenik tests: brenik-sim on a pseudo-terminal, mapped to COM1.

BRENIK_SIM names the simulator, by default the native build's. The module is
the installed one (pip install ./python); BRENIK_MODULE_DIR names a folder
that holds a built module to test instead, and without an installed module
the native build's is taken.
"""
import os
import pathlib
import select
import socket
import sys
import termios
import threading
import time
import tty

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


class TcpRelay:
    """Raw TCP on loopback to a pty at 9600, as a device server's socket://
    port relays to its line; one client at a time."""

    def __init__(self, path):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"socket://127.0.0.1:{self.listener.getsockname()[1]}"
        self.line = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line)
        settings = termios.tcgetattr(self.line)
        settings[4] = settings[5] = termios.B9600  # the simulator answers at the line's rate
        termios.tcsetattr(self.line, termios.TCSANOW, settings)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.listener, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            client, _ = self.listener.accept()
            with client:
                if not self._relay(client):
                    return

    def _relay(self, client):
        """False once stopped; True when the client went."""
        while True:
            ready, _, _ = select.select([client, self.line, self.stop_r], [], [])
            if self.stop_r in ready:
                return False
            if client in ready:
                data = client.recv(4096)
                if not data:
                    return True
                os.write(self.line, data)
            if self.line in ready:
                client.sendall(os.read(self.line, 4096))

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.line, self.stop_r, self.stop_w):
            os.close(fd)
        self.listener.close()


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
def line(start_sim, request):
    """A system object whose network interface is open on the simulator at 9600:
    on its pty, or (parametrised "socket") through a raw TCP relay to it."""
    sim = start_sim("--rate", "9600", "--fault", "2=noreply")
    relay = None
    if getattr(request, "param", "tty") == "socket":
        relay = TcpRelay(sim.pty)
        brenik.map_port(1, relay.url)
    system = brenik.Dispatch(SYSTEM)
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    net.Timeout = 300
    yield sim, system, net
    if relay is not None:
        relay.close()


@pytest.fixture
def axis(line):
    """The axis at bus address 1 of that system; address 2 never answers."""
    sim, system, net = line
    ax = brenik.Dispatch(AXIS)
    ax.System = system
    ax.Address = 1
    return ax

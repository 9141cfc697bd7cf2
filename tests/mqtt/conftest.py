"""Fixtures for the MQTT bridge's tests: a mosquitto of their own on loopback,
brenik-sim on a pty (its frame log and control line), `brenikctl mqtt` on that
pty, and watching clients (python3-paho-mqtt, mosquitto_sub).

BRENIKCTL and BRENIK_SIM name the programs (default: the native build of this
tree); BRENIK_NPM the folder npm's sparkplug-payload goes into (default
build/mqtt/npm); figures go to BRENIK_LOGS (default build/logs).
"""
import json
import os
import pathlib
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import paho.mqtt.client as paho
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))
import simproc  # noqa: E402
from simproc import free_port  # noqa: E402
BRENIKCTL = os.environ.get("BRENIKCTL", str(ROOT / "build/native/tools/brenikctl"))
SIM = os.environ.get("BRENIK_SIM", str(ROOT / "build/native/tools/brenik-sim"))
NPM_DIR = pathlib.Path(os.environ.get("BRENIK_NPM", str(ROOT / "build/mqtt/npm")))
LOGS = pathlib.Path(os.environ.get("BRENIK_LOGS", str(ROOT / "build/logs")))
SPARKPLUG_PAYLOAD = "sparkplug-payload@1.0.3"
figure = simproc.figure_log(LOGS / "mqtt-figures.txt")

# Command codes on the wire, as the frame log shows them.
ENCODER_POSITION, ENABLE, DISABLE, MOVE_ABSOLUTE, MOVE_RELATIVE, GO, JOG, STOP = 5, 21, 22, 40, 41, 50, 51, 60
MOTION = {ENABLE, DISABLE, MOVE_ABSOLUTE, MOVE_RELATIVE, GO, JOG, STOP}


def wait_for(condition, timeout=30.0, what="the condition"):
    return simproc.wait_for(condition, timeout, what, poll=0.02)


class Broker:
    """mosquitto on 127.0.0.1 with a configuration file of its own; it keeps
    nothing across a restart, so what a client sees after one was published
    again."""

    def __init__(self, folder, extra=""):
        self.folder = folder
        self.port = free_port()
        self.conf = folder / "mosquitto.conf"
        # As this user: started by root, mosquitto would become user mosquitto,
        # who cannot read the test's folder.
        user = pwd.getpwuid(os.getuid()).pw_name
        self.conf.write_text(f"listener {self.port} 127.0.0.1\npersistence false\nuser {user}\n" +
                             (extra or "allow_anonymous true\n"))
        self.process = None
        self.start()

    @property
    def uri(self):
        return f"tcp://127.0.0.1:{self.port}"

    def start(self):
        log = open(self.folder / "mosquitto.log", "a")
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.conf)], stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT)

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto ended:\n" + (self.folder / "mosquitto.log").read_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(listening, what="mosquitto to listen")

    def stop(self):
        if self.process:
            simproc.stop_process(self.process)


class Sim(simproc.SimProcess):
    """brenik-sim on a pty at 115200 baud, with its frame log and control line."""

    def __init__(self, folder, options=()):
        self.log = folder / "frames.log"
        super().__init__(SIM, "--rate", "115200", "--log", str(self.log), "--control", *options)
        self.line = self.pty

    def control(self, command):
        answer = self.ask(command)
        if answer.startswith("err"):
            raise RuntimeError(f"simulator: {command}: {answer}")
        return answer

    def frames(self):
        return simproc.read_frames(self.log)

    def requests(self, commands=None, address=None, since=0):
        return [f for f in self.frames()[since:] if f.to_device and (commands is None or f.command in commands)
                and (address is None or f.address == address)]


class Bridge:
    """`brenikctl --device PTY mqtt ...`, its output kept in a file."""

    def __init__(self, folder, sim, broker, *options, line_options=(), name="L1"):
        self.name = name
        self.out = folder / f"bridge-{name}.log"
        self.process = subprocess.Popen(
            [BRENIKCTL, "--device", sim.line, "--rate", "115200", *line_options, "mqtt", "--broker", broker.uri,
             "--line-name", name, *options],
            stdin=subprocess.DEVNULL, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)

    def output(self):
        return self.out.read_text()

    def end(self, sig=signal.SIGTERM):
        return simproc.stop_process(self.process, sig, timeout=15)


class Watcher:
    """A python3-paho-mqtt client that keeps every message it gets, with the
    monotonic time it came in."""

    def __init__(self, broker, *topics, ca=None):
        self.messages = []
        self.lock = threading.Lock()
        # Ready once the broker has acknowledged the subscriptions: a message
        # published before that could pass the watcher by.
        self.ready = threading.Event()
        self.subscription = None
        self.client = paho.Client(client_id=f"watcher-{os.getpid()}-{id(self)}", clean_session=True)

        def on_connect(client, userdata, flags, rc):
            if not topics:
                self.ready.set()
                return
            _, self.subscription = client.subscribe([(t, 1) for t in topics])

        def on_subscribe(client, userdata, mid, granted_qos):
            if mid == self.subscription:
                self.ready.set()

        def on_message(client, userdata, m):
            with self.lock:
                self.messages.append((time.monotonic(), m.topic, m.payload, m.retain))

        self.client.on_connect = on_connect
        self.client.on_subscribe = on_subscribe
        self.client.on_message = on_message
        if ca:
            self.client.tls_set_context(ssl.create_default_context(cafile=str(ca)))
        self.client.connect("127.0.0.1", broker.port, keepalive=30)
        self.client.loop_start()
        assert self.ready.wait(30), "the watcher could not connect and subscribe"

    def got(self, topic=None, since=0):
        with self.lock:
            return [m for m in self.messages[since:] if topic is None or paho.topic_matches_sub(topic, m[1])]

    def count(self):
        with self.lock:
            return len(self.messages)

    def json(self, topic, since=0):
        return [json.loads(m[2]) for m in self.got(topic, since)]

    def last_json(self, topic):
        found = self.json(topic)
        return found[-1] if found else None

    def publish(self, topic, payload, qos=1):
        self.client.publish(topic, payload, qos=qos).wait_for_publish(10)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Sparkplug:
    """npm's sparkplug-payload behind a node script: decode and encode as a
    consumer would."""

    def __init__(self, modules):
        env = dict(os.environ, NODE_PATH=str(modules))
        self.process = subprocess.Popen(["node", str(ROOT / "tests/mqtt/sparkplug.js")], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _ask(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert "error" not in answer, answer
        return answer

    def decode(self, payload):
        return self._ask({"decode": payload.hex()})

    def encode(self, payload):
        return bytes.fromhex(self._ask({"encode": payload})["hex"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


@pytest.fixture
def folder(tmp_path):
    return tmp_path


@pytest.fixture
def broker(folder):
    b = Broker(folder)
    yield b
    b.stop()


@pytest.fixture
def sim(folder):
    s = Sim(folder)
    yield s
    s.stop()


@pytest.fixture
def bridges():
    """Starts bridges; every one is ended after the test."""
    yield from simproc.ended_after(Bridge, Bridge.end)


@pytest.fixture
def watchers():
    yield from simproc.ended_after(Watcher, Watcher.close)


@pytest.fixture(scope="session")
def sparkplug():
    """npm's sparkplug-payload, installed into the build folder once."""
    modules = NPM_DIR / "node_modules"
    if not (modules / "sparkplug-payload").is_dir():
        npm = shutil.which("npm")
        if not npm:
            pytest.fail("npm is needed to install sparkplug-payload")
        NPM_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run([npm, "install", "--prefix", str(NPM_DIR), "--no-audit", "--no-fund", "--ignore-scripts",
                        SPARKPLUG_PAYLOAD], check=True, timeout=300)
    s = Sparkplug(modules)
    yield s
    s.close()

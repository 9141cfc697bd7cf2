"""Fixtures for the console tests: `brenikctl console --sim` and a headless Chromium.

BRENIKCTL and BRENIK_SIM name the programs (default: the native build of this
tree); CHROMIUM and CHROMEDRIVER the browser and its driver (default: found
on PATH). Figures and the screenshot go to BRENIK_LOGS (default build/logs).
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))
from simproc import ask_control, read_frames, figure_log, stop_process, wait_for  # noqa: E402,F401

HEARTBEAT_LAPSE_MS = 2000  # the module console's: a page held up on a busy machine keeps its motions
BRENIKCTL = os.environ.get("BRENIKCTL", str(ROOT / "build/native/tools/brenikctl"))
SIM = os.environ.get("BRENIK_SIM", str(ROOT / "build/native/tools/brenik-sim"))
LOGS = pathlib.Path(os.environ.get("BRENIK_LOGS", str(ROOT / "build/logs")))
figure = figure_log(LOGS / "console-figures.txt")

STOP, GO, MOVE_ABSOLUTE, MOVE_RELATIVE = 60, 50, 40, 41


class Console:
    """One `brenikctl --sim console` process, with its page address and frame log."""

    def __init__(self, folder, sim_options=(), line_options=(), console_options=()):
        self.started = time.monotonic()
        env = dict(os.environ)
        if sim_options:
            # The simulator with options of its own, still started by --sim.
            wrapper = folder / "sim.sh"
            wrapper.write_text(f'#!/bin/sh\nexec "{SIM}" {" ".join(sim_options)} "$@"\n')
            wrapper.chmod(0o755)
            env["BRENIK_SIM"] = str(wrapper)
        else:
            env["BRENIK_SIM"] = SIM
        self.process = subprocess.Popen([BRENIKCTL, "--sim", *line_options, "console", *console_options], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.output = []
        self.url = None
        self.log = None
        while self.url is None:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("brenikctl console ended early:\n" + "".join(self.output))
            self.output.append(line)
            if line.startswith("simulator frame log: "):
                self.log = pathlib.Path(line.split(": ", 1)[1].strip())
            m = re.match(r"open (http://[^/]+)/\?token=([0-9a-f]+)", line)
            if m:
                self.url, self.base, self.token = m.group(0)[5:], m.group(1), m.group(2)
        self.host = self.base[len("http://"):]

    def frames(self):
        return read_frames(self.log)

    def requests(self, command=None, address=None, since=0):
        return [f for f in self.frames()[since:] if f.to_device and (command is None or f.command == command)
                and (address is None or f.address == address)]

    def http(self, method, path, params=None, headers=None):
        """(status, JSON reply) of one request; headers replace the defaults."""
        data = None
        if params is not None:
            data = urllib.parse.urlencode(params).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if path.startswith("/api/") and method == "GET":
            request.add_header("X-Brenik-Token", self.token)
        for k, v in (headers or {}).items():
            request.add_header(k, v)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                body = reply.read()
                if reply.headers.get_content_type() != "application/json":
                    return reply.status, body.decode()
                return reply.status, json.loads(body or b"{}")
        except urllib.error.HTTPError as e:
            body = e.read()
            return e.code, json.loads(body) if body.startswith(b"{") else {}

    def post(self, path, params, token=True, headers=None):
        h = {"X-Brenik-Token": self.token} if token else {}
        h.update(headers or {})
        return self.http("POST", path, params, h)

    def state(self):
        return self.http("GET", "/api/state")[1]

    def stop(self):
        stop_process(self.process)
        self.output.extend(self.process.stdout.readlines())
        return self.process.returncode

    def stop_cleanly(self):
        """Ends the console; it must end well (stopping what it started) and say so."""
        rc = self.stop()
        assert rc == 0 and self.output[-1] == "console ended\n", "".join(self.output[-30:])


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory(prefix="brenik-console-") as d:
        yield pathlib.Path(d)


@pytest.fixture(scope="module")
def console(folder):
    """The simulator with two faults raised, so that the page has texts to show. The heartbeat
    may lapse for two seconds, so that a page held up on a busy machine keeps its motions."""
    c = Console(folder, ("--do", "faults,1,0x5"), console_options=("--heartbeat-ms", str(HEARTBEAT_LAPSE_MS)))
    yield c
    c.stop_cleanly()


@pytest.fixture(scope="module")
def slow_console(folder):
    """A simulator whose moves take five seconds, so that they can be stopped half-way, and whose
    frames take their real time on the line."""
    sub = folder / "slow"
    sub.mkdir(exist_ok=True)
    c = Console(sub, ("--do", "motion,0,5000"), ("--wire-timing",))
    yield c
    c.stop_cleanly()


def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    pytest.skip("no chromium on PATH (set CHROMIUM)")


def make_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = find_chromium()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1400,1900"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


@pytest.fixture
def browser(folder):
    profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
    b = make_browser(profile)
    yield b
    b.quit()

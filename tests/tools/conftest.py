"""Fixtures for the command-line tools' table: where the built tools are,
a fresh work folder, and brenik-sim started in the background as a script
starts it.

BMC_NATIVE_BUILD names the build folder (default build/native of this
tree). BRENIKCTL names another brenikctl to test instead of the build
folder's (the test command's, built against the installed package); the
simulator, which --sim starts through BRENIK_SIM unless that is set, and the
stand-in controller still come from the build folder.

The session leaves "<passed> <failed>" in build/tools/results for
scripts/test.sh.
"""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))
import simproc  # noqa: E402
BUILD = pathlib.Path(os.environ.get("BMC_NATIVE_BUILD", str(ROOT / "build/native")))
CTL = BUILD / "tools/brenikctl"
SIM = BUILD / "tools/brenik-sim"
if os.environ.get("BRENIKCTL"):
    CTL = pathlib.Path(os.environ["BRENIKCTL"]).resolve()
    # A brenikctl built elsewhere has no simulator next to it.
    os.environ.setdefault("BRENIK_SIM", str(SIM.resolve()))
STANDIN = BUILD / "tests/tools/libbrenikctl_standin.so"
WORK = ROOT / "build/tools"
# brenikctl remembers each line's rate in the user's state folder: never the
# user's own from here (run() gives each command a folder of its own).
os.environ["XDG_STATE_HOME"] = str(WORK / "state")

_counts = {"passed": 0, "failed": 0}


def pytest_sessionstart(session):
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)


def pytest_runtest_logreport(report):
    if report.when == "call" and report.passed:
        _counts["passed"] += 1
    elif report.failed:
        _counts["failed"] += 1


def pytest_sessionfinish(session):
    WORK.mkdir(parents=True, exist_ok=True)
    (WORK / "results").write_text(f"{_counts['passed']} {_counts['failed']}\n")


@pytest.fixture(scope="session")
def work():
    for exe in (CTL, SIM):
        if not os.access(exe, os.X_OK):
            pytest.fail(f"{exe} is missing")
    return WORK


class Sim:
    """brenik-sim in the background, stdin /dev/null; its line pty, its
    control pty with --control, and its frame log."""

    def __init__(self, log, *options):
        self.log = log
        self.control = None
        args = [str(SIM), "--log", str(log), *options]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.pty = self.process.stdout.readline().strip()
        self.control_pty = self.process.stdout.readline().strip() if "--control" in options else ""
        if not self.pty or ("--control" in options and not self.control_pty):
            self.stop()
            raise RuntimeError(f"brenik-sim {' '.join(options)} reported no pty: {self.process.stderr.read()}")

    def requests(self):
        """The frames the host sent, as upper-case hex strings."""
        if not self.log.exists():
            return []
        return [" ".join(line.split()[3:]) for line in self.log.read_text().splitlines()
                if len(line.split()) == 11 and line.split()[1] == "rx"]

    def command(self, line):
        """One line on the control pty and its answer."""
        if self.control is None:
            subprocess.run(["stty", "-F", self.control_pty, "raw", "-echo"], check=True)
            self.control = open(self.control_pty, "r+b", buffering=0)
        self.control.write((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            answer += self.control.read(1)
        return answer.decode().strip()

    def stop(self):
        if self.control is not None:
            self.control.close()
        self.process.terminate()
        return self.process.wait(timeout=10)


@pytest.fixture
def start_sim(work):
    started = []

    def start(name, *options):
        sim = Sim(work / f"{name}.log", *options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        if sim.process.poll() is None:
            sim.stop()

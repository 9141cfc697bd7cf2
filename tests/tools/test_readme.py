"""The README's first C++ program, built as it says against the package the
test command installed (build/install/prefix), and run against the
installed simulator."""
import os
import subprocess

import pytest

from conftest import ROOT, WORK

PREFIX = ROOT / "build/install/prefix"


def test_the_first_program_builds_and_runs_as_the_readme_says():
    if not (PREFIX / "lib/pkgconfig/BrenikMotionCtrl.pc").exists():
        pytest.skip(f"no installed package in {PREFIX} (the test command's install leg makes it)")
    readme = (ROOT / "README.md").read_text()
    source = readme.split("<!-- first-program -->\n```cpp\n", 1)[1].split("```", 1)[0]
    (WORK / "first.cpp").write_text(source)
    env = dict(os.environ, PKG_CONFIG_PATH=str(PREFIX / "lib/pkgconfig"))
    env.pop("LD_LIBRARY_PATH", None)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "BrenikMotionCtrl"], env=env, capture_output=True,
                           text=True, check=True).stdout.split()
    built = subprocess.run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", str(WORK / "first.cpp"), *flags,
                            f"-Wl,-rpath,{PREFIX / 'lib'}", "-o", str(WORK / "first")], env=env,
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    sim = subprocess.Popen([str(PREFIX / "bin/brenik-sim")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True)
    try:
        pty = sim.stdout.readline().strip()
        done = subprocess.run([str(WORK / "first"), pty], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "axis 1 at 0\n"), done.stderr
        done = subprocess.run([str(WORK / "first"), "/nonexistent/tty"], env=env, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 1 and "COM1 (/nonexistent/tty)" in done.stderr, done.stderr
    finally:
        sim.terminate()
        sim.wait(timeout=10)

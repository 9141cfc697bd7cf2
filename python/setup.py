"""pip install ./python: the brenik module and its type stubs.

The module is built against the library of a build tree (BRENIK_BUILD_DIR,
by default build/native of this tree) or, when there is none, against the
installed package as pkg-config finds it. It finds the library where it was
built against it. Nothing is downloaded: Debian's setuptools and pybind11
serve the build (pip install --no-build-isolation).
"""
import os
import pathlib
import shlex
import subprocess
import sys

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def library():
    """(include folders, library folder) of the BrenikMotionCtrl to build against."""
    build = pathlib.Path(os.environ.get("BRENIK_BUILD_DIR", ROOT / "build/native")).resolve()
    if (build / "module/libBrenikMotionCtrl.so").exists():
        # The interfaces' vtables are generated into the build tree.
        return [str(ROOT / "include"), str(ROOT), str(build / "generated")], str(build / "module")
    try:
        flags = subprocess.run(["pkg-config", "--cflags-only-I", "BrenikMotionCtrl"], check=True,
                               capture_output=True, text=True).stdout
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "BrenikMotionCtrl"], check=True,
                                capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        sys.exit("brenik: no BrenikMotionCtrl found: build the tree (cmake --preset native), set BRENIK_BUILD_DIR, "
                 "or install the library where pkg-config finds it")
    return [f[2:] for f in shlex.split(flags) if f.startswith("-I")], libdir


INCLUDES, LIBDIR = library()


class BuildWithStubs(build_ext):
    """Builds the module, then writes its stubs from the module's own type information."""

    def run(self):
        super().run()
        stubs = pathlib.Path(self.build_lib) / "brenik-stubs"
        stubs.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(HERE / "stubgen.py"), self.build_lib, str(stubs / "__init__.pyi")],
                       check=True)


setup(
    name="brenik",
    version="1.0.0.1",
    description="BrenikMotionCtrl objects for Python, by late binding over the library's IDispatch",
    ext_modules=[
        Pybind11Extension("brenik", [str(HERE / "brenik.cpp")], include_dirs=INCLUDES, library_dirs=[LIBDIR],
                          libraries=["BrenikMotionCtrl"], runtime_library_dirs=[LIBDIR], cxx_std=17),
    ],
    cmdclass={"build_ext": BuildWithStubs},
    zip_safe=False,
)

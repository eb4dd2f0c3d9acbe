"""Builds the extensions fringecal._core and fringecal._lateralfit with the
project's CMake build.

pip (``pip install --no-build-isolation .``, see pyproject.toml) calls this
through setuptools: the extensions are the CMake targets ``fringecal`` and
(where the build has OpenCV; optional) ``fringecal_lateralfit``, built in
build-python/cmake/ (configured once, in Release, without tests, benchmarks
or Octave plug-ins) or in the configured tree that FRINGECAL_CMAKE_BUILD_DIR
names; the built extensions, their type stubs and the Octave readers go into
the wheel beside python/src/fringecal/.  The version is the project's, from
CMakeLists.txt.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))
# setuptools' work folders (setup.cfg) must exist before it starts.
os.makedirs(os.path.join(ROOT, "build-python"), exist_ok=True)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


# The CMake target of each extension.
TARGETS = {"fringecal._core": "fringecal", "fringecal._lateralfit": "fringecal_lateralfit"}


class CMakeBuild(build_ext):
    """Builds the extension with CMake instead of setuptools' compiler."""

    def build_extension(self, ext):
        tree = os.environ.get("FRINGECAL_CMAKE_BUILD_DIR") or os.path.join(ROOT, "build-python", "cmake")
        tree = os.path.abspath(tree)
        if not os.path.exists(os.path.join(tree, "CMakeCache.txt")):
            self.announce("configuring %s" % tree, level=2)
            subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                            "-DCALIB_BUILD_TESTS=OFF", "-DCALIB_BUILD_BENCH=OFF", "-DCALIB_OCTAVE=OFF",
                            "-DCALIB_PYTHON=" + sys.executable], check=True)
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 2)]
        name = ext.name.split(".")[-1]
        subprocess.run(["cmake", "--build", tree, "--target", TARGETS[ext.name]] + jobs, check=True)
        package = os.path.join(tree, "python", "fringecal")
        built = glob.glob(os.path.join(package, name + "*.so")) + glob.glob(os.path.join(package, name + "*.pyd"))
        if len(built) != 1:
            raise RuntimeError("expected one built extension in %s, found %r" % (package, built))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(os.path.join(package, name + ".pyi"),
                        os.path.join(os.path.dirname(target), name + ".pyi"))


class BuildPy(build_py):
    """The package's Python files, and the Octave readers beside them."""

    def run(self):
        super().run()
        readers = os.path.join(self.build_lib, "fringecal", "octave")
        os.makedirs(readers, exist_ok=True)
        for reader in sorted(glob.glob(os.path.join(ROOT, "tools", "octave", "*.m"))):
            shutil.copyfile(reader, os.path.join(readers, os.path.basename(reader)))


setup(
    version=project_version(),
    # The lateral fit's extension is built where CMake finds OpenCV.
    ext_modules=[Extension("fringecal._core", sources=[]),
                 Extension("fringecal._lateralfit", sources=[], optional=True)],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPy},
    zip_safe=False,
)

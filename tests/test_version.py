"""The interpreter version check: the C++ parsing and comparison of feature
releases, an import on this interpreter that raises no warning, and imports
into an interpreter that reports another version than its own."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="g++ is not installed")
def test_feature_release_parsing_and_comparison(tmp_path):
    program = tmp_path / "test_version"
    build = subprocess.run(
        ["g++", "-std=c++20", "-Wall", "-Wextra", f"-I{ROOT / 'src'}",
         str(ROOT / "tests" / "cpp" / "test_version.cpp"), "-o", str(program)],
        capture_output=True, text=True, timeout=300)
    assert build.returncode == 0, build.stderr
    assert build.stderr == "", build.stderr  # no warnings either
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "all version checks passed\n"


def test_import_on_the_built_for_interpreter_raises_no_warning(tmp_path):
    result = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c",
         "import korvantis; print(callable(korvantis.main))"],
        capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=120,
        env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert (result.returncode, result.stdout, result.stderr) == (0, "True\n", "")


# ---------------------------------------------------------------------------
# an interpreter that reports another version

# The module is built for the running interpreter.
MAJOR, MINOR, MICRO = sys.version_info[:3]
BUILT_FOR = f"{MAJOR}.{MINOR}"
# What follows the version number in the interpreter's version text: the
# build's date and the compiler.
BUILD = sys.version.partition(" ")[2]

# The child imports the module, recording every warning that names it, and
# reports what the interpreter says of its own version and what a call of
# Py_GetVersion from outside the interpreter gets.
CHILD = """
import ctypes
import json
import sys
import warnings

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import korvantis
ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
print(json.dumps({
    "warnings": [[w.category.__name__, str(w.message)] for w in caught
                 if "korvantis" in str(w.message)],
    "imported": callable(korvantis.main),
    "sys.version": sys.version,
    "Py_GetVersion": ctypes.pythonapi.Py_GetVersion().decode(),
}))
"""


@pytest.fixture(scope="module")
def reported_version_library(tmp_path_factory):
    """The preloadable library whose Py_GetVersion answers REPORTED_PYTHON_VERSION
    to callers outside the interpreter, built with the system's C compiler."""
    if not sys.platform.startswith("linux"):
        pytest.skip("preloading a library with LD_PRELOAD is how Linux does it")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter's library is part of its executable, whose "
                    "Py_GetVersion no preloaded library can stand in for")
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler (cc)")
    library = tmp_path_factory.mktemp("reported-version") / "libreported_version.so"
    build = subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra",
         str(ROOT / "tests" / "cpp" / "reported_version.c"), "-o", str(library), "-ldl"],
        capture_output=True, text=True, timeout=120)
    assert (build.returncode, build.stderr) == (0, "")
    return library


def preloaded_at_start():
    """The LD_PRELOAD this process was started with. Its environment may have
    lost the variable since (the sanitized interpreter's start-up drops it, so
    that the programs it starts get no sanitizer runtimes); the kernel keeps the
    environment the process was started with."""
    for entry in Path("/proc/self/environ").read_bytes().split(b"\0"):
        name, _, value = entry.partition(b"=")
        if name == b"LD_PRELOAD":
            return os.fsdecode(value)
    return ""


def run_reporting(library, reported, folder, *arguments):
    """Runs this interpreter with `arguments` in `folder` while its
    Py_GetVersion answers `reported` to callers outside the interpreter.

    The child runs this interpreter's executable file under the name it was
    started by (sys.executable, which finds the same environment) with the
    libraries preloaded at this one's start and the library after them. It is
    not started through sys.executable itself: that may be a launcher which
    sets LD_PRELOAD of its own (the sanitized interpreter's does)."""
    preload = ":".join(filter(None, [preloaded_at_start(), str(library)]))
    return subprocess.run(
        [sys.executable, *arguments], executable=os.readlink("/proc/self/exe"),
        capture_output=True, text=True, cwd=folder, stdin=subprocess.DEVNULL, timeout=120,
        env=dict(os.environ, LD_PRELOAD=preload, REPORTED_PYTHON_VERSION=reported,
                 PYTHONIOENCODING="utf-8"))


def mismatch(runtime):
    return (f"compiletime version {BUILT_FOR} of module 'korvantis' does not match "
            f"runtime version {runtime}")


@pytest.mark.parametrize("reported, runtime", [
    (f"{MAJOR}.{MINOR + 1}.0 {BUILD}", f"{MAJOR}.{MINOR + 1}"),
    (f"{MAJOR + 1}.{MINOR}.0 {BUILD}", f"{MAJOR + 1}.{MINOR}"),
    # Begins with the built-for text: the minor numbers still differ.
    (f"{MAJOR}.{MINOR}0.1 {BUILD}", f"{MAJOR}.{MINOR}0"),
    # No version number at its front: the warning shows the whole text.
    ("unknown", "unknown"),
    # The same feature release: no warning.
    (f"{MAJOR}.{MINOR}.{MICRO + 1} {BUILD}", None),
    (f"{MAJOR}.{MINOR}.0rc1 {BUILD}", None),
], ids=["next-minor", "next-major", "minor-with-a-digit-more", "no-version-number",
        "next-micro", "release-candidate"])
def test_import_into_an_interpreter_reporting_another_version(tmp_path, reported_version_library,
                                                              reported, runtime):
    child = run_reporting(reported_version_library, reported, tmp_path, "-c", CHILD)

    assert (child.returncode, child.stderr) == (0, ""), child.stderr
    report = json.loads(child.stdout)
    # The module's kind of caller got the reported text, the interpreter its own.
    assert (report["Py_GetVersion"], report["sys.version"]) == (reported, sys.version)
    expected = [] if runtime is None else [["RuntimeWarning", mismatch(runtime)]]
    assert report["warnings"] == expected
    assert report["imported"] is True


def test_the_mismatch_fails_the_import_when_warnings_are_errors(tmp_path,
                                                                reported_version_library):
    child = run_reporting(reported_version_library, f"{MAJOR}.{MINOR + 1}.0 {BUILD}", tmp_path,
                          "-W", "error::RuntimeWarning", "-c", "import korvantis")

    assert child.returncode == 1
    assert child.stderr.splitlines()[-1] == f"RuntimeWarning: {mismatch(f'{MAJOR}.{MINOR + 1}')}"

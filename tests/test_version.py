"""The interpreter version check: the C++ parsing and comparison of feature
releases, and an import on this interpreter that raises no warning."""

import os
import shutil
import subprocess
import sys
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

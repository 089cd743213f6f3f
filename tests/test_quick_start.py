"""The install line of the README's quick start, run as a seller on Linux
types it: in a fresh home folder, with no compiler reachable (every compiler
on the PATH is shadowed by one that fails, and so are CC and CXX), from the
wheels in build/wheelhouse, which pip is pointed at; that is the only
difference from the README. The command it installs then tells its version
and makes a dry run against the local marketplace."""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from facts import DRY_RUN_TEXT, EXIT_TERMINATED, SUMMARY_TEXT
from helpers import write_workbook

ROOT = Path(__file__).resolve().parents[1]
WHEELHOUSE = ROOT / "build" / "wheelhouse"
COMPILER = re.compile(r"((x86_64-linux-gnu-)?(cc|c\+\+|cpp|gcc|g\+\+)|clang|clang\+\+)(-[0-9.]+)?")
FAILING_COMPILER = '#!/bin/sh\necho "no compiler here: $0 was called" >&2\nexit 1\n'
# The quick start's block names a line per system; the Linux one starts so.
LINUX_INSTALL = ["pipx", "install"]


def load_quick_start():
    """scripts/quick_start.py, which reads the README's quick start for the
    Windows stage too."""
    spec = importlib.util.spec_from_file_location("quick_start",
                                                  ROOT / "scripts" / "quick_start.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def without_compilers(folder, path):
    """A PATH on which each compiler of `path` is one in `folder` that fails."""
    folder.mkdir()
    for directory in path.split(os.pathsep):
        for program in Path(directory).glob("*") if Path(directory).is_dir() else []:
            if COMPILER.fullmatch(program.name) and not (folder / program.name).exists():
                (folder / program.name).write_text(FAILING_COMPILER)
                (folder / program.name).chmod(0o755)
    return f"{folder}{os.pathsep}{path}"


def seller_env(home, path, **settings):
    """The environment of a seller's fresh shell: no virtual environment, no
    pipx settings, nothing of this test run's interpreter."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PIPX_", "PYTHON", "VIRTUAL_ENV", "PYTEST"))}
    return dict(env, HOME=str(home), PATH=path, SE_OFFLINE="true", SE_AVOID_STATS="true",
                PYTHONIOENCODING="utf-8", **settings)


def lines_until(process, text, timeout=300):
    """The process's output up to the first line holding `text`."""
    seen = []
    for line in process.stdout:
        seen.append(line.rstrip("\n"))
        if text in line:
            return seen
    pytest.fail(f"no line with {text!r}: {seen}")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the Linux install line")
def test_the_quick_start_install_line_installs_without_a_compiler_and_dry_runs(
        shop, chromium, chromedriver, tmp_path):
    if shutil.which("pipx") is None:
        pytest.skip("no pipx (sudo apt install pipx)")
    if not list(WHEELHOUSE.glob("korvantis-*-manylinux*.whl")):
        pytest.skip("no wheels in build/wheelhouse (bash scripts/test builds them)")
    install = load_quick_start().command_starting(
        (ROOT / "README.md").read_text(encoding="utf-8"), LINUX_INSTALL)
    home = tmp_path / "home"
    home.mkdir()
    path = without_compilers(tmp_path / "no-compiler", os.environ["PATH"])
    env = seller_env(home, path, CC=str(tmp_path / "no-compiler" / "cc"),
                     CXX=str(tmp_path / "no-compiler" / "c++"))
    pip_args = f"--pip-args=--find-links {WHEELHOUSE} --only-binary korvantis"

    installed = subprocess.run([*install, pip_args], env=env, capture_output=True, text=True,
                               timeout=900)

    assert installed.returncode == 0, installed.stdout + installed.stderr
    korvantis = home / ".local" / "bin" / "korvantis"
    version = subprocess.run([str(korvantis), "--version"], env=env, capture_output=True,
                             text=True, timeout=60)
    assert re.fullmatch(r"korvantis \d+\.\d+\.\d+\n", version.stdout), version

    market = shop()
    workbook = write_workbook(tmp_path / "price.xlsx", [("Dragon Egg", 10, "+-", 0.1)])
    run = subprocess.Popen(
        [str(korvantis), "run", str(workbook), "--every", "60", "--port", chromium.port,
         "--dry-run"], cwd=tmp_path,
        # Unbuffered: its lines reach this pipe as a terminal shows them.
        env=dict(env, PYTHONUNBUFFERED="1", KORVANTIS_LISTINGS_URL=market.listings_url,
                 KORVANTIS_CHROMEDRIVER=chromedriver),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        encoding="utf-8")
    try:
        lines = lines_until(run, SUMMARY_TEXT)
        run.send_signal(signal.SIGTERM)
        code = run.wait(60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        run.stdout.close()

    assert DRY_RUN_TEXT in "\n".join(lines), lines
    assert code == EXIT_TERMINATED
    assert market.state()["history"] == []  # a dry run changes no price

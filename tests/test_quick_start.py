"""The README's quick start, run as a seller on Linux types it, read from the
README itself so that it cannot go stale.

The install line runs in a fresh home folder with no compiler reachable
(every compiler on the PATH is shadowed by one that fails, and so are CC and
CXX), from the wheels in build/wheelhouse, which pip is pointed at: that is
its only difference from the README. The commands it installs then run every
later step as written, against the local marketplace, each record checked
against what the marketplace holds: `korvantis chrome`, the check, the dry
run, the first live cycle and the report page.

Three things differ from a seller's machine, none of them on those command
lines: the browser is a headless Chromium (a `google-chrome` on the PATH that
adds the flags of a machine without a display), the marketplace is the local
one (KORVANTIS_LISTINGS_URL), and the port, 9222 in the README, is a free
one, so that two stages of the test command never meet on one port. The
Windows install line runs in the Windows stage, in Wine."""

import importlib.util
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pandas as pd
import pytest

from facts import DEFAULT_LISTINGS
from helpers import browser_process, free_port, read_history
from localmarket.chromium import find_chromium

ROOT = Path(__file__).resolve().parents[1]
WHEELHOUSE = ROOT / "build" / "wheelhouse"
COMPILER = re.compile(r"((x86_64-linux-gnu-)?(cc|c\+\+|cpp|gcc|g\+\+)|clang|clang\+\+)(-[0-9.]+)?")
FAILING_COMPILER = '#!/bin/sh\necho "no compiler here: $0 was called" >&2\nexit 1\n'
LINUX_INSTALL = ["pipx", "install"]
WINDOWS_INSTALL = ["py", "-m", "pip", "install"]
README_PORT = "9222"
# The marketplace's listings: the suite's own, with the example's third item.
LISTINGS = [*DEFAULT_LISTINGS, {"id": "a7", "title": "Storm Bow", "price": 25.0}]

pytestmark = [pytest.mark.install, pytest.mark.browser,
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="the Linux install line and a browser started by a script")]


def load_quick_start():
    """scripts/quick_start.py, which reads the README's quick start for the
    Windows stage too."""
    spec = importlib.util.spec_from_file_location("quick_start",
                                                  ROOT / "scripts" / "quick_start.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


QUICK_START = load_quick_start()
README = (ROOT / "README.md").read_text(encoding="utf-8")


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
           if not name.startswith(("PIPX_", "PYTHON", "VIRTUAL_ENV", "PYTEST", "XDG_"))}
    return dict(env, HOME=str(home), PATH=path, SE_OFFLINE="true", SE_AVOID_STATS="true",
                PYTHONIOENCODING="utf-8", **settings)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The seller's home and shell after the quick start's install line."""
    if shutil.which("pipx") is None:
        pytest.skip("no pipx (sudo apt install pipx)")
    if not list(WHEELHOUSE.glob("korvantis-*-manylinux*.whl")):
        pytest.skip("no wheels in build/wheelhouse (bash scripts/test builds them)")
    folder = tmp_path_factory.mktemp("seller")
    home = folder / "home"
    home.mkdir()
    no_compiler = folder / "no-compiler"
    env = seller_env(home, without_compilers(no_compiler, os.environ["PATH"]),
                     CC=str(no_compiler / "cc"), CXX=str(no_compiler / "c++"))
    install = QUICK_START.command_starting(README, LINUX_INSTALL)
    pip_args = f"--pip-args=--find-links {WHEELHOUSE} --only-binary korvantis"
    done = subprocess.run([*install, pip_args], env=env, capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    return home, env


def test_the_install_lines_install_korvantis_without_a_compiler(installed):
    home, env = installed
    version = subprocess.run([str(home / ".local" / "bin" / "korvantis"), "--version"],
                             env=env, capture_output=True, text=True, timeout=60)
    assert re.fullmatch(r"korvantis \d+\.\d+\.\d+\n", version.stdout), version


def example_workbook(path):
    """The price workbook of the quick start's table, written to `path`."""
    section = QUICK_START.quick_start_section(README)
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in section.splitlines() if line.startswith("|")]
    frame = pd.DataFrame(rows[2:], columns=rows[0])
    frame[["price", "floating"]] = frame[["price", "floating"]].astype(float)
    frame.to_excel(path, index=False)
    return frame


def headless_chrome_on_path(folder, chromium):
    """A folder holding `google-chrome`, the first browser `korvantis chrome`
    looks for: the real Chromium with the flags of a machine without a display."""
    folder.mkdir()
    program = folder / "google-chrome"
    program.write_text(f'#!/bin/sh\nexec "{chromium}" --headless=new --no-sandbox '
                       f'--disable-gpu "$@"\n')
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return folder


def stop_browser(port):
    pid, _ = browser_process(port)
    if pid is not None:
        os.kill(pid, signal.SIGTERM)


def test_the_quick_start_reaches_a_dry_run_a_live_cycle_and_the_report(
        installed, shop, chromedriver, tmp_path):
    chromium = find_chromium()
    if chromium is None:
        pytest.skip("no Chromium binary")
    home, env = installed
    market = shop(listings=LISTINGS)
    steps = [words for words in QUICK_START.quick_start_commands(README)
             if words[:2] not in (LINUX_INSTALL, WINDOWS_INSTALL[:2])]
    assert [words[:2] for words in steps] == [
        ["korvantis", "chrome"], ["korvantis", "check"], ["korvantis", "run"],
        ["korvantis", "run"], ["korvantis-report", "--open"]]

    folder = tmp_path / "shop"
    folder.mkdir()
    book = example_workbook(folder / "price.xlsx")
    port = free_port()
    # Chromium's singleton socket needs a temporary folder with a short path.
    short = tempfile.mkdtemp(prefix="korvantis-qs-", dir="/tmp")
    env = dict(env, TMPDIR=short, BROWSER="true",
               PATH=os.pathsep.join([str(headless_chrome_on_path(tmp_path / "bin", chromium)),
                                     str(home / ".local" / "bin"), env["PATH"]]),
               KORVANTIS_LISTINGS_URL=market.listings_url, KORVANTIS_CHROMEDRIVER=chromedriver)

    def run(words):
        argv = [port if word == README_PORT else word for word in words]
        done = subprocess.run(argv, cwd=folder, env=env, capture_output=True, text=True,
                              encoding="utf-8", timeout=300, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, f"{argv}\n{done.stdout}\n{done.stderr}"
        return done

    try:
        chrome, check, dry_run, live, report = steps
        assert f"is listening on 127.0.0.1:{port}" in run(chrome).stdout
        run(check)

        run(dry_run)
        assert market.state()["history"] == []
        assert len(list(folder.glob("*dryrun.xlsx"))) == 1
        history = folder / "korvantis-history.csv"
        assert {line["item"] for line in read_history(history)
                if line["outcome"] == "dry run"} == set(book["name"])

        run(live)
        [result] = folder.glob("*res.xlsx")
        assert pd.read_excel(result)["modified"].tolist() == [1, 1, 1]
        # Every price the history says was typed is the one the marketplace
        # took, inside the item's band, and there is no other change.
        repriced = [line for line in read_history(history) if line["outcome"] == "repriced"]
        taken = {(change["title"], change["new"]) for change in market.state()["changes"]}
        assert {(line["item"], float(line["price"])) for line in repriced} == taken
        for line in repriced:
            assert float(line["low"]) <= float(line["price"]) <= float(line["high"])

        run(report)
        page = (folder / "korvantis-report.html").read_text(encoding="utf-8")
        assert all(name in page for name in book["name"])
    finally:
        stop_browser(port)
        shutil.rmtree(short, ignore_errors=True)

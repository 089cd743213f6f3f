"""The Windows bundle, run from the folder a seller unzipped it into: its two
commands start the folder's own Python, whatever folder they are started
from and whatever Python settings the computer has, and hand back the exit
code of what they ran. These tests run only under the Python of an unzipped
bundle (the Windows stage of scripts/test unzips one into a folder whose name
has a space); every other test of the suite runs there too."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from facts import HISTORY_NAME
from helpers import project_version
from korvantis_cli import exit_codes
from testkit.histories import history_bytes, synthetic_lines

# The bundle's folder: its launchers lie beside the folder of its Python.
FOLDER = Path(sys.executable).resolve().parents[1]

pytestmark = pytest.mark.skipif(not (FOLDER / "korvantis.cmd").is_file(),
                                reason="runs under the Python of an unzipped Windows bundle")


def launch(launcher, arguments, folder, environment=None):
    return subprocess.run([str(FOLDER / launcher), *arguments], cwd=folder,
                          env=environment, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("launcher, arguments, code, stream, expected", [
    ("korvantis.cmd", ["run", "--help"], exit_codes.ENDED, "stdout", r"usage: korvantis run \[-h\]"),
    ("korvantis.cmd", ["chrome", "--help"], exit_codes.ENDED, "stdout",
     r"usage: korvantis chrome \[-h\]"),
    ("korvantis-report.cmd", ["--help"], exit_codes.ENDED, "stdout", r"usage: korvantis-report"),
    # The command's own exit code, not the launcher's.
    ("korvantis.cmd", ["run"], exit_codes.USAGE, "stderr", r"usage: korvantis run"),
])
def test_each_command_runs_from_another_folder_and_hands_back_its_exit_code(
        tmp_path, launcher, arguments, code, stream, expected):
    ran = launch(launcher, arguments, tmp_path)

    assert ran.returncode == code, ran.stderr
    assert re.match(expected, getattr(ran, stream)), ran


def test_the_python_settings_of_the_computer_do_not_reach_the_bundle(tmp_path):
    # Another Python's home, and a folder on the module path that holds a
    # package of the same name as the command's.
    impostor = tmp_path / "korvantis_cli"
    impostor.mkdir()
    (impostor / "__init__.py").write_text("")
    (impostor / "__main__.py").write_text("print('not the bundle')")
    environment = dict(os.environ, PYTHONHOME=str(tmp_path), PYTHONPATH=str(tmp_path))

    ran = launch("korvantis.cmd", ["--version"], tmp_path, environment)

    assert (ran.returncode, ran.stdout) == (0, f"korvantis {project_version()}\n"), ran.stderr


def test_the_report_keeps_its_chart_cache_out_of_the_sellers_profile(tmp_path):
    # matplotlib keeps its font cache in the user's profile (the folders
    # these variables name) unless told otherwise: the bundle keeps it in
    # its own folder.
    profile = tmp_path / "profile"
    profile.mkdir()
    (tmp_path / HISTORY_NAME).write_bytes(history_bytes(synthetic_lines(3, 4)))
    environment = dict(os.environ, USERPROFILE=str(profile), APPDATA=str(profile),
                       LOCALAPPDATA=str(profile))

    ran = launch("korvantis-report.cmd", [HISTORY_NAME], tmp_path, environment)

    assert (ran.returncode, ran.stdout) == (0, f"{tmp_path / 'korvantis-report.html'}\n"), ran.stderr
    assert list(profile.iterdir()) == []


@pytest.mark.parametrize("module", ["json", "pandas", "korvantis_cli.command"])
def test_the_modules_come_compiled_for_the_bundles_python(module):
    # The bundle's modules are compiled when it is made, each marked never
    # to be checked against its source; a file compiled by another release of
    # CPython has another magic number, and this Python would compile the
    # module again at every start instead.
    compiled = Path(importlib.util.find_spec(module).cached)

    header = compiled.read_bytes()[:8]

    assert header[:4] == importlib.util.MAGIC_NUMBER, compiled
    assert int.from_bytes(header[4:], "little") == 0b01, "not an unchecked hash-based file"

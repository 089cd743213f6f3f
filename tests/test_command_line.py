"""The korvantis command. `run` gives main its three answers and settings from
the command line and ends with one exit code for each way main ends; `chrome`
finds the seller's browser where its installers put it and starts it with a
debugging port and a profile of its own, outliving the command; the files
that start both at logon on each system run valid korvantis command lines,
the browser first.

`run` is driven in this process through stand-ins for main1 and the timer
bound in the module namespace; `chrome` through a stand-in browser, a small
program that answers on its debugging port as a browser does. One test starts
the real headless Chromium through the command and reprices a whole cycle
against the local marketplace through `korvantis run`.
"""

import io
import json
import os
import plistlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types
from datetime import datetime
from importlib import metadata
from pathlib import Path, PurePosixPath

import pandas as pd
import pytest

import korvantis
from facts import (
    CHROME_PREFIX,
    EXIT_BROWSER_FAILED,
    EXIT_CYCLE_FAILED,
    EXIT_INTERRUPTED,
    EXIT_REFUSED,
    EXIT_TERMINATED,
    EXIT_USAGE,
    INTERVAL_REFUSAL,
    LOGON_FILES,
    QUESTIONS,
    RUN_PREFIX,
    SUMMARY_TEXT,
)
from helpers import (LocalServer, QuietHandler, console_script, project_version, statuses,
                     write_workbook)
from korvantis_cli import chrome
from korvantis_cli.command import main as korvantis_command
from korvantis_cli.command import parser

ROOT = Path(__file__).resolve().parents[1]
KEEP_GOING, DRY_RUN = "KORVANTIS_KEEP_GOING", "KORVANTIS_DRY_RUN"
SETTINGS = (KEEP_GOING, DRY_RUN)
POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32",
                                reason="the stand-in browser is a script with a #! line")


def exit_code(*argv):
    """The exit code of the command with these arguments, run in this process."""
    try:
        return korvantis_command(list(argv))
    except SystemExit as end:
        return end.code


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


# ---------------------------------------------------------------------------
# korvantis run, with main1 and the timer stood in


class Timer:
    """Stands in for the schedule package: every poll runs each job, as if
    its interval had just passed."""

    def __init__(self):
        self.jobs = []

    def every(self, interval):
        return TimerJob(self, interval)

    def run_pending(self):
        for job in list(self.jobs):
            job.function(*job.args)

    def cancel_job(self, job):
        self.jobs.remove(job)


class TimerJob:
    next_run = datetime(2031, 5, 6, 7, 8, 9)

    def __init__(self, timer, interval):
        self.timer, self.interval = timer, interval

    @property
    def minutes(self):
        return self

    def do(self, function, *args):
        self.function, self.args = function, args
        self.timer.jobs.append(self)
        return self


class Cycles:
    """Stands in for main1: each cycle records its two answers and the
    settings as they are while it runs, then does the next of `outcomes`:
    None ends the cycle, an exception is raised from it."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def __call__(self, file_path, chrome_port):
        self.calls.append(((file_path, chrome_port),
                           {name: os.environ.get(name) for name in SETTINGS}))
        outcome = self.outcomes.pop(0)
        if outcome is not None:
            raise outcome


@pytest.fixture
def cycles(monkeypatch):
    """Binds the timer stand-in and a clock that never waits; returns a
    function that binds a Cycles stand-in for main1 and returns it."""
    for name in (*SETTINGS, "KORVANTIS_NOTIFY", "KORVANTIS_NOTIFY_EVERY_CYCLE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(korvantis, "schedule", Timer(), raising=False)
    monkeypatch.setattr(korvantis, "time",
                        types.SimpleNamespace(sleep=lambda seconds: None, monotonic=time.monotonic),
                        raising=False)

    def bind(*outcomes):
        stand_in = Cycles(*outcomes)
        monkeypatch.setattr(korvantis, "main1", stand_in)
        return stand_in

    return bind


@pytest.fixture
def book(tmp_path):
    """A price workbook in a folder whose name has a blank and Chinese in it
    (main1 is stood in: nothing reads it)."""
    folder = tmp_path / "my prices 价格"
    folder.mkdir()
    path = folder / "价格 表.xlsx"
    path.write_bytes(b"")
    return str(path)


@pytest.mark.parametrize("options, before, during", [
    ([], {}, {KEEP_GOING: None, DRY_RUN: None}),
    (["--keep-going"], {}, {KEEP_GOING: "1", DRY_RUN: None}),
    # A setting made outside stays as it is, unless an option turns it on.
    (["--dry-run"], {KEEP_GOING: "yes"}, {KEEP_GOING: "yes", DRY_RUN: "1"}),
    (["--keep-going", "--dry-run"], {DRY_RUN: "0"}, {KEEP_GOING: "1", DRY_RUN: "1"}),
], ids=["no option", "keep going", "dry run", "both over a setting"])
def test_run_gives_main_its_answers_and_sets_the_options_for_the_run(
        cycles, book, capsys, monkeypatch, options, before, during):
    for name, value in before.items():
        monkeypatch.setenv(name, value)
    stand_in = cycles(KeyboardInterrupt())

    code = exit_code("run", book, "--every", "5", "--port", "9222", *options)

    assert code == EXIT_INTERRUPTED
    assert stand_in.calls == [((book, "9222"), during)]
    # Each question and its answer, as a console shows them.
    out = capsys.readouterr().out
    assert out.splitlines() == [question + answer
                                for question, answer in zip(QUESTIONS, [book, "5", "9222"])]
    # Afterwards the settings, main1 and input are what they were.
    assert {name: os.environ.get(name) for name in SETTINGS} == {
        name: before.get(name) for name in SETTINGS}
    assert korvantis.main1 is stand_in
    assert "input" not in vars(korvantis)


@pytest.mark.parametrize("encoding", ["cp1252", "gbk"])
def test_answers_reach_main_whole_through_a_log_that_cannot_show_them(cycles, tmp_path,
                                                                      monkeypatch, encoding):
    # A scheduled task's log in a Windows code page: cp1252 holds no Chinese,
    # GBK no emoji. The workbook's path has both.
    workbook = tmp_path / "价格 🐉.xlsx"
    workbook.write_bytes(b"")
    log = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(log, encoding=encoding, newline="\n"))
    stand_in = cycles(KeyboardInterrupt())

    assert exit_code("run", str(workbook), "--every", "5", "--port", "9222") == EXIT_INTERRUPTED

    assert stand_in.calls[0][0] == (str(workbook), "9222")
    sys.stdout.flush()
    shown = [question + answer for question, answer in zip(QUESTIONS, [str(workbook), "5", "9222"])]
    assert log.getvalue().decode(encoding).splitlines() == [
        line.encode(encoding, "replace").decode(encoding) for line in shown]


@pytest.mark.parametrize("options, outcomes, code", [
    ([], [RuntimeError("the browser is gone")], EXIT_CYCLE_FAILED),
    # Keep-going never covers the first cycle.
    (["--keep-going"], [RuntimeError("the browser is gone")], EXIT_CYCLE_FAILED),
    ([], [None, RuntimeError("the browser is gone")], EXIT_CYCLE_FAILED),
    (["--keep-going"], [None, RuntimeError("the browser is gone"), None, KeyboardInterrupt()],
     EXIT_INTERRUPTED),
    ([], [KeyboardInterrupt()], EXIT_INTERRUPTED),
    ([], [None, SystemExit(143)], EXIT_TERMINATED),
], ids=["first cycle failed", "first cycle failed, keep going", "scheduled cycle failed",
        "keep going past a failed cycle, then Ctrl+C", "Ctrl+C", "SIGTERM"])
def test_how_main_ends_gives_the_exit_code(cycles, book, capsys, options, outcomes, code):
    stand_in = cycles(*outcomes)

    assert exit_code("run", book, "--every", "5", "--port", "9222", *options) == code

    # Every cycle that was to come ran, and no more.
    assert len(stand_in.calls) == len(outcomes)
    err = capsys.readouterr().err
    if code == EXIT_CYCLE_FAILED:
        # The error that ended korvantis, with its traceback, for the log.
        assert err.startswith("Traceback (most recent call last):")
        assert err.endswith("RuntimeError: the browser is gone\n")


KEEP_GOING_REFUSAL = ("ValueError: KORVANTIS_KEEP_GOING must be 1, true, yes or on to keep going "
                      "after a failed cycle, or 0, false, no, off, empty or unset not to; "
                      "it is 'maybe'")


@pytest.mark.parametrize("workbook, every, port, keep_going, refusal", [
    ("missing.xlsx", "5", "9222", None, 'there is no price workbook at "{workbook}"'),
    (".", "5", "9222", None, 'there is no price workbook at "{workbook}"'),
    (None, "0", "9222", None, "ValueError: " + INTERVAL_REFUSAL.format(0)),
    (None, "525601", "9222", None, "ValueError: " + INTERVAL_REFUSAL.format(525601)),
    (None, "half", "9222", None, "ValueError: invalid literal for int() with base 10: 'half'"),
    (None, "5", "abc", None, "ValueError: the port must be a whole number from 1 to 65535, "
                             "not 'abc'"),
    (None, "5", "65536", None, "ValueError: the port must be a whole number from 1 to 65535, "
                               "not '65536'"),
    (None, "5", "9222", "maybe", KEEP_GOING_REFUSAL),
], ids=["no file", "a folder", "interval 0", "interval over a year", "interval no number",
        "port no number", "port too high", "keep-going setting"])
def test_refusals_come_at_start_before_any_cycle(cycles, book, tmp_path, monkeypatch, capsys,
                                                 workbook, every, port, keep_going, refusal):
    workbook = book if workbook is None else str(tmp_path / workbook)
    if keep_going is not None:
        monkeypatch.setenv(KEEP_GOING, keep_going)
    stand_in = cycles(None)

    assert exit_code("run", workbook, "--every", every, "--port", port) == EXIT_REFUSED

    assert stand_in.calls == []
    assert capsys.readouterr().err == RUN_PREFIX + refusal.format(workbook=workbook) + "\n"


@pytest.mark.parametrize("argv", [
    [],
    ["reprice"],
    ["run"],
    ["run", "{book}", "--port", "9222"],
    ["run", "{book}", "--every", "5"],
    ["run", "--every", "5", "--port", "9222"],
    ["chrome"],
    ["chrome", "--port", "0"],
    ["chrome", "--port", "abc"],
    ["chrome", "--port", "9222", "--profile"],
], ids=lambda argv: " ".join(argv) or "nothing")
def test_a_wrong_command_line_is_a_usage_error(cycles, book, capsys, argv):
    stand_in = cycles(None)

    assert exit_code(*[word.format(book=book) for word in argv]) == EXIT_USAGE

    assert stand_in.calls == []
    assert capsys.readouterr().err.startswith("usage: korvantis")


def test_help_and_version_as_a_module_and_as_a_program():
    try:
        metadata.version("korvantis")
    except metadata.PackageNotFoundError:
        pytest.skip("korvantis was copied here, not installed with pip: it has no version")
    installed = console_script("korvantis")
    assert installed is not None, "no korvantis program beside this interpreter"
    for program in [[sys.executable, "-m", "korvantis_cli"], [installed]]:
        version = subprocess.run([*program, "--version"], capture_output=True, text=True,
                                 timeout=120)
        helped = subprocess.run([*program, "--help"], capture_output=True, text=True,
                                timeout=120)

        assert (version.returncode, version.stdout) == (0, f"korvantis {project_version()}\n")
        assert helped.returncode == 0
        assert re.search(r"^\s+run\s+\S", helped.stdout, re.MULTILINE)
        assert re.search(r"^\s+chrome\s+\S", helped.stdout, re.MULTILINE)
        # Every exit code is explained.
        listed = re.findall(r"^  (\d+) +\S", helped.stdout.split("exit codes:")[1], re.MULTILINE)
        assert listed == ["0", str(EXIT_BROWSER_FAILED), str(EXIT_USAGE), str(EXIT_REFUSED),
                          str(EXIT_CYCLE_FAILED), str(EXIT_INTERRUPTED), str(EXIT_TERMINATED)]


# ---------------------------------------------------------------------------
# korvantis chrome, with a stand-in browser


@pytest.mark.parametrize("platform, planted, found", [
    # Chrome is taken before Chromium, from whichever folder it was put in.
    ("win32", ["LocalAppData/Chromium/Application/chrome.exe",
               "LocalAppData/Google/Chrome/Application/chrome.exe"],
     "LocalAppData/Google/Chrome/Application/chrome.exe"),
    ("win32", ["Program Files (x86)/Google/Chrome/Application/chrome.exe",
               "Program Files/Chromium/Application/chrome.exe"],
     "Program Files (x86)/Google/Chrome/Application/chrome.exe"),
    ("win32", ["Program Files/Chromium/Application/chrome.exe"],
     "Program Files/Chromium/Application/chrome.exe"),
    ("darwin", ["home/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"],
     "home/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"),
    ("darwin", ["home/Applications/Chromium.app/Contents/MacOS/Chromium"],
     "home/Applications/Chromium.app/Contents/MacOS/Chromium"),
    ("linux", ["bin/chromium", "bin/google-chrome-stable"], "bin/google-chrome-stable"),
    ("linux", ["bin/chromium-browser"], "bin/chromium-browser"),
], ids=["windows, for this user", "windows, 32 bits", "windows, chromium", "macos, chrome",
        "macos, chromium", "linux, chrome", "linux, chromium"])
def test_the_browser_is_found_where_its_installer_puts_it(tmp_path, platform, planted, found):
    if platform == "linux" and sys.platform == "win32":
        pytest.skip("Windows finds a program on the PATH by its extension: a Linux program's "
                    "name without one is never found there")
    environ = {"ProgramFiles": str(tmp_path / "Program Files"),
               "ProgramFiles(x86)": str(tmp_path / "Program Files (x86)"),
               "LOCALAPPDATA": str(tmp_path / "LocalAppData"),
               "PATH": str(tmp_path / "bin")}
    for path in planted:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("")
        (tmp_path / path).chmod(0o755)

    candidates = chrome.installed_browsers(platform, environ, tmp_path / "home")

    assert [path for path in candidates if path.is_file()][0] == tmp_path / found


FAKE_BROWSER = """
import json, os, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer

with open(os.environ["FAKE_BROWSER_RECORD"], "a") as record:
    record.write(json.dumps([os.getpid(), sys.argv[1:]]) + "\\n")
mode = os.environ["FAKE_BROWSER_MODE"]
if mode == "exit":
    sys.exit(7)
if mode == "hang":
    time.sleep(120)
    sys.exit()
[port] = [flag.split("=")[1] for flag in sys.argv if flag.startswith("--remote-debugging-port=")]


class Version(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"Browser": "FakeChrome/1.0"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


HTTPServer(("127.0.0.1", int(port)), Version).serve_forever()
"""


class FakeBrowser:
    """A program that records each start (its process and flags) and then,
    as FAKE_BROWSER_MODE says, answers on its debugging port ("serve"),
    ends at once with code 7 ("exit") or never answers ("hang")."""

    def __init__(self, folder, monkeypatch):
        self.path = folder / "fake-chrome"
        self.path.write_text(f"#!{sys.executable}\n{FAKE_BROWSER}")
        self.path.chmod(0o755)
        self.record = folder / "starts.jsonl"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("FAKE_BROWSER_RECORD", str(self.record))
        self.mode("serve")

    def mode(self, mode):
        self.monkeypatch.setenv("FAKE_BROWSER_MODE", mode)

    def starts(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def stop(self):
        for pid, _ in self.starts():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def fake_browser(tmp_path, monkeypatch):
    browser = FakeBrowser(tmp_path, monkeypatch)
    yield browser
    browser.stop()


def browser_flags(port, profile, *extra):
    return [f"--remote-debugging-port={port}", f"--user-data-dir={profile}", "--no-first-run",
            "--no-default-browser-check", *extra]


@POSIX_ONLY
def test_chrome_starts_the_browser_detached_and_keeps_one_already_there(fake_browser, tmp_path,
                                                                       capsys):
    port, profile = free_port(), tmp_path / "a profile"
    command = ["chrome", "--port", port, "--profile", str(profile), "--chrome",
               str(fake_browser.path), "--chrome-arg=--headless=new",
               "--chrome-arg=--window-size=800,600"]

    assert exit_code(*command) == 0

    [[pid, flags]] = fake_browser.starts()
    assert flags == browser_flags(port, profile, "--headless=new", "--window-size=800,600")
    assert profile.is_dir()
    assert capsys.readouterr().out == (f"FakeChrome/1.0 is listening on 127.0.0.1:{port} "
                                       f'(process {pid}, profile "{profile}")\n')
    # It outlives the command, in a session of its own: the end of the
    # console or task that started it does not end it.
    os.kill(pid, 0)
    assert os.getsid(pid) == pid

    # Started again (at the next logon, say), it keeps the browser there.
    assert exit_code(*command) == 0
    assert len(fake_browser.starts()) == 1
    assert capsys.readouterr().out == f"FakeChrome/1.0 is already listening on 127.0.0.1:{port}\n"


@POSIX_ONLY
@pytest.mark.parametrize("mode, failure", [
    ("exit", "the browser ended with code 7 before it answered on 127.0.0.1:{port}"),
    ("hang", "the browser did not answer on 127.0.0.1:{port} within 1 s "
             "(process {pid}, still running)"),
])
def test_a_browser_that_never_answers_on_its_port_is_a_failure(fake_browser, tmp_path, capsys,
                                                              monkeypatch, mode, failure):
    monkeypatch.setattr(chrome, "STARTUP_TIMEOUT", 1.0)
    fake_browser.mode(mode)
    port = free_port()

    code = exit_code("chrome", "--port", port, "--profile", str(tmp_path / "profile"),
                     "--chrome", str(fake_browser.path))

    assert code == EXIT_BROWSER_FAILED
    [[pid, _]] = fake_browser.starts()
    assert capsys.readouterr().err == CHROME_PREFIX + failure.format(port=port, pid=pid) + "\n"


class NotABrowser(QuietHandler):
    def do_GET(self):  # noqa: N802 - the base class's name
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<html>a local web server</html>")


@POSIX_ONLY
@pytest.mark.parametrize("program", ["listener", "web server"])
def test_a_port_taken_by_another_program_is_refused(fake_browser, tmp_path, capsys, program):
    if program == "listener":
        taker = socket.socket()
        taker.bind(("127.0.0.1", 0))
        taker.listen()
        port, stop = str(taker.getsockname()[1]), taker.close
    else:
        server = LocalServer(NotABrowser)
        port, stop = server.port, server.stop
    profile = tmp_path / "profile"
    try:
        code = exit_code("chrome", "--port", port, "--profile", str(profile),
                         "--chrome", str(fake_browser.path))
    finally:
        stop()

    assert code == EXIT_REFUSED
    assert capsys.readouterr().err == (
        f"{CHROME_PREFIX}the port {port} is taken by another program on 127.0.0.1: "
        "choose another port for Chrome and korvantis\n")
    assert fake_browser.starts() == [] and not profile.exists()


@POSIX_ONLY
def test_the_default_profile_is_in_the_users_data_folder(fake_browser, tmp_path, monkeypatch):
    pytest.importorskip("platformdirs")
    if sys.platform != "linux":
        pytest.skip("the data folder is named by XDG_DATA_HOME on Linux only")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    port = free_port()

    assert exit_code("chrome", "--port", port, "--chrome", str(fake_browser.path)) == 0

    profile = tmp_path / "data" / "korvantis" / "chrome-profile"
    assert fake_browser.starts()[0][1] == browser_flags(port, profile)
    assert profile.is_dir()


@pytest.mark.parametrize("extra, without_platformdirs, refusal", [
    (["--profile", "{tmp}/profile"], False,
     "no Chrome or Chromium found (looked at {looked}): name the browser's program with --chrome"),
    (["--profile", "{tmp}/profile", "--chrome", "{tmp}/chrome.exe"], False,
     '"{tmp}/chrome.exe" is no program that can be started'),
    # Any program will do: the refusal comes before it is started.
    (["--chrome", sys.executable], True,
     "korvantis chrome keeps its profile in your data folder, which it finds with platformdirs: "
     'install the cli extra with  pip install "korvantis[cli]"  or name a folder with --profile'),
], ids=["no browser installed", "no such program", "no platformdirs"])
def test_chrome_refuses_what_it_cannot_start(tmp_path, monkeypatch, capsys, extra,
                                             without_platformdirs, refusal):
    for name in ("ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"):
        monkeypatch.setenv(name, str(tmp_path / name))
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.setenv("HOME", str(tmp_path))
    if any(path.exists() for path in chrome.installed_browsers()):
        pytest.skip("a browser is installed where no test can hide it")
    if without_platformdirs:
        monkeypatch.setitem(sys.modules, "platformdirs", None)  # as if not installed
    tmp = str(tmp_path)

    code = exit_code("chrome", "--port", free_port(), *[word.format(tmp=tmp) for word in extra])

    assert code == EXIT_REFUSED
    looked = ", ".join(f'"{path}"' for path in chrome.installed_browsers())
    assert capsys.readouterr().err == CHROME_PREFIX + refusal.format(tmp=tmp, looked=looked) + "\n"
    assert not (tmp_path / "profile").exists()


# ---------------------------------------------------------------------------
# starting at logon


def korvantis_commands(text):
    """The arguments of each korvantis command line in a shell or batch
    text, in order: the words after `korvantis` up to the end of the command
    (a redirection, `&&`, `;` or the line's end). Comment lines are skipped."""
    commands = []
    for line in text.splitlines():
        if line.lstrip().lower().startswith(("#", "rem ", "::")):
            continue
        lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        words = list(lexer)
        for at, word in enumerate(words):
            # The files name the program bare or by a POSIX path; a Windows
            # folder such as %LOCALAPPDATA%\korvantis is no program.
            if PurePosixPath(word).name in ("korvantis", "korvantis.exe"):
                command = []
                for argument in words[at + 1:]:
                    if set(argument) <= set(lexer.punctuation_chars):
                        break
                    command.append(argument)
                commands.append(command)
    return commands


def logon_commands(system):
    """What the logon file of `system` runs, as korvantis command lines."""
    path = ROOT / LOGON_FILES[system]
    if system == "linux":
        starts = [line.split("=", 1)[1] for line in path.read_text().splitlines()
                  if line.startswith(("ExecStartPre=", "ExecStart="))]
        return korvantis_commands("\n".join(starts))
    if system == "macos":
        with open(path, "rb") as file:
            agent = plistlib.load(file)
        assert agent["RunAtLoad"] is True
        program, option, script = agent["ProgramArguments"]
        assert PurePosixPath(program).is_absolute() and option == "-lc"
        return korvantis_commands(script)
    return korvantis_commands(path.read_text())


@pytest.mark.parametrize("system", sorted(LOGON_FILES))
def test_each_logon_file_starts_the_browser_and_then_korvantis(system):
    commands = logon_commands(system)

    assert [command[0] for command in commands] == ["chrome", "run"]
    browser, repricer = (parser().parse_args(command) for command in commands)
    assert browser.port == int(repricer.port)
    # Nobody is there to start it again after a failed cycle.
    assert repricer.keep_going


@pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                    reason="no systemd-analyze (Debian's systemd package)")
def test_the_systemd_unit_verifies_clean(tmp_path):
    # The unit runs korvantis from ~/.local/bin, where pip install --user puts
    # it: a home of the test's own has it there.
    home = tmp_path / "home"
    (home / ".local" / "bin").mkdir(parents=True)
    (home / ".local" / "bin" / "korvantis").symlink_to(sys.executable)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    unit = tmp_path / "korvantis.service"
    shutil.copy(ROOT / LOGON_FILES["linux"], unit)

    checked = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)],
                             capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(runtime)))

    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


# ---------------------------------------------------------------------------
# the real Chromium, started by the command, repriced through the command

# korvantis run as the seller starts it, with a clock whose pauses last a
# twentieth of their length.
RUN_CHILD = """
import sys
import time

import korvantis
from korvantis_cli.command import main


class ScaledClock:
    monotonic = staticmethod(time.monotonic)

    def sleep(self, seconds):
        time.sleep(seconds * 0.05)


korvantis.time = ScaledClock()
sys.exit(main())
"""
# Flags for Chromium as the tests run it: without a display, as root.
HEADLESS = ("--headless=new", "--no-sandbox", "--disable-gpu")


def child_env(**settings):
    return dict(os.environ, SE_OFFLINE="true", SE_AVOID_STATS="true", PYTHONUNBUFFERED="1",
                PYTHONIOENCODING="utf-8", **settings)


def browser_process(port):
    """The browser process listening with this debugging port, from /proc."""
    for entry in Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"--remote-debugging-port={port}".encode() in words and not any(
                word.startswith(b"--type=") for word in words):
            return int(entry.name), [word.decode() for word in words if word]
    return None, []


def wait_for_line(process, text, timeout=120):
    """The child's output up to the first line that holds `text`."""
    seen, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line.rstrip("\n"))
        if text in line:
            return seen
    pytest.fail(f"no line with {text!r}: {seen}")


@pytest.mark.skipif(sys.platform != "linux", reason="reads the browser's process from /proc")
def test_chrome_then_run_reprice_a_whole_cycle(shop, chromium, chromedriver, tmp_path):
    market = shop()
    port = free_port()
    data = tmp_path / "data"
    # Chromium's singleton socket needs a temporary folder with a short path.
    short = tempfile.mkdtemp(prefix="korvantis-cli-", dir="/tmp")
    started = subprocess.run(
        [sys.executable, "-m", "korvantis_cli", "chrome", "--port", port,
         *(f"--chrome-arg={flag}" for flag in HEADLESS)],
        capture_output=True, text=True, timeout=120,
        env=child_env(XDG_DATA_HOME=str(data), TMPDIR=short))
    pid, flags = browser_process(port)
    try:
        assert started.returncode == 0, started.stderr
        profile = data / "korvantis" / "chrome-profile"
        assert re.fullmatch(rf'Chrom\S+ is listening on 127\.0\.0\.1:{port} \(process \d+, '
                            rf'profile "{re.escape(str(profile))}"\)\n', started.stdout)
        # The browser outlived the command, with the profile of its own.
        assert pid is not None and f"--user-data-dir={profile}" in flags
        assert profile.is_dir() and os.getsid(pid) == pid

        rows = [("Dragon Egg", 10, "+-", 0.1), ("Phoenix Feather", 7, "-", 0.2),
                ("Moon Stone", 9, "+", 0.1)]
        workbook = write_workbook(tmp_path / "price.xlsx", rows)
        run = subprocess.Popen(
            [sys.executable, "-c", RUN_CHILD, "run", str(workbook), "--every", "5", "--port",
             port],
            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, encoding="utf-8",
            env=child_env(KORVANTIS_LISTINGS_URL=market.listings_url,
                          KORVANTIS_CHROMEDRIVER=chromedriver))
        try:
            lines = wait_for_line(run, SUMMARY_TEXT)
            run.send_signal(signal.SIGTERM)
            code = run.wait(60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        err = run.stderr.read()
        run.stdout.close()
        run.stderr.close()
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
        shutil.rmtree(short, ignore_errors=True)

    assert code == EXIT_TERMINATED, err
    assert lines[:3] == [question + answer
                         for question, answer in zip(QUESTIONS, [str(workbook), "5", port])]
    [result] = tmp_path.glob("*res.xlsx")
    assert statuses(pd.read_excel(result)) == [(0, 1), (0, 1), (2, 0)]
    # The marketplace took a price in each band for the listings of each item.
    changes = {tuple(change["ids"]): change["value"] for change in market.state()["history"]}
    assert set(changes) == {("a1", "a3"), ("a5",)}
    assert 9.0 <= changes[("a1", "a3")] <= 11.0 and 5.6 <= changes[("a5",)] <= 7.0

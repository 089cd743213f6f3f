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
import selenium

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
    OFFLINE_LISTINGS_URL,
    QUESTIONS,
    RUN_PREFIX,
    SUMMARY_TEXT,
)
from helpers import (
    NOT_CHROME_GREETINGS,
    DeadDebuggerEndpoint,
    LocalServer,
    PortHolder,
    QuietHandler,
    browser_process,
    console_script,
    free_port,
    project_version,
    statuses,
    write_workbook,
)
from korvantis_cli import chrome
from korvantis_cli.command import main as korvantis_command
from korvantis_cli.command import parser

ROOT = Path(__file__).resolve().parents[1]
KEEP_GOING, DRY_RUN, DEBUG = "KORVANTIS_KEEP_GOING", "KORVANTIS_DRY_RUN", "KORVANTIS_DEBUG"
LISTINGS, DRIVER = "KORVANTIS_LISTINGS_URL", "KORVANTIS_CHROMEDRIVER"
BUG_REPORT_HINT = "; if it comes again, korvantis run --debug shows its traceback for a bug report"
SETTINGS = (KEEP_GOING, DRY_RUN)
POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32",
                                reason="the stand-in browser is a script with a #! line")


def exit_code(*argv):
    """The exit code of the command with these arguments, run in this process."""
    try:
        return korvantis_command(list(argv))
    except SystemExit as end:
        return end.code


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
            job.last_run = datetime.now()

    def cancel_job(self, job):
        self.jobs.remove(job)


class TimerJob:
    next_run = datetime(2031, 5, 6, 7, 8, 9)
    last_run = None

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
    korvantis settings set while it runs, then does the next of `outcomes`:
    None ends the cycle, an exception is raised from it."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def __call__(self, file_path, chrome_port):
        self.calls.append(((file_path, chrome_port), korvantis_settings()))
        outcome = self.outcomes.pop(0)
        if outcome is not None:
            raise outcome


def korvantis_settings():
    return {name: value for name, value in os.environ.items() if name.startswith("KORVANTIS_")}


@pytest.fixture
def cycles(monkeypatch):
    """Binds the timer stand-in and a clock that never waits; returns a
    function that binds a Cycles stand-in for main1 and returns it."""
    for name in korvantis_settings():
        monkeypatch.delenv(name)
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
    ([], {}, {}),
    (["--keep-going"], {}, {KEEP_GOING: "1"}),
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
    assert korvantis_settings() == before
    assert korvantis.main1 is stand_in
    assert "input" not in vars(korvantis)


@pytest.mark.parametrize("option, before, during", [
    (["--cycles", "2"], "5", "2"),
    (["--history", "off"], "~/prices/history.csv", "off"),
    (["--history", "~/价格 history.csv"], "off", "~/价格 history.csv"),
    (["--listings-url", "http://shop.localhost:8000/zh/listings/onsale"],
     "https://gameflip.com/zh/listings/onsale", "http://shop.localhost:8000/zh/listings/onsale"),
    (["--chromedriver", "/opt/driver 131/chromedriver"], "chromedriver.exe",
     "/opt/driver 131/chromedriver"),
    (["--notify", "json://127.0.0.1:9/alerts,json://127.0.0.1:9/more"], "json://127.0.0.1:9/old",
     "json://127.0.0.1:9/alerts,json://127.0.0.1:9/more"),
    (["--notify-every-cycle"], "no", "1"),
    (["--heartbeat", "http://127.0.0.1:9/ping/abc"], "http://127.0.0.1:9/ping/old",
     "http://127.0.0.1:9/ping/abc"),
], ids=["cycles", "history off", "history file", "listings page", "driver", "alerts",
        "alert every cycle", "heartbeat"])
def test_each_setting_option_wins_over_its_variable_for_the_run(cycles, book, monkeypatch, option,
                                                               before, during):
    variable = {"--cycles": "KORVANTIS_CYCLES", "--history": "KORVANTIS_HISTORY",
                "--listings-url": "KORVANTIS_LISTINGS_URL",
                "--chromedriver": "KORVANTIS_CHROMEDRIVER", "--notify": "KORVANTIS_NOTIFY",
                "--notify-every-cycle": "KORVANTIS_NOTIFY_EVERY_CYCLE",
                "--heartbeat": "KORVANTIS_HEARTBEAT"}[option[0]]
    monkeypatch.setenv(variable, before)
    stand_in = cycles(KeyboardInterrupt())

    assert exit_code("run", book, "--every", "5", "--port", "9222", *option) == EXIT_INTERRUPTED

    assert stand_in.calls == [((book, "9222"), {variable: during})]
    assert korvantis_settings() == {variable: before}


def variables_read():
    """Every KORVANTIS_ variable that the module's sources and the tools name."""
    names = set()
    for path in [*(ROOT / "src").rglob("*.[ch]pp"), *(ROOT / "python").rglob("*.py"),
                 *(ROOT / "python").rglob("*.json")]:
        names.update(re.findall(r"KORVANTIS_[A-Z_]+", path.read_text(encoding="utf-8")))
    return names


def test_run_help_names_every_setting_with_its_option(capsys):
    assert exit_code("run", "--help") == 0

    flat = " ".join(capsys.readouterr().out.split())
    settings = flat.split("settings:")[1].split("exit codes:")[0]
    listed = re.findall(r"(--[a-z-]+)(?: [A-Z|a-z]+)? .*?\((KORVANTIS_[A-Z_]+)(?:=1)?\)",
                        settings)
    assert {variable for _, variable in listed} == variables_read() | {"KORVANTIS_CYCLES"}
    # Each named by its own option, which takes a value unless it is a switch.
    for option, variable in listed:
        assert variable == "KORVANTIS_" + option[2:].replace("-", "_").upper()


@pytest.mark.parametrize("options, outcomes", [
    (["--cycles", "1"], [None]),
    (["--cycles", "3"], [None, None, None]),
    # A failed cycle that korvantis goes on after counts as one.
    (["--cycles", "3", "--keep-going"], [None, RuntimeError("the browser is gone"), None]),
    (["--cycles", "2", "--keep-going"], [None, RuntimeError("the browser is gone")]),
], ids=["one", "three", "three, one failed", "the last one failed"])
def test_cycles_ends_after_that_many_cycles_with_exit_0(cycles, book, options, outcomes):
    timer = korvantis.schedule
    # One cycle too many would end korvantis with an interrupt.
    stand_in = cycles(*outcomes, KeyboardInterrupt())

    assert exit_code("run", book, "--every", "5", "--port", "9222", *options) == 0

    assert len(stand_in.calls) == len(outcomes)
    # No job is left on the timer.
    assert timer.jobs == []


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5", "1000001"])
def test_a_cycles_setting_of_no_count_is_refused_at_start(cycles, book, capsys, monkeypatch,
                                                          value):
    monkeypatch.setenv("KORVANTIS_CYCLES", value)
    stand_in = cycles(None)

    assert exit_code("run", book, "--every", "5", "--port", "9222") == EXIT_REFUSED

    assert stand_in.calls == []
    assert capsys.readouterr().err == (
        f"{RUN_PREFIX}ValueError: KORVANTIS_CYCLES must be a whole number of cycles from 1 to "
        f"1000000, or empty or unset for cycles without end; it is {value!r}\n")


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
        # The error that ended korvantis, in one line without a traceback.
        assert err == f"{RUN_PREFIX}RuntimeError: the browser is gone{BUG_REPORT_HINT}\n"


KEEP_GOING_REFUSAL = ("ValueError: KORVANTIS_KEEP_GOING must be 1, true, yes or on to keep going "
                      "after a failed cycle, or 0, false, no, off, empty or unset not to; "
                      "it is 'maybe'")


DRY_RUN_REFUSAL = ("ValueError: KORVANTIS_DRY_RUN must be 1, true, yes or on for a dry run, or 0, "
                   "false, no, off, empty or unset for a live cycle; it is '{}'")
LISTINGS_REFUSAL = ("ValueError: KORVANTIS_LISTINGS_URL must be an http:// or https:// address, "
                    "such as https://gameflip.com/zh/listings/onsale; it is '{}'")
DEBUG_REFUSAL = ("KORVANTIS_DEBUG must be 1, true, yes or on to show tracebacks, or 0, false, no, "
                 "off, empty or unset not to; it is 'maybe'")


@pytest.mark.parametrize("workbook, every, port, settings, refusal", [
    ("missing.xlsx", "5", "9222", None, 'there is no price workbook at "{workbook}"'),
    (".", "5", "9222", None, 'there is no price workbook at "{workbook}"'),
    (None, "0", "9222", None, "ValueError: " + INTERVAL_REFUSAL.format(0)),
    (None, "525601", "9222", None, "ValueError: " + INTERVAL_REFUSAL.format(525601)),
    (None, "half", "9222", None, "ValueError: invalid literal for int() with base 10: 'half'"),
    (None, "5", "abc", None, "ValueError: the port must be a whole number from 1 to 65535, "
                             "not 'abc'"),
    (None, "5", "65536", None, "ValueError: the port must be a whole number from 1 to 65535, "
                               "not '65536'"),
    (None, "5", "9222", {KEEP_GOING: "maybe"}, KEEP_GOING_REFUSAL),
    (None, "5", "9222", {DRY_RUN: "maybe"}, DRY_RUN_REFUSAL.format("maybe")),
    (None, "5", "9222", {DRY_RUN: "ture"}, DRY_RUN_REFUSAL.format("ture")),
    (None, "5", "9222", {DEBUG: "maybe"}, DEBUG_REFUSAL),
    (None, "5", "9222", {LISTINGS: "gameflip.com/zh/listings/onsale"},
     LISTINGS_REFUSAL.format("gameflip.com/zh/listings/onsale")),
], ids=["no file", "a folder", "interval 0", "interval over a year", "interval no number",
        "port no number", "port too high", "keep-going setting", "dry-run setting",
        "dry-run setting misspelt", "debug setting", "listings page without its scheme"])
def test_refusals_come_at_start_before_any_cycle(cycles, book, tmp_path, monkeypatch, capsys,
                                                 workbook, every, port, settings, refusal):
    workbook = book if workbook is None else str(tmp_path / workbook)
    for name, value in (settings or {}).items():
        monkeypatch.setenv(name, value)
    stand_in = cycles(None)

    assert exit_code("run", workbook, "--every", every, "--port", port) == EXIT_REFUSED

    assert stand_in.calls == []
    assert capsys.readouterr().err == RUN_PREFIX + refusal.format(workbook=workbook) + "\n"


class StandInStart:
    """Stands in for `start`, which main1 calls with the work table once the
    workbook is read: raises `error`, or records that the cycle got there."""

    def __init__(self, error=None):
        self.error, self.calls = error, 0

    def __call__(self, *args):
        self.calls += 1
        if self.error is not None:
            raise self.error


class HeldWorkbook:
    """Stands in for pandas: the price workbook is held open by another
    program, which Windows reports as a refused permission."""

    def read_excel(self, path, **options):
        raise PermissionError(13, "Permission denied", path)


def _floating_misspelt(path):
    write_workbook(path, {"name": ["Dragon Egg"], "price": [10], "sign": ["+-"],
                          "floting": [0.1]})


def _csv_renamed(path):
    path.write_text("name,price,sign,floating\nDragon Egg,10,+-,0.1\n")


def _good(path):
    write_workbook(path, [("Dragon Egg", 10, "+-", 0.1)])


DRIVER_STACK = RuntimeError("Message: unknown error: cannot connect to chrome at 127.0.0.1:9222\n"
                            "Stacktrace:\n#0 0x55d5c0a2b3e3 <unknown>\n")


@pytest.mark.parametrize("make, pandas, start_error, code, line", [
    (_floating_misspelt, None, None, EXIT_REFUSED,
     'the price workbook "{book}" has no column floating in the first row of its first sheet; '
     "it needs the columns name, price, sign and floating, spelled exactly so, and its first "
     "row holds ['name', 'price', 'sign', 'floting']"),
    (_csv_renamed, None, None, EXIT_REFUSED,
     'the price workbook "{book}" is not an .xlsx workbook: it is a text file, such as a CSV '
     "file renamed to .xlsx; open it in Excel or LibreOffice and save it as an Excel workbook "
     "(.xlsx)"),
    (_good, HeldWorkbook(), None, EXIT_CYCLE_FAILED,
     'the price workbook "{book}" cannot be read: permission denied; it may be open in Excel or '
     "held by a sync client, or your user may not read it: close it there, or give your user "
     "permission to read it"),
    (_good, None, DRIVER_STACK, EXIT_CYCLE_FAILED,
     "RuntimeError: Message: unknown error: cannot connect to chrome at 127.0.0.1:9222"
     + BUG_REPORT_HINT),
], ids=["column misspelt", "not a workbook", "workbook held open", "an error of many lines"])
def test_a_failed_first_cycle_is_one_line_with_the_code_of_its_cause(
        cycles, tmp_path, monkeypatch, capsys, make, pandas, start_error, code, line):
    book = tmp_path / "price.xlsx"
    make(book)
    if pandas is not None:
        monkeypatch.setattr(korvantis, "pd", pandas)
    start = StandInStart(start_error)
    monkeypatch.setattr(korvantis, "start", start)

    assert exit_code("run", str(book), "--every", "5", "--port", free_port()) == code

    assert capsys.readouterr().err == RUN_PREFIX + line.format(book=book) + "\n"
    assert start.calls == (start_error is not None)


@pytest.mark.parametrize("option, debug_setting", [
    ("--debug", None), (None, "1"), (None, " Yes "),
], ids=["option", "setting", "setting in other words"])
def test_debug_shows_the_traceback_before_the_line(cycles, book, monkeypatch, capsys, option,
                                                   debug_setting):
    if debug_setting is not None:
        monkeypatch.setenv(DEBUG, debug_setting)
    cycles(RuntimeError("the browser is gone"))

    code = exit_code("run", book, "--every", "5", "--port", "9222", *filter(None, [option]))

    assert code == EXIT_CYCLE_FAILED
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n")
    assert "RuntimeError: the browser is gone\n" in err
    assert err.endswith(f"\n{RUN_PREFIX}RuntimeError: the browser is gone{BUG_REPORT_HINT}\n")


@pytest.mark.parametrize("named, line", [
    ("{tmp}/drivers/chromedriver", "ChromeDriver '{tmp}/drivers/chromedriver' is no file; put it "
                                   "there, or name the executable in KORVANTIS_CHROMEDRIVER"),
    ("chromedriver-old", "ChromeDriver 'chromedriver-old' is neither in the working folder ({tmp}) "
                         "nor on the PATH; put it there, or name the executable in "
                         "KORVANTIS_CHROMEDRIVER"),
], ids=["a path", "a name"])
# Selenium 3 is handed the named driver as it is and says itself that it is
# missing: a failed cycle (4), its error in one line.
@pytest.mark.skipif(int(selenium.__version__.split(".")[0]) < 4,
                    reason="Selenium 3 looks for the named driver itself")
def test_a_chromedriver_setting_that_names_no_file_is_refused(cycles, tmp_path, monkeypatch,
                                                              capsys, named, line):
    # A browser answers on the port (one ChromeDriver cannot attach to): the
    # cycle gets as far as the driver.
    endpoint = DeadDebuggerEndpoint()
    book = write_workbook(tmp_path / "price.xlsx", [("Dragon Egg", 10, "+-", 0.1)])
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(DRIVER, named.format(tmp=tmp_path))
    monkeypatch.setenv(LISTINGS, OFFLINE_LISTINGS_URL)
    try:
        code = exit_code("run", str(book), "--every", "5", "--port", endpoint.port)
    finally:
        endpoint.stop()

    assert code == EXIT_REFUSED
    assert capsys.readouterr().err == RUN_PREFIX + line.format(tmp=tmp_path) + "\n"


@pytest.mark.parametrize("program", sorted(NOT_CHROME_GREETINGS))
def test_run_refuses_a_port_held_by_another_program_within_seconds(cycles, book, capsys,
                                                                   program):
    holder = PortHolder(NOT_CHROME_GREETINGS[program])
    stand_in = cycles(None)
    began = time.monotonic()
    try:
        code = exit_code("run", book, "--every", "5", "--port", holder.port)
    finally:
        holder.stop()

    assert code == EXIT_REFUSED
    assert time.monotonic() - began < 10
    assert capsys.readouterr().err == f"{RUN_PREFIX}{port_taken_line(holder.port)}\n"
    assert stand_in.calls == []


@pytest.mark.parametrize("argv", [
    [],
    ["reprice"],
    ["run"],
    ["run", "{book}", "--port", "9222"],
    ["run", "{book}", "--every", "5"],
    ["run", "--every", "5", "--port", "9222"],
    ["run", "{book}", "--every", "5", "--port", "9222", "--cycles", "0"],
    ["run", "{book}", "--every", "5", "--port", "9222", "--cycles", "two"],
    ["run", "{book}", "--every", "5", "--port", "9222", "--history"],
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


def test_the_readme_names_the_windows_bundle_of_this_version():
    # scripts/bundle names the zip by the version of the wheel it holds.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")

    named = re.findall(r"korvantis-([^-\s`]+)-win_amd64\.zip", readme)

    assert named and set(named) == {project_version()}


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
import json, os, socket, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer

with open(os.environ["FAKE_BROWSER_RECORD"], "a") as record:
    record.write(json.dumps([os.getpid(), sys.argv[1:]]) + "\\n")
mode = os.environ["FAKE_BROWSER_MODE"]
if mode == "exit":
    me = os.getpid()
    print("/usr/bin/chromium: 9: [: 25274486784: unexpected operator", flush=True)
    for process, thread, line in [
            (me, me, "ERROR:ozone_platform_x11.cc(257)] Missing X server or $DISPLAY"),
            (me, me, "ERROR:env.cc(253)] The platform failed to initialize.  Exiting."),
            (me, me + 1, "ERROR:bus.cc(405)] Failed to connect to the bus"),
            (me + 2, me + 2, "ERROR:zygote_linux.cc(662)] write: Broken pipe (32)")]:
        print(f"[{process}:{thread}:1215/183000.2:{line}", file=sys.stderr)
    sys.exit(7)
if mode == "mute exit":
    sys.exit(7)
if mode == "hang":
    time.sleep(120)
    sys.exit()
[port] = [flag.split("=")[1] for flag in sys.argv if flag.startswith("--remote-debugging-port=")]
if mode == "banner":
    listener = socket.create_server(("127.0.0.1", int(port)))
    held = []
    while True:
        connection, _ = listener.accept()
        connection.sendall(b"SSH-2.0-OpenSSH_9.6p1 Debian-4\\r\\n")
        held.append(connection)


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
    ends at once with code 7 after saying why on standard error as Chromium
    does, among its threads' and helper processes' lines ("exit") or saying nothing ("mute exit"), never answers ("hang"),
    or answers on its port as an SSH server ("banner")."""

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

    def running(self, pid):
        """Whether the started process `pid` still runs (not ended, nor a
        zombie left for the command to reap)."""
        try:
            return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
        except (OSError, IndexError):
            return False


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
    # Chromium's own reason, from its last lines of output, in one line: its
    # main thread's, not its other threads' nor its helper processes' ends.
    ("exit", "the browser ended with code 7 before it answered on 127.0.0.1:{port}; it said: "
             "/usr/bin/chromium: 9: [: 25274486784: unexpected operator / Missing X server or "
             "$DISPLAY / The platform failed to initialize.  Exiting."),
    ("mute exit", "the browser ended with code 7 before it answered on 127.0.0.1:{port}, and "
                  "wrote nothing"),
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


def port_taken_line(port):
    return (f"the port {port} on 127.0.0.1 is taken by another program, not Chrome: "
            "choose another port for Chrome and korvantis")


@POSIX_ONLY
@pytest.mark.parametrize("program", ["web server", *NOT_CHROME_GREETINGS])
def test_a_port_taken_by_another_program_is_refused(fake_browser, tmp_path, capsys, program):
    if program == "web server":
        server = LocalServer(NotABrowser)
        port, stop = server.port, server.stop
    else:
        holder = PortHolder(NOT_CHROME_GREETINGS[program])
        port, stop = holder.port, holder.stop
    profile = tmp_path / "profile"
    try:
        code = exit_code("chrome", "--port", port, "--profile", str(profile),
                         "--chrome", str(fake_browser.path))
    finally:
        stop()

    assert code == EXIT_REFUSED
    assert capsys.readouterr().err == f"{CHROME_PREFIX}{port_taken_line(port)}\n"
    assert fake_browser.starts() == [] and not profile.exists()


@POSIX_ONLY
def test_a_port_answered_otherwise_than_by_chrome_while_the_browser_comes_up_is_refused(
        fake_browser, tmp_path, capsys):
    fake_browser.mode("banner")
    port = free_port()

    code = exit_code("chrome", "--port", port, "--profile", str(tmp_path / "profile"),
                     "--chrome", str(fake_browser.path))

    assert code == EXIT_REFUSED
    assert capsys.readouterr().err == f"{CHROME_PREFIX}{port_taken_line(port)}\n"
    # The browser it started, useless on that port, is stopped.
    [[pid, _]] = fake_browser.starts()
    assert not fake_browser.running(pid)


class Interrupting:
    """Stands in for the time module of korvantis chrome: Ctrl+C at the first
    pause of its wait for the browser, once the browser has started."""

    monotonic = staticmethod(time.monotonic)

    def __init__(self, browser):
        self.browser = browser

    def sleep(self, seconds):
        deadline = time.monotonic() + 30
        while not self.browser.starts() and time.monotonic() < deadline:
            time.sleep(0.05)
        raise KeyboardInterrupt


@POSIX_ONLY
@pytest.mark.parametrize("stoppable, said", [
    (True, "interrupted: the browser it started (process {pid}) was stopped"),
    (False, "interrupted: the browser it started (process {pid}) is left running; "
            "close its window"),
], ids=["stopped", "left running"])
def test_ctrl_c_while_the_browser_comes_up_stops_it_or_says_it_runs(
        fake_browser, tmp_path, capsys, monkeypatch, stoppable, said):
    fake_browser.mode("hang")
    monkeypatch.setattr(chrome, "time", Interrupting(fake_browser))
    if not stoppable:
        def refused(*args):
            raise PermissionError(1, "Operation not permitted")
        monkeypatch.setattr(chrome.os, "killpg", refused)

    code = exit_code("chrome", "--port", free_port(), "--profile", str(tmp_path / "profile"),
                     "--chrome", str(fake_browser.path))

    assert code == EXIT_INTERRUPTED
    [[pid, _]] = fake_browser.starts()
    assert capsys.readouterr().err == CHROME_PREFIX + said.format(pid=pid) + "\n"
    assert fake_browser.running(pid) is not stoppable


@POSIX_ONLY
def test_the_default_profile_is_in_the_users_data_folder(fake_browser, tmp_path, monkeypatch):
    if sys.platform != "linux":
        pytest.skip("the data folder is named by XDG_DATA_HOME on Linux only")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    port = free_port()

    assert exit_code("chrome", "--port", port, "--chrome", str(fake_browser.path)) == 0

    profile = tmp_path / "data" / "korvantis" / "chrome-profile"
    assert fake_browser.starts()[0][1] == browser_flags(port, profile)
    assert profile.is_dir()


@pytest.mark.parametrize("extra, refusal", [
    (["--profile", "{tmp}/profile"],
     "no Chrome or Chromium found (looked at {looked}): name the browser's program with --chrome"),
    (["--profile", "{tmp}/profile", "--chrome", "{tmp}/chrome.exe"],
     '"{tmp}/chrome.exe" is no program that can be started'),
], ids=["no browser installed", "no such program"])
def test_chrome_refuses_what_it_cannot_start(tmp_path, monkeypatch, capsys, extra, refusal):
    for name in ("ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"):
        monkeypatch.setenv(name, str(tmp_path / name))
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.setenv("HOME", str(tmp_path))
    if any(path.exists() for path in chrome.installed_browsers()):
        pytest.skip("a browser is installed where no test can hide it")
    tmp = str(tmp_path)

    code = exit_code("chrome", "--port", free_port(), *[word.format(tmp=tmp) for word in extra])

    assert code == EXIT_REFUSED
    looked = ", ".join(f'"{path}"' for path in chrome.installed_browsers())
    assert capsys.readouterr().err == CHROME_PREFIX + refusal.format(tmp=tmp, looked=looked) + "\n"
    assert not (tmp_path / "profile").exists()


@POSIX_ONLY
@pytest.mark.parametrize("profile, reason", [
    ("notes.txt", "File exists"),
    ("notes.txt/profile", "Not a directory"),
], ids=["a file", "a folder inside a file"])
def test_a_profile_that_cannot_be_a_folder_is_refused(fake_browser, tmp_path, capsys, profile,
                                                      reason):
    (tmp_path / "notes.txt").write_text("the seller's notes")
    folder = tmp_path / profile

    code = exit_code("chrome", "--port", free_port(), "--profile", str(folder),
                     "--chrome", str(fake_browser.path))

    assert code == EXIT_REFUSED
    assert capsys.readouterr().err == (
        f'{CHROME_PREFIX}the profile folder "{folder}" cannot be made ({reason}): name a folder '
        "with --profile that is a folder or can become one\n")
    assert fake_browser.starts() == []
    assert (tmp_path / "notes.txt").read_text() == "the seller's notes"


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


def unit_entries(path):
    """(key, value) of each line of a systemd unit file that sets one, in order."""
    entries = []
    for line in path.read_text().splitlines():
        if "=" in line and not line.lstrip().startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            entries.append((key.strip(), value.strip()))
    return entries


def required_units(path):
    return [name for key, value in unit_entries(path) if key == "Requires"
            for name in value.split()]


def logon_commands(system):
    """What the logon file of `system` runs, as korvantis command lines: on
    Linux the units its unit requires first, each with its commands in the
    order systemd runs them."""
    path = ROOT / LOGON_FILES[system]
    if system == "linux":
        units = [*(path.with_name(name) for name in required_units(path)), path]
        starts = [value for unit in units for key, value in unit_entries(unit)
                  if key in ("ExecStartPre", "ExecStart")]
        return korvantis_commands("\n".join(starts))
    if system == "macos":
        with open(path, "rb") as file:
            agent = plistlib.load(file)
        assert agent["RunAtLoad"] is True
        # Started again after a failure, not after an end, at most once a minute.
        assert agent["KeepAlive"] == {"SuccessfulExit": False}
        assert agent["ThrottleInterval"] >= 60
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


def contrib_files():
    """Every file in contrib/: each is a logon file, or a unit one requires."""
    return sorted(path.relative_to(ROOT).as_posix() for path in (ROOT / "contrib").rglob("*")
                  if path.is_file())


def logon_settings(path):
    """The environment variables a logon file sets for the korvantis commands
    it runs: a unit's Environment= entries; what the Windows script sets, or
    sets unless already set, before its first korvantis line; the launchd
    agent's EnvironmentVariables and what its shell exports before its first
    korvantis command."""
    if path.suffix == ".service":
        return dict(assignment.split("=", 1) for key, value in unit_entries(path)
                    if key == "Environment" for assignment in shlex.split(value))
    if path.suffix == ".cmd":
        settings = {}
        for line in path.read_text().splitlines():
            if korvantis_commands(line):
                break
            # cmd keeps blanks at the end of a set line in the value.
            found = re.fullmatch(r"\s*(?:if not defined \S+ +)?set +(\w+)=(.*)", line,
                                 re.IGNORECASE)
            if found:
                settings[found[1]] = found[2]
        return settings
    if path.suffix == ".plist":
        with open(path, "rb") as file:
            agent = plistlib.load(file)
        settings = dict(agent.get("EnvironmentVariables", {}))
        lexer = shlex.shlex(agent["ProgramArguments"][-1], posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        exporting = False
        for word in lexer:
            if PurePosixPath(word).name == "korvantis":
                break
            if exporting and "=" in word:
                settings.update([word.split("=", 1)])
            else:
                exporting = word == "export"
        return settings
    raise AssertionError(f"{path.name}: no unit, Windows script or launchd agent")


@pytest.mark.parametrize("path, variable, value", [
    # korvantis's lines hold the items' Chinese names: a log in the system's
    # code page shows them as "?", so every file makes the output UTF-8.
    *((path, "PYTHONIOENCODING", "utf-8") for path in contrib_files()),
    # The Windows script's pause before it starts korvantis again, unless the
    # task sets another.
    (LOGON_FILES["windows"], "KORVANTIS_RESTART_PAUSE", "60"),
])
def test_each_logon_file_sets_what_korvantis_runs_with(path, variable, value):
    assert logon_settings(ROOT / path).get(variable) == value


@pytest.mark.parametrize("key, words", [
    # What may work next time (exit 4: a failed cycle, no Chrome yet, the
    # site) is started again a minute later...
    ("Restart", ["on-failure"]),
    ("RestartSec", ["60"]),
    # ...a refusal at start is not, since the same start would be refused again.
    ("RestartPreventExitStatus", sorted([str(EXIT_USAGE), str(EXIT_REFUSED)])),
    # SIGTERM, as systemd stops the service, ends korvantis with 143: a clean
    # stop, which leaves the unit inactive rather than failed.
    ("SuccessExitStatus", [str(EXIT_TERMINATED)]),
], ids=["after a failure", "a minute later", "not after a refusal", "SIGTERM a clean stop"])
def test_the_service_starts_korvantis_again_a_minute_after_a_failed_cycle_only(key, words):
    # Every entry of the key counts: a later Restart= wins, and exit status
    # lists add up.
    values = [value for name, value in unit_entries(ROOT / LOGON_FILES["linux"]) if name == key]

    assert sorted(word for value in values for word in value.split()) == words


# A korvantis on the PATH for the launchd agent's shell: says on standard
# output and standard error which command it was.
KORVANTIS_SAYING_WHICH = '#!/bin/sh\necho "korvantis $1: out"\necho "korvantis $1: err" >&2\n'


@pytest.mark.skipif(sys.platform == "win32", reason="runs the agent's script in /bin/sh")
def test_the_launchd_agent_appends_both_commands_output_to_its_log(tmp_path):
    home = tmp_path / "home"
    logs = home / "Library" / "Logs"
    logs.mkdir(parents=True)
    (logs / "korvantis.log").write_text("the day before\n")
    program = tmp_path / "bin" / "korvantis"
    program.parent.mkdir()
    program.write_text(KORVANTIS_SAYING_WHICH)
    program.chmod(0o755)
    with open(ROOT / LOGON_FILES["macos"], "rb") as file:
        script = plistlib.load(file)["ProgramArguments"][-1]

    # The agent's login zsh runs it; the script is plain sh.
    ran = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, HOME=str(home),
                                  PATH=f"{program.parent}{os.pathsep}{os.environ['PATH']}"))

    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "", "")
    assert (logs / "korvantis.log").read_text() == (
        "the day before\n"
        "korvantis chrome: out\nkorvantis chrome: err\n"
        "korvantis run: out\nkorvantis run: err\n")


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
    unit = ROOT / LOGON_FILES["linux"]
    units = [unit.name, *required_units(unit)]
    for name in units:
        shutil.copy(unit.with_name(name), tmp_path / name)

    # Warnings (an unknown key, a unit required but not there) leave the exit
    # code 0: only silence passes.
    checked = subprocess.run(["systemd-analyze", "--user", "verify", *units], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(runtime)))

    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


# A korvantis.exe that stands in for the real one in the Windows script: it
# writes its arguments as a line of calls.txt in the working folder, then
# ends with the next exit code of codes.txt (one per call, in order).
FAKE_KORVANTIS_EXE = r"""
#include <stdio.h>
int main(int argc, char **argv) {
  FILE *calls = fopen("calls.txt", "a");
  for (int at = 1; at < argc; ++at) fprintf(calls, at > 1 ? " %s" : "%s", argv[at]);
  fprintf(calls, "\n");
  fclose(calls);
  int earlier = 0, character;
  FILE *used = fopen("calls.txt", "r");
  while ((character = fgetc(used)) != EOF) earlier += character == '\n';
  fclose(used);
  int code = 0, read = 0;
  FILE *codes = fopen("codes.txt", "r");
  while (read < earlier && fscanf(codes, "%d", &code) == 1) ++read;
  fclose(codes);
  return code;
}
"""
MINGW = "x86_64-w64-mingw32-gcc"


@pytest.fixture(scope="module")
def wine_cmd(tmp_path_factory):
    """Runs a batch file in Wine's cmd, in a Wine prefix of the tests' own,
    beside a fake korvantis.exe built with MinGW-w64; returns a function that
    runs a script in a folder with the fake, and gives its exit code and the
    log it wrote in the user's %LOCALAPPDATA% (which Wine sets itself)."""
    if sys.platform != "linux" or not shutil.which("wine") or not shutil.which(MINGW):
        pytest.skip("needs Wine and MinGW-w64 on Linux")
    folder = tmp_path_factory.mktemp("wine")
    (folder / "fake.c").write_text(FAKE_KORVANTIS_EXE)
    subprocess.run([MINGW, "-O1", "-o", str(folder / "korvantis.exe"), str(folder / "fake.c")],
                   check=True, timeout=120)
    environ = dict(os.environ, WINEPREFIX=str(folder / "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(work, script, **settings):
        shutil.copy(folder / "korvantis.exe", work / "korvantis.exe")
        ended = subprocess.run(["wine", "cmd", "/c", script], cwd=work, capture_output=True,
                               timeout=300, env=dict(environ, **settings))
        logs = list((folder / "prefix").glob(
            "drive_c/users/*/AppData/Local/korvantis/korvantis.log"))
        assert len(logs) == 1, ("the script wrote no log", ended)
        [log] = logs
        text = log.read_text()
        log.unlink()
        return ended.returncode, text

    return run


@pytest.mark.parametrize("codes, calls", [
    ([0, 0], ["chrome", "run"]),
    ([0, 2], ["chrome", "run"]),
    ([0, 3], ["chrome", "run"]),
    ([0, 130], ["chrome", "run"]),
    ([0, 4, 0, 0], ["chrome", "run", "chrome", "run"]),
    ([0, 4, 0, 4, 0, 3], ["chrome", "run", "chrome", "run", "chrome", "run"]),
    # A browser that did not come up is tried again; one refused is not.
    ([1, 0, 0], ["chrome", "chrome", "run"]),
    ([3], ["chrome"]),
], ids=["ended", "command line", "refused", "Ctrl+C", "failed once", "failed twice, refused",
        "no browser yet", "browser refused"])
def test_the_windows_script_starts_korvantis_again_after_exit_4_only(wine_cmd, tmp_path, codes,
                                                                   calls):
    work = tmp_path / "work"
    work.mkdir()
    (work / "codes.txt").write_text("".join(f"{code}\n" for code in codes))
    shutil.copy(ROOT / LOGON_FILES["windows"], work / "logon.cmd")

    code, log = wine_cmd(work, "logon.cmd", KORVANTIS_RESTART_PAUSE="1")

    made = [line.split()[0] for line in (work / "calls.txt").read_text().splitlines()]
    assert made == calls
    assert code == codes[-1]
    assert log.count("korvantis: starting again in 1 s") == calls.count("chrome") - 1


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


# ---------------------------------------------------------------------------
# the systemd units, started as systemd starts them

# The pids hierarchy of cgroup v1, where root may make groups.
CGROUPS = Path("/sys/fs/cgroup/pids")


class ControlGroup:
    """A cgroup, as systemd keeps the processes of a unit, or of one
    ExecStartPre= command, in one: every process a command forks stays in it."""

    def __init__(self, parent, name):
        self.path = parent / name
        self.path.mkdir()
        self.groups = []

    def group(self, name):
        made = ControlGroup(self.path, name)
        self.groups.append(made)
        return made

    def run(self, argv, **options):
        """Starts `argv` inside the group: a shell enters it, then becomes the command."""
        enter = 'echo $$ > "$0" && exec "$@"'
        return subprocess.Popen(["/bin/sh", "-c", enter, str(self.path / "cgroup.procs"), *argv],
                                **options)

    def processes(self):
        return [int(pid) for pid in (self.path / "cgroup.procs").read_text().split()]

    def kill(self):
        """Kills every process in the group, as systemd kills a group: those
        forked meanwhile too."""
        for group in self.groups:
            group.kill()
        while self.processes():
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)

    def remove(self):
        self.kill()
        for group in self.groups:
            group.remove()
        self.path.rmdir()


def start_unit(folder, name, home, session, **options):
    """Starts the unit `name` of `folder` as systemd does, with what it
    requires first: each ExecStartPre= command in a group of its own, whose
    processes are all killed once it ends, then ExecStart= in the unit's
    group. A oneshot's command is waited for; its group is killed when it
    ends unless the unit remains active after it or kills the main process
    only. Returns the process of the last ExecStart= of a simple service."""
    entries = unit_entries(folder / name)
    setting = dict(entries)
    for required in required_units(folder / name):
        start_unit(folder, required, home, session, **options)
    unit = session.group(name)
    commands = [(key, shlex.split(value.replace("%h", str(home)))) for key, value in entries
                if key in ("ExecStartPre", "ExecStart")]
    process = None
    for number, (key, argv) in enumerate(commands):
        if key == "ExecStartPre":
            command = unit.group(f"pre-{number}")
            assert command.run(argv, **options).wait(120) == 0, argv
            command.kill()
        elif setting.get("Type") == "oneshot":
            assert unit.run(argv, **options).wait(120) == 0, argv
            if setting.get("RemainAfterExit") != "yes" and setting.get("KillMode") != "process":
                unit.kill()
        else:
            process = unit.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               encoding="utf-8", **options)
    return process


# The korvantis that the units start from ~/.local/bin: the browser headless,
# and one cycle on a scaled clock.
KORVANTIS_IN_HOME = """#!/bin/sh
case "$1" in
  chrome) exec {python} -m korvantis_cli "$@" {headless} ;;
  run) exec {python} {run_child} "$@" --cycles 1 ;;
esac
exit 2
"""


@pytest.mark.skipif(sys.platform != "linux" or not CGROUPS.is_dir() or os.geteuid() != 0,
                    reason="makes cgroups in the pids hierarchy of cgroup v1, as root")
def test_the_units_leave_the_browser_running_for_a_cycle_as_systemd_runs_them(
        shop, chromedriver, tmp_path):
    market = shop()
    port = free_port()
    home = tmp_path / "home"
    (home / ".local" / "bin").mkdir(parents=True)
    (home / "run_child.py").write_text(RUN_CHILD)
    program = home / ".local" / "bin" / "korvantis"
    program.write_text(KORVANTIS_IN_HOME.format(
        python=shlex.quote(sys.executable), run_child=shlex.quote(str(home / "run_child.py")),
        headless=" ".join(f"--chrome-arg={flag}" for flag in HEADLESS)))
    program.chmod(0o755)
    (home / "korvantis").mkdir()
    write_workbook(home / "korvantis" / "price.xlsx", [("Dragon Egg", 10, "+-", 0.1)])
    # The units as shipped, on a port of the test's own.
    folder = tmp_path / "units"
    folder.mkdir()
    unit = ROOT / LOGON_FILES["linux"]
    for name in [unit.name, *required_units(unit)]:
        text = unit.with_name(name).read_text()
        (folder / name).write_text(text.replace("--port 9222", f"--port {port}"))
    short = tempfile.mkdtemp(prefix="korvantis-unit-", dir="/tmp")
    environ = child_env(HOME=str(home), TMPDIR=short, KORVANTIS_LISTINGS_URL=market.listings_url,
                        KORVANTIS_CHROMEDRIVER=chromedriver)
    environ.pop("XDG_DATA_HOME", None)
    session = ControlGroup(CGROUPS, f"korvantis-test-{os.getpid()}-{port}")
    try:
        service = start_unit(folder, unit.name, home, session, cwd=home, env=environ,
                             stdin=subprocess.DEVNULL)
        try:
            out, err = service.communicate(timeout=300)
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
        listening = chrome.browser_at(int(port))
    finally:
        session.remove()
        shutil.rmtree(short, ignore_errors=True)

    assert service.returncode == 0, err
    assert listening is not None
    assert any(line.startswith(f"('{SUMMARY_TEXT}'") for line in out.splitlines()), out
    assert [change["ids"] for change in market.state()["history"]] == [["a1", "a3"]]

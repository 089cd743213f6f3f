"""The price history's waiting lines when main ends: lines that could not be
written during a cycle get one more try as main ends, however it ends, and
those the history still does not take are saved as a history of their own and
named on the console with their count.

main runs its first cycle without a browser: the module's own main1, start
and get_res over rows that end before any search (each gives one history
line), with a stand-in for `init`'s session, which these rows never touch.
The built-in `open` is stood in for so that the history can be locked, as
Excel holds a file open on Windows. In-process, main ends by what a stand-in
raises; in a child process, by a real SIGINT or SIGTERM.
"""

import ast
import datetime
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

import korvantis
from korvantis_report.history import read_history as read_report_history
from facts import (
    HISTORY_HEADER,
    HISTORY_NAME,
    HISTORY_UNWRITABLE_TEXT,
    SUMMARY_TEXT,
)
from helpers import read_history, write_workbook
from stand_ins import LockingOpen
from testkit.clock import stand_in_datetime

SAVED_INSTEAD_TEXT = "价格历史无法写入，暂存的记录已另存为:"
NOT_SAVED_TEXT = "价格历史无法写入，暂存的记录另存失败:"

ROWS = [(None, 10, "+", 0.1), ("Storm Bow", 40, "*", 0.1), ("Moon Stone", None, "-", 0.1),
        ('Sky Lance, "II"\nblue', 5, "x", 0.1)]
# (item, outcome) of each row's line; the last one's field holds a line break.
LINES = [("", "invalid name"), ("Storm Bow", "invalid sign"), ("Moon Stone", "invalid band"),
         ('Sky Lance, "II"\nblue', "invalid sign")]
MOMENT = datetime.datetime(2031, 5, 6, 7, 8, 9)
# Other users share the temporary folder: a saved history is its owner's
# alone. POSIX shows that in the permission bits; Windows keeps none there
# (st_mode tells only whether the read-only attribute is set).
OWNER_ONLY = 0o666 if os.name == "nt" else 0o600
STAMP = "20310506-070809"


class CycleFailed(Exception):
    pass


class Ended:
    """How main ends, raised from a pause of the test's clock: in main's
    one-second wait after the first cycle, or in start's ten-second pause at
    the end of the first cycle, after the pass wrote its lines."""

    def __init__(self, error, in_first_cycle):
        self.error = error
        self.pause = 10 if in_first_cycle else 1


ENDINGS = [
    pytest.param(Ended(KeyboardInterrupt(), False), id="Ctrl+C while waiting"),
    pytest.param(Ended(SystemExit(128 + signal.SIGTERM), False), id="SIGTERM while waiting"),
    pytest.param(Ended(KeyboardInterrupt(), True), id="Ctrl+C at the end of the first cycle"),
    pytest.param(Ended(CycleFailed("first"), True), id="a failed first cycle"),
]


class Run:
    """main over ROWS in `folder`, its console in `printed`; the history and
    the temporary folder where the test says."""

    def __init__(self, monkeypatch, folder, history, temporary):
        self.monkeypatch = monkeypatch
        self.book = write_workbook(folder / "price.xlsx", ROWS)
        self.history = history
        self.printed = []
        self.locking = LockingOpen(history)
        monkeypatch.setattr(tempfile, "tempdir", str(temporary))
        for variable in ("KORVANTIS_DRY_RUN", "KORVANTIS_NOTIFY", "KORVANTIS_KEEP_GOING"):
            monkeypatch.delenv(variable, raising=False)
        monkeypatch.setenv("KORVANTIS_HISTORY", str(history))
        session = types.SimpleNamespace(implicitly_wait=lambda seconds: None,
                                        window_handles=["tab"])
        monkeypatch.setattr(korvantis, "init", lambda *args: session)
        monkeypatch.setattr(korvantis, "print", self.printed.append, raising=False)
        monkeypatch.setattr(korvantis, "open", self.locking, raising=False)
        monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(MOMENT), raising=False)

    def main(self, answers, on_pause=None, ends_with=None):
        answers = iter(answers)

        def pause(seconds):
            if on_pause is not None:
                on_pause(seconds)

        self.monkeypatch.setattr(korvantis, "input", lambda question: next(answers),
                                 raising=False)
        self.monkeypatch.setattr(korvantis, "time",
                                 types.SimpleNamespace(sleep=pause, monotonic=time.monotonic),
                                 raising=False)
        with pytest.raises(ends_with) as caught:
            korvantis.main()
        return caught.value

    def main_until(self, ended, unlock_before_the_end):
        """main until `ended`, the history locked throughout the cycle and,
        if asked, writable again just before main ends."""

        def pause(seconds):
            if seconds == ended.pause:
                if unlock_before_the_end:
                    self.locking.locked = False
                raise ended.error

        error = self.main([str(self.book), "1", "9222"], pause, type(ended.error))
        assert error is ended.error
        return error

    def said(self, text):
        return [line for line in self.printed if isinstance(line, tuple) and line[0] == text]


def items_and_outcomes(path):
    return [(entry["item"], entry["outcome"]) for entry in read_history(path)]


@pytest.fixture
def run(monkeypatch, tmp_path):
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    return Run(monkeypatch, tmp_path, tmp_path / HISTORY_NAME, temporary)


@pytest.mark.parametrize("ended", ENDINGS)
def test_lines_that_waited_are_written_when_the_history_is_writable_again(run, ended):
    run.main_until(ended, unlock_before_the_end=True)

    # They waited, said once; then every one went into the history itself.
    assert len(run.said(HISTORY_UNWRITABLE_TEXT)) == 1
    assert items_and_outcomes(run.history) == LINES
    assert run.said(SAVED_INSTEAD_TEXT) == [] and run.said(NOT_SAVED_TEXT) == []
    assert sorted(path.name for path in run.history.parent.iterdir()) == [
        HISTORY_NAME, "price.xlsx", "price20310506 07-08-09res.xlsx", "temporary"]


@pytest.mark.parametrize("ended", ENDINGS)
def test_lines_the_history_still_refuses_are_saved_beside_it_and_named(run, ended):
    run.main_until(ended, unlock_before_the_end=False)

    saved = run.history.with_name(f"korvantis-history-{STAMP}.csv")
    assert run.said(SAVED_INSTEAD_TEXT) == [(SAVED_INSTEAD_TEXT, str(saved), len(LINES))]
    # A history a seller or the report can read, header and all; the locked
    # history itself is as it was.
    assert items_and_outcomes(saved) == LINES
    report = read_report_history(saved)
    assert report.skipped == 0
    assert list(zip(report.lines["item"], report.lines["outcome"])) == LINES
    assert run.history.read_bytes() == HISTORY_HEADER
    assert stat.S_IMODE(saved.stat().st_mode) == OWNER_ONLY


def test_a_history_whose_folder_is_gone_has_its_lines_saved_in_the_temporary_folder(
        monkeypatch, tmp_path):
    history = tmp_path / "gone" / "prices.csv"
    (tmp_path / "temporary").mkdir()
    run = Run(monkeypatch, tmp_path, history, tmp_path / "temporary")
    run.main_until(Ended(KeyboardInterrupt(), False), unlock_before_the_end=True)

    saved = tmp_path / "temporary" / f"prices-{STAMP}.csv"
    assert run.said(SAVED_INSTEAD_TEXT) == [(SAVED_INSTEAD_TEXT, str(saved), len(LINES))]
    assert items_and_outcomes(saved) == LINES
    assert stat.S_IMODE(saved.stat().st_mode) == OWNER_ONLY


def test_lines_no_folder_takes_keep_waiting_and_go_out_when_a_later_main_ends(
        monkeypatch, tmp_path):
    history = tmp_path / "gone" / "prices.csv"
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    planted = temporary / f"prices-{STAMP}.csv"
    planted.write_bytes(b"another user's file")
    run = Run(monkeypatch, tmp_path, history, temporary)
    run.main_until(Ended(KeyboardInterrupt(), False), unlock_before_the_end=True)

    # Nor the temporary folder, whose file of that name is left alone: the
    # lines stay in memory, and the console says which history they wait
    # for, how many there are, and why.
    [said] = run.said(NOT_SAVED_TEXT)
    assert said[:3] == (NOT_SAVED_TEXT, str(history), len(LINES))
    assert said[3].startswith("FileExistsError: ")
    assert planted.read_bytes() == b"another user's file"

    # The next main of the process, ended at its interval question, writes
    # them once the folder is there again.
    history.parent.mkdir()
    run.printed.clear()
    run.main([str(run.book), "0"], ends_with=ValueError)
    assert items_and_outcomes(history) == LINES
    assert run.printed == []


# ---------------------------------------------------------------------------
# A real SIGINT or SIGTERM, in a child process

CHILD = """
import os, signal, sys, time, types
import korvantis

# As a program started from a terminal has it (a test run started in the
# background of a script passes Ctrl+C on ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
history, lock = sys.argv[1], sys.argv[2]


def locking_open(path, *args, **kwargs):
    if os.path.exists(lock) and str(path) == history:
        raise PermissionError(13, "Permission denied", str(path))
    return open(path, *args, **kwargs)


korvantis.open = locking_open
korvantis.print = lambda value: print(repr(value), flush=True)
korvantis.init = lambda *args: types.SimpleNamespace(implicitly_wait=lambda seconds: None,
                                                     window_handles=["tab"])
korvantis.time = types.SimpleNamespace(sleep=lambda seconds: time.sleep(min(seconds, 0.05)),
                                       monotonic=time.monotonic)
korvantis.main()
"""
EXIT_STATUS = {signal.SIGINT: -signal.SIGINT, signal.SIGTERM: 128 + signal.SIGTERM}


def signalled_main(folder, sig, writable_again):
    """main in a child over ROWS with its history locked, sent `sig` once the
    first cycle is summed up; the history was unlocked just before if
    `writable_again`. Its return code and its console lines."""
    book = write_workbook(folder / "price.xlsx", ROWS)
    history, lock = folder / HISTORY_NAME, folder / "locked"
    lock.touch()
    (folder / "temporary").mkdir()
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("KORVANTIS_")}
    env.update(KORVANTIS_HISTORY=str(history), TMPDIR=str(folder / "temporary"),
               PYTHONIOENCODING="utf-8", PYTHONUNBUFFERED="1", SE_OFFLINE="true",
               SE_AVOID_STATS="true")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(history), str(lock)], cwd=folder,
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, encoding="utf-8")
    watchdog = threading.Timer(90, child.kill)
    watchdog.start()
    try:
        child.stdin.write(f"{book}\n1\n9222\n")
        child.stdin.close()
        lines = []
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            if SUMMARY_TEXT in line:
                break
        if writable_again:
            lock.unlink()
        child.send_signal(sig)
        lines += child.stdout.read().splitlines()
        return child.wait(), lines
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


def console_tuples(lines, text):
    return [ast.literal_eval(line) for line in lines if line.startswith(f"({text!r}")]


@pytest.mark.skipif(os.name == "nt", reason="Windows ends a process sent a signal at once")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("writable_again", [True, False], ids=["writable again", "still locked"])
def test_a_real_signal_leaves_every_waiting_line_in_a_history(tmp_path, sig, writable_again):
    returncode, lines = signalled_main(tmp_path, sig, writable_again)

    assert returncode == EXIT_STATUS[sig], lines
    assert len(console_tuples(lines, HISTORY_UNWRITABLE_TEXT)) == 1, lines
    saved = console_tuples(lines, SAVED_INSTEAD_TEXT)
    if writable_again:
        assert saved == []
        assert items_and_outcomes(tmp_path / HISTORY_NAME) == LINES
    else:
        [(_, path, count)] = saved
        assert count == len(LINES) and os.path.dirname(path) == str(tmp_path)
        assert items_and_outcomes(path) == LINES
        assert (tmp_path / HISTORY_NAME).read_bytes() == HISTORY_HEADER

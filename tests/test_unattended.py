"""Whole cycles left running unattended, in the real headless Chromium against
the local marketplace: a result folder that turns read-only and back, a
reader holding the result workbook, SIGINT and SIGTERM at random moments and
swallowed by a library, main going on across a missing workbook and a gone browser, one ChromeDriver
at a time and none left by a failed pass, one repricer per browser, and the default driver found
on the PATH.

In-process cycles bind a clock whose pauses last a small fraction of their
length; cycles in child processes bind one of their own. Every test checks
that the price workbook is left byte for byte as it was.
"""

import datetime
import gc
import importlib.util
import io
import json
import os
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import pandas as pd
import pytest
import selenium
from selenium.common import exceptions as selenium_errors
from selenium.common.exceptions import WebDriverException

import korvantis
from facts import (
    CHROMEDRIVER,
    CYCLE_FAILED_TEXT,
    FINISH_TEXT,
    SAVED_INSTEAD_TEXT,
    SUMMARY_TEXT,
    WRITE_FAILED_TEXT,
)
from harness import (
    ABSENT,
    BAD_SIGN_ROW,
    BLADE,
    DRAGON,
    PHOENIX,
    Book,
    Main1Runner,
    MainOnClock,
    lines,
    stand_in_datetime,
)
from helpers import DeadDebuggerEndpoint, module_entry_names, statuses
from localmarket.chromium import Chromium, find_chromium
from stand_ins import Console
from testkit.processes import chromedriver_processes

SELENIUM_MAJOR = int(selenium.__version__.split(".")[0])
# Selenium 4.6 and later find a driver themselves.
HAS_SELENIUM_MANAGER = importlib.util.find_spec("selenium.webdriver.common.selenium_manager") \
    is not None

REPRICED, NOT_FOUND, BAD_SIGN = (0, 1), (2, 0), (3, 0)


# ---------------------------------------------------------------------------
# helpers


def check_prices(market, rows):
    """Every bulk change went to listings of one item, at a price in its band."""
    seeded = {item["id"]: item["title"] for item in market.state()["listings"]}
    bands = {}
    for name, price, sign, floating in rows:
        upper, lower = round(price * (1 + floating), 2), round(price * (1 - floating), 2)
        bands[name] = {"-": (lower, price), "+": (price, upper)}.get(sign, (lower, upper))
    for change in market.state()["history"]:
        [title] = {seeded[i] for i in change["ids"]}
        low, top = bands[title]
        assert low <= change["value"] <= top, change


class Cycles(Main1Runner):
    """korvantis.main1 in this process, with a scaled clock whose hook runs
    after every pause and a console that calls `on_name` with each item name."""

    on_name = None

    def run(self, book, port, scale=0.02, hook=None):
        names = {row[0] for row in book.rows}

        def console(events):
            record = Console(events)

            def say(*values):
                record(*values)
                if self.on_name and len(values) == 1 and values[0] in names:
                    self.on_name(values[0])

            return say

        self.run_main1(book.path, port, scale, hook, console)

    def lines(self, text):
        return lines(self.events, text)


@pytest.fixture
def cycles(monkeypatch, shop, chromedriver):
    market = shop()
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", chromedriver)
    return Cycles(monkeypatch, market)


def page_targets(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
        return sorted(target["id"] for target in json.load(answer) if target["type"] == "page")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def own_browser():
    """A browser of the test's own on a port of its own, which it may kill."""
    if find_chromium() is None:
        pytest.skip("no Chromium binary")
    browsers = []

    def start(port=None):
        browsers.append(Chromium(port=port).start())
        return browsers[-1]

    yield start
    for browser in browsers:
        browser.stop()


class Child:
    """A Python process running `code`, its output read line by line; in a
    session of its own, so that what it starts (its ChromeDriver) is ended
    with it."""

    def __init__(self, code, folder, env, args=(), answers=None):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, *args], cwd=folder, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
            start_new_session=True)
        self.stdout, self.stderr = queue.Queue(), queue.Queue()
        self.seen, self.errors = [], []
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.stdout),
                                              (self.proc.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()
        if answers is not None:
            self.proc.stdin.write(answers)
        self.proc.stdin.close()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def wait_for(self, wanted, timeout=90):
        """Reads the output up to a line for which `wanted` (a line, or a
        test of one) holds."""
        holds = wanted if callable(wanted) else wanted.__eq__
        deadline = time.monotonic() + timeout
        while not any(holds(line) for line in self.seen):
            line = self.stdout.get(timeout=max(0.1, deadline - time.monotonic()))
            assert line is not None, ("the child ended early", self.seen, self.error_lines())
            self.seen.append(line)

    def finish(self, timeout=60):
        """Waits for the end; returns the return code. Ends what it left running."""
        try:
            return self.proc.wait(timeout)
        finally:
            self.end()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for reader in self.readers:
            reader.join(10)

    def error_lines(self):
        while not self.stderr.empty():
            line = self.stderr.get()
            if line is not None:
                self.errors.append(line)
        return self.errors


def child_env(market, chromedriver):
    return dict(os.environ, KORVANTIS_LISTINGS_URL=market.listings_url,
                KORVANTIS_CHROMEDRIVER=chromedriver, PYTHONUNBUFFERED="1",
                PYTHONIOENCODING="utf-8")


# ---------------------------------------------------------------------------
# the result folder and the result workbook


@pytest.fixture
def read_only():
    """Makes a folder read-only, and writable again. Permissions do not stop
    root: as root the folder is made immutable instead, where the file
    system allows it."""
    changed = []

    def make(folder, on):
        if os.geteuid() == 0:
            subprocess.run(["chattr", "+i" if on else "-i", str(folder)], check=True,
                           capture_output=True)
        else:
            os.chmod(folder, 0o555 if on else 0o755)
        if on:
            changed.append(folder)
        else:
            changed.remove(folder)

    if os.geteuid() == 0:
        probe = Path(tempfile.mkdtemp())
        try:
            make(probe, True)
            make(probe, False)
        except (OSError, subprocess.CalledProcessError):
            pytest.skip("root, and chattr cannot make a folder immutable here")
        finally:
            probe.rmdir()
    yield make
    for folder in list(changed):
        make(folder, False)


def test_a_result_folder_that_turns_read_only_mid_pass_and_back(cycles, chromium, tmp_path,
                                                                read_only):
    book = Book(tmp_path / "book", BAD_SIGN_ROW, DRAGON, PHOENIX, ABSENT, BLADE)

    def switch(name):
        # Read-only while the Dragon and Phoenix rows are worked; writable
        # again once the Moon Stone row is searched.
        if name == DRAGON[0]:
            read_only(book.folder, True)
        elif name == ABSENT[0]:
            read_only(book.folder, False)

    cycles.on_name = switch
    cycles.run(book, chromium.port)

    assert book.result() == [BAD_SIGN, REPRICED, REPRICED, NOT_FOUND, REPRICED]
    # The two writes that failed said so, each once, naming the result workbook.
    [result] = book.result_files()
    failed = cycles.lines(WRITE_FAILED_TEXT)
    assert [line[1] for line in failed] == [str(result), str(result)]
    assert all(line[2].startswith("PermissionError: ") for line in failed)
    printed = cycles.events.printed()
    at = [n for n, line in enumerate(printed)
          if isinstance(line, tuple) and line[0] == WRITE_FAILED_TEXT]
    assert printed.index(DRAGON[0]) < at[0] < printed.index(PHOENIX[0]) < at[1] < printed.index(
        ABSENT[0])
    assert book.partials() == [] and cycles.lines(SAVED_INSTEAD_TEXT) == []
    assert [change["ids"] for change in cycles.market.state()["history"]] == [
        ["a1", "a3"], ["a5"], ["a6"]]
    check_prices(cycles.market, book.rows)
    assert book.unchanged()


class Reader(threading.Thread):
    """Reads the result workbook over and over while the pass runs, holding
    the file open for a while at each read, as a spreadsheet or a virus
    scanner would."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.stop = threading.Event()
        self.reads = []
        self.broken = []

    def run(self):
        while not self.stop.is_set():
            try:
                with open(self.path, "rb") as held:
                    time.sleep(0.02)
                    content = held.read()
            except FileNotFoundError:
                time.sleep(0.005)
                continue
            try:
                self.reads.append(statuses(pd.read_excel(io.BytesIO(content))))
            except Exception as error:  # half a workbook
                self.broken.append(repr(error))


def test_a_reader_holding_the_result_workbook_never_sees_half_of_it(cycles, chromium, tmp_path,
                                                                  monkeypatch):
    book = Book(tmp_path / "book", DRAGON, PHOENIX, ABSENT, BLADE, BAD_SIGN_ROW)
    moment = datetime.datetime(2031, 5, 6, 7, 8, 9)
    monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(moment), raising=False)
    reader = Reader(book.folder / "price20310506 07-08-09res.xlsx")
    reader.start()
    try:
        cycles.run(book, chromium.port)
    finally:
        reader.stop.set()
        reader.join(10)

    final = [REPRICED, REPRICED, NOT_FOUND, REPRICED, BAD_SIGN]
    assert book.result() == final
    assert reader.broken == []
    # It read the workbook as the rows got their statuses, and every read was
    # a whole workbook of some moment of the pass.
    assert len({tuple(read) for read in reader.reads}) >= 2
    for read in reader.reads:
        assert all(now in ((0, 0), done) for now, done in zip(read, final)), read
    assert cycles.lines(WRITE_FAILED_TEXT) == [] and book.partials() == []
    assert book.unchanged()


# ---------------------------------------------------------------------------
# SIGINT and SIGTERM at random moments, and swallowed on their way


# main() as the operator runs it, with a clock whose pauses last a twentieth
# of their length. When main ends, the statuses of the pass's table as they
# stood in memory go to standard error, and so does the number of the
# ChromeDriver processes of its sessions still running: the sessions are held
# until then, so that only the pass itself can have stopped them, not the
# collector of the driver's objects. SIGUSR1 writes every thread's stack
# there, for a child that does not end. Given a signal's name and an item's,
# the clock plays a library that loses what the signal raises: at the first
# pause after the console names the item, it raises that signal and swallows
# the exception.
MAIN_CHILD = """
import faulthandler
import json
import signal
import sys
import time

import korvantis

faulthandler.register(signal.SIGUSR1, all_threads=True)
# A program started in the background of a script inherits SIGINT ignored;
# one started from a terminal has the interpreter's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)


class ScaledClock:
    swallow = None
    monotonic = staticmethod(time.monotonic)

    def sleep(self, seconds):
        if self.swallow is not None:
            signum, self.swallow = self.swallow, None
            try:
                signal.raise_signal(signum)
            except BaseException as error:
                print("SWALLOWED", type(error).__name__, file=sys.stderr, flush=True)
        time.sleep(seconds * 0.05)


clock = ScaledClock()
if len(sys.argv) > 1:
    swallowed_signal, item = signal.Signals[sys.argv[1]], sys.argv[2]

    def watching_print(*values, **options):
        print(*values, **options)
        if values == (item,):
            clock.swallow = swallowed_signal

    korvantis.print = watching_print

tables, sessions = [], []
real_start, real_init = korvantis.start, korvantis.init


def start(*args):
    tables.append(args[3])
    return real_start(*args)


def init(*args):
    sessions.append(real_init(*args))
    return sessions[-1]


korvantis.time = clock
korvantis.start = start
korvantis.init = init
try:
    korvantis.main()
finally:
    if tables:
        table = tables[-1]
        print("STATUSES", json.dumps(list(zip(table["sign2"].tolist(), table["modified"].tolist()))),
              file=sys.stderr, flush=True)
    # Selenium 3 forgets the process it stopped; Selenium 4 keeps it, ended.
    processes = [session.service.process for session in sessions]
    running = [process for process in processes if process is not None and process.poll() is None]
    print("DRIVERS", len(running), file=sys.stderr, flush=True)
"""

INTERRUPT_ROWS = [DRAGON, BAD_SIGN_ROW, PHOENIX, ABSENT, BLADE]
EXIT_STATUS = {signal.SIGINT: -signal.SIGINT, signal.SIGTERM: 128 + signal.SIGTERM}
# Interrupted runs per signal: at random moments of the pass, and inside a
# write of the result workbook chosen at random.
AT_RANDOM_MOMENTS, INSIDE_WRITES = 3, 2


def run_interrupted(folder, market, chromedriver, port, sig, when):
    """One run of main in a child, interrupted by `sig` when `when(book)`
    returns; returns the book and what the child left, its ChromeDriver
    processes counted before the child's session is ended."""
    book = Book(folder, *INTERRUPT_ROWS)
    child = Child(MAIN_CHILD, folder, child_env(market, chromedriver),
                  answers=f"{book.path}\n5\n{port}\n")
    try:
        child.wait_for(str(len(INTERRUPT_ROWS)))  # the count at the start of the pass
        when(book, child)
        child.proc.send_signal(sig)
        returncode = wait_for_end(child, f"after {sig.name}")
        drivers_left = chromedriver_processes(session=child.proc.pid)
    finally:
        child.end()
    return book, child, returncode, statuses_in_memory(child), drivers_left


def wait_for_end(child, moment):
    """The child's return code; fails with every thread's stack when it has
    not ended a minute after `moment`."""
    try:
        return child.proc.wait(60)
    except subprocess.TimeoutExpired:
        child.proc.send_signal(signal.SIGUSR1)
        time.sleep(2)
        pytest.fail(f"the child did not end {moment}:\n" + "\n".join(child.error_lines()[-80:]))


def reported(child, key):
    """What the child reported under `key` when main ended."""
    [line] = [line for line in child.error_lines() if line.startswith(key + " ")]
    return json.loads(line.split(" ", 1)[1])


def statuses_in_memory(child):
    return [tuple(pair) for pair in reported(child, "STATUSES")]


def after(seconds):
    def wait(book, child):
        time.sleep(seconds)
    return wait


def inside_write(number):
    """Waits until the partial file of the write numbered `number` is there."""
    def wait(book, child):
        seen, present = 0, False
        deadline = time.monotonic() + 60
        while child.proc.poll() is None and time.monotonic() < deadline:
            now_present = bool(book.partials())
            if now_present and not present:
                seen += 1
                if seen == number:
                    return
            present = now_present
            time.sleep(0.0005)
    return wait


@pytest.fixture(scope="module")
def pass_length(tmp_path_factory, market, chromium, chromedriver):
    """Seconds from the start of an uninterrupted pass to its finish line,
    measured once; the run ends with SIGTERM in main's wait, which leaves
    the finished workbook as it is."""
    market.reset()
    folder = tmp_path_factory.mktemp("uninterrupted")
    began = []

    def until_finished(book, child):
        began.append(time.monotonic())
        child.wait_for(lambda line: FINISH_TEXT in line, timeout=120)
        began.append(time.monotonic())

    book, child, returncode, in_memory, drivers_left = run_interrupted(
        folder, market, chromedriver, chromium.port, signal.SIGTERM, until_finished)
    assert returncode == EXIT_STATUS[signal.SIGTERM]
    assert reported(child, "DRIVERS") == 0 and drivers_left == []
    assert in_memory == [REPRICED, BAD_SIGN, REPRICED, NOT_FOUND, REPRICED]
    assert book.result() == in_memory and book.partials() == [] and book.unchanged()
    return began[1] - began[0]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupt_at_any_moment_leaves_a_whole_record(tmp_path, shop, chromium, chromedriver,
                                                         pass_length, sig):
    seed = random.randrange(2**32)
    chance = random.Random(seed)
    moments = [(f"after {delay:.2f} s", after(delay))
               for delay in (chance.uniform(0, pass_length) for _ in range(AT_RANDOM_MOMENTS))]
    moments += [(f"inside write {number}", inside_write(number))
                for number in chance.sample(range(1, len(INTERRUPT_ROWS) + 1), INSIDE_WRITES)]
    for run, (label, when) in enumerate(moments):
        market = shop()
        book, child, returncode, in_memory, drivers_left = run_interrupted(
            tmp_path / str(run), market, chromedriver, chromium.port, sig, when)
        context = (seed, label, child.seen, child.error_lines()[-5:])

        assert returncode == EXIT_STATUS[sig], context
        # The workbook is whole and holds every status the pass had set.
        assert book.result() == in_memory, context
        assert book.partials() == [], context
        # The pass stopped its ChromeDriver on its way out; none outlived the child.
        assert reported(child, "DRIVERS") == 0, context
        assert drivers_left == [], context
        check_prices(market, book.rows)
        assert book.unchanged(), context


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_that_a_library_swallows_ends_the_pass_before_the_next_row(
        tmp_path, shop, chromium, chromedriver, sig):
    market = shop()
    book = Book(tmp_path, *INTERRUPT_ROWS)
    child = Child(MAIN_CHILD, tmp_path, child_env(market, chromedriver), args=(sig.name, PHOENIX[0]),
                  answers=f"{book.path}\n5\n{chromium.port}\n")
    try:
        returncode = wait_for_end(child, f"after it swallowed {sig.name}")
        drivers_left = chromedriver_processes(session=child.proc.pid)
    finally:
        child.end()
    context = (child.error_lines()[-10:],)

    assert f"SWALLOWED {'KeyboardInterrupt' if sig == signal.SIGINT else 'SystemExit'}" in \
        child.error_lines(), context
    assert returncode == EXIT_STATUS[sig], context
    # The row that was being worked got its status; the next was never begun.
    in_memory = statuses_in_memory(child)
    assert in_memory == [REPRICED, BAD_SIGN, REPRICED, (0, 0), (0, 0)], context
    assert book.result() == in_memory and book.partials() == []
    assert reported(child, "DRIVERS") == 0 and drivers_left == []
    check_prices(market, book.rows)
    assert book.unchanged()


# ---------------------------------------------------------------------------
# SIGKILL, which runs no line of korvantis's own


# MAIN_CHILD on a slow disk: the move of the result workbook's second draft
# into place says so and waits, so that the child can be killed with the
# draft whole beside the workbook.
HELD_MOVE_CHILD = """
import os

real_replace, moves = os.replace, []


def slow_replace(source, destination):
    moves.append(source)
    if len(moves) == 2:
        print("MOVING", source, flush=True)
        time.sleep(3600)
    real_replace(source, destination)


os.replace = slow_replace
""" + MAIN_CHILD


def gone_within(seconds, still_there):
    """Whether `still_there()` turns empty within `seconds`."""
    deadline = time.monotonic() + seconds
    while still_there() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not still_there()


def test_a_killed_run_leaves_no_chromedriver_and_the_next_one_starts_and_clears_its_draft(
        tmp_path, shop, chromium, chromedriver):
    market = shop()
    book = Book(tmp_path, *INTERRUPT_ROWS)
    answers = f"{book.path}\n5\n{chromium.port}\n"
    killed = Child(HELD_MOVE_CHILD, tmp_path, child_env(market, chromedriver), answers=answers)
    try:
        killed.wait_for(lambda line: line.startswith("MOVING "))
        drivers = chromedriver_processes(session=killed.proc.pid)
        [draft] = book.partials()
        killed.proc.kill()
        killed.proc.wait(10)
        # Its ChromeDriver got the parent-death signal; nothing of korvantis ran.
        assert len(drivers) == 1
        assert gone_within(5, lambda: chromedriver_processes(session=killed.proc.pid))
    finally:
        killed.end()
    # The workbook the killed cycle left is whole: the one of its first write.
    [first] = book.result_files()
    assert pd.read_excel(first)["name"].tolist() == [row[0] for row in INTERRUPT_ROWS]
    # Started again the next cycle on, as the service does: same folder, same
    # browser. The port is not refused, and the draft the kill left is removed.
    an_interval_ago = time.time() - 5 * 60
    os.utime(draft, (an_interval_ago, an_interval_ago))
    again = Child(MAIN_CHILD, tmp_path, child_env(market, chromedriver), answers=answers)
    try:
        again.wait_for(lambda line: FINISH_TEXT in line, timeout=120)
        again.proc.send_signal(signal.SIGTERM)
        assert wait_for_end(again, "after SIGTERM") == EXIT_STATUS[signal.SIGTERM]
    finally:
        again.end()
    assert reported(again, "DRIVERS") == 0
    assert book.partials() == []
    assert statuses(pd.read_excel(book.result_files()[-1])) == [
        REPRICED, BAD_SIGN, REPRICED, NOT_FOUND, REPRICED]
    assert book.unchanged()


# ---------------------------------------------------------------------------
# main keeps going


def test_main_keeps_going_across_a_missing_workbook_and_a_gone_browser(
        monkeypatch, tmp_path, shop, chromedriver, own_browser):
    market = shop()
    port = free_port()
    browser = own_browser(port)
    book = Book(tmp_path / "book", DRAGON, PHOENIX)
    moved = book.folder / "renamed.xlsx"
    for name, value in (("KORVANTIS_LISTINGS_URL", market.listings_url),
                        ("KORVANTIS_CHROMEDRIVER", chromedriver), ("KORVANTIS_KEEP_GOING", "1")):
        monkeypatch.setenv(name, value)
    gone = []

    def arrange(cycle):
        # Before the second cycle the workbook is renamed; before the third it
        # is back and the browser is gone; before the fourth a new browser
        # runs on the same port.
        if cycle == 1:
            book.path.rename(moved)
        elif cycle == 2:
            moved.rename(book.path)
            browser.stop()
            gone.append(DeadDebuggerEndpoint(port))
        elif cycle == 3:
            gone.pop().stop()
            own_browser(port)

    # One clock for the timer package and the cycles' result names: each of
    # main's one-second polls moves it on by 20 seconds.
    run = MainOnClock(monkeypatch, [str(book.path), "1", str(port)], scale=0.02, cycles=4,
                      before_cycle=arrange)
    try:
        run.run()
    finally:
        for endpoint in gone:
            endpoint.stop()

    # Four cycles one interval apart: a failed one was not repeated at once.
    assert run.ended == 4
    assert [later - earlier for earlier, later in zip(run.started, run.started[1:])] == [
        datetime.timedelta(minutes=1)] * 3
    printed = run.events.printed()
    reports = [(line[0], printed[position + 1]) for position, line in enumerate(printed)
               if isinstance(line, tuple) and line[1:] == (CYCLE_FAILED_TEXT,)]
    assert [when for when, _ in reports] == run.started[1:3]
    # The workbook gone is said in one line; the driver's error is no line
    # of korvantis' own and comes with its traceback.
    assert reports[0][1] == (f'there is no price workbook at "{book.path}": put it back there, '
                             "or give korvantis its new path")
    # ChromeDriver's message runs over several lines after the error's name.
    [error_name] = re.findall(r"^selenium\.common\.exceptions\.(\w+): ", reports[1][1],
                              re.MULTILINE)
    assert issubclass(getattr(selenium_errors, error_name), WebDriverException), reports[1][1]
    # The first and the last cycle repriced, each into its own result workbook.
    results = book.result_files()
    assert [path.name for path in results] == ["price20310506 07-00-00res.xlsx",
                                               "price20310506 07-03-00res.xlsx"]
    assert [statuses(pd.read_excel(path)) for path in results] == [[REPRICED, REPRICED]] * 2
    # Each of the two changed both items. A row whose page was slow to show
    # is worked again after the others, in the pass's next sweep: under load
    # a cycle's two changes may come in either order.
    changes = [tuple(change["ids"]) for change in market.state()["history"]]
    assert [sorted(changes[:2]), sorted(changes[2:])] == [[("a1", "a3"), ("a5",)]] * 2, changes
    check_prices(market, book.rows)
    # Each cycle ended with its summary line; the failed ones had no pass to count.
    summaries = [line[1] for line in printed if isinstance(line, tuple) and line[0] == SUMMARY_TEXT]
    assert summaries == ["repriced 2", "no counts: the pass did not end",
                         "no counts: the pass did not end", "repriced 2"]
    assert book.unchanged()


# ---------------------------------------------------------------------------
# one ChromeDriver at a time


def test_one_chromedriver_at_a_time_over_several_cycles(cycles, chromium, tmp_path,
                                                        monkeypatch):
    book = Book(tmp_path / "book", PHOENIX, BAD_SIGN_ROW)
    # Each cycle starts a minute after the one before: a result workbook each.
    minutes = [datetime.datetime(2031, 5, 6, 7, n) for n in range(60)]
    monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(*minutes), raising=False)
    tabs = page_targets(chromium.port)
    already = set(chromedriver_processes(parent=os.getpid()))
    during, started = [], set()

    def look(seconds):
        mine = set(chromedriver_processes(parent=os.getpid())) - already
        during[-1].append(len(mine))
        started.update(mine)

    # Without the collector, nothing but the pass itself ends a ChromeDriver.
    gc.disable()
    try:
        for _ in range(4):
            during.append([])
            cycles.run(book, chromium.port, hook=look)
            assert set(chromedriver_processes(parent=os.getpid())) - already == set()
    finally:
        gc.enable()

    # One ChromeDriver during each pass, none after it (the closing pause).
    assert [max(counts) for counts in during] == [1] * 4
    assert [counts[-1] for counts in during] == [0] * 4
    assert len(started) == 4
    # The sessions were not quit: the browser runs on with the same tabs.
    assert chromium.proc.poll() is None and page_targets(chromium.port) == tabs
    assert len(book.result_files()) == 4
    assert all(statuses(pd.read_excel(path)) == [REPRICED, BAD_SIGN]
               for path in book.result_files())
    assert book.unchanged()


@pytest.mark.parametrize("failure", [RuntimeError, KeyboardInterrupt], ids=["error", "Ctrl+C"])
def test_a_pass_that_fails_stops_its_chromedriver(cycles, chromium, tmp_path, monkeypatch,
                                                  failure):
    book = Book(tmp_path / "book", PHOENIX)
    already = set(chromedriver_processes(parent=os.getpid()))
    sessions, during = [], []

    def failing_get_res(*args):
        # The session is held here, so that no collector of the driver's
        # objects can end its ChromeDriver: only the pass's own stop can.
        sessions.append(args[9])
        during.append(set(chromedriver_processes(parent=os.getpid())) - already)
        raise failure()

    monkeypatch.setattr(korvantis, "get_res", failing_get_res)

    with pytest.raises(failure):
        cycles.run(book, chromium.port)

    assert len(sessions) == 1 and len(during[0]) == 1
    assert set(chromedriver_processes(parent=os.getpid())) - already == set()
    assert book.result_files() == [] and book.unchanged()


# ---------------------------------------------------------------------------
# one repricer per browser


# One cycle of main1; with "hold" as its third argument it stops at the
# pass's first pause and stays there.
CYCLE_CHILD = """
import sys
import time

import korvantis


class Clock:
    def sleep(self, seconds):
        if sys.argv[3:] == ["hold"]:
            print("HOLDING", flush=True)
            time.sleep(3600)
        time.sleep(seconds * 0.02)


korvantis.time = Clock()
korvantis.main1(sys.argv[1], sys.argv[2])
print("DONE", flush=True)
"""


def test_a_second_repricer_on_the_same_browser_is_refused_until_the_first_is_killed(
        tmp_path, shop, chromium, chromedriver):
    market = shop()
    env = child_env(market, chromedriver)
    first_book = Book(tmp_path / "first", DRAGON)
    second_book = Book(tmp_path / "second", DRAGON, PHOENIX)
    first = Child(CYCLE_CHILD, first_book.folder, env, args=(first_book.path, chromium.port,
                                                             "hold"))
    try:
        first.wait_for("HOLDING")

        refused = Child(CYCLE_CHILD, second_book.folder, env, args=(second_book.path,
                                                                     chromium.port))
        assert refused.finish() == 1
        errors = refused.error_lines()
        assert errors[-1] == (
            f"RuntimeError: another korvantis process is repricing through the browser at port "
            f"{chromium.port}: only one repricer may work on a browser at a time"), errors
        assert any("in korvantis.start" in line for line in errors)
        assert "DONE" not in refused.seen and second_book.result_files() == []

        # Killed outright: its claim is gone, and its ChromeDriver with it.
        os.kill(first.proc.pid, signal.SIGKILL)
        first.proc.wait(30)
        assert gone_within(5, lambda: chromedriver_processes(session=first.proc.pid))
        accepted = Child(CYCLE_CHILD, second_book.folder, env, args=(second_book.path,
                                                                      chromium.port))
        assert accepted.finish(timeout=120) == 0, accepted.error_lines()
        accepted.wait_for("DONE")
    finally:
        first.end()

    assert second_book.result() == [REPRICED, REPRICED]
    assert [change["ids"] for change in market.state()["history"]] == [["a1", "a3"], ["a5"]]
    check_prices(market, second_book.rows)
    assert first_book.unchanged() and second_book.unchanged()


# ---------------------------------------------------------------------------
# the default driver


@pytest.mark.parametrize("where", ["PATH", "working folder", "both"])
def test_the_default_driver_is_found_in_the_working_folder_or_on_the_path(
        cycles, chromium, tmp_path, monkeypatch, where):
    if SELENIUM_MAJOR < 4 and where != "PATH":
        pytest.skip("Selenium 3 starts the name as given; on POSIX the PATH alone is searched")
    book = Book(tmp_path / "book", PHOENIX)
    working, on_path = tmp_path / "work", tmp_path / "bin"
    # Selenium Manager looks on the PATH for the driver under its own name;
    # korvantis's own search, where Selenium has none, under the default name.
    path_name = ("chromedriver" + (".exe" if sys.platform == "win32" else "")
                 if HAS_SELENIUM_MANAGER else "chromedriver.exe")
    for folder, name, wanted in ((working, "chromedriver.exe", where != "PATH"),
                                 (on_path, path_name, where != "working folder")):
        folder.mkdir()
        if wanted:
            (folder / name).symlink_to(CHROMEDRIVER)
    monkeypatch.delenv("KORVANTIS_CHROMEDRIVER")
    monkeypatch.setenv("SE_CACHE_PATH", str(tmp_path / "selenium-cache"))
    monkeypatch.chdir(working)
    monkeypatch.setenv("PATH", f"{on_path}{os.pathsep}{os.environ['PATH']}")
    started = []
    real_init = korvantis.init

    def init(*args):
        driver = real_init(*args)
        started.append(driver.service.path)
        return driver

    monkeypatch.setattr(korvantis, "init", init)

    cycles.run(book, chromium.port)

    assert book.result() == [REPRICED]
    if SELENIUM_MAJOR < 4:
        assert started == ["chromedriver.exe"]
    elif where == "PATH":
        assert started == [str(on_path / path_name)]
    else:
        assert started == [str(working / "chromedriver.exe")]
    assert book.unchanged()


@pytest.mark.skipif(SELENIUM_MAJOR < 4, reason="Selenium 3 searches the PATH itself")
def test_a_driver_named_without_a_folder_and_found_nowhere_says_where_it_looked(
        cycles, chromium, tmp_path, monkeypatch):
    book = Book(tmp_path / "book", PHOENIX)
    # A driver named in the setting is looked for by korvantis itself, never
    # by Selenium Manager.
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", "chromedriver.exe")
    monkeypatch.chdir(tmp_path)

    with pytest.raises(FileNotFoundError) as caught:
        cycles.run(book, chromium.port)

    assert str(caught.value) == (
        f"ChromeDriver 'chromedriver.exe' is neither in the working folder ({tmp_path}) nor on "
        "the PATH; put it there, or name the executable in KORVANTIS_CHROMEDRIVER")
    assert module_entry_names(caught.value) == [
        "korvantis.main1", "korvantis.start", "korvantis.init"]
    assert book.result_files() == [] and book.unchanged()

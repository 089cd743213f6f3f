"""Whole repricing cycles through the faults a seller's machine will meet.

Every test runs `korvantis.main1` (or `korvantis.main` in a child process)
against the local marketplace in the real headless Chromium through the real
ChromeDriver, with the marketplace's fault knobs switched on, and then checks
the three records of the cycle: the result workbook, the marketplace's own
state (prices and the history of bulk changes) and the console.  Each one
also checks that the operator's price workbook is left byte for byte as it
was.

The cycle's pauses go through a recording clock whose sleeps last a small
fraction of their length; its hook, called after every sleep, is how a test
breaks things in the middle of a pass (kills the browser, removes a
directory).  The console stand-in can switch the marketplace's faults when
an item's name is printed: the pass prints the name after opening the
listings page and before typing the search, so the faults then hold for that
row's search, its result pages and its bulk changes.
"""

import os
import queue
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import pandas as pd
import pytest

from facts import (
    BAD_SIGN_TEXT,
    BEGIN_TEXT,
    FINISH_TEXT,
    GET_RES_FINAL_WRITE_STEP,
    GIVEN_UP_TEXT,
    MAIN1_START_STEP,
    NO_CHROME_TEXT,
    READY_POLL_LIMIT,
    RELOAD_POLLS,
    RESULT_COLUMNS,
    SOURCE_FILE,
    START_PASS_STEP,
    UNCONFIRMED_TEXT,
)
from harness import (
    ABSENT,
    BAD_SIGN_ROW,
    BLADE,
    DRAGON,
    PHOENIX,
    READY_AT_FIRST_LOOK,
    Cycles,
)
from helpers import module_entries, module_entry_names, sha256, statuses, write_workbook

# Status pairs (sign2, modified) of the result workbook.
REPRICED, NOT_FOUND, BAD_SIGN, GIVEN_UP_STATUS, TO_DO = (0, 1), (2, 0), (3, 0), (5, 0), (0, 0)
UNCONFIRMED_STATUS = (6, 0)

# Pauses that mark where the page-ready wait and the dialog-closed wait start.
AFTER_TYPING_SEARCH, WHILE_NOT_READY = 1.5, 0.6
AFTER_CHOOSING_OPTION, AFTER_TYPING_PRICE, DIALOG_PAUSE = 0.5, 0.6, 1
# The waits' bounds as the operator is told them: the page-ready wait reloads
# the page at its 7th, 21st and 49th unsuccessful polls and gives up at its
# 100th; the dialog-closed wait gives up at its 60th look.
POLLS_WITHOUT_RELOAD, READY_POLLS, DIALOG_LOOKS = 6, READY_POLL_LIMIT, 60

# ---------------------------------------------------------------------------
# helpers


def runs_after(pauses, start, value):
    """For each pause equal to `start`, how many pauses equal to `value` follow it in a row."""
    return [run_length(pauses, position + 1, value)
            for position, seconds in enumerate(pauses) if seconds == start]


def run_length(pauses, first, value):
    """How many pauses equal to `value` stand in a row from position `first` on."""
    count = 0
    while first + count < len(pauses) and pauses[first + count] == value:
        count += 1
    return count


def ready_polls(pauses):
    """Unsuccessful polls of each page-ready wait after a search (one pause each)."""
    return runs_after(pauses, AFTER_TYPING_SEARCH, WHILE_NOT_READY)


def dialog_waits(pauses):
    """One-second pauses after each typed price (the price's pause follows the
    option's): the pause after confirming and one after each look that found
    the dialog still open."""
    return [run_length(pauses, position + 1, DIALOG_PAUSE) for position in range(1, len(pauses))
            if (pauses[position - 1], pauses[position]) == (AFTER_CHOOSING_OPTION,
                                                            AFTER_TYPING_PRICE)]


@pytest.fixture
def cycles(monkeypatch, tmp_path, shop, chromedriver):
    market = shop(**READY_AT_FIRST_LOOK)
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", chromedriver)
    return Cycles(monkeypatch, tmp_path, market)


# ---------------------------------------------------------------------------
# a page that is slow to get ready


def _busy_for(looks):
    """The search's page reads busy at its first `looks` looks and ready at the next."""
    def fault(cycles):
        return {DRAGON[0]: {"ready_after_looks": looks}}, None

    return fault


def _ready_after_reloads(cycles):
    # The search's page never gets ready by itself, and neither does the load
    # of the wait's first reload (at its 7th unsuccessful poll). The hook, at
    # the pause after that poll, makes every later load ready at its first
    # look: the 8th poll reloads, the 9th finds the page ready.
    def hook(seconds):
        pauses = cycles.events.pauses()
        if pauses[-(POLLS_WITHOUT_RELOAD + 2):] == (
                [AFTER_TYPING_SEARCH] + [WHILE_NOT_READY] * (POLLS_WITHOUT_RELOAD + 1)):
            cycles.market.set_faults(ready_after_looks=0)

    return {DRAGON[0]: {"ready_after_looks": None}}, hook


@pytest.mark.parametrize("fault, unsuccessful_polls", [
    (_busy_for(3), 3),
    # The last poll before the wait starts reloading.
    (_busy_for(POLLS_WITHOUT_RELOAD), POLLS_WITHOUT_RELOAD),
    # The reloaded page is stuck too; the next load, at the 21st poll, is not.
    (_ready_after_reloads, RELOAD_POLLS[1]),
    # Pages that need 11 and 25 polls (7 s and 15 s) after every load: the
    # first load gets 7 polls, the second 14, the third 28.
    (_busy_for(11), RELOAD_POLLS[0] + 11),
    (_busy_for(25), RELOAD_POLLS[1] + 25),
], ids=["late-inside-the-limit", "late-at-the-last-poll-without-reload", "ready-after-reloads",
        "busy-for-7-seconds-after-each-load", "busy-for-15-seconds-after-each-load"])
def test_a_page_that_gets_ready_late_is_still_repriced(cycles, chromium, fault,
                                                       unsuccessful_polls):
    cycles.write_book(DRAGON)
    faults_by_item, hook = fault(cycles)

    cycles.run(chromium.port, scale=0.02, hook=hook, faults_by_item=faults_by_item)

    assert cycles.statuses() == [REPRICED]
    assert [ids for ids, _ in cycles.changes()] == [["a1", "a3"]]
    cycles.check_prices()
    assert ready_polls(cycles.events.pauses()) == [unsuccessful_polls]
    # Loads: the attach, the row's listings page, its search; then the reloads
    # of the wait's rhythm.
    reloads = cycles.market.state()["loads"] - 3
    assert reloads == len([poll for poll in RELOAD_POLLS if poll <= unsuccessful_polls])
    assert cycles.counts() == [1, 0]
    assert cycles.given_up() == []
    cycles.check_records_agree()
    assert cycles.book_unchanged()


# The marketplace hides the ready marker a number of its own, real seconds
# after each load; the cycle's clock runs at half speed, so a page that needs
# 7 s of the cycle's time gets a delay of 3.5 real seconds.
HALF_SPEED = 0.5


@pytest.mark.parametrize("seconds, most_reloads", [(7, 1), (15, 2)])
def test_a_page_that_needs_seconds_after_each_load_is_repriced(cycles, chromium, seconds,
                                                               most_reloads):
    cycles.write_book(DRAGON, PHOENIX)
    slow = {"ready_delay": seconds * HALF_SPEED, "ready_after_looks": None}

    cycles.run(chromium.port, scale=HALF_SPEED,
               faults_by_item={DRAGON[0]: slow, PHOENIX[0]: READY_AT_FIRST_LOOK})

    assert cycles.statuses() == [REPRICED, REPRICED]
    assert [ids for ids, _ in cycles.changes()] == [["a1", "a3"], ["a5"]]
    cycles.check_prices()
    cycles.check_records_agree()
    # The Dragon search got ready within the load that gets enough polls:
    # the second one (8.4 s) for 7 s, the third (16.8 s) for 15 s. Every poll
    # takes at least its pause, so a slow machine can only need fewer.
    [dragon_polls, phoenix_polls] = ready_polls(cycles.events.pauses())
    assert 0 < dragon_polls < RELOAD_POLLS[most_reloads] and phoenix_polls == 0
    # Loads: the attach, two for each row's listings page and search, and the
    # Dragon search's reloads.
    assert cycles.market.state()["loads"] - 5 <= most_reloads
    assert cycles.counts() == [2, 0] and cycles.given_up() == []
    assert cycles.book_unchanged()


def test_a_page_that_never_gets_ready_is_given_up_after_three_attempts(cycles, chromium):
    cycles.write_book(DRAGON, PHOENIX)
    never_for_dragon = {DRAGON[0]: {"ready_after_looks": None},
                        PHOENIX[0]: {"ready_after_looks": 0}}

    cycles.run(chromium.port, scale=0.01, faults_by_item=never_for_dragon, most_sleeps=500)

    assert cycles.statuses() == [GIVEN_UP_STATUS, REPRICED]
    # Each Dragon attempt polled a hundred times: 99 pauses, the 100th poll
    # gave up. The Phoenix search was ready at its first poll.
    gave_up = READY_POLLS - 1
    assert ready_polls(cycles.events.pauses()) == [gave_up, 0, gave_up, gave_up]
    # The Phoenix row was worked once, in the first sweep, between the
    # Dragon row's first and second attempts.
    assert cycles.names_worked() == [DRAGON[0], PHOENIX[0], DRAGON[0], DRAGON[0]]
    assert cycles.counts() == [2, 1, 1, 0]
    [(text, name, reason)] = cycles.given_up()
    assert (text, name) == (GIVEN_UP_TEXT, DRAGON[0])
    assert reason.startswith("TimeoutError: ") and len(reason) > len("TimeoutError: ")
    assert [ids for ids, _ in cycles.changes()] == [["a5"]]
    cycles.check_prices()
    assert len(cycles.lines_starting(FINISH_TEXT)) == 1
    assert cycles.book_unchanged()


# ---------------------------------------------------------------------------
# a change-price dialog that never closes


def test_a_dialog_that_never_closes_leaves_its_change_unconfirmed_and_unrepeated(
        cycles, chromium):
    cycles.write_book(DRAGON, PHOENIX)
    stuck_for_dragon = {DRAGON[0]: {"dialog_never_closes": True},
                        PHOENIX[0]: {"dialog_never_closes": False}}

    cycles.run(chromium.port, scale=0.01, faults_by_item=stuck_for_dragon, most_sleeps=400)

    assert cycles.statuses() == [UNCONFIRMED_STATUS, REPRICED]
    # The Dragon change was confirmed, then the open dialog looked at 60
    # times: the pause after confirming and one after each look but the last.
    waits = dialog_waits(cycles.events.pauses())
    assert len(waits) == 2 and waits[0] == DIALOG_LOOKS and waits[1] < DIALOG_LOOKS, waits
    # The marketplace took that one change, and it was not made again.
    [(dragon_ids, dragon_price), (phoenix_ids, _)] = cycles.changes()
    assert (dragon_ids, phoenix_ids) == (["a1", "a3"], ["a5"])
    cycles.check_prices()
    assert cycles.names_worked() == [DRAGON[0], PHOENIX[0]]
    assert cycles.counts() == [2, 0]
    assert cycles.given_up() == []
    [(_, name, typed, reason)] = [value for value in cycles.events.printed()
                                  if isinstance(value, tuple) and value[0] == UNCONFIRMED_TEXT]
    assert (name, float(typed)) == (DRAGON[0], dragon_price)
    assert reason == "TimeoutError: the change-price dialog did not close"
    assert cycles.book_unchanged()


# ---------------------------------------------------------------------------
# an element missing from the page on the first attempt only


@pytest.mark.parametrize("element, renders, first_attempt_changes", [
    # Renders of the listings page: the attach opens it (1), the Dragon row
    # opens it (2) and searches (3); its first result page is render 3. (A
    # search box missing at the pass's first search ends the pass: test_told.py.)
    pytest.param("ready_marker", 3, [], id="ready_marker"),
    pytest.param("bulk_button", 3, [], id="bulk_button"),
])
def test_an_element_missing_once_is_found_in_the_next_sweep(cycles, chromium, shop, element,
                                                             renders, first_attempt_changes):
    # Two listings a page: the Dragon search shows a1, a2 on page 1, a3, a4 on page 2.
    shop(page_size=2, missing={element: renders}, **READY_AT_FIRST_LOOK)
    cycles.write_book(DRAGON, PHOENIX)

    cycles.run(chromium.port, scale=0.02)

    assert cycles.statuses() == [REPRICED, REPRICED]
    assert cycles.counts() == [2, 1, 0]
    assert cycles.names_worked() == [DRAGON[0], PHOENIX[0], DRAGON[0]]
    assert [ids for ids, _ in cycles.changes()] == first_attempt_changes + [["a5"], ["a1"], ["a3"]]
    cycles.check_prices()
    assert cycles.given_up() == []
    assert cycles.market.state()["faults"]["missing"] == {}
    assert cycles.book_unchanged()


# ---------------------------------------------------------------------------
# the browser killed in the middle of a pass


@pytest.mark.browser
def test_a_browser_killed_mid_pass_ends_the_pass_in_one_line_and_the_next_attach_too(
        cycles, own_browser):
    cycles.write_book(PHOENIX, DRAGON, BLADE, BAD_SIGN_ROW)
    killed = []

    def kill_once_dragon_is_searched(seconds):
        if not killed and cycles.events.printed()[-1:] == [DRAGON[0]]:
            os.kill(own_browser.pid, signal.SIGKILL)
            own_browser.proc.wait(10)
            killed.append(seconds)

    with pytest.raises(ConnectionError) as failure:
        cycles.run(own_browser.port, scale=0.02, hook=kill_once_dragon_is_searched)

    assert killed
    # The first failed attempt after the kill ends the pass with the line that
    # says how to start the browser: no row is given up for a gone browser,
    # and no Selenium error is chained under the line.
    assert str(failure.value) == NO_CHROME_TEXT.format(own_browser.port)
    assert failure.value.__cause__ is None and failure.value.__suppress_context__
    assert module_entry_names(failure.value) == [
        "korvantis.main1", "korvantis.start", "korvantis.get_res"]
    assert cycles.given_up() == []
    # The row finished before keeps its status; the rest stay to do, and the
    # result workbook says so.
    assert cycles.statuses() == [REPRICED, TO_DO, TO_DO, TO_DO]
    assert [ids for ids, _ in cycles.changes()] == [["a5"]]
    cycles.check_prices()
    assert cycles.lines_starting(FINISH_TEXT) == []
    first_result = cycles.result_files()

    # The next cycle is told the same at once, before any ChromeDriver waits
    # for the browser.
    began = time.monotonic()
    with pytest.raises(ConnectionError) as failure:
        cycles.run(own_browser.port, scale=0.02)
    assert time.monotonic() - began < 15
    assert str(failure.value) == NO_CHROME_TEXT.format(own_browser.port)
    assert module_entry_names(failure.value) == [
        "korvantis.main1", "korvantis.start", "korvantis.init"]
    assert len(cycles.lines_starting(BEGIN_TEXT)) == 1 and cycles.lines_starting(FINISH_TEXT) == []
    assert cycles.result_files() == first_result
    assert cycles.book_unchanged()


# ---------------------------------------------------------------------------
# a result workbook that cannot be written


MOMENT = datetime(2031, 5, 6, 7, 8, 9)


def result_path(book):
    return Path(str(book)[:-5] + MOMENT.strftime("%Y%m%d %H-%M-%S") + "res.xlsx")


def test_a_result_workbook_that_cannot_be_written_keeps_statuses_in_memory(cycles, chromium):
    cycles.write_book(BAD_SIGN_ROW, PHOENIX, ABSENT, BLADE)
    # A directory where the result workbook goes: every write fails, for root too.
    blocked = result_path(cycles.book)
    blocked.mkdir()

    with pytest.raises(IsADirectoryError) as failure:
        cycles.run(chromium.port, scale=0.02, now=MOMENT)

    # The workbook is written beside its path and then moved there: the move fails.
    assert Path(failure.value.filename2) == blocked
    assert module_entries(failure.value) == [
        ("korvantis.main1", MAIN1_START_STEP), ("korvantis.start", START_PASS_STEP),
        ("korvantis.get_res", GET_RES_FINAL_WRITE_STEP)]
    # Every row got its status in the first sweep (the count after it is 0)
    # and none was worked twice although each one's write failed.
    assert cycles.counts() == [4, 0]
    assert cycles.names_worked() == [PHOENIX[0], ABSENT[0], BLADE[0]]
    assert cycles.events.printed().count(BAD_SIGN_TEXT) == 1
    assert cycles.given_up() == []
    assert [ids for ids, _ in cycles.changes()] == [["a5"], ["a6"]]
    cycles.check_prices()
    assert cycles.lines_starting(FINISH_TEXT) == []
    assert blocked.is_dir() and cycles.result_files() == [blocked]
    assert cycles.book_unchanged()


def test_the_first_write_that_succeeds_carries_the_statuses_set_before(cycles, chromium):
    cycles.write_book(BAD_SIGN_ROW, PHOENIX, ABSENT, BLADE)
    blocked = result_path(cycles.book)
    blocked.mkdir()
    snapshots = []

    def unblock_and_watch(seconds):
        # Unblocked while the third row is searched; the first file written
        # is read at the next pause, before the last row is done.
        if blocked.is_dir() and cycles.events.printed()[-1:] == [ABSENT[0]]:
            blocked.rmdir()
        elif blocked.is_file() and not snapshots:
            snapshots.append(pd.read_excel(blocked))

    cycles.run(chromium.port, scale=0.02, hook=unblock_and_watch, now=MOMENT)

    assert len(snapshots) == 1
    assert cycles.statuses(snapshots[0]) == [BAD_SIGN, REPRICED, NOT_FOUND, TO_DO]
    assert cycles.statuses() == [BAD_SIGN, REPRICED, NOT_FOUND, REPRICED]
    assert cycles.counts() == [4, 0]
    assert cycles.names_worked() == [PHOENIX[0], ABSENT[0], BLADE[0]]
    assert [ids for ids, _ in cycles.changes()] == [["a5"], ["a6"]]
    cycles.check_prices()
    assert len(cycles.lines_starting(FINISH_TEXT)) == 1
    assert cycles.book_unchanged()


# ---------------------------------------------------------------------------
# Ctrl+C in the middle of a pass


# The child binds a clock whose pauses last a twentieth of their length, then
# runs main() as the operator does. A test run started in the background of a
# script inherits SIGINT ignored, and so would the child: it puts back the
# interpreter's own handler, which a program started from a terminal has.
CHILD = """
import signal
import time
import korvantis

signal.signal(signal.SIGINT, signal.default_int_handler)


class ScaledClock:
    monotonic = staticmethod(time.monotonic)

    def sleep(self, seconds):
        time.sleep(seconds * 0.05)


korvantis.time = ScaledClock()
korvantis.main()
"""


def read_lines(stream, lines):
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def test_ctrl_c_mid_pass_ends_main_and_leaves_a_readable_result(tmp_path, shop, chromium,
                                                               chromedriver):
    market = shop()
    book = tmp_path / "price.xlsx"
    rows = [BAD_SIGN_ROW, DRAGON, PHOENIX, BLADE]
    write_workbook(book, rows)
    book_hash = sha256(book)
    env = dict(os.environ, KORVANTIS_LISTINGS_URL=market.listings_url,
               KORVANTIS_CHROMEDRIVER=chromedriver, PYTHONUNBUFFERED="1",
               PYTHONIOENCODING="utf-8")
    # Its own session: the ChromeDriver it starts can be ended with it.
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
        start_new_session=True)
    stdout, stderr = queue.Queue(), queue.Queue()
    readers = [threading.Thread(target=read_lines, args=(stream, lines), daemon=True)
               for stream, lines in ((child.stdout, stdout), (child.stderr, stderr))]
    for reader in readers:
        reader.start()
    seen = []
    try:
        child.stdin.write(f"{book}\n5\n{chromium.port}\n")
        child.stdin.close()
        deadline = time.monotonic() + 60
        while DRAGON[0] not in seen:
            line = stdout.get(timeout=max(0.1, deadline - time.monotonic()))
            assert line is not None, ("the child ended early", seen)
            seen.append(line)
        # The first item is being worked: interrupt, as Ctrl+C would.
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=10)
        took = time.monotonic() - interrupted
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        # Whatever the child left running in its session (its ChromeDriver).
        try:
            os.killpg(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        for reader in readers:
            reader.join(10)
    errors = []
    while not stderr.empty():
        line = stderr.get()
        if line is not None:
            errors.append(line)

    assert took < 5
    assert child.returncode == -signal.SIGINT
    assert BAD_SIGN_TEXT in seen
    assert errors and errors[-1] == "KeyboardInterrupt", errors
    entries = [line.strip() for line in errors
               if line.strip().startswith(f'File "{SOURCE_FILE}"')]
    # Innermost, main's handler that turned Ctrl+C into the KeyboardInterrupt.
    assert [entry.rsplit(" in ", 1)[1] for entry in entries] == [
        "korvantis.main", "korvantis.main1", "korvantis.start", "korvantis.get_res",
        "korvantis.main.stop_on_signal"], errors
    [result] = sorted(tmp_path.glob("*res.xlsx"))
    frame = pd.read_excel(result)
    assert list(frame.columns) == RESULT_COLUMNS
    assert frame["name"].tolist() == [row[0] for row in rows]
    assert statuses(frame) == [BAD_SIGN, TO_DO, TO_DO, TO_DO]
    assert sha256(book) == book_hash

"""Whole cycles with the price history and the dry run: `korvantis.main1`
against the local marketplace in the real headless Chromium through the real
ChromeDriver, checked by the history file, the result workbook, the console
and the marketplace's own state (prices, bulk changes and every tick of a
listing's checkbox, which the page reports to the server).

The clock (scaled), the console and `datetime` (a fixed moment per cycle, so
that each cycle's workbook has a name of its own) are bound into the module
namespace; so is `open` where a test locks the history file.
"""

import errno
import os
import re
import signal
import time

import pandas as pd
import pytest

import korvantis
from facts import (
    BAD_SIGN_TEXT,
    DRY_RUN_TEXT,
    HISTORY_HEADER,
    HISTORY_NAME,
    HISTORY_UNWRITABLE_TEXT,
    NEXT_PAGE_TEXT,
    NOT_FOUND_TEXT,
    NO_EXACT_TITLE_TEXT,
    PAGED_LISTINGS,
    PAGED_PAGE_SIZE,
)
from harness import DRY_MOMENT, LIVE_MOMENT, PagedShop
from helpers import statuses
from localmarket.server import matches
from stand_ins import LockingOpen

TWO_DECIMALS = re.compile(r"\d+\.\d\d")

BANDS = {"Dragon Egg": (8.0, 12.0), "Phoenix Feather": (6.3, 7.0), "dragon egg": (10.0, 11.0),
         "Unicorn Horn": (3.0, 3.3)}
# (sign2, modified) of each row; in a dry run modified 1 means "would be repriced".
STATUSES = [(0, 1), (0, 1), (1, 0), (2, 0), (3, 0)]
# The console between the begin line (and a dry run's line) and the finish line.
PASS_LINES = [
    5,
    "Dragon Egg", NEXT_PAGE_TEXT, NEXT_PAGE_TEXT,
    "Phoenix Feather", NEXT_PAGE_TEXT,
    "dragon egg", NEXT_PAGE_TEXT, NEXT_PAGE_TEXT, (NO_EXACT_TITLE_TEXT, "dragon egg"),
    "Unicorn Horn", (NOT_FOUND_TEXT, "Unicorn Horn"),
    BAD_SIGN_TEXT,
    0,
]


def cycle_lines(change):
    """(item, outcome, page, listings) of a whole cycle over PAGED_ROWS; `change` is
    the outcome of a bulk change."""
    return [("Dragon Egg", change, "1", "1"), ("Dragon Egg", change, "3", "2"),
            ("Phoenix Feather", change, "1", "1"), ("Phoenix Feather", change, "2", "1"),
            ("dragon egg", "no exact title", "", ""), ("Unicorn Horn", "not found", "", ""),
            ("Storm Bow", "invalid sign", "", "")]


def exact_ids(item, page):
    """The listings titled exactly `item` on result page `page` of its search."""
    found = [listing for listing in PAGED_LISTINGS if matches(item, listing["title"])]
    shown = found[(page - 1) * PAGED_PAGE_SIZE:page * PAGED_PAGE_SIZE]
    return [listing["id"] for listing in shown if listing["title"] == item]


@pytest.fixture
def cycles(monkeypatch, tmp_path, shop):
    return PagedShop(monkeypatch, tmp_path, shop)


def seen_through(lines):
    """The lines but the `sent` ones (check_changes_match_history checks that
    the line after each settles it)."""
    return [entry for entry in lines if entry["outcome"] != "sent"]


def summary(lines):
    return [(entry["item"], entry["outcome"], entry["page"], entry["listings"])
            for entry in seen_through(lines)]


def without_outcome(entry):
    return {**entry, "outcome": None, "detail": None, "time": None}


def check_changes_match_history(lines, changes):
    """Each bulk change on the marketplace has exactly one history line, in
    order, naming its item, page, listing count and the price typed: repriced,
    or unconfirmed where the pass did not see its dialog close; and just
    before it the change's `sent` line, alike but for its outcome."""
    repriced = [entry for entry in lines if entry["outcome"] in ("repriced", "unconfirmed")]
    before = [lines[position - 1] for position, entry in enumerate(lines) if entry in repriced]
    assert [entry["outcome"] for entry in before] == ["sent"] * len(repriced)
    assert [without_outcome(entry) for entry in before] == [
        without_outcome(entry) for entry in repriced]
    assert len([entry for entry in lines if entry["outcome"] == "sent"]) == len(repriced)
    assert len(repriced) == len(changes)
    for entry, change in zip(repriced, changes):
        assert change["ids"] == exact_ids(entry["item"], int(entry["page"]))
        assert int(entry["listings"]) == len(change["ids"])
        assert entry["price"] == change["price"]
        assert (float(entry["low"]), float(entry["high"])) == BANDS[entry["item"]]
        assert TWO_DECIMALS.fullmatch(entry["low"]) and TWO_DECIMALS.fullmatch(entry["high"])


def wait_for_ticks(market, count):
    """The page reports ticks as they happen; the last ones may still be on their way."""
    deadline = time.monotonic() + 5
    while len(market.state()["ticks"]) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return market.state()["ticks"]


DRY_BOOK = "price20310506 07-08-09dryrun.xlsx"
LIVE_BOOK = "price20310506 07-18-09res.xlsx"


# ---------------------------------------------------------------------------
# a dry run, then the live run it rehearsed


def test_a_dry_run_changes_nothing_and_the_live_run_does_what_it_named(cycles, chromium):
    seeded = cycles.prices()

    cycles.run(chromium.port, DRY_MOMENT, dry_run="yes")

    state = cycles.market.state()
    assert state["history"] == [] and state["ticks"] == []
    assert cycles.prices() == seeded
    assert cycles.console() == [DRY_RUN_TEXT, *PASS_LINES]
    assert sorted(path.name for path in cycles.folder.iterdir()) == sorted(
        ["price.xlsx", DRY_BOOK, HISTORY_NAME])
    assert cycles.workbook(DRY_BOOK) == STATUSES
    rehearsed = cycles.history()
    assert summary(rehearsed) == cycle_lines("dry run")
    assert {entry["cycle"] for entry in rehearsed} == {DRY_BOOK}
    assert {entry["time"] for entry in rehearsed} == {"2031-05-06 07:08:09"}
    for entry in rehearsed[:4]:
        low, high = BANDS[entry["item"]]
        assert (float(entry["low"]), float(entry["high"])) == (low, high)
        assert TWO_DECIMALS.fullmatch(entry["price"]) and low <= float(entry["price"]) <= high

    cycles.run(chromium.port, LIVE_MOMENT)

    lines = cycles.history()
    assert lines[:len(rehearsed)] == rehearsed  # appended, never rewritten
    live = lines[len(rehearsed):]
    assert summary(live) == cycle_lines("repriced")
    assert {entry["cycle"] for entry in live} == {LIVE_BOOK}
    # The live run changed exactly the listings, pages and items the dry run
    # named, as many listings on each page as it counted.
    changes = cycles.changes()
    assert [change["ids"] for change in changes] == [
        exact_ids(entry["item"], int(entry["page"])) for entry in rehearsed[:4]]
    check_changes_match_history(live, changes)
    changed = [listing for change in changes for listing in change["ids"]]
    ticks = wait_for_ticks(cycles.market, len(changed))
    assert sorted(tick["id"] for tick in ticks) == sorted(changed)
    assert all(tick["checked"] for tick in ticks)
    assert cycles.console() == PASS_LINES
    assert cycles.workbook(LIVE_BOOK) == STATUSES


# ---------------------------------------------------------------------------
# both settings unset: everything as before, the history beside the workbook


# (Every value of the dry-run setting that means a live cycle is checked
# without a browser, in test_price_history.py.)
@pytest.mark.parametrize("settings, history", [
    ({}, True),
    ({"KORVANTIS_DRY_RUN": "no", "KORVANTIS_HISTORY": "off"}, False),
], ids=["unset", "no-and-history-off"])
def test_a_live_cycle_keeps_its_console_workbook_and_market_as_before(
        cycles, chromium, monkeypatch, settings, history):
    for variable, value in settings.items():
        monkeypatch.setenv(variable, value)
    seeded = cycles.prices()

    cycles.run(chromium.port, LIVE_MOMENT, dry_run=settings.get("KORVANTIS_DRY_RUN"))

    assert cycles.console() == PASS_LINES
    assert cycles.workbook(LIVE_BOOK) == STATUSES
    changes = cycles.changes()
    assert [change["ids"] for change in changes] == [
        ["egg1"], ["egg2", "egg3"], ["feather1"], ["feather2"]]
    for change in changes:
        assert TWO_DECIMALS.fullmatch(change["price"])
    last = {listing: change["value"] for change in changes for listing in change["ids"]}
    assert cycles.prices() == {**seeded, **last}
    files = ["price.xlsx", LIVE_BOOK] + ([HISTORY_NAME] if history else [])
    assert sorted(path.name for path in cycles.folder.iterdir()) == sorted(files)
    if history:
        check_changes_match_history(cycles.history(), changes)


# ---------------------------------------------------------------------------
# an interrupted cycle, a locked file, a browser killed mid-pass


class Interrupt:
    """The clock's hook: Ctrl+C at the first pause after the marketplace has
    taken `changes` bulk changes, that is while the last one's dialog closes."""

    def __init__(self, market, changes):
        self.market, self.changes = market, changes

    def __call__(self, seconds):
        if len(self.market.state()["history"]) >= self.changes:
            raise KeyboardInterrupt


def test_the_history_keeps_every_line_of_an_interrupted_cycle(cycles, chromium):
    with pytest.raises(KeyboardInterrupt):
        cycles.run(chromium.port, DRY_MOMENT.replace(hour=6), hook=Interrupt(cycles.market, 3))
    interrupted_book = "price20310506 06-08-09res.xlsx"
    first = cycles.history()
    # The third change was confirmed when the interrupt came, before its
    # dialog was seen to close: its line is there, unconfirmed.
    cut_short = cycle_lines("repriced")[:2] + [("Phoenix Feather", "unconfirmed", "1", "1")]
    assert summary(first) == cut_short
    assert seen_through(first)[2]["detail"] == "KeyboardInterrupt: "
    check_changes_match_history(first, cycles.changes())
    assert statuses(pd.read_excel(cycles.folder / interrupted_book)) == [
        (0, 1), (6, 0), (0, 0), (0, 0), (0, 0)]

    cycles.run(chromium.port, LIVE_MOMENT)

    lines = cycles.history()
    assert lines[:len(first)] == first
    assert summary(lines) == cut_short + cycle_lines("repriced")
    assert [entry["cycle"] for entry in seen_through(lines)] == ([interrupted_book] * 3
                                                               + [LIVE_BOOK] * 7)
    check_changes_match_history(lines, cycles.changes())
    assert cycles.workbook(LIVE_BOOK) == STATUSES


def test_lines_wait_while_the_history_is_locked_across_cycles(cycles, chromium, monkeypatch):
    locking = LockingOpen(cycles.history_path)
    monkeypatch.setattr(korvantis, "open", locking, raising=False)
    locked = (HISTORY_UNWRITABLE_TEXT, str(cycles.history_path),
              str(PermissionError(errno.EACCES, "Permission denied", str(cycles.history_path))))

    # Locked for the whole first cycle: repricing goes on, said once.
    cycles.run(chromium.port, DRY_MOMENT.replace(hour=6))
    # Created whole, header and all; only opening it is refused.
    assert cycles.history_path.read_bytes() == HISTORY_HEADER
    assert [line for line in cycles.events.printed() if line == locked] == [locked]
    assert [line for line in cycles.console() if line != locked] == PASS_LINES
    assert len(cycles.changes()) == 4

    # Unlocked once the second cycle's second change is confirmed: the line
    # of the first, written when its dialog closed, still found it locked;
    # the next line takes everything.
    def unlock(seconds):
        if len(cycles.changes()) > 5:
            locking.locked = False

    cycles.run(chromium.port, LIVE_MOMENT, hook=unlock)

    assert [line for line in cycles.events.printed() if line == locked] == [locked]
    assert [line for line in cycles.console() if line != locked] == PASS_LINES
    lines = cycles.history()
    assert summary(lines) == cycle_lines("repriced") * 2
    assert [entry["cycle"] for entry in seen_through(lines)] == (
        ["price20310506 06-08-09res.xlsx"] * 7 + [LIVE_BOOK] * 7)
    check_changes_match_history(lines, cycles.changes())


@pytest.mark.browser
def test_the_history_survives_the_browser_killed_mid_pass(cycles, own_browser):
    killed = []

    def kill_once_phoenix_is_searched(seconds):
        if not killed and cycles.events.printed()[-1:] == ["Phoenix Feather"]:
            os.kill(own_browser.pid, signal.SIGKILL)
            own_browser.proc.wait(10)
            killed.append(seconds)

    # The first attempt that fails with the browser gone ends the pass with
    # the line that says how to start it.
    with pytest.raises(ConnectionError, match="no Chrome is listening"):
        cycles.run(own_browser.port, LIVE_MOMENT, hook=kill_once_phoenix_is_searched)

    assert killed
    lines = cycles.history()
    # Dragon Egg was done before; every row after it stays to do, with no
    # line, since nothing was done for it.
    assert summary(lines) == [("Dragon Egg", "repriced", "1", "1"),
                              ("Dragon Egg", "repriced", "3", "2")]
    check_changes_match_history(lines, cycles.changes())
    assert cycles.workbook(LIVE_BOOK) == [(0, 1), (0, 0), (0, 0), (0, 0), (0, 0)]

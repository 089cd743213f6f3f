"""A bulk change confirmed but not seen through, in whole cycles:
`korvantis.main1` against the local marketplace in the real headless
Chromium through the real ChromeDriver. In each case the price history, the
result workbook and the marketplace's own state (its listings and the bulk
changes it took) must tell the same story: a line says `repriced` only for a
change the marketplace took, and a change confirmed but not seen through is
`unconfirmed`, with the price typed, and is not made again in that pass.

The clock (scaled), the console and `datetime` are bound into the module
namespace.
"""

import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime

import pandas as pd
import pytest

from facts import BEGIN_TEXT, CHROMEDRIVER, FINISH_TEXT, HISTORY_NAME, UNCONFIRMED_TEXT
from harness import Main1Runner
from helpers import read_history, statuses, write_workbook
from korvantis_report.history import read_history as report_history
from korvantis_report.summary import cycles as report_cycles

SCALE = 0.02
MOMENT = datetime(2031, 5, 6, 7, 18, 9)
BOOK = "price20310506 07-18-09res.xlsx"
TWO_DECIMALS = re.compile(r"\d+\.\d\d")

LISTINGS = [
    {"id": "egg1", "title": "Dragon Egg", "price": 10.0},
    {"id": "egg2", "title": "Dragon Egg", "price": 12.0},
    {"id": "feather1", "title": "Phoenix Feather", "price": 7.0},
]
ROWS = [("Dragon Egg", 10, "+-", 0.2), ("Phoenix Feather", 7, "-", 0.1)]
BANDS = {"Dragon Egg": ("8.00", "12.00"), "Phoenix Feather": ("6.30", "7.00")}
# The prices each item's listings show before the change.
WAS = {"Dragon Egg": "10.00 12.00", "Phoenix Feather": "7.00"}
REPRICED, UNCONFIRMED, TO_DO = (0, 1), (6, 0), (0, 0)
# The pause after typing the price, and the one after clicking confirm.
PAUSES_AROUND_THE_CONFIRM = [0.6, 1]


class Cycle(Main1Runner):
    """One whole cycle over ROWS, and what it left behind."""

    def __init__(self, monkeypatch, folder, market):
        super().__init__(monkeypatch, market)
        self.folder = folder
        self.book = write_workbook(folder / "price.xlsx", ROWS)

    def run(self, port, hook=None):
        self.run_main1(self.book, port, SCALE, hook, now=MOMENT)

    def history(self):
        return [(entry["item"], entry["outcome"], entry["page"], entry["listings"],
                 entry["low"], entry["high"], entry["price"], entry["detail"].split(":")[0],
                 entry["was"])
                for entry in read_history(self.folder / HISTORY_NAME)]

    def workbook(self):
        return statuses(pd.read_excel(self.folder / BOOK))

    def changes(self):
        """(ids, price typed) of every bulk change the marketplace took."""
        return [(change["ids"], change["price"]) for change in self.market.state()["history"]]

    def prices(self):
        return {item["id"]: item["price"] for item in self.market.state()["listings"]}

    def unconfirmed_lines(self):
        return [line for line in self.events.printed()
                if isinstance(line, tuple) and line[0] == UNCONFIRMED_TEXT]


@pytest.fixture
def cycle(monkeypatch, tmp_path, shop):
    if not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"no chromedriver at {CHROMEDRIVER}")
    market = shop(listings=LISTINGS)
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", CHROMEDRIVER)
    for variable in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN"):
        monkeypatch.delenv(variable, raising=False)
    return Cycle(monkeypatch, tmp_path, market)


def line(item, outcome, price, detail, listings):
    low, high = BANDS[item]
    return (item, outcome, "1", str(listings), low, high, price, detail, WAS[item])


def change(item, outcome, price, detail, listings):
    """The lines of a bulk change: `sent` before the confirm, then its outcome."""
    return [line(item, "sent", price, "", listings), line(item, outcome, price, detail, listings)]


def check_typed(price, item):
    low, high = BANDS[item]
    assert TWO_DECIMALS.fullmatch(price) and float(low) <= float(price) <= float(high)


def test_a_listing_sold_after_it_was_ticked_leaves_no_price_claimed(cycle, chromium):
    cycle.market.set_faults(sold_before_confirm=["egg2"])

    cycle.run(chromium.port)

    [(feather_ids, feather_price)] = cycle.changes()
    assert feather_ids == ["feather1"]
    # The site refused the change for both eggs: one is sold, the other keeps
    # the price it had, and nothing was tried again in this pass.
    assert cycle.prices() == {"egg1": 10.0, "feather1": float(feather_price)}
    [egg] = cycle.unconfirmed_lines()
    text, item, typed, reason = egg
    assert (item, reason) == ("Dragon Egg", "TimeoutError: the change-price dialog did not close")
    check_typed(typed, "Dragon Egg")
    assert cycle.history() == [
        *change("Dragon Egg", "unconfirmed", typed, "TimeoutError", 2),
        *change("Phoenix Feather", "repriced", feather_price, "", 1)]
    assert cycle.workbook() == [UNCONFIRMED, REPRICED]


def test_a_refused_change_and_a_reload_are_not_read_as_the_dialog_closing(cycle, chromium):
    # The site refuses the change for both eggs, then reloads the page, whose
    # new dialog is closed as on every load.
    cycle.market.set_faults(sold_before_confirm=["egg2"], reload_on_refusal=True)

    cycle.run(chromium.port)

    [(feather_ids, feather_price)] = cycle.changes()
    assert feather_ids == ["feather1"]
    assert cycle.prices() == {"egg1": 10.0, "feather1": float(feather_price)}
    # The dialog confirmed went with the page it was on.
    [(_, item, typed, reason)] = cycle.unconfirmed_lines()
    assert (item, reason.split(":")[0]) == ("Dragon Egg", "StaleElementReferenceException")
    check_typed(typed, "Dragon Egg")
    assert cycle.history() == [
        *change("Dragon Egg", "unconfirmed", typed, "StaleElementReferenceException", 2),
        *change("Phoenix Feather", "repriced", feather_price, "", 1)]
    assert cycle.workbook() == [UNCONFIRMED, REPRICED]


def test_a_dialog_that_never_closes_changes_each_row_once(cycle, chromium):
    cycle.market.set_faults(dialog_never_closes=True)

    cycle.run(chromium.port)

    # The marketplace took each change; neither was seen through, and neither
    # row was given a price again.
    [(egg_ids, egg_price), (feather_ids, feather_price)] = cycle.changes()
    assert (egg_ids, feather_ids) == (["egg1", "egg2"], ["feather1"])
    assert cycle.prices() == {"egg1": float(egg_price), "egg2": float(egg_price),
                              "feather1": float(feather_price)}
    assert cycle.history() == [
        *change("Dragon Egg", "unconfirmed", egg_price, "TimeoutError", 2),
        *change("Phoenix Feather", "unconfirmed", feather_price, "TimeoutError", 1)]
    assert [line[1:3] for line in cycle.unconfirmed_lines()] == [
        ("Dragon Egg", egg_price), ("Phoenix Feather", feather_price)]
    assert cycle.workbook() == [UNCONFIRMED, UNCONFIRMED]
    printed = cycle.events.printed()
    assert printed[0][1] == BEGIN_TEXT and printed[-1][1] == FINISH_TEXT


@pytest.mark.browser
def test_a_browser_killed_right_after_the_confirm(cycle, own_browser):
    def kill_browser():
        if not cycle.market.state()["history"][1:]:
            os.kill(own_browser.pid, signal.SIGKILL)
            own_browser.proc.wait(10)

    cycle.market.market.on_bulk_price = kill_browser

    # The next row's first failed attempt finds no browser listening, which
    # ends the pass with the line that says how to start it.
    with pytest.raises(ConnectionError, match="no Chrome is listening"):
        cycle.run(own_browser.port)

    [(egg_ids, egg_price)] = cycle.changes()
    assert egg_ids == ["egg1", "egg2"]
    assert cycle.prices() == {"egg1": float(egg_price), "egg2": float(egg_price),
                              "feather1": 7.0}
    history = cycle.history()
    detail = history[1][-2]
    assert history == change("Dragon Egg", "unconfirmed", egg_price, detail, 2)
    assert detail.endswith("Exception") and detail != "TimeoutError"
    assert cycle.workbook() == [UNCONFIRMED, TO_DO]


def taken(market, timeout=10):
    """Waits until the marketplace has taken a change; whether it has."""
    deadline = time.monotonic() + timeout
    while not market.state()["history"] and time.monotonic() < deadline:
        time.sleep(0.01)
    return bool(market.state()["history"])


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_the_dialog_closes(cycle, chromium, interrupt):
    def interrupt_after_the_confirm(seconds):
        # At the pause right after the confirm, once the marketplace has taken
        # the change: before the pass's first look at the dialog, however
        # soon the page closes it.
        if cycle.events.pauses()[-2:] == PAUSES_AROUND_THE_CONFIRM and taken(cycle.market):
            raise interrupt()

    with pytest.raises(interrupt):
        cycle.run(chromium.port, hook=interrupt_after_the_confirm)

    # The marketplace took the change, but the pass never saw the dialog close.
    [(egg_ids, egg_price)] = cycle.changes()
    assert egg_ids == ["egg1", "egg2"]
    assert cycle.history() == change("Dragon Egg", "unconfirmed", egg_price, interrupt.__name__, 2)
    assert [line[1:3] for line in cycle.unconfirmed_lines()] == [("Dragon Egg", egg_price)]
    assert cycle.workbook() == [UNCONFIRMED, TO_DO]


# A cycle in a process of its own, with the clock scaled.
CYCLE_CHILD = """
import sys
import time

import korvantis


class Clock:
    def sleep(self, seconds):
        time.sleep(seconds * 0.02)


korvantis.time = Clock()
korvantis.main1(sys.argv[1], sys.argv[2])
"""


def test_a_repricer_killed_between_confirm_and_close_leaves_that_change_sent(cycle, chromium):
    env = dict(os.environ, KORVANTIS_LISTINGS_URL=cycle.market.listings_url,
               KORVANTIS_CHROMEDRIVER=CHROMEDRIVER)
    children = []

    def kill_at_the_second_change():
        # The repricer and its ChromeDriver, as the Task Manager ends them.
        if len(cycle.market.state()["history"]) == 2:
            os.killpg(children[0].pid, signal.SIGKILL)

    cycle.market.market.on_bulk_price = kill_at_the_second_change
    children.append(subprocess.Popen(
        [sys.executable, "-c", CYCLE_CHILD, str(cycle.book), chromium.port], env=env,
        start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    assert children[0].wait(120) == -signal.SIGKILL
    [(egg_ids, egg_price), (feather_ids, feather_price)] = cycle.changes()
    assert (egg_ids, feather_ids) == (["egg1", "egg2"], ["feather1"])
    # Every line before the killed change's is there, and the killed change
    # has its `sent` line, which nothing settles.
    assert cycle.history() == [*change("Dragon Egg", "repriced", egg_price, "", 2),
                               line("Phoenix Feather", "sent", feather_price, "", 1)]
    [book] = cycle.folder.glob("*res.xlsx")
    assert statuses(pd.read_excel(book)) == [REPRICED, TO_DO]
    # The report shows it as a change that may have been made.
    [(item, outcome, reason)] = report_cycles(
        report_history(cycle.folder / HISTORY_NAME).lines)[-1].attention()
    assert (item, outcome, reason) == ("Phoenix Feather", "sent",
                                       "may have changed: check the listing")

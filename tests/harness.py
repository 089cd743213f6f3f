"""Whole cycles, for the test modules that run them: the price workbook in a
folder of its own, `korvantis.main1` run in this process with a scaled
clock, `korvantis.main` run on a clock of the test's own, and the one
stand-in for the `datetime` module.

Test modules import what they share from here (and from facts, helpers and
stand_ins), never from one another.
"""

import csv
import datetime as real_datetime
import os

import pandas as pd
import pytest
import schedule

import korvantis
from facts import (
    BEGIN_TEXT,
    CHROMEDRIVER,
    EVIDENCE_FOLDER,
    FINISH_TEXT,
    GIVEN_UP_TEXT,
    HISTORY_NAME,
    PAGED_LISTINGS,
    PAGED_PAGE_SIZE,
    RESULT_COLUMNS,
    SUMMARY_TEXT,
)
from helpers import read_history, sha256, statuses, write_workbook
from stand_ins import Console, Events, RecordingClock
from testkit.clock import stand_in_datetime


# Rows of the price workbook: (name, price, sign, floating). On the default
# shop of conftest, "Dragon Egg" is the exact title of a1 and a3 (its search
# also shows a2 and a4), "Phoenix Feather" of a5, "Shadow Blade" of a6;
# nothing is called "Storm Bow" or "Moon Stone".
DRAGON = ("Dragon Egg", 10, "+-", 0.1)
PHOENIX = ("Phoenix Feather", 7, "-", 0.2)
BLADE = ("Shadow Blade", 30, "+", 0.1)
BAD_SIGN_ROW = ("Storm Bow", 5, "*", 0.1)
ABSENT = ("Moon Stone", 9, "+", 0.1)


def lines(events, text):
    """The console lines of several values whose first value is `text`."""
    return [line for line in events.printed() if isinstance(line, tuple) and line[:1] == (text,)]


class Book:
    """The operator's price workbook in a folder of its own, and what the
    cycles left beside it."""

    def __init__(self, folder, *rows):
        folder.mkdir(exist_ok=True)
        self.folder = folder
        self.rows = list(rows)
        self.path = write_workbook(folder / "price.xlsx", self.rows)
        self.hash = sha256(self.path)

    def result_files(self):
        return sorted(self.folder.glob("*res.xlsx"))

    def results(self):
        """Statuses of each result workbook, oldest first."""
        return [statuses(pd.read_excel(path)) for path in self.result_files()]

    def result(self):
        """Statuses of the one result workbook, checked for every row."""
        [path] = self.result_files()
        frame = pd.read_excel(path)
        assert frame["name"].tolist() == [row[0] for row in self.rows]
        return statuses(frame)

    def partials(self):
        return sorted(self.folder.glob("*.partial.xlsx"))

    def evidence(self):
        return sorted((self.folder / EVIDENCE_FOLDER).glob("*"))

    def unchanged(self):
        return sha256(self.path) == self.hash


# ---------------------------------------------------------------------------
# korvantis.main1 in this process


# The status pair (sign2, modified) of a repriced row.
REPRICED = (0, 1)


class Main1Runner:
    """Runs whole cycles of korvantis.main1 in this process, against the local
    marketplace `market`. Each run records into a new `events`."""

    def __init__(self, monkeypatch, market):
        self.monkeypatch = monkeypatch
        self.market = market
        self.events = Events()

    def run_main1(self, book, port, scale, hook=None, console=Console, now=None):
        """One cycle over the workbook `book` with the browser at `port`. Each
        pause really lasts `scale` of its length and then calls `hook` with
        its seconds; `console(events)` stands in for print; with `now`,
        ``datetime.now()`` is that moment."""
        self.events = Events()
        self.monkeypatch.setattr(korvantis, "time", RecordingClock(self.events, scale, hook),
                                 raising=False)
        self.monkeypatch.setattr(korvantis, "print", console(self.events), raising=False)
        if now is not None:
            self.monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(now),
                                     raising=False)
        korvantis.main1(str(book), port)


# Every load of the listings page reads ready at its first look unless a test
# says otherwise. No clock hides the ready marker: how many polls a page-ready
# wait makes depends on the looks alone, never on how busy the machine is.
READY_AT_FIRST_LOOK = {"ready_delay": None, "ready_after_looks": 0}


def band(price, sign, floating):
    """The band a row's new prices must land in, as its sign selects it."""
    upper, lower = round(price * (1 + floating), 2), round(price * (1 - floating), 2)
    return {"-": (lower, price), "+": (price, upper)}.get(sign, (lower, upper))


class Runaway(BaseException):
    """Raised by the clock of a cycle that keeps pausing long after its
    faults should have ended it. Not an Exception, so that no row guard
    swallows it: a wait that lost its bound fails the test instead of
    hanging it."""


def bounded(hook, most_sleeps):
    """The clock's hook, counting the sleeps and raising Runaway past `most_sleeps`."""
    slept = 0

    def call(seconds):
        nonlocal slept
        slept += 1
        if slept > most_sleeps:
            raise Runaway(f"more than {most_sleeps} pauses in one cycle")
        if hook is not None:
            hook(seconds)

    return call


class FaultSwitch(Console):
    """The console stand-in that also sets the marketplace's faults given for
    an item when the item's name is printed."""

    def __init__(self, events, market, faults_by_item):
        super().__init__(events)
        self.market = market
        self.faults_by_item = faults_by_item

    def __call__(self, *values, **options):
        super().__call__(*values, **options)
        if len(values) == 1 and isinstance(values[0], str) and values[0] in self.faults_by_item:
            self.market.set_faults(**self.faults_by_item[values[0]])


class Cycles(Main1Runner):
    """A price workbook in the test's folder and whole cycles of main1 over
    it, with the records they leave: the result workbook, the console, the
    price history and the marketplace's own state."""

    def __init__(self, monkeypatch, folder, market):
        super().__init__(monkeypatch, market)
        self.folder = folder
        self.rows = []
        self.book = folder / "price.xlsx"
        self.book_hash = None
        self.seeded = {item["id"]: item for item in market.state()["listings"]}

    def write_book(self, *rows):
        self.rows = list(rows)
        write_workbook(self.book, self.rows)
        self.book_hash = sha256(self.book)
        return self.book

    def run(self, port, scale, hook=None, faults_by_item=None, now=None, most_sleeps=2000):
        """One cycle, korvantis.main1(book, port); its console goes to self.events
        and switches the faults given for an item when the item is named."""
        self.run_main1(self.book, port, scale, bounded(hook, most_sleeps),
                       lambda events: FaultSwitch(events, self.market, faults_by_item or {}),
                       now)

    # -- what the cycle left --------------------------------------------------
    def result_files(self):
        return sorted(self.folder.glob("*res.xlsx"))

    def result(self):
        """The one result workbook of the cycle, checked whole: every row, every column."""
        files = self.result_files()
        assert len(files) == 1, files
        frame = pd.read_excel(files[0])
        assert list(frame.columns) == RESULT_COLUMNS
        assert frame["name"].tolist() == [row[0] for row in self.rows]
        return frame

    def statuses(self, frame=None):
        return statuses(self.result() if frame is None else frame)

    def counts(self):
        return [value for value in self.events.printed() if type(value) is int]

    def names_worked(self):
        names = {row[0] for row in self.rows}
        return [value for value in self.events.printed()
                if isinstance(value, str) and value in names]

    def given_up(self):
        return lines(self.events, GIVEN_UP_TEXT)

    def lines_starting(self, text):
        return [value for value in self.events.printed()
                if isinstance(value, tuple) and len(value) > 1 and value[1] == text]

    def changes(self):
        """The marketplace's bulk changes: (ids, price) in order."""
        return [(change["ids"], change["value"]) for change in self.market.state()["history"]]

    def check_prices(self):
        """Every bulk change went to listings titled exactly like one item, at a
        price inside that item's band; every listing shows its last change's
        price, or its seeded price when it had none."""
        bands = {row[0]: band(row[1], row[2], row[3]) for row in self.rows}
        last = {}
        for ids, value in self.changes():
            titles = {self.seeded[i]["title"] for i in ids}
            assert len(titles) == 1 and titles <= bands.keys(), ids
            low, top = bands[titles.pop()]
            assert low <= value <= top, (ids, value, (low, top))
            last.update(dict.fromkeys(ids, value))
        for item in self.market.state()["listings"]:
            assert item["price"] == last.get(item["id"], self.seeded[item["id"]]["price"]), item

    def book_unchanged(self):
        return sha256(self.book) == self.book_hash

    def history(self):
        """The price history's lines as dicts."""
        with open(self.folder / HISTORY_NAME, encoding="utf-8-sig", newline="") as file:
            return list(csv.DictReader(file))

    def check_records_agree(self):
        """The history, the result workbook and the marketplace tell one story:
        a `repriced` line for each bulk change, in order, naming the item the
        changed listings are titled, how many there were, the band and the
        price they got; every row marked repriced has such a line and no
        other row has one."""
        repriced = [line for line in self.history() if line["outcome"] == "repriced"]
        changes = self.market.state()["history"]
        assert len(repriced) == len(changes), (repriced, changes)
        # The history names each item as the text it was searched for.
        bands = {str(row[0]): band(*row[1:]) for row in self.rows}
        for line, change in zip(repriced, changes):
            assert {self.seeded[i]["title"] for i in change["ids"]} == {line["item"]}
            assert int(line["listings"]) == len(change["ids"])
            assert float(line["price"]) == change["value"]
            assert (float(line["low"]), float(line["high"])) == bands[line["item"]]
        marked = {str(row[0]) for row, status in zip(self.rows, self.statuses())
                  if status == REPRICED}
        assert {line["item"] for line in repriced} == marked


# The rows of the workbook over PAGED_LISTINGS: (name, price, sign, floating).
PAGED_ROWS = [
    ("Dragon Egg", 10, "+-", 0.2),
    ("Phoenix Feather", 7, "-", 0.1),
    ("dragon egg", 10, "+", 0.1),
    ("Unicorn Horn", 3, "+", 0.1),
    ("Storm Bow", 40, "+ ", 0.1),
]
# Two moments of cycles over PAGED_ROWS, ten minutes apart: each cycle's
# workbook gets a name of its own.
DRY_MOMENT = real_datetime.datetime(2031, 5, 6, 7, 8, 9)
LIVE_MOMENT = real_datetime.datetime(2031, 5, 6, 7, 18, 9)


class PagedShop(Main1Runner):
    """The price workbook PAGED_ROWS in the test's folder over the
    marketplace's PAGED_LISTINGS, and whole cycles over it, each at a fixed
    moment. Skips the test when there is no ChromeDriver."""

    SCALE = 0.02

    def __init__(self, monkeypatch, folder, shop):
        if not os.path.exists(CHROMEDRIVER):
            pytest.skip(f"no chromedriver at {CHROMEDRIVER}")
        market = shop(listings=PAGED_LISTINGS, page_size=PAGED_PAGE_SIZE)
        super().__init__(monkeypatch, market)
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
        monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", CHROMEDRIVER)
        monkeypatch.delenv("KORVANTIS_HISTORY", raising=False)
        self.folder = folder
        self.book = folder / "price.xlsx"
        write_workbook(self.book, PAGED_ROWS)

    def run(self, port, moment, dry_run=None, hook=None):
        """One cycle, korvantis.main1(book, port), at the fixed `moment`."""
        if dry_run is None:
            self.monkeypatch.delenv("KORVANTIS_DRY_RUN", raising=False)
        else:
            self.monkeypatch.setenv("KORVANTIS_DRY_RUN", dry_run)
        self.run_main1(self.book, port, self.SCALE, hook, now=moment)

    @property
    def history_path(self):
        return self.folder / HISTORY_NAME

    def history(self):
        return read_history(self.history_path)

    def changes(self):
        return self.market.state()["history"]

    def prices(self):
        return {item["id"]: item["price"] for item in self.market.state()["listings"]}

    def console(self):
        """The pass's console lines, after checking the begin and finish lines."""
        printed = self.events.printed()
        assert printed[0][1] == BEGIN_TEXT and printed[-1][1] == FINISH_TEXT
        return printed[1:-1]

    def workbook(self, name):
        frame = pd.read_excel(self.folder / name)
        assert list(frame.columns) == RESULT_COLUMNS
        assert frame["name"].tolist() == [row[0] for row in PAGED_ROWS]
        return statuses(frame)


# ---------------------------------------------------------------------------
# korvantis.main on a clock of the test's own


# Where the clock of MainOnClock starts, and how far each of main's pauses
# between cycles moves it on.
START = real_datetime.datetime(2031, 5, 6, 7, 0, 0)
POLL = real_datetime.timedelta(seconds=20)


class Enough(BaseException):
    """Ends main once the test has seen enough; no Exception, so that
    keep-going does not take it for a failed cycle."""


class MainOnClock:
    """korvantis.main in this process on a clock of the test's own, which the
    timer package `schedule` reads too: one `datetime` stand-in is bound in
    both, so that the timer's schedule and the cycles' result names agree.

    main's questions get `answers` in turn. Each cycle runs `main1`
    (korvantis.main1 as the module holds it when the run is made) and lasts
    `took` on the clock; `before_cycle(n)` sets up the world before cycle n
    (from 0). Between cycles each of main's pauses moves the clock on by
    POLL. Every pause really lasts `scale` of its length. main ends (Enough)
    at the first pause between cycles once `cycles` cycles ended, or at the
    `polls`-th pause between cycles.

    It records the console and the pauses (`events`), the questions asked
    (`asked`), the clock at the start of each cycle (`started`) and the
    cycles ended (`ended`).
    """

    def __init__(self, monkeypatch, answers, main1=None, took=real_datetime.timedelta(0),
                 scale=0, cycles=None, polls=None, before_cycle=None):
        self.now = START
        self.took = took
        self.most_cycles = cycles
        self.most_polls = polls
        self.before_cycle = before_cycle
        self.main1 = main1 or korvantis.main1
        self.events = Events()
        self.asked = []
        self.started = []
        self.ended = 0
        self.polled = 0
        self.running = False
        answers = iter(answers)

        def ask(question):
            self.asked.append(question)
            return next(answers)

        clock = stand_in_datetime(lambda: self.now)
        schedule.clear()
        monkeypatch.setattr(schedule, "datetime", clock)
        monkeypatch.setattr(korvantis, "datetime", clock, raising=False)
        monkeypatch.setattr(korvantis, "input", ask, raising=False)
        monkeypatch.setattr(korvantis, "main1", self.timed_cycle)
        monkeypatch.setattr(korvantis, "print", Console(self.events), raising=False)
        monkeypatch.setattr(korvantis, "time", RecordingClock(self.events, scale, self.pause),
                            raising=False)

    def timed_cycle(self, file_path, chrome_port):
        if self.before_cycle is not None:
            self.before_cycle(self.ended)
        self.started.append(self.now)
        self.running = True
        try:
            return self.main1(file_path, chrome_port)
        finally:
            self.now += self.took
            self.running = False
            self.ended += 1

    def pause(self, seconds):
        """After each pause: between cycles, ends main when the test has seen
        enough, else moves the clock on."""
        if self.running:
            return
        self.polled += 1
        if self.ended == self.most_cycles:
            raise Enough(f"{self.ended} cycles ended")
        if self.polled == self.most_polls:
            raise Enough("polled enough")
        self.now += POLL

    def run(self):
        """Runs main until the test has seen enough."""
        try:
            with pytest.raises(Enough):
                korvantis.main()
        finally:
            schedule.clear()
        return self


# How long each cycle of MainRun lasts on its clock.
TOOK = real_datetime.timedelta(minutes=1, seconds=23)


class MainRun(MainOnClock):
    """korvantis.main over `book` in this process: each cycle lasts TOOK on
    the clock and a fiftieth of its pauses really; `arrange(n)` sets up the
    world before cycle n (from 0); main ends once `cycles` cycles have ended."""

    def __init__(self, monkeypatch, book, port, cycles, arrange=None):
        super().__init__(monkeypatch, [str(book.path), "1", port], took=TOOK, scale=0.02,
                         cycles=cycles, before_cycle=arrange)

    def summaries(self):
        return lines(self.events, SUMMARY_TEXT)

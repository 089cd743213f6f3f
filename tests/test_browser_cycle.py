"""Whole repricing cycles through `korvantis.main1`, end to end: the price
workbook on disk, ChromeDriver attached to the harness's headless Chromium,
the local marketplace's listings page, and the result workbook.

Only the clock (scaled: each pause really lasts a twentieth of its length),
the console and, where the draws are checked, a recording wrapper around the
real `random` are bound into the module namespace.
"""

import datetime as dt
import random as real_random
import re

import pandas as pd
import pytest

import korvantis
from facts import (
    BAD_PRICE_TEXT,
    BAD_SIGN_TEXT,
    BEGIN_TEXT,
    CHROMEDRIVER,
    FINISH_TEXT,
    NEXT_PAGE_TEXT,
    NO_EXACT_TITLE_TEXT,
    NOT_FOUND_TEXT,
    PAGED_LISTINGS,
    PAGED_PAGE_SIZE,
    RESULT_COLUMNS,
)
from helpers import statuses, write_workbook
from stand_ins import Console, Events, RecordingClock

CLOCK_SCALE = 0.05
TWO_DECIMALS = re.compile(r"\d+\.\d\d")
RESULT_NAME = re.compile(r"price\d{8} \d\d-\d\d-\d\dres\.xlsx")


class RecordingRandom:
    """Stands in for the `random` module: real draws, each one recorded."""

    def __init__(self):
        self.draws = []

    def uniform(self, low, top):
        drawn = real_random.uniform(low, top)
        self.draws.append((low, top, drawn))
        return drawn


class Cycle:
    """One cycle run through main1, and what it left behind."""

    def __init__(self, events, random, srv, tmp_path):
        self.events = events
        self.random = random
        self.srv = srv
        self.tmp_path = tmp_path
        self.state = None
        self.result = None

    def run(self, rows, port):
        """Writes `rows` (name, price, sign, floating) as the price workbook and
        runs one cycle on it."""
        price_path = write_workbook(self.tmp_path / "price.xlsx", rows)
        assert korvantis.main1(str(price_path), port) is None
        self.state = self.srv.state()
        (result_path,) = [path for path in self.tmp_path.glob("*res.xlsx")]
        assert RESULT_NAME.fullmatch(result_path.name)
        self.result = pd.read_excel(result_path)
        return self

    def statuses(self):
        return dict(zip(self.result["name"], statuses(self.result)))

    def prices(self):
        return {item["id"]: item["price"] for item in self.state["listings"]}

    def check_console_frame(self):
        """The begin line first, then the lines of the pass, the finish line
        and the closing pause last; returns the lines of the pass."""
        printed = self.events.printed()
        begin, finish = printed[0], printed[-1]
        assert len(begin) == 2 and isinstance(begin[0], dt.datetime) and begin[1] == BEGIN_TEXT
        assert len(finish) == 3 and finish[1] == FINISH_TEXT
        assert finish[2] == finish[0] - begin[0]
        assert self.events[-1] == ("sleep", 10)
        return printed[1:-1]

    def check_changes(self, expected):
        """`expected`: (listing ids, band) of each bulk change, in order. Each
        change typed its own draw inside its band, with two decimals."""
        history = self.state["history"]
        assert [entry["ids"] for entry in history] == [ids for ids, _ in expected]
        assert [(low, top) for low, top, _ in self.random.draws] == [band for _, band in expected]
        for entry, (low, top, drawn) in zip(history, self.random.draws):
            assert TWO_DECIMALS.fullmatch(entry["price"]), entry
            assert entry["price"] == f"{round(drawn, 2):.2f}"
            assert low <= entry["value"] <= top
        assert not [entry for entry in history if "nan" in entry["price"].lower()]


@pytest.fixture
def cycle(monkeypatch, shop, tmp_path):
    events = Events()
    random = RecordingRandom()
    monkeypatch.setattr(korvantis, "time", RecordingClock(events, scale=CLOCK_SCALE),
                        raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "random", random, raising=False)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", CHROMEDRIVER)

    def prepare(listings, page_size):
        srv = shop(listings=listings, page_size=page_size)
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", srv.listings_url)
        return Cycle(events, random, srv, tmp_path)

    return prepare


# ---------------------------------------------------------------------------
# one result page per search: every outcome of a row

ONE_PAGE_LISTINGS = [
    {"id": "egg1", "title": "Dragon Egg", "price": 10.0},
    {"id": "egg-gold", "title": "Golden dragon egg", "price": 25.0},
    {"id": "egg2", "title": "Dragon Egg", "price": 12.5},
    {"id": "egg-x2", "title": "Dragon Egg x2", "price": 18.0},
    {"id": "feather", "title": "Phoenix Feather", "price": 7.0},
    {"id": "feather-fan", "title": "Phoenix Feather Fan", "price": 9.0},
    {"id": "blade", "title": "Shadow Blade", "price": 30.0},
    {"id": "rune", "title": "Frost Rune", "price": 5.0},
    {"id": "bow", "title": "Storm Bow", "price": 40.0},
    {"id": "stone", "title": "Moon Stone", "price": 15.0},
]

# name, price, sign, floating; the outcome (sign2, modified); the listings
# repriced and the band of the new price; the console lines of the row.
ONE_PAGE_ROWS = [
    ("Dragon Egg", 10, "-", 0.1, (0, 1), ["egg1", "egg2"], (9.0, 10.0), ["Dragon Egg"]),
    ("Phoenix Feather", 7, "+", 0.2, (0, 1), ["feather"], (7.0, 8.4), ["Phoenix Feather"]),
    ("Shadow Blade", 30, "+-", 0.1, (0, 1), ["blade"], (27.0, 33.0), ["Shadow Blade"]),
    ("Frost Rune", 5, "-+", 0.5, (0, 1), ["rune"], (2.5, 7.5), ["Frost Rune"]),
    ("Unicorn Horn", 3, "+", 0.1, (2, 0), [], None,
     ["Unicorn Horn", (NOT_FOUND_TEXT, "Unicorn Horn")]),
    ("Dragon egg", 10, "-", 0.1, (1, 0), [], None,
     ["Dragon egg", (NO_EXACT_TITLE_TEXT, "Dragon egg")]),
    ("Phoenix Feather ", 7, "+", 0.1, (1, 0), [], None,
     ["Phoenix Feather ", (NO_EXACT_TITLE_TEXT, "Phoenix Feather ")]),
    ("Storm Bow", 40, "+ ", 0.1, (3, 0), [], None, [BAD_SIGN_TEXT]),
    ("Moon Stone", None, "-", 0.1, (4, 0), [], None, [BAD_PRICE_TEXT]),
]


def test_cycle_gives_every_row_its_outcome(cycle, chromium):
    run = cycle(ONE_PAGE_LISTINGS, page_size=10).run(
        [row[:4] for row in ONE_PAGE_ROWS], chromium.port)

    assert list(run.result.columns) == RESULT_COLUMNS
    assert run.result["name"].tolist() == [row[0] for row in ONE_PAGE_ROWS]
    assert run.statuses() == {row[0]: row[4] for row in ONE_PAGE_ROWS}

    row_lines = [line for row in ONE_PAGE_ROWS for line in row[7]]
    assert run.check_console_frame() == [len(ONE_PAGE_ROWS), *row_lines, 0]

    changes = [(row[5], row[6]) for row in ONE_PAGE_ROWS if row[5]]
    run.check_changes(changes)
    # The repriced listings carry their change's price; every other listing,
    # near-miss titles included, keeps its own.
    new_prices = {listing: entry["value"]
                  for entry in run.state["history"] for listing in entry["ids"]}
    before = {item["id"]: item["price"] for item in ONE_PAGE_LISTINGS}
    assert run.prices() == {**before, **new_prices}
    assert set(new_prices) == {"egg1", "egg2", "feather", "blade", "rune"}


# ---------------------------------------------------------------------------
# results over several pages



def test_cycle_reprices_page_by_page(cycle, chromium):
    rows = [
        ("Dragon Egg", 10, "+-", 0.2),
        ("Phoenix Feather", 7, "-", 0.1),
        ("dragon egg", 10, "+", 0.1),
    ]

    run = cycle(PAGED_LISTINGS, page_size=PAGED_PAGE_SIZE).run(rows, chromium.port)

    assert run.statuses() == {"Dragon Egg": (0, 1), "Phoenix Feather": (0, 1),
                              "dragon egg": (1, 0)}
    assert run.check_console_frame() == [
        3,
        "Dragon Egg", NEXT_PAGE_TEXT, NEXT_PAGE_TEXT,
        "Phoenix Feather", NEXT_PAGE_TEXT,
        "dragon egg", NEXT_PAGE_TEXT, NEXT_PAGE_TEXT, (NO_EXACT_TITLE_TEXT, "dragon egg"),
        0,
    ]
    # One change for each page with exact titles, each with its own draw; the
    # page of near misses gets none.
    run.check_changes([
        (["egg1"], (8.0, 12.0)),
        (["egg2", "egg3"], (8.0, 12.0)),
        (["feather1"], (6.3, 7.0)),
        (["feather2"], (6.3, 7.0)),
    ])
    history = run.state["history"]
    prices = run.prices()
    assert prices["egg2"] == prices["egg3"] == history[1]["value"]
    assert prices["egg1"] == history[0]["value"]
    assert prices["feather1"] == history[2]["value"]
    assert prices["feather2"] == history[3]["value"]
    untouched = {"egg-gold", "egg-x2", "eggs", "feather-fan"}
    assert {key: prices[key] for key in untouched} == \
        {item["id"]: item["price"] for item in PAGED_LISTINGS if item["id"] in untouched}

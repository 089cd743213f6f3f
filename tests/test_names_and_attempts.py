"""Whole cycles over item names as the seller's workbook holds them, and what
the console says while rows are worked: names that Excel stores as numbers,
empty and merged name cells, a name on two rows, and failed attempts.

Each test runs `korvantis.main1` against the local marketplace in the real
headless Chromium through the real ChromeDriver, with the scaled clock of
the harness's Cycles, and checks the result workbook, the price history, the
marketplace's own state and the console against each other.
"""

import openpyxl
import pandas as pd
import pytest

from facts import (
    ATTEMPT_FAILED_TEXT,
    BAD_PRICE_TEXT,
    DEFAULT_LISTINGS,
    EVIDENCE_TEXT,
    GIVEN_UP_TEXT,
    REPEATED_NAME_TEXT,
    RESULT_COLUMNS,
)
from harness import DRAGON, PHOENIX, READY_AT_FIRST_LOOK, REPRICED, Cycles, band

BAD_INPUT, GIVEN_UP_STATUS = (4, 0), (5, 0)
SCALE = 0.02

# Listings titled like a number, beside the default shop: "2077" is the exact
# title of n1 and n3; its search also shows n2.
NUMBERED_LISTINGS = [
    {"id": "n1", "title": "2077", "price": 20.0},
    {"id": "n2", "title": "2077 Deluxe", "price": 35.0},
    {"id": "n3", "title": "2077", "price": 21.0},
]
NUMBER = (2077, 20, "+", 0.1)


class NamedCycles(Cycles):
    """Cycles whose price workbook may hold names that are no text."""

    def result(self):
        [path] = self.result_files()
        frame = pd.read_excel(path)
        assert list(frame.columns) == RESULT_COLUMNS
        assert len(frame) == len(self.rows)
        return frame

    def loads(self):
        return self.market.state()["loads"]

    def outcomes(self):
        """(item, outcome) of each history line but the `sent` lines, which a
        bulk change has before its outcome's line."""
        return [(line["item"], line["outcome"]) for line in self.history()
                if line["outcome"] != "sent"]

    def pass_lines(self):
        """The console between the begin and the finish line."""
        return self.events.printed()[1:-1]


@pytest.fixture
def cycles(monkeypatch, tmp_path, shop, chromedriver):
    market = shop(listings=DEFAULT_LISTINGS + NUMBERED_LISTINGS, **READY_AT_FIRST_LOOK)
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", chromedriver)
    monkeypatch.delenv("KORVANTIS_HISTORY", raising=False)
    return NamedCycles(monkeypatch, tmp_path, market)


def merge_name_cells(book, first_row, last_row):
    """Merges the name cells of these rows of the sheet (1: the header), as a
    seller does to group rows; every cell of the range but the first is emptied."""
    workbook = openpyxl.load_workbook(book)
    workbook.active.merge_cells(f"A{first_row}:A{last_row}")
    workbook.save(book)


# ---------------------------------------------------------------------------
# names as the seller sees them


@pytest.mark.parametrize("rows, names_read", [
    # A column of numbers with an empty cell is read as floats: 2077.0.
    pytest.param([NUMBER, (None, 10, "+-", 0.1)], [2077.0, None], id="numbers-and-a-gap"),
    pytest.param([DRAGON, NUMBER, ("", 10, "+-", 0.1)], ["Dragon Egg", 2077, None],
                 id="a-number-among-text"),
])
def test_a_number_is_repriced_by_its_text_and_an_empty_name_costs_no_page(cycles, chromium,
                                                                          rows, names_read):
    cycles.write_book(*rows)

    cycles.run(chromium.port, scale=SCALE)

    frame = cycles.result()
    assert [None if pd.isna(name) else name for name in frame["name"]] == names_read
    assert [type(name) for name in frame["name"] if not pd.isna(name)] == [
        type(name) for name in names_read if name is not None]
    worked = [row for row in rows if row[0]]
    assert cycles.statuses() == [REPRICED] * len(worked) + [BAD_INPUT]
    # The number was searched and printed as the seller sees it.
    assert cycles.pass_lines() == [len(rows), *[str(row[0]) for row in worked], BAD_PRICE_TEXT, 0]
    # The listings titled "2077" got a price from its band; "2077 Deluxe" did not.
    [(ids, value)] = [change for change in cycles.changes() if change[0][0].startswith("n")]
    assert ids == ["n1", "n3"]
    low, top = band(*NUMBER[1:])
    assert low <= value <= top
    prices = {item["id"]: item["price"] for item in cycles.market.state()["listings"]}
    assert prices["n1"] == prices["n3"] == value and prices["n2"] == 35.0
    cycles.check_records_agree()
    assert cycles.outcomes()[-1] == ("", "invalid name")
    # The attach, then the listings page and the search of each row worked:
    # none for the empty name.
    assert cycles.loads() == 1 + 2 * len(worked)
    assert cycles.book_unchanged()


def test_a_merged_name_cell_gives_its_lower_rows_status_4(cycles, chromium):
    cycles.write_book(DRAGON, PHOENIX, ("Phoenix Feather", 8, "+", 0.1))
    merge_name_cells(cycles.book, 3, 4)
    cycles.book_hash = None

    cycles.run(chromium.port, scale=SCALE)

    frame = cycles.result()
    assert frame["name"].tolist()[:2] == [DRAGON[0], PHOENIX[0]] and pd.isna(frame["name"][2])
    assert cycles.statuses() == [REPRICED, REPRICED, BAD_INPUT]
    assert cycles.pass_lines() == [3, DRAGON[0], PHOENIX[0], BAD_PRICE_TEXT, 0]
    assert [ids for ids, _ in cycles.changes()] == [["a1", "a3"], ["a5"]]
    assert cycles.outcomes() == [(DRAGON[0], "repriced"), (PHOENIX[0], "repriced"),
                                 ("", "invalid name")]
    assert cycles.loads() == 1 + 2 * 2


# ---------------------------------------------------------------------------
# what the console says


def test_a_name_on_two_rows_is_named_once_and_both_rows_are_worked(cycles, chromium):
    second_dragon = ("Dragon Egg", 12, "-", 0.1)
    cycles.write_book(DRAGON, PHOENIX, second_dragon)

    cycles.run(chromium.port, scale=SCALE)

    lines = cycles.pass_lines()
    repeated = (REPEATED_NAME_TEXT, DRAGON[0], 2)
    assert lines[:2] == [3, repeated] and lines.count(repeated) == 1
    # An attempt may fail on a slow page (a stale element) and be tried again
    # in the next sweep, as designed: its lines may come in between, and the
    # row then ends after the others. Every other line is a row's name or a
    # count of rows to do, the last one 0.
    failed = [line for line in lines if isinstance(line, tuple) and line[0] == ATTEMPT_FAILED_TEXT]
    assert [line for line in lines[2:] if line not in failed
            and line not in (DRAGON[0], PHOENIX[0]) and type(line) is not int] == []
    assert lines[-1] == 0
    # One name line per attempt: one that worked for each row, and the failed ones.
    names = [line for line in lines if line in (DRAGON[0], PHOENIX[0])]
    assert sorted(names) == sorted([DRAGON[0], PHOENIX[0], DRAGON[0]]
                                   + [name for _, name, _ in failed])
    assert cycles.statuses() == [REPRICED] * 3
    # Each row repriced its listings once, from its own band: the history's
    # line of each change, in the marketplace's order, tells the Dragon rows
    # apart.
    repriced = [line for line in cycles.history() if line["outcome"] == "repriced"]
    changes = cycles.changes()
    assert [float(line["price"]) for line in repriced] == [value for _, value in changes]
    worked = {(line["item"], float(line["low"]), float(line["high"])): ids_and_value
              for line, ids_and_value in zip(repriced, changes)}
    listings = {DRAGON[0]: ["a1", "a3"], PHOENIX[0]: ["a5"]}
    assert sorted(worked) == sorted((row[0], *band(*row[1:]))
                                    for row in (DRAGON, PHOENIX, second_dragon))
    for (item, low, high), (ids, value) in worked.items():
        assert ids == listings[item] and low <= value <= high
    prices = {item["id"]: item["price"] for item in cycles.market.state()["listings"]}
    last_dragon = [value for ids, value in changes if ids == listings[DRAGON[0]]][-1]
    assert prices["a1"] == prices["a3"] == last_dragon


def test_each_failed_attempt_is_said_at_once_and_the_give_up_line_stays(cycles, chromium):
    cycles.write_book(DRAGON, PHOENIX)
    # Every Dragon search's page comes without its ready marker.
    no_marker = {DRAGON[0]: {"missing": {"ready_marker": 1}}, PHOENIX[0]: {"missing": {}}}

    cycles.run(chromium.port, scale=SCALE, faults_by_item=no_marker)

    lines = cycles.pass_lines()
    failed = [line for line in lines if isinstance(line, tuple) and line[0] == ATTEMPT_FAILED_TEXT]
    assert len(failed) == 3
    reason = failed[0][2]
    assert reason.startswith("NoSuchElementException: ")
    assert set(failed) == {(ATTEMPT_FAILED_TEXT, DRAGON[0], reason)}
    # Each line right after its attempt, before the next row is worked; the
    # give-up line after the third, as before, and the page kept as evidence.
    assert lines[:-2] == [2, DRAGON[0], failed[0], PHOENIX[0], 1, DRAGON[0], failed[1], 1,
                          DRAGON[0], failed[2], (GIVEN_UP_TEXT, DRAGON[0], reason)]
    assert lines[-2][0] == EVIDENCE_TEXT and lines[-1] == 0
    assert cycles.statuses() == [GIVEN_UP_STATUS, REPRICED]
    assert [ids for ids, _ in cycles.changes()] == [["a5"]]
    cycles.check_records_agree()
    assert cycles.outcomes() == [(PHOENIX[0], "repriced"), (DRAGON[0], "given up")]
    assert cycles.history()[-1]["detail"] == reason

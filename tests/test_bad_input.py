"""Bad input a seller really produces: workbooks that are no .xlsx workbook or
lack a column, cells that are no price, bands that cannot give a price,
quoted paths and ports that are no port, and a listing title with the page
word on a result page without a pager.

The files and answers are checked through main1 and main with stand-ins; the
cells and bands go through main1 and the real pass on a scripted page, then
through a whole cycle in the real Chromium against the local marketplace.
"""

import math
import random as real_random
import sys
import zipfile

import pandas as pd
import pytest

import korvantis
from facts import (
    BAD_PRICE_TEXT,
    BAD_SIGN_TEXT,
    CHROMEDRIVER,
    INTERVAL_QUESTION,
    MAIN1_READ_STEP,
    MAIN_PORT_STEP,
    NEXT_PAGE_TEXT,
    OFFLINE_LISTINGS_URL,
    PATH_QUESTION,
    PORT_QUESTION,
    RESULT_COLUMNS,
)
from helpers import module_entries, statuses, write_workbook
from stand_ins import (
    NEXT_ITEM,
    Console,
    Events,
    FixedRandom,
    RecordingClock,
    ScriptedDriver,
    listing_page,
)

REPRICED = (0, 1)
BAD_BAND = (4, 0)


class StartNotCalled:
    """Stand-in for `start` in tests where the cycle must end before it."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


@pytest.fixture
def start(monkeypatch):
    recorder = StartNotCalled()
    monkeypatch.setattr(korvantis, "start", recorder)
    return recorder


# ---------------------------------------------------------------------------
# the price workbook: checked when it is read, before the browser


def _empty(path):
    path.write_bytes(b"")


def _csv_renamed(path):
    path.write_text("name,price,sign,floating\nDragon Egg,10,-,0.1\n", encoding="utf-8")


def _zip_without_workbook(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("prices/readme.txt", "not a workbook")


def _opendocument(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        archive.writestr("content.xml", "<office:document-content/>")


def _old_excel(path):
    # The compound-file header every Excel 97-2003 workbook starts with.
    path.write_bytes(bytes.fromhex("D0CF11E0A1B11AE1") + bytes(504))


def _damaged_zip(path):
    path.write_bytes(b"PK\x03\x04" + bytes(range(256)) * 2)


def _binary(path):
    path.write_bytes(bytes(range(256)))


@pytest.mark.parametrize("make, what", [
    pytest.param(_empty, "an empty file", id="zero bytes"),
    pytest.param(_csv_renamed, "a text file, such as a CSV file renamed to .xlsx", id="csv"),
    pytest.param(_zip_without_workbook, "a zip archive that holds no workbook", id="zip"),
    pytest.param(_opendocument, "an OpenDocument file, such as a .ods spreadsheet", id="ods"),
    pytest.param(_old_excel, "an Excel 97-2003 workbook (.xls) or a workbook saved with a password",
                 id="xls"),
    pytest.param(_damaged_zip, "a damaged zip archive", id="damaged zip"),
    pytest.param(_binary, "a file of another kind", id="binary"),
])
def test_a_file_that_is_no_xlsx_workbook_is_refused_by_name(tmp_path, start, make, what):
    path = tmp_path / "价格 price.xlsx"
    make(path)

    with pytest.raises(ValueError) as failure:
        korvantis.main1(str(path), "9222")

    message = str(failure.value)
    assert message == (f'the price workbook "{path}" is not an .xlsx workbook: it is {what}; '
                       "open it in Excel or LibreOffice and save it as an Excel workbook (.xlsx)")
    assert "engine" not in message
    # The reader's own error stays attached as the cause; the line is said
    # alone, and the same start meets it again.
    assert failure.value.__cause__ is not None
    assert (failure.value.korvantis_said, failure.value.korvantis_same_next_time) == (True, True)
    assert module_entries(failure.value) == [("korvantis.main1", MAIN1_READ_STEP)]
    assert start.calls == 0


def test_a_damaged_xlsx_workbook_keeps_its_readers_error(tmp_path, start):
    path = tmp_path / "price.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("xl/workbook.xml", "not xml at all <")

    with pytest.raises(Exception) as failure:
        korvantis.main1(str(path), "9222")

    assert "is not an .xlsx workbook" not in str(failure.value)
    assert module_entries(failure.value) == [("korvantis.main1", MAIN1_READ_STEP)]
    assert start.calls == 0


@pytest.mark.parametrize("columns, missing", [
    pytest.param(["name", "sign", "floating"], "price", id="no price"),
    pytest.param(["name", "price", "floating"], "sign", id="no sign"),
    pytest.param(["name", "sign"], "price, floating", id="no price, no floating"),
    pytest.param(["Name", "Price", "Sign ", "floating"], "name, price, sign",
                 id="case and blanks count"),
    pytest.param(["title", "cost"], "name, price, sign, floating", id="none of them"),
])
def test_missing_columns_are_all_named_with_the_file(tmp_path, start, columns, missing):
    path = write_workbook(tmp_path / "price.xlsx", {column: ["x"] for column in columns})

    with pytest.raises(ValueError) as failure:
        korvantis.main1(str(path), "9222")

    assert str(failure.value) == (
        f'the price workbook "{path}" has no column {missing} in the first row of its first '
        "sheet; it needs the columns name, price, sign and floating, spelled exactly so, and "
        f"its first row holds {columns!r}")
    # Said in one line, and met again by the same start: a refusal, not a
    # cycle that may pass next time.
    assert failure.value.__cause__ is None and failure.value.__suppress_context__
    assert (failure.value.korvantis_said, failure.value.korvantis_same_next_time) == (True, True)
    assert module_entries(failure.value) == [("korvantis.main1", MAIN1_READ_STEP)]
    assert start.calls == 0


class HeldOpen:
    """Stands in for pandas where another program holds the workbook open:
    Windows refuses to open it, with PermissionError."""

    def read_excel(self, path, **options):
        raise PermissionError(13, "Permission denied", path)


@pytest.mark.parametrize("place, held, error, says", [
    ("nowhere.xlsx", False, FileNotFoundError,
     'there is no price workbook at "{path}": put it back there, or give korvantis its new path'),
    pytest.param("a folder.xlsx", False, IsADirectoryError,
                 'the price workbook "{path}" cannot be read: Is a directory; check that it is '
                 "a file korvantis may read",
                 # Windows refuses to open a folder as it refuses a file held open: the
                 # "held open" case says that line.
                 marks=pytest.mark.skipif(sys.platform == "win32",
                                          reason="Windows opens no folder as a file")),
    ("price.xlsx", True, PermissionError,
     'the price workbook "{path}" cannot be read: permission denied; it may be open in Excel or '
     "held by a sync client, or your user may not read it: close it there, or give your user "
     "permission to read it"),
], ids=["gone", "a folder", "held open"])
def test_a_workbook_that_cannot_be_opened_is_said_in_one_line(tmp_path, start, monkeypatch, place,
                                                              held, error, says):
    path = tmp_path / place
    if place == "a folder.xlsx":
        path.mkdir()
    if held:
        write_workbook(path, [("Dragon Egg", 10, "+-", 0.1)])
        monkeypatch.setattr(korvantis, "pd", HeldOpen())

    with pytest.raises(error) as failure:
        korvantis.main1(str(path), "9222")

    assert str(failure.value) == says.format(path=path)
    # Said alone; it may pass next time (the program closes it, the sync
    # client puts it back), so with keep-going the next cycle tries again.
    assert failure.value.__cause__ is None and failure.value.__suppress_context__
    assert (failure.value.korvantis_said, failure.value.korvantis_same_next_time) == (True, False)
    assert module_entries(failure.value) == [("korvantis.main1", MAIN1_READ_STEP)]
    assert start.calls == 0


# ---------------------------------------------------------------------------
# the answers: a quoted path, a port that is no port


class StopBeforeCycle(Exception):
    pass


@pytest.fixture
def console(monkeypatch):
    """console(path, interval, port): main's answers; main1 records its
    arguments and ends main before the timer job."""
    events = []

    def answer(*answers):
        replies = iter(answers)

        def fake_input(question):
            events.append(("input", question))
            return next(replies)

        def fake_main1(*args):
            events.append(("main1", args))
            raise StopBeforeCycle

        monkeypatch.setattr(korvantis, "input", fake_input, raising=False)
        monkeypatch.setattr(korvantis, "main1", fake_main1)
        return events

    return answer


@pytest.mark.parametrize("typed, used", [
    pytest.param('"C:\\Users\\seller\\price.xlsx"', "C:\\Users\\seller\\price.xlsx",
                 id="copy as path"),
    pytest.param("  '/home/seller/my prices.xlsx' \n", "/home/seller/my prices.xlsx",
                 id="single quotes and blanks"),
    pytest.param('"/tmp/price.xlsx\'', "\"/tmp/price.xlsx'", id="quotes that do not pair"),
    pytest.param('/tmp/"quoted" price.xlsx', '/tmp/"quoted" price.xlsx', id="quotes inside"),
    pytest.param('"', '"', id="a lone quote"),
])
def test_a_quoted_path_is_used_without_its_quotes(console, typed, used):
    events = console(typed, "5", "9222")

    with pytest.raises(StopBeforeCycle):
        korvantis.main()

    assert events[-1] == ("main1", (used, "9222"))


@pytest.mark.parametrize("port", [
    "", "abc", "0", "65536", "99999", "123456", "-1", "+9222", "92 22", "9222.0",
    "localhost:9222", "\uff19\uff12\uff12\uff12",  # full-width digits
])
def test_a_port_that_is_no_port_is_refused_at_the_question(console, port):
    events = console("/tmp/price.xlsx", "5", f" {port} ")

    with pytest.raises(ValueError) as failure:
        korvantis.main()

    assert str(failure.value) == f"the port must be a whole number from 1 to 65535, not {port!r}"
    assert events == [("input", PATH_QUESTION), ("input", INTERVAL_QUESTION),
                      ("input", PORT_QUESTION)]
    assert module_entries(failure.value) == [("korvantis.main", MAIN_PORT_STEP)]


@pytest.mark.parametrize("port", ["1", "9222", "09222", "65535"])
def test_a_port_from_1_to_65535_is_handed_on_as_typed(console, port):
    events = console("/tmp/price.xlsx", "5", port)

    with pytest.raises(StopBeforeCycle):
        korvantis.main()

    assert events[-1] == ("main1", ("/tmp/price.xlsx", port))


# ---------------------------------------------------------------------------
# cells and bands: one bad row costs that row, through main1 and the pass on
# a scripted page. The oldest pandas supported (1.5) reads 1 and 0 as TRUE and
# FALSE in a column that also holds a boolean, so no such cell stands beside one.

# name, price, sign, floating; the row's (sign2, modified); its console lines
# after the name (the name itself is printed only for rows searched).
CELL_CASES = [
    ("Dragon Egg", 10, "-", 0.1, REPRICED, None),
    ("comma price", "10,5", "+", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("word price", "abc", "+-", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("percent floating", 10, "+", "10%", BAD_BAND, BAD_PRICE_TEXT),
    ("TRUE price", True, "+-", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("FALSE floating", 10, "-", False, BAD_BAND, BAD_PRICE_TEXT),
    ("negative floating up", 8, "+", -0.5, BAD_BAND, BAD_PRICE_TEXT),
    ("negative floating down", 8, "-", -0.5, BAD_BAND, BAD_PRICE_TEXT),
    ("negative floating both", 8, "+-", -0.5, BAD_BAND, BAD_PRICE_TEXT),
    ("a tenth of a cent", 0.001, "+", 5, BAD_BAND, BAD_PRICE_TEXT),
    ("band below a cent", 2, "-", 0.999, BAD_BAND, BAD_PRICE_TEXT),
    ("band below zero", 10, "-", 1.5, BAD_BAND, BAD_PRICE_TEXT),
    ("zero price", 0, "+", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("negative price", -5, "+-", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("empty price", None, "+", 0.1, BAD_BAND, BAD_PRICE_TEXT),
    ("bad sign first", "abc", "plus", 0.1, (3, 0), BAD_SIGN_TEXT),
    ("Phoenix Feather", 7, "+", 0.2, REPRICED, None),
    ("One Cent", 0.01, "-+", 0.4, REPRICED, None),
    ("Shadow Blade", 100, "+-", 0.05, REPRICED, None),
]
GOOD_BANDS = {"Dragon Egg": (9.0, 10), "Phoenix Feather": (7, 8.4), "One Cent": (0.01, 0.01),
              "Shadow Blade": (95.0, 105.0)}


# A bad cell leaves a column of objects, on which pandas 2 warns of a chained
# assignment where the cycle's assignments only look like one from C++.
@pytest.mark.filterwarnings("error::FutureWarning")
def test_each_bad_cell_costs_its_row_only(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    events = Events()
    driver = ScriptedDriver(events)
    driver.results.update({name: [listing_page(name)] for name in GOOD_BANDS})
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "random", FixedRandom(events, u=0.25), raising=False)
    tables = []

    def start_on_the_scripted_page(pic_wait, s_date, e_date, df, key_words, res_path, *rest):
        tables.append(df.copy())
        korvantis.get_res(pic_wait, OFFLINE_LISTINGS_URL, s_date, e_date, df, key_words,
                          res_path, 0, OFFLINE_LISTINGS_URL, driver, None)
        tables.append(df)

    monkeypatch.setattr(korvantis, "start", start_on_the_scripted_page)
    book = write_workbook(tmp_path / "price.xlsx", [case[:4] for case in CELL_CASES])

    korvantis.main1(str(book), "9222")

    derived, worked = tables
    bands = {row.name: (row.price2, row.price1) for row in derived.itertuples()}
    assert bands["Dragon Egg"] == (9.0, 11.0)
    assert bands["Phoenix Feather"] == (5.6, 8.4)
    assert bands["One Cent"] == (0.01, 0.01)
    for name in ("comma price", "word price", "percent floating", "TRUE price", "FALSE floating"):
        assert all(math.isnan(end) for end in bands[name]), name

    assert statuses(worked) == [case[4] for case in CELL_CASES]
    printed = events.printed()
    for name, *_, line in CELL_CASES:
        if line is not None:
            assert line in printed
    assert printed.count(BAD_PRICE_TEXT) == sum(case[5] == BAD_PRICE_TEXT for case in CELL_CASES)
    # Only the good rows were searched, in order, and each got one change in its band.
    searched = [value for value in printed if value in {case[0] for case in CELL_CASES}]
    assert searched == list(GOOD_BANDS)
    assert [(low, top) for _, low, top, _ in events.of("uniform")] == list(GOOD_BANDS.values())
    assert [price for _, _, price in driver.changes] == ["9.25", "7.35", "0.01", "97.50"]


def test_a_true_among_numbers_is_no_price(tmp_path, start, monkeypatch):
    tables = []
    monkeypatch.setattr(korvantis, "start", lambda *args: tables.append(args[3]))
    # Read as a column of numbers, the TRUE would be a price of 1.0.
    book = write_workbook(tmp_path / "price.xlsx", [("a", 10, "+-", 0.1), ("b", True, "+-", 0.1),
                                                ("c", 12.5, "+-", 0.2), ("d", 100, "-", 0)])

    korvantis.main1(str(book), "9222")

    (table,) = tables
    assert table.loc[[0, 2, 3], "price1"].tolist() == [11.0, 15.0, 100]
    assert table.loc[[0, 2, 3], "price2"].tolist() == [9.0, 10.0, 100]
    assert math.isnan(table.loc[1, "price1"]) and math.isnan(table.loc[1, "price2"])


def test_the_page_word_without_a_pager_item_ends_the_walk_without_a_retry(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    events = Events()
    driver = ScriptedDriver(events)
    # The page source carries the page word, but the pager's next item is never found.
    driver.results["活页夹"] = [listing_page("活页夹")]
    driver.pager["活页夹"] = True
    driver.hide(NEXT_ITEM, times=None)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "random", FixedRandom(events), raising=False)
    df = pd.DataFrame([("活页夹", 4, "+", 0.5, 6.0, 2.0, 0, 0)],
                      columns=RESULT_COLUMNS)

    korvantis.get_res(2, OFFLINE_LISTINGS_URL, "", "", df, df["name"].values,
                      str(tmp_path / "res.xlsx"), 0, OFFLINE_LISTINGS_URL, driver, None)

    assert statuses(df) == [REPRICED]
    assert events.printed() == [1, "活页夹", 0]
    assert events.of("get") == [("get", OFFLINE_LISTINGS_URL)]
    assert events.of("find all").count(("find all", "next item")) == 1
    assert driver.changes == [(1, (2,), "5.00")]


# ---------------------------------------------------------------------------
# a whole cycle in the real Chromium: bad rows among good ones

CLOCK_SCALE = 0.02

LISTINGS = [
    {"id": "egg1", "title": "Dragon Egg", "price": 10.0},
    {"id": "egg2", "title": "Dragon Egg", "price": 12.5},
    {"id": "binder", "title": "活页夹", "price": 4.0},
    {"id": "true", "title": "True Sword", "price": 50.0},
    {"id": "comma", "title": "Comma Shield", "price": 10.5},
    {"id": "inverted", "title": "Frost Rune", "price": 8.0},
    {"id": "tiny", "title": "Dust", "price": 0.5},
    {"id": "feather", "title": "Phoenix Feather", "price": 7.0},
    {"id": "percent", "title": "Moon Stone", "price": 15.0},
]

# name, price, sign, floating; (sign2, modified); the listings of the row.
BROWSER_ROWS = [
    ("Dragon Egg", 10, "-", 0.1, REPRICED, ["egg1", "egg2"]),
    ("True Sword", True, "+-", 0.1, BAD_BAND, ["true"]),
    ("Comma Shield", "10,5", "+", 0.1, BAD_BAND, ["comma"]),
    ("活页夹", 4, "+", 0.5, REPRICED, ["binder"]),
    ("Frost Rune", 8, "+", -0.5, BAD_BAND, ["inverted"]),
    ("Dust", 0.001, "+", 5, BAD_BAND, ["tiny"]),
    ("Moon Stone", 15, "-", "10%", BAD_BAND, ["percent"]),
    ("Phoenix Feather", 7, "+-", 0.2, REPRICED, ["feather"]),
]
BROWSER_BANDS = {"Dragon Egg": (9.0, 10.0), "活页夹": (4.0, 6.0), "Phoenix Feather": (5.6, 8.4)}


class RecordingRandom:
    """The real draws, each one recorded."""

    def __init__(self):
        self.draws = []

    def uniform(self, low, top):
        drawn = real_random.uniform(low, top)
        self.draws.append((low, top))
        return drawn


def drive_shop(monkeypatch, srv, events):
    """Points the cycle at `srv` through the real ChromeDriver, on a scaled
    clock, with the console recorded in `events`."""
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", srv.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", CHROMEDRIVER)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events, scale=CLOCK_SCALE),
                        raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)


def test_a_cycle_with_bad_rows_among_good_ones(monkeypatch, shop, chromium, tmp_path):
    srv = shop(listings=LISTINGS, page_size=10)
    events = Events()
    random = RecordingRandom()
    drive_shop(monkeypatch, srv, events)
    monkeypatch.setattr(korvantis, "random", random, raising=False)
    book = write_workbook(tmp_path / "price.xlsx", [row[:4] for row in BROWSER_ROWS])

    korvantis.main1(str(book), chromium.port)

    (result_path,) = tmp_path.glob("*res.xlsx")
    result = pd.read_excel(result_path)
    assert statuses(result) == [row[4] for row in BROWSER_ROWS]
    # A cell that is no number leaves its row's band cells empty; the others
    # read back as computed.
    bands = {row.name: (row.price2, row.price1) for row in result.itertuples()}
    for name in ("True Sword", "Comma Shield", "Moon Stone"):
        assert all(math.isnan(end) for end in bands[name]), name
    assert bands["Dragon Egg"] == (9.0, 11.0) and bands["Frost Rune"] == (12.0, 4.0)
    printed = events.printed()[1:-1]
    assert printed[0] == len(BROWSER_ROWS) and printed[-1] == 0
    assert printed.count(BAD_PRICE_TEXT) == 5
    assert NEXT_PAGE_TEXT not in printed
    assert random.draws == list(BROWSER_BANDS.values())

    state = srv.state()
    prices = {item["id"]: item["price"] for item in state["listings"]}
    seeded = {item["id"]: item["price"] for item in LISTINGS}
    for name, *_, status, ids in BROWSER_ROWS:
        for listing in ids:
            if status == REPRICED:
                low, top = BROWSER_BANDS[name]
                assert low <= prices[listing] <= top, (name, listing, prices[listing])
            else:
                assert prices[listing] == seeded[listing], (name, listing)
    # One change a good row, none for a bad one; the binder's single page once.
    assert [entry["ids"] for entry in state["history"]] == [["egg1", "egg2"], ["binder"],
                                                            ["feather"]]
    assert printed.count("活页夹") == 1


def test_a_missing_next_page_item_ends_the_walk_on_the_real_page(monkeypatch, shop, chromium,
                                                                 tmp_path):
    # Two listings a page; the pager of every render lacks its next-page item,
    # so page 1 is the last page the row sees.
    srv = shop(listings=LISTINGS[:2] + LISTINGS[-2:-1] + [
        {"id": "egg3", "title": "Dragon Egg", "price": 13.0}], page_size=2,
        missing={"pager_link_item": -1})
    events = Events()
    drive_shop(monkeypatch, srv, events)
    book = write_workbook(tmp_path / "price.xlsx", [("Dragon Egg", 10, "+-", 0.1)])

    korvantis.main1(str(book), chromium.port)

    (result_path,) = tmp_path.glob("*res.xlsx")
    result = pd.read_excel(result_path)
    assert statuses(result) == [REPRICED]
    assert events.printed()[1:-1] == [1, "Dragon Egg", 0]
    assert [entry["ids"] for entry in srv.state()["history"]] == [["egg1", "egg2"]]

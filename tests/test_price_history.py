"""The price history and the dry run without a browser: get_res over a
scripted listings page, main1 and start with stand-ins for what they call.

The clock, the console, the random draws, `datetime` and, where a test locks
or breaks the history file, `open` are stand-ins bound into the module
namespace. What the module writes is read back by korvantis-report too: the
file's first line, its words, its text guard, its cycle names and where the
setting puts it are one contract for both.
"""

import csv
import errno
import io
import os
import subprocess
import sys
import types
from datetime import datetime

import pandas as pd
import pytest

import korvantis
import korvantis_report.command as korvantis_report
from facts import (
    BEGIN_TEXT,
    DRY_RUN_TEXT,
    EARLIER_HISTORY_HEADER,
    EVIDENCE_TEXT,
    HISTORY_COLUMNS,
    HISTORY_FOREIGN_TEXT,
    HISTORY_HEADER,
    HISTORY_NAME,
    HISTORY_UNWRITABLE_TEXT,
    MAIN1_SETTINGS_STEP,
    OFFLINE_LISTINGS_URL,
)
from harness import stand_in_datetime
from helpers import module_entries, read_history, statuses, write_workbook
from korvantis_history import cycle_start, guarded, unguarded
from korvantis_report.history import read_history as report_history
from stand_ins import (
    HIDDEN,
    NOT_A_LISTING,
    Console,
    Events,
    FixedRandom,
    RecordingClock,
    ScriptedDriver,
    listing_page,
    recording,
    work_table,
)

MOMENT = datetime(2024, 1, 1, 9, 30, 5, 123456)
REPORT_NAME = "korvantis-report.html"
STAMP = "2024-01-01 09:30:05"
# The events of the change-price dialog and of ticking a listing, by role.
DIALOG_ROLES = {"bulk button", "new price option", "price field", "confirm button", "dialog"}


class Pass:
    """get_res over a scripted page, writing its result workbook in `folder`."""

    def __init__(self, monkeypatch, folder):
        self.monkeypatch = monkeypatch
        self.folder = folder
        self.events = Events()
        self.runs = 0
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
        for variable in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN"):
            monkeypatch.delenv(variable, raising=False)
        monkeypatch.setattr(korvantis, "time", RecordingClock(self.events), raising=False)
        monkeypatch.setattr(korvantis, "print", Console(self.events), raising=False)
        monkeypatch.setattr(korvantis, "random", FixedRandom(self.events), raising=False)
        monkeypatch.setattr(korvantis, "round", recording(self.events, "round", round),
                            raising=False)
        monkeypatch.setattr(korvantis, "format", recording(self.events, "format", format),
                            raising=False)
        monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(MOMENT), raising=False)

    @property
    def history(self):
        return self.folder / HISTORY_NAME

    def run(self, rows, results=None, driver_class=ScriptedDriver):
        """One pass over `rows`; `results` scripts the searches. Returns the driver."""
        self.runs += 1
        self.events.clear()
        driver = driver_class(self.events)
        driver.results.update(results or {})
        df = work_table(rows, events=self.events)
        self.res_path = str(self.folder / f"price2024010{self.runs} 09-30-05res.xlsx")
        korvantis.get_res(2, OFFLINE_LISTINGS_URL, "20190101", "20210909", df,
                          df["name"].values, self.res_path, 0, OFFLINE_LISTINGS_URL, driver,
                          ["tab"])
        self.df = df
        return driver


@pytest.fixture
def run(monkeypatch, tmp_path):
    return Pass(monkeypatch, tmp_path)


def line(cycle, item, outcome, page="", listings="", low="", high="", price="", detail="",
         was=""):
    return {"time": STAMP, "cycle": cycle, "item": item, "outcome": outcome, "page": str(page),
            "listings": str(listings), "low": str(low), "high": str(high), "price": price,
            "detail": detail, "was": was}


def without_details(lines):
    return [{**entry, "detail": entry["detail"].split(":")[0]} for entry in lines]


# ---------------------------------------------------------------------------
# every outcome of a row, live and rehearsed

# Dragon Egg: two exact titles on page 1 beside a near miss, each showing
# its price, and one on page 2 that shows none.
# Broken Toy: an entry without the listing structure ends every attempt.
RESULTS = {
    "Dragon Egg": [listing_page(("Dragon Egg", "¥12.00"), ("Dragon Egg x2", "¥1.00"),
                                ("Dragon Egg", "¥9.50")),
                   listing_page("Dragon Egg")],
    "Broken Toy": [listing_page(NOT_A_LISTING, "Broken Toy")],
    "dragon egg": [listing_page("Dragon Egg")],
}
ROWS = [
    ("Dragon Egg", 10, "+-", 0.1),
    ("Broken Toy", 4, "+", 0.5),
    ("Unicorn Horn", 3, "-", 0.1),
    ("dragon egg", 10, "+", 0.1),
    ("Storm Bow", 40, "*", 0.1),
    ("Moon Stone", None, "-", 0.1),
]


def expected_lines(cycle, change):
    """The history of one pass over ROWS; `change` is the outcome of a bulk
    change, which a live pass sends before it confirms it. The stand-in
    draws halfway up each band."""
    pages = [line(cycle, "Dragon Egg", change, 1, 2, "9.00", "11.00", "10.00", was="9.50 12.00"),
             line(cycle, "Dragon Egg", change, 2, 1, "9.00", "11.00", "10.00")]
    if change == "repriced":
        pages = [sent for page in pages for sent in ({**page, "outcome": "sent"}, page)]
    return [
        *pages,
        line(cycle, "Unicorn Horn", "not found", low="2.70", high="3.00"),
        line(cycle, "dragon egg", "no exact title", low="10.00", high="11.00"),
        line(cycle, "Storm Bow", "invalid sign"),
        # No base price: no band ends.
        line(cycle, "Moon Stone", "invalid band"),
        # Given up after its third attempt, in the third sweep.
        line(cycle, "Broken Toy", "given up", detail="NoSuchElementException"),
    ]


def test_the_history_has_a_line_for_every_change_and_every_other_outcome(run):
    driver = run.run(ROWS, RESULTS)

    lines = read_history(run.history)
    cycle = os.path.basename(run.res_path)
    assert without_details(lines) == expected_lines(cycle, "repriced")
    assert lines[-1]["detail"].startswith("NoSuchElementException: ")
    # The price column holds exactly what was typed into the price field.
    assert [(page, len(ticked), typed) for page, ticked, typed in driver.changes] == [
        (int(entry["page"]), int(entry["listings"]), entry["price"]) for entry in lines
        if entry["outcome"] == "repriced"]
    assert statuses(run.df) == [(0, 1), (5, 0), (2, 0), (1, 0), (3, 0), (4, 0)]
    assert as_the_report_reads(run.history) == as_written(lines)


def as_the_report_reads(history):
    """(cycle, item, outcome, price) of each line korvantis-report reads from
    `history`; it leaves none out."""
    report = report_history(history)
    assert report.skipped == 0
    return [(line.cycle, line.item, line.outcome, None if pd.isna(line.price) else line.price)
            for line in report.lines.itertuples()]


def as_written(lines):
    """(cycle, item, outcome, price) of `lines`, without the `sent` lines that
    the line after each settles."""
    return [(entry["cycle"], entry["item"], entry["outcome"],
             float(entry["price"]) if entry["price"] else None) for entry in lines
            if entry["outcome"] != "sent"]


def without_evidence_paths(events):
    return [("print", EVIDENCE_TEXT) if event[0] == "print" and isinstance(event[1], tuple)
            and event[1][0] == EVIDENCE_TEXT else event for event in events]


def rehearsed(events):
    """The events of a live pass as a dry run must repeat them: without the
    ticks and the change-price dialog (each with the pause after it) and the
    dialog's lookups. Draws, searches, page turns and all else stay."""
    kept, drop_pause = [], False
    for event in events:
        kind, role = event[0], event[1] if len(event) > 1 else None
        if kind == "sleep" and drop_pause:
            drop_pause = False
            continue
        drop_pause = False
        if kind == "find" and role in DIALOG_ROLES:
            continue
        if (kind in ("click", "send_keys", "attr") and isinstance(role, str)
                and (role in DIALOG_ROLES or role.startswith("checkbox "))):
            # A look that finds the dialog closed has no pause after it.
            drop_pause = event[-1] != HIDDEN
            continue
        kept.append(event)
    return kept


def test_a_dry_run_does_all_a_live_pass_does_but_tick_and_change(run, monkeypatch):
    live_driver = run.run(ROWS, RESULTS)
    live_events, live_statuses = list(run.events), statuses(run.df)
    assert live_driver.ticks and live_driver.changes

    monkeypatch.setenv("KORVANTIS_DRY_RUN", "1")
    dry_driver = run.run(ROWS, RESULTS)

    assert dry_driver.ticks == [] and dry_driver.changes == []
    assert not [event for event in run.events
                if event[0] in ("click", "send_keys") and event[1] in DIALOG_ROLES]
    # The evidence of the given-up row is named by each pass's own cycle.
    assert without_evidence_paths(run.events) == without_evidence_paths(rehearsed(live_events))
    assert statuses(run.df) == live_statuses
    # The same draws, recorded as what a live pass would have typed.
    lines = read_history(run.history)
    cycles = [os.path.basename(path) for path in sorted(run.folder.glob("*res.xlsx"))]
    assert without_details(lines) == (expected_lines(cycles[0], "repriced")
                                      + expected_lines(cycles[1], "dry run"))
    assert as_the_report_reads(run.history) == as_written(lines)


# ---------------------------------------------------------------------------
# the dry-run setting

# The module's own functions, before any test binds a stand-in in their place.
START, GET_RES = korvantis.start, korvantis.get_res


class Recorder:
    """Stand-in for a module function: keeps each call's arguments."""

    def __init__(self, events, name, result=None):
        self.events, self.name, self.result, self.calls = events, name, result, []

    def __call__(self, *args):
        self.calls.append(args)
        self.events.append((self.name,))
        return self.result


@pytest.fixture
def stand_ins(monkeypatch, tmp_path):
    """Stand-ins for start, init and get_res, and a price workbook of one row."""
    events = Events()
    monkeypatch.delenv("KORVANTIS_DRY_RUN", raising=False)
    names = {"start": Recorder(events, "start"),
             "init": Recorder(events, "init", types.SimpleNamespace(
                 implicitly_wait=lambda seconds: None, window_handles=["tab"])),
             "get_res": Recorder(events, "get_res")}
    for name, stand_in in names.items():
        monkeypatch.setattr(korvantis, name, stand_in)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(MOMENT), raising=False)
    book = tmp_path / "price.xlsx"
    write_workbook(book, ROWS[:1])
    return types.SimpleNamespace(events=events, book=str(book), **names)


def run_start():
    START(2, "20190101", "20210909", None, None, "r.xlsx", 0, OFFLINE_LISTINGS_URL,
          "chromedriver", "9222")


@pytest.mark.parametrize("value, rehearsal", [
    (None, False), ("", False), ("0", False), ("false", False), ("No", False),
    ("1", True), ("true", True), ("YES", True), ("yes", True),
])
def test_a_dry_run_names_its_workbook_and_says_so_after_the_begin_line(
        stand_ins, monkeypatch, value, rehearsal):
    if value is not None:
        monkeypatch.setenv("KORVANTIS_DRY_RUN", value)

    korvantis.main1(stand_ins.book, "9222")
    [args] = stand_ins.start.calls
    suffix = "dryrun.xlsx" if rehearsal else "res.xlsx"
    assert args[5] == stand_ins.book[:-5] + "20240101 09-30-05" + suffix
    # The report reads the cycle's start and kind back from the name.
    assert cycle_start(os.path.basename(args[5])) == (MOMENT.replace(microsecond=0), rehearsal)

    stand_ins.events.clear()
    run_start()
    printed = stand_ins.events.printed()
    assert printed[0] == (MOMENT, BEGIN_TEXT)
    assert printed[1:-1] == ([DRY_RUN_TEXT] if rehearsal else [])
    assert [event for event in stand_ins.events if event[0] in ("init", "get_res")] == [
        ("init",), ("get_res",)]


@pytest.mark.parametrize("value", ["maybe", "2", "1 1", "y", "dry"])
def test_a_dry_run_value_neither_yes_nor_no_is_refused_before_the_browser(
        stand_ins, monkeypatch, tmp_path, value):
    monkeypatch.setenv("KORVANTIS_DRY_RUN", value)
    message = ("KORVANTIS_DRY_RUN must be 1, true, yes or on for a dry run, or 0, false, no, off, "
               f"empty or unset for a live cycle; it is {value!r}")

    with pytest.raises(ValueError) as refused:
        korvantis.main1(stand_ins.book, "9222")
    assert str(refused.value) == message
    assert module_entries(refused.value) == [("korvantis.main1", MAIN1_SETTINGS_STEP)]

    # start and get_res, called on their own, refuse alike before anything else.
    with pytest.raises(ValueError, match=message):
        run_start()
    df = work_table(ROWS[:1])
    with pytest.raises(ValueError, match=message):
        GET_RES(2, OFFLINE_LISTINGS_URL, "20190101", "20210909", df, df["name"].values,
                str(tmp_path / "r.xlsx"), 0, OFFLINE_LISTINGS_URL,
                ScriptedDriver(stand_ins.events), ["tab"])
    # No call of start, init or get_res, no console line, no browser action,
    # and no file but the price workbook.
    assert stand_ins.events == []
    assert [path.name for path in tmp_path.iterdir()] == ["price.xlsx"]


# ---------------------------------------------------------------------------
# where the history goes


@pytest.mark.parametrize("value, place", [
    (None, "beside"),
    ("", "beside"),
    ("   ", "beside"),
    ("off", None),
    ("OFF", None),
    (" off ", None),  # Windows' `set KORVANTIS_HISTORY=off ` keeps the blank
    ("\tOff\r\n", None),
    ("records/prices.csv", "records/prices.csv"),  # relative to the working folder
    (" records/prices.csv ", "records/prices.csv"),
    ("{tmp}/elsewhere/my history.csv", "elsewhere/my history.csv"),
    ("~/home history.csv", "home/home history.csv"),
    (" ~/records/prices.csv", "home/records/prices.csv"),
    ("records/~prices.csv", "records/~prices.csv"),
])
def test_the_history_goes_beside_the_result_or_where_the_setting_says(
        run, monkeypatch, tmp_path, capsys, value, place):
    results, books = tmp_path / "results", tmp_path / "books"
    for folder in (results, books, tmp_path / "records", tmp_path / "elsewhere",
                   tmp_path / "home", tmp_path / "home" / "records"):
        folder.mkdir()
    # The home folder a leading ~ names: HOME on POSIX, USERPROFILE on Windows.
    for name in ("HOME", "USERPROFILE"):
        monkeypatch.setenv(name, str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    if value is not None:
        monkeypatch.setenv("KORVANTIS_HISTORY", value.format(tmp=tmp_path))
    run.folder = results

    run.run([ROWS[4]])

    written = sorted(path.relative_to(tmp_path).as_posix()
                     for path in tmp_path.rglob("*") if path.is_file())
    expected = {"beside": f"results/{HISTORY_NAME}", None: None}.get(place, place)
    assert written == sorted([f"results/{os.path.basename(run.res_path)}"]
                             + ([expected] if expected else []))
    if expected:
        assert read_history(tmp_path / expected) == [
            line(os.path.basename(run.res_path), "Storm Bow", "invalid sign")]
    assert run.events.printed() == [1, "sign标记错误！！", 0]

    # korvantis-report, run without a path where the seller runs it (beside
    # the results, or where korvantis ran for a path in the setting), reads
    # that very file and writes its page beside it.
    monkeypatch.chdir(results if place == "beside" else tmp_path)
    capsys.readouterr()
    done = korvantis_report.main([])
    said = capsys.readouterr()
    if expected:
        page = (tmp_path / expected).parent / REPORT_NAME
        assert (done, said.out) == (0, f"{page.resolve()}\n")
        assert "Storm Bow" in page.read_text(encoding="utf-8")
    else:
        assert (done, said.out) == (1, "")
        assert "KORVANTIS_HISTORY=off" in said.err
        assert not list(tmp_path.rglob(REPORT_NAME))


# ---------------------------------------------------------------------------
# a file that is not a price history, or that cannot be written for a while


def storm_bows(count):
    """Rows with an invalid sign: one history line each, no browser action."""
    return [(f"Storm Bow {n}", 40, "*", 0.1) for n in range(1, count + 1)]


def sign_lines(cycle, count, first=1):
    return [line(cycle, f"Storm Bow {n}", "invalid sign") for n in range(first, first + count)]


@pytest.mark.parametrize("foreign", [
    b"name,price\r\nDragon Egg,10\r\n",
    # no byte-order mark
    HISTORY_HEADER[3:] + b"2024-01-01 00:00:00,x,y,repriced,1,1,1,1,1.00,\r\n",
    b"\xef\xbb\xbftime;cycle;item\r\n",
    b"\x00" * 100,
])
def test_a_file_that_is_not_a_price_history_is_left_alone(run, foreign):
    run.history.write_bytes(foreign)

    run.run(storm_bows(3))

    assert run.history.read_bytes() == foreign
    cycle_one = os.path.basename(run.res_path)
    told = [value for value in run.events.printed() if isinstance(value, tuple)]
    assert told == [(HISTORY_FOREIGN_TEXT, str(run.history))]

    # Once the file is moved away, the next pass writes the lines kept so far.
    run.history.rename(run.folder / "mine.csv")
    run.run(storm_bows(1))
    assert read_history(run.history) == (sign_lines(cycle_one, 3)
                                         + sign_lines(os.path.basename(run.res_path), 1))
    assert [value for value in run.events.printed() if isinstance(value, tuple)] == []


class LockingOpen:
    """Stands in for the built-in `open`: the history file cannot be opened
    the first `refusals` times (as while Excel has it open on Windows)."""

    def __init__(self, history, refusals):
        self.history, self.left = str(history), refusals

    def __call__(self, path, *args, **kwargs):
        if str(path) == self.history and self.left > 0:
            self.left -= 1
            raise PermissionError(errno.EACCES, "Permission denied", str(path))
        return open(path, *args, **kwargs)


def told(events):
    return [value for value in events.printed() if isinstance(value, tuple)]


def test_lines_wait_while_the_file_is_locked_and_go_out_once_it_is_not(run, monkeypatch):
    # Locked for the three lines of the first pass and the first of the second.
    monkeypatch.setattr(korvantis, "open", LockingOpen(run.history, 4), raising=False)
    locked = (HISTORY_UNWRITABLE_TEXT, str(run.history),
              str(PermissionError(errno.EACCES, "Permission denied", str(run.history))))

    run.run(storm_bows(3))
    cycle_one = os.path.basename(run.res_path)
    # Created whole, header and all; only opening it is refused.
    assert run.history.read_bytes() == HISTORY_HEADER
    assert told(run.events) == [locked]  # once per pass, however many lines wait
    assert statuses(run.df) == [(3, 0)] * 3

    run.run(storm_bows(3))

    assert told(run.events) == [locked]
    assert statuses(run.df) == [(3, 0)] * 3
    assert read_history(run.history) == (sign_lines(cycle_one, 3)
                                         + sign_lines(os.path.basename(run.res_path), 3))


class CutOnce:
    """Stands in for `open`: the history file takes `keep` more bytes and then
    no more, as a disk that fills up: a write gets a short count while bytes
    go in, and the first write after that raises `stop` (None: writes nothing
    and returns 0). Then the disk is freed, and every later write goes through."""

    def __init__(self, history, keep, stop):
        self.history, self.left, self.stop = str(history), keep, stop
        self.done = False

    def __call__(self, path, *args, **kwargs):
        file = open(path, *args, **kwargs)
        if str(path) != self.history or self.done:
            return file
        return CutFile(file, self)


class CutFile:
    def __init__(self, file, cut):
        self.file, self.cut = file, cut

    def write(self, data):
        if self.cut.done:
            return self.file.write(data)
        if self.cut.left == 0:
            self.cut.done = True
            if self.cut.stop is None:
                return 0
            raise self.cut.stop
        written = self.file.write(data[:self.cut.left])
        self.cut.left -= written
        return written

    def __getattr__(self, name):
        return getattr(self.file, name)


FULL_DISK = OSError(errno.ENOSPC, "No space left on device")


# The file is created whole with its header; the first write to it is the
# first line: cut at its start, in it and just before its end.
@pytest.mark.parametrize("keep", [0, 2, 30, 60])
@pytest.mark.parametrize("stop", [FULL_DISK, None, KeyboardInterrupt()],
                         ids=["full disk", "nothing written", "interrupt"])
def test_a_write_cut_short_neither_loses_nor_doubles_a_byte(run, monkeypatch, keep, stop):
    monkeypatch.setattr(korvantis, "open", CutOnce(run.history, keep, stop), raising=False)
    interrupted = isinstance(stop, KeyboardInterrupt)

    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            run.run(storm_bows(3))
    else:
        run.run(storm_bows(3))
    cycle_one = os.path.basename(run.res_path)
    if interrupted:
        first = f"{STAMP},{cycle_one},Storm Bow 1,invalid sign,,,,,,\r\n".encode()
        assert run.history.read_bytes() == HISTORY_HEADER + first[:keep]
    said = told(run.events)
    run.run(storm_bows(1))

    assert read_history(run.history) == (sign_lines(cycle_one, 1 if interrupted else 3)
                                         + sign_lines(os.path.basename(run.res_path), 1))
    # A file that takes no more is said once; an interrupt ends the pass.
    if interrupted:
        assert said == []
    else:
        assert len(said) == 1 and said[0][:2] == (HISTORY_UNWRITABLE_TEXT, str(run.history))


# A file left by a process killed while it wrote the header (an empty file
# too) is finished, not replaced.
@pytest.mark.parametrize("kept", [0, 2, 30, len(HISTORY_HEADER) - 1])
def test_a_header_cut_short_is_finished(run, kept):
    run.history.write_bytes(HISTORY_HEADER[:kept])

    run.run(storm_bows(2))

    assert read_history(run.history) == sign_lines(os.path.basename(run.res_path), 2)


# ---------------------------------------------------------------------------
# what the file holds


# Names as the seller typed them, and as a spreadsheet shows them from the
# file: a text that would start a formula is shown behind an apostrophe.
NAMES = {
    'Sword, "Sharp"': 'Sword, "Sharp"',
    "龙蛋 Ω": "龙蛋 Ω",
    "two\nlines": "two\nlines",
    " spaced ": " spaced ",
    "emoji 🐉": "emoji 🐉",
    "=1+1": "'=1+1",
    '=HYPERLINK("http://example.com","x")': "'=HYPERLINK(\"http://example.com\",\"x\")",
    "+10": "'+10",
    "-Sale-": "'-Sale-",
    "@SUM(A1)": "'@SUM(A1)",
    "\tTabbed": "'\tTabbed",
    "\rReturned": "'\rReturned",
    "'=quoted": "''=quoted",
    "''@twice": "'''@twice",
    "'plain": "'plain",
    "a=b": "a=b",
}


def test_item_names_of_any_kind_survive_the_file_as_excel_reads_it(run):
    names = list(NAMES)

    run.run([(name, 40, "*", 0.1) for name in names])
    run.run([(name, 40, "*", 0.1) for name in names[:1]])

    # The reader's rule gives back every name exactly.
    lines = read_history(run.history)
    assert [entry["item"] for entry in lines] == names + names[:1]
    # Read as a spreadsheet reads a CSV file with a byte-order mark: no field
    # starts a formula.
    table = pd.read_csv(run.history, encoding="utf-8-sig", keep_default_na=False, dtype=str)
    assert list(table.columns) == HISTORY_COLUMNS
    assert table["item"].tolist() == list(NAMES.values()) + list(NAMES.values())[:1]
    assert table["time"].tolist() == [STAMP] * (len(names) + 1)
    # The breaks inside names are quoted, not line ends.
    assert run.history.read_bytes().count(b"\r\n") == 1 + len(names) + 1
    # korvantis-report gets every name back exactly, by the contract's rule.
    assert report_history(run.history).lines["item"].tolist() == names + names[:1]
    assert [guarded(name) for name in NAMES] == list(NAMES.values())
    assert [unguarded(stored) for stored in NAMES.values()] == names


# ---------------------------------------------------------------------------
# two processes and one new history

# One process's part: in each round, wait for the other process, then a pass
# over three rows with invalid signs (a history line each, no browser) into
# that round's new history.
APPENDER = """
import os, sys
import pandas as pd
import korvantis

folder, me, other, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
for n in range(rounds):
    open(os.path.join(folder, f"ready-{n}-{me}"), "w").close()
    while not os.path.exists(os.path.join(folder, f"ready-{n}-{other}")):
        pass
    os.environ["KORVANTIS_HISTORY"] = os.path.join(folder, f"history-{n}.csv")
    names = [f"{me} {n} {row}" for row in range(3)]
    df = pd.DataFrame({"name": names, "price": 40, "sign": "*", "floating": 0.1,
                       "price1": 44.0, "price2": 36.0, "sign2": 0, "modified": 0})
    korvantis.get_res(2, "", "", "", df, df["name"].values,
                      os.path.join(folder, f"{me}-{n}res.xlsx"), 0, "", None, ["tab"])
"""
ROUNDS = 60


def test_two_processes_creating_one_history_keep_one_header_and_whole_lines(tmp_path):
    processes = [subprocess.Popen([sys.executable, "-c", APPENDER, str(tmp_path), me, other,
                                   str(ROUNDS)], stdout=subprocess.DEVNULL)
                 for me, other in (("a", "b"), ("b", "a"))]
    assert [process.wait(300) for process in processes] == [0, 0]

    for n in range(ROUNDS):
        lines = read_history(tmp_path / f"history-{n}.csv")
        assert sorted(entry["item"] for entry in lines) == sorted(
            f"{me} {n} {row}" for me in "ab" for row in range(3))
        assert {entry["outcome"] for entry in lines} == {"invalid sign"}
    # No draft of either process is left beside the histories.
    assert not list(tmp_path.glob("*.new"))


def test_a_new_history_that_another_process_opens_at_once_leaves_no_draft(run, monkeypatch):
    # The other process opens the history to append the moment it has its
    # name, and keeps it open while this one goes on: Windows then refuses
    # to remove any other name of that file.
    held = []
    for name in ("link", "rename"):
        def taking_the_name(source, target, real=getattr(os, name)):
            real(source, target)
            if str(target).endswith(".csv"):
                held.append(open(target, "rb"))
        monkeypatch.setattr(os, name, taking_the_name)
    try:
        run.run(storm_bows(2))
    finally:
        for file in held:
            file.close()

    assert held
    assert read_history(run.history) == sign_lines(os.path.basename(run.res_path), 2)
    assert not list(run.folder.glob("*.new"))


def test_a_history_on_a_file_system_without_links_is_created_whole(run, monkeypatch):
    def no_links(source, target):
        raise PermissionError(errno.EPERM, "Operation not permitted")

    monkeypatch.setattr(os, "link", no_links)

    run.run(storm_bows(2))

    assert read_history(run.history) == sign_lines(os.path.basename(run.res_path), 2)
    assert not list(run.folder.glob("*.new"))


# ---------------------------------------------------------------------------
# a kill at any instant: the change sent, a torn last line, the disk

EGG = [("Dragon Egg", 10, "+-", 0.1)]


class ConfirmWatch(ScriptedDriver):
    """The scripted page, keeping the history file's last line as each
    confirm click goes out: what a kill right after the click leaves."""

    history = None

    def __init__(self, events):
        super().__init__(events)
        self.at_confirm = []

    def _click(self, element):
        if element.role == "confirm button":
            self.at_confirm.append(read_history(self.history)[-1])
        super()._click(element)


def test_each_change_is_in_the_history_as_sent_before_its_confirm(run, monkeypatch):
    monkeypatch.setattr(ConfirmWatch, "history", run.history)

    driver = run.run(EGG, RESULTS, driver_class=ConfirmWatch)

    cycle = os.path.basename(run.res_path)
    sent = [line(cycle, "Dragon Egg", "sent", 1, 2, "9.00", "11.00", "10.00", was="9.50 12.00"),
            line(cycle, "Dragon Egg", "sent", 2, 1, "9.00", "11.00", "10.00")]
    assert driver.at_confirm == sent
    # Each one settled by its outcome's line just after it.
    assert [entry["outcome"] for entry in read_history(run.history)] == ["sent", "repriced"] * 2


# The shown prices of the ticked listings (None: an entry that shows no
# price); a near miss beside them shows 1.00, which is no listing of the item.
@pytest.mark.parametrize("shown, was", [
    (["¥12.00"], "12.00"),
    (["¥12.00", "¥9.50"], "9.50 12.00"),
    (["$1,234.50", "US$ 7"], "7.00 1234.50"),
    (["¥10.00", "¥10.00"], "10.00"),
    (["¥10.001", "¥9.999"], "10.00"),
    (["sold", "¥8.25"], "8.25"),
    ([None, "¥8.25"], "8.25"),
    ([None], ""),
])
def test_the_was_field_holds_the_prices_the_ticked_listings_showed(run, shown, was):
    page = listing_page(*[("Dragon Egg", text) if text else "Dragon Egg" for text in shown],
                        ("Dragon Eggs", "¥1.00"))

    run.run(EGG, {"Dragon Egg": [page]})

    assert [(entry["outcome"], entry["listings"], entry["was"])
            for entry in read_history(run.history)] == [
        ("sent", str(len(shown)), was), ("repriced", str(len(shown)), was)]


WHOLE_LINE = (b"2023-12-31 09:30:05,price20231231 09-30-05res.xlsx,Alpha,not found,,,9.00,11.00,"
              b",,\r\n")


# A kill or a power cut in the middle of an append: the last line has no
# line end, here in an open quote and in a plain field.
@pytest.mark.parametrize("torn", [
    b'2023-12-31 09:30:07,price20231231 09-30-05res.xlsx,"Gamma ',
    b"2023-12-31 09:30:07,price20231231 09-30-05res.xlsx,Gamma,not fo",
], ids=["open quote", "plain field"])
def test_a_torn_last_line_is_the_only_line_lost(run, torn):
    run.history.write_bytes(HISTORY_HEADER + WHOLE_LINE + torn)

    run.run(EGG + storm_bows(1), RESULTS)

    assert run.history.read_bytes().startswith(HISTORY_HEADER + WHOLE_LINE + torn + b"\r\n")
    report = report_history(run.history)
    assert report.skipped == 1
    assert [(entry.item, entry.outcome, entry.page) for entry in report.lines.fillna(0).itertuples()
            ] == [("Alpha", "not found", 0), ("Dragon Egg", "repriced", 1),
                  ("Dragon Egg", "repriced", 2), ("Storm Bow 1", "invalid sign", 0)]


def test_a_history_of_the_earlier_header_keeps_its_columns(run):
    earlier_line = WHOLE_LINE.replace(b",,\r\n", b",\r\n")
    run.history.write_bytes(EARLIER_HISTORY_HEADER + earlier_line)

    run.run(EGG, RESULTS)

    raw = run.history.read_bytes()
    assert raw.startswith(EARLIER_HISTORY_HEADER + earlier_line)
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
    assert rows[0] == HISTORY_COLUMNS[:-1]
    assert {len(row) for row in rows} == {len(HISTORY_COLUMNS) - 1}
    assert [row[3] for row in rows[1:]] == ["not found"] + ["sent", "repriced"] * 2
    report = report_history(run.history)
    assert report.skipped == 0
    assert report.lines["item"].tolist() == ["Alpha", "Dragon Egg", "Dragon Egg"]
    assert report.lines["was"].tolist() == ["", "", ""]


class DiskRecorder:
    """Stands in for os.fsync and os.replace: what each synced (a file's or
    a folder's path, and how many lines a history held then) and moved."""

    def __init__(self, monkeypatch, history):
        self.history, self.events = str(history), []
        fsync, replace = os.fsync, os.replace

        def recorded_fsync(descriptor):
            path = os.readlink(f"/proc/self/fd/{descriptor}")
            lines = len(read_history(path)) if path == self.history else None
            self.events.append(("fsync", path, lines))
            fsync(descriptor)

        def recorded_replace(source, target):
            replace(source, target)
            self.events.append(("replace", os.path.realpath(source), os.path.realpath(target)))

        monkeypatch.setattr(os, "fsync", recorded_fsync)
        monkeypatch.setattr(os, "replace", recorded_replace)


# Wine shows Linux's /proc too, of its own process: Linux only.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="names open files by /proc")
def test_every_history_line_and_workbook_reaches_the_disk_before_it_counts(monkeypatch,
                                                                          tmp_path):
    folder = tmp_path.resolve()
    run = Pass(monkeypatch, folder)
    disk = DiskRecorder(monkeypatch, run.history)

    run.run(EGG + storm_bows(2), RESULTS)

    # The history: synced after each line is appended, every line once.
    lines = len(read_history(run.history))
    assert [event[2] for event in disk.events if event[1] == str(run.history)] == list(
        range(1, lines + 1))
    # The result workbook: each write synced before it takes the workbook's
    # name, and the folder after.
    moves = [at for at, event in enumerate(disk.events) if event[0] == "replace"]
    assert moves and all(disk.events[at][2] == run.res_path for at in moves)
    for at in moves:
        assert disk.events[at - 1] == ("fsync", disk.events[at][1], None)
        assert disk.events[at + 1] == ("fsync", str(folder), None)

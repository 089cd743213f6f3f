"""Told, not silent: whole cycles in the real headless Chromium against the
local marketplace when the seller's session has expired, when the listings
page has changed, and when every row fails the same way; the evidence kept
beside the result workbook; the summary line of each cycle; and the alerts,
sent through apprise's JSON target to a receiver on 127.0.0.1.

In-process cycles bind a clock whose pauses last a fiftieth of their length.
"""

import base64
import datetime
import json
import os
import sys
import types
from pathlib import Path

import pandas as pd
import pytest
import schedule

import korvantis
from facts import (
    CYCLE_FAILED_TEXT,
    EVIDENCE_FAILED_TEXT,
    EVIDENCE_FILES_KEPT,
    EVIDENCE_FOLDER,
    EVIDENCE_TEXT,
    GIVEN_UP_IN_A_ROW,
    GIVEN_UP_TEXT,
    NO_SEARCH_BOX_TEXT,
    NOT_ON_LISTINGS_TEXT,
    OFFLINE_LISTINGS_URL,
    READY_MARKER,
    SEND_FAILED_TEXT,
    STOPPED_EARLY_TEXT,
    SUMMARY_TEXT,
)
from helpers import LocalServer, QuietHandler, module_entry_names, sha256, statuses, write_workbook
from localmarket.server import LOGIN_PATH, LOGIN_TITLE
from stand_ins import Console, Events, RecordingClock, ScriptedDriver, work_table
from test_faults import FaultSwitch

# Rows of the price workbook: (name, price, sign, floating), on the default
# shop of conftest: a1 and a3 are "Dragon Egg", a5 "Phoenix Feather", a6
# "Shadow Blade", a2 "Golden dragon egg".
DRAGON = ("Dragon Egg", 10, "+-", 0.1)
PHOENIX = ("Phoenix Feather", 7, "-", 0.2)
BLADE = ("Shadow Blade", 30, "+", 0.1)
GOLDEN = ("Golden dragon egg", 25, "+", 0.1)
# A name that is no text cannot be typed into the search box: every attempt fails.
ODD = ("Odd Relic", 5, "+", 0.1)
REPRICED, TO_DO, GIVEN_UP, UNCONFIRMED = (0, 1), (0, 0), (5, 0), (6, 0)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
START = datetime.datetime(2031, 5, 6, 7, 0, 0)
# How long each cycle of MainRun lasts on its clock, and the time from the
# start of one cycle to the start of the next: the cycle and the interval.
TOOK = datetime.timedelta(minutes=1, seconds=23)
CYCLE_TO_CYCLE = TOOK + datetime.timedelta(minutes=1)


def png_size(data):
    """(width, height) of a PNG image, read from its header chunk."""
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR", data[:16]
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


class Book:
    """The operator's price workbook in a folder of its own."""

    def __init__(self, folder, *rows):
        folder.mkdir(exist_ok=True)
        self.folder = folder
        self.rows = list(rows)
        self.path = write_workbook(folder / "price.xlsx", self.rows)
        self.hash = sha256(self.path)

    def results(self):
        """Statuses of each result workbook, oldest first."""
        return [statuses(pd.read_excel(path)) for path in sorted(self.folder.glob("*res.xlsx"))]

    def evidence(self):
        return sorted((self.folder / EVIDENCE_FOLDER).glob("*"))

    def unchanged(self):
        return sha256(self.path) == self.hash


class Receiver(LocalServer):
    """A notification service on 127.0.0.1 that keeps every JSON message
    posted to it and answers with the status in `answer`."""

    def __init__(self):
        self.messages = []
        self.answer = 200
        receiver = self

        class Handler(QuietHandler):
            def do_POST(self):  # noqa: N802 - the base class's name
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                receiver.messages.append(json.loads(body))
                self.send_response(receiver.answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler)
        self.address = f"json://127.0.0.1:{self.port}/alerts"


@pytest.fixture
def receiver(monkeypatch):
    service = Receiver()
    monkeypatch.setenv("KORVANTIS_NOTIFY", service.address)
    yield service
    service.stop()


@pytest.fixture
def marketplace(monkeypatch, shop, chromedriver):
    srv = shop()
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", srv.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", chromedriver)
    for name in ("KORVANTIS_NOTIFY", "KORVANTIS_NOTIFY_EVERY_CYCLE", "KORVANTIS_KEEP_GOING",
                 "KORVANTIS_HEARTBEAT"):
        monkeypatch.delenv(name, raising=False)
    return srv


@pytest.fixture
def console(monkeypatch):
    events = Events()
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events, 0.02), raising=False)
    return events


def lines(events, text):
    return [line for line in events.printed() if isinstance(line, tuple) and line[0] == text]


class Enough(BaseException):
    """Ends main once the test has seen enough cycles; no Exception, so that
    keep-going does not take it for a failed cycle."""


class MainRun:
    """korvantis.main in this process: one clock for the timer package and the
    cycles: each cycle lasts TOOK on it, and each of main's one-second polls
    moves it on by 20 seconds, so that a cycle starts a minute after the last
    one ended. `arrange(n)` sets up the world before cycle n (from 0); main
    ends once `cycles` cycles have ended."""

    def __init__(self, monkeypatch, book, port, cycles, arrange=lambda n: None):
        self.clock = START
        self.ended = 0
        self.running = False
        self.events = Events()
        run = self

        class Now(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return run.clock

        fake_datetime = types.SimpleNamespace(datetime=Now, timedelta=datetime.timedelta,
                                              time=datetime.time, date=datetime.date)
        real_main1 = korvantis.main1

        def main1(file_path, chrome_port):
            arrange(self.ended)
            self.running = True
            try:
                return real_main1(file_path, chrome_port)
            finally:
                self.clock += TOOK
                self.running = False
                self.ended += 1

        def after_pause(seconds):
            if self.running:
                return
            if self.ended == cycles:
                raise Enough
            self.clock += datetime.timedelta(seconds=20)

        answers = iter([str(book.path), "1", port])
        schedule.clear()
        monkeypatch.setattr(schedule, "datetime", fake_datetime)
        monkeypatch.setattr(korvantis, "datetime", fake_datetime, raising=False)
        monkeypatch.setattr(korvantis, "input", lambda question: next(answers), raising=False)
        monkeypatch.setattr(korvantis, "main1", main1)
        monkeypatch.setattr(korvantis, "print", Console(self.events), raising=False)
        monkeypatch.setattr(korvantis, "time", RecordingClock(self.events, 0.02, after_pause),
                            raising=False)

    def run(self):
        try:
            with pytest.raises(Enough):
                korvantis.main()
        finally:
            schedule.clear()
        return self

    def summaries(self):
        return lines(self.events, SUMMARY_TEXT)


def cycle_start(n):
    """The start of MainRun's cycle n (from 0)."""
    return START + n * CYCLE_TO_CYCLE


def summary(counts, n):
    """The summary line of MainRun's cycle n (from 0)."""
    return (SUMMARY_TEXT, counts, "用时 0:01:23",
            "下一轮 " + cycle_start(n + 1).strftime("%Y-%m-%d %H:%M:%S"))


# ---------------------------------------------------------------------------
# a signed-out browser or a changed page ends the pass before its first row


# The fault, the error (None: the sign-in page's), and a text that the page
# saved as evidence shows and one it does not.
@pytest.mark.parametrize("fault, reason, shown, not_shown", [
    pytest.param({"signed_out": True}, None, LOGIN_TITLE, "item-list", id="signed out"),
    pytest.param({"renamed_classes": True}, NO_SEARCH_BOX_TEXT, 'class="search-form"',
                 'class="form-inline"', id="renamed classes"),
    pytest.param({"missing": {"search_box": -1}}, NO_SEARCH_BOX_TEXT, 'class="form-inline"',
                 'name="q"', id="no search box"),
])
def test_a_pass_off_the_listings_page_ends_before_its_first_row(marketplace, console, chromium,
                                                                 tmp_path, fault, reason, shown,
                                                                 not_shown):
    marketplace.set_faults(**fault)
    book = Book(tmp_path / "book", DRAGON, PHOENIX, BLADE)
    before = marketplace.state()["listings"]
    if reason is None:
        reason = NOT_ON_LISTINGS_TEXT.format(
            f"{marketplace.url}{LOGIN_PATH}?next=%2Fzh%2Flistings%2Fonsale", LOGIN_TITLE)

    with pytest.raises(RuntimeError) as caught:
        korvantis.main1(str(book.path), chromium.port)

    assert str(caught.value) == reason
    assert module_entry_names(caught.value) == [
        "korvantis.main1", "korvantis.start", "korvantis.get_res"]
    # Every row stays to do, and the result workbook says so.
    assert book.results() == [[TO_DO, TO_DO, TO_DO]]
    # No bulk change, no tick, every price as it was: nothing was typed.
    state = marketplace.state()
    assert state["history"] == [] and state["ticks"] == [] and state["listings"] == before
    # In seconds: no row was tried again. A sign-in page is seen as soon as
    # the listings page is opened, a page without a search box once the first
    # search begins (the item is named).
    named = [line for line in console.printed() if line in (DRAGON[0], PHOENIX[0], BLADE[0])]
    assert named == ([] if "signed_out" in fault else [DRAGON[0]])
    assert sum(console.pauses()) < 15
    # The page as the browser showed it, named by the cycle and the first item.
    [(_, screenshot, markup)] = lines(console, EVIDENCE_TEXT)
    assert book.evidence() == [Path(markup), Path(screenshot)]
    [result] = book.folder.glob("*res.xlsx")
    assert Path(screenshot).name == result.stem + " Dragon Egg.png"
    width, height = png_size(Path(screenshot).read_bytes())
    assert width >= 100 and height >= 100
    page = Path(markup).read_text(encoding="utf-8")
    assert shown in page and not_shown not in page
    assert book.unchanged()


def test_a_session_that_expires_mid_pass_ends_it_at_the_next_search(marketplace, console, chromium,
                                                                    tmp_path, monkeypatch):
    book = Book(tmp_path / "book", DRAGON, PHOENIX, BLADE)

    def expire_once_dragon_is_repriced(seconds):
        if marketplace.state()["history"]:
            marketplace.set_faults(signed_out=True)

    monkeypatch.setattr(korvantis, "time",
                        RecordingClock(console, 0.02, expire_once_dragon_is_repriced))

    with pytest.raises(RuntimeError, match="^not on the listings page: "):
        korvantis.main1(str(book.path), chromium.port)

    # The row done before keeps its outcome; the others stay to do.
    assert book.results() == [[REPRICED, TO_DO, TO_DO]]
    assert [change["ids"] for change in marketplace.state()["history"]] == [["a1", "a3"]]
    [(_, screenshot, _)] = lines(console, EVIDENCE_TEXT)
    assert Path(screenshot).name.endswith("res Phoenix Feather.png")


def test_a_cycle_after_sign_in_is_restored_reprices_again_under_keep_going(
        monkeypatch, marketplace, chromium, tmp_path, receiver):
    monkeypatch.setenv("KORVANTIS_KEEP_GOING", "1")
    book = Book(tmp_path / "book", DRAGON, PHOENIX)

    def arrange(cycle):
        # The second cycle finds the session expired; the third signed in again.
        marketplace.set_faults(signed_out=cycle == 1)

    run = MainRun(monkeypatch, book, chromium.port, cycles=3, arrange=arrange).run()

    assert book.results() == [[REPRICED, REPRICED], [TO_DO, TO_DO], [REPRICED, REPRICED]]
    changes = [change["ids"] for change in marketplace.state()["history"]]
    assert changes == [["a1", "a3"], ["a5"]] * 2
    [failed] = [line for line in run.events.printed()
                if isinstance(line, tuple) and line[1:] == (CYCLE_FAILED_TEXT,)]
    assert failed[0] == cycle_start(1) + TOOK
    # A summary line ends each cycle, the failed one included.
    assert run.summaries() == [
        summary("repriced 2", 0), summary("to do 2", 1), summary("repriced 2", 2)
    ]
    # The failed cycle, and only it, reached the seller, with the page attached.
    [alert] = receiver.messages
    cycle_name = "price20310506 07-02-23res.xlsx"
    assert alert["title"] == "korvantis: a cycle failed"
    reason = NOT_ON_LISTINGS_TEXT.format(
        f"{marketplace.url}{LOGIN_PATH}?next=%2Fzh%2Flistings%2Fonsale", LOGIN_TITLE)
    assert alert["message"].splitlines() == [
        "korvantis: a cycle failed",
        "cycle: " + cycle_name,
        "rows: to do 2",
        "reason: " + reason,
        "took: 0:01:23; next cycle: 2031-05-06 07:04:46",
    ]
    [attachment] = alert["attachments"]
    assert attachment["filename"] == "price20310506 07-02-23res Dragon Egg.png"
    image = base64.b64decode(attachment["base64"])
    assert image == (book.folder / EVIDENCE_FOLDER / attachment["filename"]).read_bytes()
    assert png_size(image)[0] > 0
    assert book.unchanged()


def test_a_first_pass_that_ends_early_is_told_before_main_ends(monkeypatch, marketplace, chromium,
                                                               tmp_path, receiver):
    marketplace.set_faults(renamed_classes=True)
    book = Book(tmp_path / "book", DRAGON)
    run = MainRun(monkeypatch, book, chromium.port, cycles=1)

    try:
        with pytest.raises(RuntimeError, match="has no search box"):
            korvantis.main()
    finally:
        schedule.clear()

    [alert] = receiver.messages
    assert alert["title"] == "korvantis: a pass ended early"
    assert alert["message"].splitlines()[2:] == [
        "rows: to do 1", "reason: " + NO_SEARCH_BOX_TEXT,
        "took: 0:01:23; next cycle: none, korvantis ends"]
    assert len(alert["attachments"]) == 1
    assert run.summaries() == []


# ---------------------------------------------------------------------------
# futile retries end; one odd row costs only its own attempts


def test_rows_given_up_in_a_row_for_the_same_error_end_the_pass(monkeypatch, marketplace, chromium,
                                                               tmp_path, receiver):
    # The bulk change-price button is gone from every page: each row with an
    # exact title fails at the same lookup.
    marketplace.set_faults(missing={"bulk_button": -1})
    book = Book(tmp_path / "book", DRAGON, PHOENIX, BLADE, GOLDEN)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    # Two sweeps over all four rows, then three given up in a row: the fourth
    # stays to do.
    assert book.results() == [[GIVEN_UP, GIVEN_UP, GIVEN_UP, TO_DO]]
    printed = run.events.printed()
    worked = [line for line in printed if line in [row[0] for row in book.rows]]
    assert worked == [row[0] for row in book.rows] * 2 + [DRAGON[0], PHOENIX[0], BLADE[0]]
    stop = (STOPPED_EARLY_TEXT, "NoSuchElementException", GIVEN_UP_IN_A_ROW)
    assert printed.count(stop) == 1
    assert printed.index(stop) > printed.index(lines(run.events, GIVEN_UP_TEXT)[-1])
    assert marketplace.state()["history"] == []
    # Each given-up row left its page; the console named the files.
    kept = lines(run.events, EVIDENCE_TEXT)
    assert [Path(png).name.split("res ")[1] for _, png, _ in kept] == [
        "Dragon Egg.png", "Phoenix Feather.png", "Shadow Blade.png"]
    assert book.evidence() == sorted(Path(path) for line in kept for path in line[1:])
    assert run.summaries() == [
        summary("given up 3, to do 1", 0)]
    [alert] = receiver.messages
    assert alert["title"] == "korvantis: a pass ended early"
    assert alert["message"].splitlines()[2:4] == [
        "rows: given up 3, to do 1", "reason: 3 rows in a row given up for NoSuchElementException"]
    assert [item["filename"] for item in alert["attachments"]] == [Path(kept[-1][1]).name]
    assert book.unchanged()


def test_one_odd_row_among_good_ones_costs_only_its_own_attempts(monkeypatch, marketplace, chromium,
                                                                 tmp_path, receiver):
    book = Book(tmp_path / "book", DRAGON, ODD, PHOENIX, BLADE)
    run = MainRun(monkeypatch, book, chromium.port, cycles=1)
    # Every search for the odd row shows a page without its ready marker.
    faults = {row[0]: {"missing": {}} for row in book.rows}
    faults[ODD[0]] = {"missing": {"ready_marker": 1}}
    monkeypatch.setattr(korvantis, "print", FaultSwitch(run.events, marketplace, faults))

    run.run()

    assert book.results() == [[REPRICED, GIVEN_UP, REPRICED, REPRICED]]
    printed = run.events.printed()
    assert [line for line in printed if line in [row[0] for row in book.rows]] == [
        DRAGON[0], ODD[0], PHOENIX[0], BLADE[0], ODD[0], ODD[0]]
    assert lines(run.events, STOPPED_EARLY_TEXT) == []
    [(_, name, reason)] = lines(run.events, GIVEN_UP_TEXT)
    assert name == ODD[0] and reason.startswith("NoSuchElementException: ")
    [(_, screenshot, _)] = lines(run.events, EVIDENCE_TEXT)
    assert Path(screenshot).name.endswith("res Odd Relic.png")
    assert run.summaries() == [
        summary("repriced 3, given up 1", 0)]
    [alert] = receiver.messages
    assert alert["title"] == "korvantis: rows given up"
    assert alert["message"].splitlines()[2] == "rows: repriced 3, given up 1"
    assert book.unchanged()


def test_the_summary_counts_a_change_not_seen_through(monkeypatch, marketplace, chromium,
                                                      tmp_path):
    marketplace.set_faults(dialog_never_closes=True)
    book = Book(tmp_path / "book", DRAGON, BLADE)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    assert book.results() == [[UNCONFIRMED, UNCONFIRMED]]
    assert run.summaries() == [summary("unconfirmed 2", 0)]


# ---------------------------------------------------------------------------
# alerts


def test_a_failed_delivery_does_not_stop_the_cycles(monkeypatch, marketplace, chromium, tmp_path,
                                                    receiver):
    monkeypatch.setenv("KORVANTIS_NOTIFY_EVERY_CYCLE", "yes")
    receiver.answer = 500
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=2).run()

    # Both cycles repriced and tried to tell; each failure is one line.
    assert book.results() == [[REPRICED], [REPRICED]]
    assert [message["title"] for message in receiver.messages] == ["korvantis: a cycle ended"] * 2
    assert receiver.messages[0]["message"].splitlines()[1:3] == [
        "cycle: price20310506 07-00-00res.xlsx", "rows: repriced 1"]
    assert receiver.messages[0].get("attachments", []) == []
    assert lines(run.events, SEND_FAILED_TEXT) == [
        (SEND_FAILED_TEXT, "korvantis: a cycle ended", "the notification service did not take it")
    ] * 2
    assert len(run.summaries()) == 2


def test_every_cycle_is_told_only_when_asked(monkeypatch, marketplace, chromium, tmp_path,
                                             receiver):
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    assert book.results() == [[REPRICED]]
    assert receiver.messages == [] and lines(run.events, SEND_FAILED_TEXT) == []
    assert run.summaries() == [summary("repriced 1", 0)]


@pytest.mark.parametrize("every_cycle", ["2", "sometimes"])
def test_an_every_cycle_setting_that_is_no_yes_is_refused_at_start(monkeypatch, every_cycle):
    monkeypatch.setenv("KORVANTIS_NOTIFY_EVERY_CYCLE", every_cycle)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(ValueError, match="KORVANTIS_NOTIFY_EVERY_CYCLE must be 1, true, yes or on"):
        korvantis.main()

    assert asked == []


def test_a_missing_library_with_the_setting_given_is_refused_at_start(monkeypatch):
    monkeypatch.setenv("KORVANTIS_NOTIFY", "json://127.0.0.1:9/alerts")
    # The library not installed: importing it fails.
    monkeypatch.setitem(sys.modules, "apprise", None)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(ImportError) as caught:
        korvantis.main()

    assert "pip install korvantis[notify]" in str(caught.value)
    assert "KORVANTIS_NOTIFY" in str(caught.value)
    assert asked == []
    assert module_entry_names(caught.value) == ["korvantis.main"]

    # Without the setting, the library is not needed: main asks its questions.
    monkeypatch.delenv("KORVANTIS_NOTIFY")
    with pytest.raises(AttributeError):  # the stand-in answers None, which has no strip
        korvantis.main()
    assert len(asked) == 1


# ---------------------------------------------------------------------------
# the evidence folder, on a scripted page: what it keeps, and a save that fails


@pytest.fixture
def scripted(monkeypatch, tmp_path):
    """get_res over a scripted page whose ready marker is never there, so that
    every row is given up; returns (events, driver, run)."""
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    events = Events()
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    driver = ScriptedDriver(events)
    driver.hide(READY_MARKER, None)
    res_path = tmp_path / "price20240101 00-00-00res.xlsx"

    def run(*names):
        df = work_table([(name, 10, "+", 0.1) for name in names], events=events)
        korvantis.get_res(2, OFFLINE_LISTINGS_URL, "", "", df, None, str(res_path), 0,
                          OFFLINE_LISTINGS_URL, driver, None)
        return statuses(df)

    return events, driver, run


def test_evidence_is_named_safely_and_only_the_newest_files_are_kept(scripted, tmp_path):
    events, driver, run = scripted
    folder = tmp_path / EVIDENCE_FOLDER
    folder.mkdir()
    # Older evidence than the folder keeps, oldest first.
    old = [folder / f"older {n:02}.png" for n in range(EVIDENCE_FILES_KEPT + 10)]
    for age, path in enumerate(reversed(old), start=1):
        path.write_bytes(b"old")
        os.utime(path, (1_000_000 - age, 1_000_000 - age))

    assert run('Rod: "A/B" <x>|y?*. ') == [GIVEN_UP]

    name = 'price20240101 00-00-00res Rod_ _A_B_ _x__y__'
    [(_, screenshot, markup)] = lines(events, EVIDENCE_TEXT)
    assert (screenshot, markup) == (str(folder / (name + ".png")), str(folder / (name + ".html")))
    kept = sorted(folder.iterdir())
    assert len(kept) == EVIDENCE_FILES_KEPT
    assert set(kept) == {Path(screenshot), Path(markup), *old[-(EVIDENCE_FILES_KEPT - 2):]}
    assert Path(markup).read_text(encoding="utf-8") == driver.page_source


def test_evidence_that_cannot_be_saved_is_one_line_and_the_pass_goes_on(scripted, monkeypatch):
    events, driver, run = scripted
    monkeypatch.setattr(driver, "save_screenshot", lambda path: False)

    assert run("Dragon Egg", "Phoenix Feather") == [GIVEN_UP, GIVEN_UP]

    assert lines(events, EVIDENCE_FAILED_TEXT) == [
        (EVIDENCE_FAILED_TEXT, "OSError: the browser's screenshot could not be written")] * 2
    assert lines(events, EVIDENCE_TEXT) == []
    assert [line[1] for line in lines(events, GIVEN_UP_TEXT)] == ["Dragon Egg", "Phoenix Feather"]

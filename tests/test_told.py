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
import re
import sys
from pathlib import Path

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
    LISTINGS_ELSEWHERE_TEXT,
    LISTINGS_OFF_SITE_TEXT,
    NO_SEARCH_BOX_TEXT,
    NOT_ON_LISTINGS_TEXT,
    OFFLINE_LISTINGS_URL,
    PARTLY_SENT_TEXT,
    READY_MARKER,
    SEND_FAILED_TEXT,
    STOPPED_EARLY_TEXT,
    SUMMARY_TEXT,
)
from harness import (
    BLADE,
    DRAGON,
    PHOENIX,
    START,
    Book,
    FaultSwitch,
    TOOK,
    MainRun,
    lines,
)
from helpers import LocalServer, QuietHandler, module_entry_names, statuses
from localmarket.server import LOGIN_PATH, LOGIN_TITLE
from stand_ins import Console, Events, RecordingClock, ScriptedDriver, work_table

# More rows of the price workbook, beside the harness's: a2 of the default
# shop is "Golden dragon egg".
GOLDEN = ("Golden dragon egg", 25, "+", 0.1)
# A name that is no text cannot be typed into the search box: every attempt fails.
ODD = ("Odd Relic", 5, "+", 0.1)
REPRICED, TO_DO, GIVEN_UP, UNCONFIRMED = (0, 1), (0, 0), (5, 0), (6, 0)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# How long each cycle of MainRun lasts on its clock, and the time from the
# start of one cycle to the start of the next: the cycle and the interval.
CYCLE_TO_CYCLE = TOOK + datetime.timedelta(minutes=1)


def png_size(data):
    """(width, height) of a PNG image, read from its header chunk."""
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR", data[:16]
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


# An evidence file's name: the cycle (its result workbook's name without the
# extension), the item as a file name can show it, and a tag of eight hex
# digits that tells apart items shown alike.
EVIDENCE_NAME = re.compile(r"(?P<cycle>.+?res) (?P<shown>.*) [0-9a-f]{8}\.(png|html)")


def evidence_of(path):
    """(cycle, item as shown) of an evidence file's name."""
    named = EVIDENCE_NAME.fullmatch(Path(path).name)
    assert named, path
    return named["cycle"], named["shown"]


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
def console(monkeypatch):
    events = Events()
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "time", RecordingClock(events, 0.02), raising=False)
    return events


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
    pytest.param({"sign_in_in_place": True}, None, LOGIN_TITLE, "item-list",
                 id="sign-in page at the listings address"),
    # The site's search form in the sign-in page's header: still signed out.
    pytest.param({"sign_in_in_place": True, "sign_in_with_search": True}, None, LOGIN_TITLE,
                 "item-list", id="sign-in page with a search form at the listings address"),
    pytest.param({"signed_out": True, "sign_in_with_search": True}, None, LOGIN_TITLE,
                 "item-list", id="signed out to a sign-in page with a search form"),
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
    sign_in = reason is None
    if sign_in:
        address = (f"{marketplace.url}{LOGIN_PATH}?next=%2Fzh%2Flistings%2Fonsale"
                   if "signed_out" in fault else marketplace.listings_url)
        reason = NOT_ON_LISTINGS_TEXT.format(address, LOGIN_TITLE)

    with pytest.raises(RuntimeError) as caught:
        korvantis.main1(str(book.path), chromium.port)

    assert str(caught.value) == reason
    # Said in one line that says what to do; signed in again, or with the
    # page back, the next start may pass.
    assert (caught.value.korvantis_said, caught.value.korvantis_same_next_time) == (True, False)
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
    assert named == ([] if sign_in else [DRAGON[0]])
    assert sum(console.pauses()) < 15
    # The page as the browser showed it, named by the cycle and the first item.
    [(_, screenshot, markup)] = lines(console, EVIDENCE_TEXT)
    assert book.evidence() == [Path(markup), Path(screenshot)]
    [result] = book.folder.glob("*res.xlsx")
    assert evidence_of(screenshot) == (result.stem, "Dragon Egg")
    assert Path(markup).name == Path(screenshot).stem + ".html"
    width, height = png_size(Path(screenshot).read_bytes())
    assert width >= 100 and height >= 100
    page = Path(markup).read_text(encoding="utf-8")
    assert shown in page and not_shown not in page
    assert book.unchanged()


# The listings address set is on shop.localhost; Chromium takes every
# *.localhost name for the loopback, where the marketplace answers to any.
SITE = "http://shop.localhost:{port}/zh/listings/onsale"


def move_listings(marketplace, moved, when):
    """A clock hook that sends the listings address to `moved` once the first
    row is repriced: at the pause before it is marked (`between rows`, so the
    next row's opening of the page is redirected) or at the pause after the
    next row opened the page (`within a row`, so its search is)."""
    at_pause = {"between rows": 2, "within a row": 4}[when]

    def hook(seconds):
        if seconds == at_pause and marketplace.state()["history"]:
            marketplace.set_faults(listings_moved_to=moved)
    return hook


# Where the listings address leads, when the move comes, and whether that
# address is on the seller's site.
@pytest.mark.parametrize("moved_to, when, on_site", [
    ("http://shop.localhost:{port}/zh/listings/onsale/all", "before", True),  # a longer path
    ("http://www.shop.localhost:{port}/zh/listings/onsale/all", "before", True),
    ("http://www.shop.localhost:{port}/zh/listings/onsale/all", "between rows", True),
    ("http://www.shop.localhost:{port}/zh/listings/onsale/all", "within a row", True),
    ("http://other.localhost:{port}/zh/listings/onsale/all", "before", False),
    ("http://other.localhost:{port}/zh/listings/onsale/all", "between rows", False),
    ("http://other.localhost:{port}/zh/listings/onsale/all", "within a row", False),
])
def test_listings_that_moved_are_worked_on_the_sellers_site_only(
        marketplace, console, chromium, tmp_path, monkeypatch, moved_to, when, on_site):
    listings_url = SITE.format(port=marketplace.port)
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", listings_url)
    moved = moved_to.format(port=marketplace.port)
    if when == "before":
        marketplace.set_faults(listings_moved_to=moved)
    else:
        monkeypatch.setattr(korvantis, "time",
                            RecordingClock(console, 0.02, move_listings(marketplace, moved, when)))
    book = Book(tmp_path / "book", DRAGON, PHOENIX)
    # The address the browser shows where the pass meets the moved page: a
    # search redirected keeps its query.
    shown = moved + ("?q=Phoenix+Feather" if when == "within a row" else "")

    if on_site:
        korvantis.main1(str(book.path), chromium.port)
        assert book.results() == [[REPRICED, REPRICED]]
        changes = [["a1", "a3"], ["a5"]]
    else:
        with pytest.raises(RuntimeError) as caught:
            korvantis.main1(str(book.path), chromium.port)
        assert str(caught.value) == LISTINGS_OFF_SITE_TEXT.format(shown, listings_url)
        # The row before the move keeps its outcome; no price was typed, no
        # listing ticked on the other site.
        repriced_before = when != "before"
        assert book.results() == [[REPRICED if repriced_before else TO_DO, TO_DO]]
        changes = [["a1", "a3"]] if repriced_before else []
        assert {tick["id"] for tick in marketplace.state()["ticks"]} == set(*changes)

    assert [change["ids"] for change in marketplace.state()["history"]] == changes
    # Said once, when the pass first met the page, whichever row that was.
    said = [line for line in console.printed()
            if isinstance(line, str) and line.startswith("the listings page shows at")]
    assert said == ([LISTINGS_ELSEWHERE_TEXT.format(shown, listings_url)] if on_site else [])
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
    assert evidence_of(screenshot)[1] == "Phoenix Feather"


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
    # The failure is reported as its line alone, without a traceback.
    printed = run.events.printed()
    reason = NOT_ON_LISTINGS_TEXT.format(
        f"{marketplace.url}{LOGIN_PATH}?next=%2Fzh%2Flistings%2Fonsale", LOGIN_TITLE)
    assert printed[printed.index(failed) + 1] == reason
    # A summary line ends each cycle, the failed one included.
    assert run.summaries() == [
        summary("repriced 2", 0), summary("to do 2", 1), summary("repriced 2", 2)
    ]
    # The failed cycle, and only it, reached the seller, with the page attached.
    [alert] = receiver.messages
    cycle_name = "price20310506 07-02-23res.xlsx"
    assert alert["title"] == "korvantis: a cycle failed"
    assert alert["message"].splitlines() == [
        "korvantis: a cycle failed",
        "cycle: " + cycle_name,
        "rows: to do 2",
        "reason: " + reason,
        "took: 0:01:23; next cycle: 2031-05-06 07:04:46",
    ]
    [attachment] = alert["attachments"]
    assert evidence_of(attachment["filename"]) == ("price20310506 07-02-23res", "Dragon Egg")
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
    assert [evidence_of(png)[1] for _, png, _ in kept] == [
        "Dragon Egg", "Phoenix Feather", "Shadow Blade"]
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
    assert evidence_of(screenshot)[1] == "Odd Relic"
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


def break_the_connection(*args, **kwargs):
    """Stands in for apprise's notify where the library raises instead of
    answering that nothing was sent."""
    raise OSError("the connection to the service broke")


# How delivery fails: the service refuses each alert, or the library raises.
@pytest.mark.parametrize("raises, received, reason", [
    pytest.param(False, 2, "the notification service did not take it", id="refused"),
    pytest.param(True, 0, "OSError: the connection to the service broke", id="raised"),
])
def test_a_failed_delivery_does_not_stop_the_cycles(monkeypatch, marketplace, chromium, tmp_path,
                                                    receiver, raises, received, reason):
    monkeypatch.setenv("KORVANTIS_NOTIFY_EVERY_CYCLE", "yes")
    receiver.answer = 500
    if raises:
        monkeypatch.setattr(pytest.importorskip("apprise").Apprise, "notify", break_the_connection)
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=2).run()

    # Both cycles repriced and tried to tell; each failure is one line.
    assert book.results() == [[REPRICED], [REPRICED]]
    assert [message["title"] for message in receiver.messages] == [
        "korvantis: a cycle ended"] * received
    if received:
        assert receiver.messages[0]["message"].splitlines()[1:3] == [
            "cycle: price20310506 07-00-00res.xlsx", "rows: repriced 1"]
        assert receiver.messages[0].get("attachments", []) == []
    assert lines(run.events, SEND_FAILED_TEXT) == [
        (SEND_FAILED_TEXT, "korvantis: a cycle ended", reason)] * 2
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

    [(_, screenshot, markup)] = lines(events, EVIDENCE_TEXT)
    assert evidence_of(screenshot) == ("price20240101 00-00-00res", "Rod_ _A_B_ _x__y__")
    assert Path(screenshot).parent == folder
    assert Path(markup) == Path(screenshot).with_suffix(".html")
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


# ---------------------------------------------------------------------------
# evidence of different items, and an evidence folder holding more than it keeps


CYCLE = "price20240101 00-00-00res"


def evidence_files(folder):
    """The regular files of the evidence folder, sub-folders left out."""
    return sorted(path for path in folder.iterdir() if path.is_file())


# Two items whose evidence shared one pair of files once, and the part of the
# file name that shows each of them.
@pytest.mark.parametrize("first, second, first_shown, second_shown", [
    pytest.param("a/b", "a_b", "a_b", "a_b", id="unsafe character"),
    pytest.param("Moon Stone", "Moon Stone.", "Moon Stone", "Moon Stone", id="trailing dot"),
    pytest.param("Rune " * 17 + "I", "Rune " * 17 + "II", ("Rune " * 16).strip(),
                 ("Rune " * 16).strip(), id="alike in the first 80 characters"),
    pytest.param("Dragon Egg", "dragon egg", "Dragon Egg", "dragon egg",
                 id="alike but for case, as Windows compares names"),
])
def test_different_items_never_share_evidence_files(scripted, tmp_path, first, second,
                                                    first_shown, second_shown):
    events, _, run = scripted

    assert run(first, second) == [GIVEN_UP, GIVEN_UP]

    kept = lines(events, EVIDENCE_TEXT)
    assert [evidence_of(png) for _, png, _ in kept] == [(CYCLE, first_shown),
                                                      (CYCLE, second_shown)]
    named = [Path(path) for line in kept for path in line[1:]]
    assert len({path.name.casefold() for path in named}) == 4
    assert evidence_files(tmp_path / EVIDENCE_FOLDER) == sorted(named)


# Names whose characters take several bytes each.
@pytest.mark.parametrize("item", [
    pytest.param("龍" * 80, id="80 CJK characters"),
    pytest.param("🐉" * 80, id="80 characters beyond the BMP"),
    pytest.param("é" * 300, id="300 two-byte characters"),
])
def test_an_item_of_many_bytes_gets_its_evidence(scripted, tmp_path, item):
    events, _, run = scripted
    other = item[:-1] + "x"

    assert run(item, other) == [GIVEN_UP, GIVEN_UP]

    assert lines(events, EVIDENCE_FAILED_TEXT) == []
    kept = lines(events, EVIDENCE_TEXT)
    names = [Path(path).name for line in kept for path in line[1:]]
    assert len(set(names)) == 4
    # At most 200 bytes of UTF-8, safely under Linux's 255 bytes; Windows
    # counts UTF-16 units, of which the name has no more than it has bytes.
    for name in names:
        assert len(name.encode("utf-8")) <= 200 and len(name.encode("utf-16-le")) <= 2 * 200
    for _, png, _ in kept:
        cycle, shown = evidence_of(png)
        assert cycle == CYCLE and shown and item.startswith(shown)


def older_files(folder, first_time):
    """Ten more files of older cycles than the folder keeps, "older 00.png"
    first, each a second later than the one before."""
    for n in range(EVIDENCE_FILES_KEPT + 10):
        path = folder / f"older {n:02}.png"
        path.write_bytes(b"old")
        os.utime(path, (first_time + n, first_time + n))


def far_future_files(folder):
    """Files of older cycles whose times lie far ahead of the clock (copied in
    from another computer, say): by time alone they look newest."""
    older_files(folder, 4_000_000_000)


def a_folder_inside(folder):
    """A folder the seller made inside the evidence folder, beside older files."""
    (folder / "kept by hand").mkdir()
    (folder / "kept by hand" / "note.txt").write_text("mine", encoding="utf-8")
    older_files(folder, 1_000_000)


@pytest.mark.parametrize("fill", [far_future_files, a_folder_inside])
def test_the_files_just_saved_are_kept_and_the_bound_holds(scripted, tmp_path, fill):
    events, _, run = scripted
    folder = tmp_path / EVIDENCE_FOLDER
    folder.mkdir()
    fill(folder)

    assert run("Dragon Egg", "Phoenix Feather") == [GIVEN_UP, GIVEN_UP]

    assert lines(events, EVIDENCE_FAILED_TEXT) == []
    kept = lines(events, EVIDENCE_TEXT)
    assert len(kept) == 2
    files = evidence_files(folder)
    assert len(files) == EVIDENCE_FILES_KEPT
    announced = {Path(path) for line in kept for path in line[1:]}
    assert announced <= set(files)
    # The older files left are the newest of them by time: older 14 to 69.
    older = sorted(set(files) - announced)
    assert older == [folder / f"older {n:02}.png" for n in range(14, EVIDENCE_FILES_KEPT + 10)]
    if fill is a_folder_inside:
        assert (folder / "kept by hand" / "note.txt").read_text(encoding="utf-8") == "mine"


# ---------------------------------------------------------------------------
# an alert whose picture is gone, and an alert to several addresses


def test_an_alert_whose_picture_is_gone_goes_without_it(monkeypatch, marketplace, chromium,
                                                         tmp_path, receiver):
    marketplace.set_faults(renamed_classes=True)
    book = Book(tmp_path / "book", DRAGON)
    run = MainRun(monkeypatch, book, chromium.port, cycles=1)
    moved = tmp_path / "moved away"
    moved.mkdir()
    cycle = korvantis.main1

    def cycle_whose_pictures_are_moved_away(file_path, chrome_port):
        try:
            return cycle(file_path, chrome_port)
        finally:
            for picture in (book.folder / EVIDENCE_FOLDER).glob("*.png"):
                picture.rename(moved / picture.name)

    monkeypatch.setattr(korvantis, "main1", cycle_whose_pictures_are_moved_away)

    try:
        with pytest.raises(RuntimeError, match="has no search box"):
            korvantis.main()
    finally:
        schedule.clear()

    [(_, screenshot, _)] = lines(run.events, EVIDENCE_TEXT)
    assert (moved / Path(screenshot).name).exists()
    [alert] = receiver.messages
    assert alert["title"] == "korvantis: a pass ended early"
    assert alert["message"].splitlines()[3] == "reason: " + NO_SEARCH_BOX_TEXT
    assert alert.get("attachments", []) == []
    assert lines(run.events, SEND_FAILED_TEXT) == []


@pytest.fixture
def services():
    """Factory of receivers on 127.0.0.1 answering with the given status."""
    started = []

    def start(answer):
        service = Receiver()
        service.answer = answer
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


# The answer of each receiver; how the addresses are written, "{0}" for the
# first receiver's, "{1}" for the second's; and the console line that follows
# (None: none), where "{0}" and "{1}" stand for the addresses as shown.
@pytest.mark.parametrize("answers, setting, line", [
    pytest.param((200, 500), "{0}, {1}",
                 (PARTLY_SENT_TEXT, "sent to: {0}", "not sent to: {1}"),
                 id="the second refuses, comma"),
    pytest.param((500, 200), "{0} {1}",
                 (PARTLY_SENT_TEXT, "sent to: {1}", "not sent to: {0}"),
                 id="the first refuses, blank"),
    pytest.param((200, 200), "{0},{1}", None, id="both take it"),
    pytest.param((500, 500), "{0} {1}",
                 (SEND_FAILED_TEXT, "the notification service did not take it"),
                 id="neither takes it"),
    pytest.param((200,), "nowhere://x {0}",
                 (PARTLY_SENT_TEXT, "sent to: {0}", "not sent to: addresses apprise does not know"),
                 id="an address apprise does not know"),
])
def test_an_alert_to_several_addresses_names_those_that_did_not_take_it(
        monkeypatch, marketplace, chromium, tmp_path, services, answers, setting, line):
    receivers = [services(answer) for answer in answers]
    monkeypatch.setenv("KORVANTIS_NOTIFY", setting.format(*[r.address for r in receivers]))
    monkeypatch.setenv("KORVANTIS_NOTIFY_EVERY_CYCLE", "yes")
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    assert book.results() == [[REPRICED]]
    # Every address was tried, once each.
    assert [[message["title"] for message in r.messages] for r in receivers] == [
        ["korvantis: a cycle ended"]] * len(receivers)
    told = [printed for printed in run.events.printed()
            if isinstance(printed, tuple) and printed[0] in (PARTLY_SENT_TEXT, SEND_FAILED_TEXT)]
    shown = [r.address for r in receivers]
    expected = [] if line is None else [
        (line[0], "korvantis: a cycle ended", *(part.format(*shown) for part in line[1:]))]
    assert told == expected


def test_an_address_that_did_not_take_it_is_shown_without_its_secret(
        monkeypatch, marketplace, chromium, tmp_path, services):
    took, refused = services(200), services(500)
    secret = refused.address.replace("json://", "json://seller:hunter2@")
    monkeypatch.setenv("KORVANTIS_NOTIFY", f"{took.address} {secret}")
    monkeypatch.setenv("KORVANTIS_NOTIFY_EVERY_CYCLE", "yes")
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    assert len(took.messages) == len(refused.messages) == 1
    [(_, _, sent, not_sent)] = lines(run.events, PARTLY_SENT_TEXT)
    assert sent == "sent to: " + took.address
    assert not_sent == "not sent to: " + secret.replace("hunter2", "****")
    assert not any("hunter2" in repr(printed) for printed in run.events.printed())


def test_an_old_file_held_open_stays_and_the_next_oldest_goes(scripted, tmp_path, monkeypatch):
    events, _, run = scripted
    folder = tmp_path / EVIDENCE_FOLDER
    folder.mkdir()
    older_files(folder, 1_000_000)
    held = folder / "older 00.png"
    remove = os.remove

    def remove_unless_held(path, *args, **kwargs):
        # As Windows refuses to delete a file that a viewer holds open.
        if Path(path) == held:
            raise PermissionError(13, "held open by another program", str(path))
        remove(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", remove_unless_held)

    assert run("Dragon Egg") == [GIVEN_UP]

    assert lines(events, EVIDENCE_FAILED_TEXT) == []
    [(_, screenshot, markup)] = lines(events, EVIDENCE_TEXT)
    assert evidence_files(folder) == sorted(
        [held, Path(screenshot), Path(markup)]
        + [folder / f"older {n:02}.png" for n in range(13, EVIDENCE_FILES_KEPT + 10)])


def test_a_cycle_that_saves_more_pages_than_the_folder_keeps_loses_none(scripted, tmp_path):
    events, _, run = scripted
    items = [f"Relic {n:02}" for n in range(EVIDENCE_FILES_KEPT // 2 + GIVEN_UP_IN_A_ROW)]

    # Passes of one cycle (one result workbook), each ended early by the rows
    # it gives up in a row.
    for first in range(0, len(items), GIVEN_UP_IN_A_ROW):
        assert run(*items[first:first + GIVEN_UP_IN_A_ROW]) == [GIVEN_UP] * GIVEN_UP_IN_A_ROW

    kept = lines(events, EVIDENCE_TEXT)
    assert [evidence_of(png)[1] for _, png, _ in kept] == items
    assert evidence_files(tmp_path / EVIDENCE_FOLDER) == sorted(
        Path(path) for line in kept for path in line[1:])

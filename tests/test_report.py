"""korvantis-report: the page made of a price history.

Histories from whole cycles (a dry run and live cycles against the local
marketplace in the real headless Chromium), read back as the seller sees
them: the page opened in the same Chromium, its charts rendered and its
numbers checked against the history file. Histories the tests write
themselves cover both forms of the file, hostile and foreign names, bad
input and a month of cycles over 100 items.
"""

import csv
import os
import subprocess
import sys
import webbrowser
from collections import Counter
from datetime import datetime, timedelta
from html.parser import HTMLParser
from pathlib import Path

import pytest

import korvantis_report.command as korvantis_report
from korvantis_report.charts import ItemCharts
from korvantis_report.history import read_history
from korvantis_report.summary import item_records
from facts import HISTORY_HEADER, HISTORY_NAME
from testkit.browser import headless_chrome, lay_out_at
from testkit.histories import cycle_name, history_bytes, synthetic_lines
from harness import DRY_MOMENT, LIVE_MOMENT, PagedShop
from korvantis_report.summary import cycles as history_cycles
from helpers import console_script

REPORT_NAME = "korvantis-report.html"
ATTENTION = ["not found", "no exact title", "invalid sign", "invalid band", "invalid name",
             "given up", "unconfirmed"]
MISSING_EXTRA = ('korvantis-report draws its charts with matplotlib, which is not installed: '
                 'install the report extra with  pip install "korvantis[report]"\n')


def report_command():
    command = console_script("korvantis-report")
    assert command, "korvantis-report is not installed for this interpreter"
    return command


def run_report(*arguments, cwd, env=None):
    return subprocess.run([report_command(), *map(str, arguments)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


class Page(HTMLParser):
    """What a test reads from the page's HTML: each table by id (rows of cell
    texts), the text of elements by class, and the attributes of each img."""

    def __init__(self, path):
        super().__init__()
        self.tables, self.texts, self.images, self.ids = {}, {}, [], set()
        self._table = self._row = self._cell = None
        self._classed = []
        self.feed(Path(path).read_text(encoding="utf-8"))

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "table":
            self._table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
        elif tag == "img":
            self.images.append(attrs)
        if "class" in attrs:
            self._classed.append((tag, attrs["class"], []))

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self._table.append(self._row)
            self._row = None
        elif tag == "table":
            self._table = None
        if self._classed and self._classed[-1][0] == tag:
            _, name, parts = self._classed.pop()
            self.texts.setdefault(name, []).append("".join(parts))

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        for _, _, parts in self._classed:
            parts.append(data)

    def body(self, table_id):
        """The rows of a table without its header row."""
        return self.tables[table_id][1:]


def history_lines(path):
    """The lines of a history the module wrote, but its `sent` lines: each
    change of these runs was seen through, so a later line settles each."""
    with open(path, encoding="utf-8-sig", newline="") as file:
        return [line for line in csv.DictReader(file) if line["outcome"] != "sent"]


def last_cycle_outcomes(lines):
    """item -> outcome in the last cycle of `lines`; an outcome that needs
    attention outweighs a price change."""
    last = [line for line in lines if line["cycle"] == lines[-1]["cycle"]]
    outcomes = {}
    for line in last:
        if line["outcome"] in ATTENTION or line["item"] not in outcomes:
            outcomes[line["item"]] = line["outcome"]
    return last, outcomes


def band(low, high):
    return f"{float(low):.2f} – {float(high):.2f}"


def change(line):
    """The price change of a history line as the page shows it: the prices
    seen before it, where the line has them, and the price typed."""
    return f"{line['was']} → {line['price']}" if line.get("was") else line["price"]


def item_counts(lines):
    """item -> Counter of its outcomes, one per cycle it was in; an outcome
    that needs attention outweighs a price change of the same cycle."""
    per_cycle = {}
    for line in lines:
        key = (line["cycle"], line["item"])
        if line["outcome"] in ATTENTION or key not in per_cycle:
            per_cycle[key] = line["outcome"]
    counts = {}
    for (_, item), outcome in per_cycle.items():
        counts.setdefault(item, Counter())[outcome] += 1
    return counts


def shown_counts(rows):
    return Counter({outcome: int(count) for outcome, count in rows})


def check_last_cycle(page, lines):
    """The last cycle's counts, price changes and items needing attention on
    the page (a Page or the Chromium's table rows) are those of the history."""
    last, outcomes = last_cycle_outcomes(lines)
    assert Counter(dict(page["last-cycle-counts"])) == Counter(
        {outcome: str(count) for outcome, count in Counter(outcomes.values()).items()})
    assert page["last-cycle-changes"] == [
        [line["item"], line["page"], line["listings"], change(line),
         band(line["low"], line["high"])]
        for line in last if line["outcome"] in ("repriced", "dry run")]
    assert [row[:2] for row in page.get("attention", [])] == [
        [item, outcome] for item, outcome in outcomes.items() if outcome in ATTENTION]


# ---------------------------------------------------------------------------
# whole cycles, the page in Chromium


def browser_tables(driver):
    """The rows of every table of the page open in `driver`, by id, as shown."""
    return driver.execute_script("""
        const tables = {};
        for (const table of document.querySelectorAll("table[id]")) {
          tables[table.id] = [...table.tBodies[0].rows].map(
            row => [...row.cells].map(cell => cell.textContent));
        }
        return tables;""")


def rendered_charts(driver):
    """Each chart image: loaded, its picture's size and its size on the page."""
    return driver.execute_script("""
        return [...document.querySelectorAll("img.chart")].map(img => {
          const box = img.getBoundingClientRect();
          return [img.complete, img.naturalWidth, img.naturalHeight, box.width, box.height];
        });""")


def open_page(driver, path):
    driver.get(Path(path).as_uri())
    assert driver.execute_script("return document.readyState") == "complete"


@pytest.fixture
def cycles(monkeypatch, tmp_path, shop):
    return PagedShop(monkeypatch, tmp_path, shop)


def test_the_page_of_whole_cycles_shows_what_the_history_holds(cycles, chromium,
                                                               selenium_driver, tmp_path):
    cycles.run(chromium.port, DRY_MOMENT, dry_run="yes")
    cycles.run(chromium.port, LIVE_MOMENT)
    cycles.run(chromium.port, LIVE_MOMENT + timedelta(minutes=30))

    done = run_report(cwd=cycles.folder)

    assert done.returncode == 0, done.stderr
    page_path = cycles.folder / REPORT_NAME
    assert done.stdout == f"{page_path}\n"
    lines = history_lines(cycles.history_path)
    open_page(selenium_driver, page_path)
    shown = browser_tables(selenium_driver)
    check_last_cycle(shown, lines)
    assert [row[:2] for row in shown["cycles"]] == [
        [(LIVE_MOMENT + timedelta(minutes=30)).strftime("%Y-%m-%d %H:%M:%S"), "live"],
        [LIVE_MOMENT.strftime("%Y-%m-%d %H:%M:%S"), "live"],
        [DRY_MOMENT.strftime("%Y-%m-%d %H:%M:%S"), "dry run"]]
    items = list(dict.fromkeys(line["item"] for line in lines))
    names = selenium_driver.execute_script(
        'return [...document.querySelectorAll(".item .name")].map(name => name.textContent)')
    assert names == items
    # Each item's counts: in how many cycles it had each outcome.
    counts = item_counts(lines)
    for number, item in enumerate(items, 1):
        assert shown_counts(shown[f"item-{number}-counts"]) == counts[item]
    charts = rendered_charts(selenium_driver)
    assert len(charts) == len(items)
    for loaded, width, height, shown_width, shown_height in charts:
        assert loaded and width > 100 and height > 50 and shown_width > 100 and shown_height > 50
    # Offline: everything the page shows is inside it.
    assert selenium_driver.execute_script("""
        return [...document.querySelectorAll("[src], [href]")]
          .map(element => element.getAttribute("src") || element.getAttribute("href"))
          .filter(address => !address.startsWith("data:") && !address.startsWith("#"))""") == []
    assert selenium_driver.execute_script("return document.scripts.length") == 0
    screenshot = tmp_path / "report.png"
    assert selenium_driver.save_screenshot(str(screenshot))
    from PIL import Image

    with Image.open(screenshot) as picture:
        assert len(picture.convert("RGB").getcolors(maxcolors=1 << 16) or range(1 << 16)) > 50


HOSTILE_NAMES = [
    '<img src=x onerror="window.pwned = 1">',
    "<script>window.pwned = 2</script>",
    '=HYPERLINK("http://127.0.0.1:9/","click")',
    "+1",
    "-2",
    "@SUM(1,2)",
    "\tTabbed",
    "'kept apostrophe",
    "龙蛋 🐉 ドラゴンの卵",
    '"quoted, with a comma"',
]


# Only the guarded form can tell these from a guarded formula.
GUARDED_ONLY_NAMES = ["'=apostrophe before a formula", "''+two of them"]


def hostile_history(guarded, names=HOSTILE_NAMES):
    start = DRY_MOMENT
    name = cycle_name(start)
    lines = []
    for index, item in enumerate(names):
        when = (start + timedelta(seconds=index)).strftime("%Y-%m-%d %H:%M:%S")
        if index % 3 == 2:
            lines.append((when, name, item, "given up", None, None, None, None, None,
                          '<img src=x onerror="window.pwned = 3">'))
        else:
            lines.append((when, name, item, "repriced", 1, 1, 9.0, 11.0, 10.0 + index, None))
    return history_bytes(lines, guarded=guarded)


def test_names_show_as_text_and_nothing_runs_from_them(selenium_driver, tmp_path):
    history = tmp_path / HISTORY_NAME
    names = HOSTILE_NAMES + GUARDED_ONLY_NAMES
    history.write_bytes(hostile_history(guarded=True, names=names))

    assert korvantis_report.main([str(history)]) == 0

    open_page(selenium_driver, tmp_path / REPORT_NAME)
    assert selenium_driver.execute_script("return typeof window.pwned") == "undefined"
    assert selenium_driver.execute_script("return document.scripts.length") == 0
    assert selenium_driver.execute_script(
        'return [...document.querySelectorAll(".item .name")].map(name => name.textContent)'
    ) == names
    assert selenium_driver.execute_script(
        'return [...document.querySelectorAll("img")].map(img => img.alt)'
    ) == [f"prices of {name}" for name in names]
    shown = browser_tables(selenium_driver)
    assert [row[0] for row in shown["attention"]] == names[2::3]
    assert {row[2] for row in shown["attention"]} == {
        'given up after three failed attempts: <img src=x onerror="window.pwned = 3">'}
    assert len(rendered_charts(selenium_driver)) == len(names)


class Policy(HTMLParser):
    """The page's content security policy, as the browser takes it from a
    meta tag in the head: directive -> its sources."""

    def __init__(self, path):
        super().__init__()
        self.directives, self._in_head = None, False
        self.feed(Path(path).read_text(encoding="utf-8"))

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self._in_head = tag == "head" or (self._in_head and tag != "body")
        if (self._in_head and tag == "meta"
                and (attrs.get("http-equiv") or "").lower() == "content-security-policy"):
            self.directives = {name: sources for name, *sources in (
                part.split() for part in attrs.get("content", "").split(";") if part.strip())}

    def handle_endtag(self, tag):
        self._in_head = self._in_head and tag != "head"

    def sources(self, directive):
        """The sources allowed for `directive`, default-src standing in for it."""
        return self.directives.get(directive, self.directives.get("default-src"))


# Markup a page could carry if a text ever went into it unescaped.
INJECTED = ('<script>window.pwned = "script"</script>'
            '<img src="data:," onerror="window.pwned = \'handler\'">'
            '<svg onload="window.pwned = \'svg\'"></svg>')


def test_the_pages_policy_lets_no_script_run_and_nothing_load(tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(hostile_history(guarded=True))

    assert korvantis_report.main([str(history)]) == 0

    policy = Policy(tmp_path / REPORT_NAME)
    assert policy.directives is not None, "the page has no content security policy in its head"
    for directive in ("script-src", "script-src-elem", "script-src-attr"):
        assert policy.sources(directive) == ["'none'"], directive
    # Fetched from nowhere: pictures only from inside the page.
    assert policy.sources("connect-src") == ["'none'"]
    assert policy.sources("img-src") == ["data:"]


def test_the_policy_stops_scripts_that_escaping_let_through(selenium_driver, tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(hostile_history(guarded=True))
    assert korvantis_report.main([str(history)]) == 0
    page = tmp_path / REPORT_NAME
    page.write_text(page.read_text(encoding="utf-8").replace("<body>", "<body>" + INJECTED, 1),
                    encoding="utf-8")

    open_page(selenium_driver, page)

    # The markup is on the page, and none of it ran.
    assert selenium_driver.execute_script("return document.scripts.length") == 1
    assert selenium_driver.execute_script(
        "return document.querySelectorAll('img[onerror], svg[onload]').length") == 2
    assert selenium_driver.execute_script("return typeof window.pwned") == "undefined"


# ---------------------------------------------------------------------------
# the history's two forms, bad input


def test_both_forms_of_the_history_give_the_same_page(tmp_path):
    pages = []
    for guarded in (False, True):
        folder = tmp_path / ("guarded" if guarded else "today")
        folder.mkdir()
        (folder / HISTORY_NAME).write_bytes(hostile_history(guarded) + history_bytes(
            [("2031-05-06 07:09:00", "price20310506 07-08-09res.xlsx", "Storm Bow",
              "invalid band", None, None, float("nan"), float("nan"), None, None),
             ("2031-05-06 07:09:01", "price20310506 07-08-09res.xlsx", None,
              "invalid name", None, None, None, None, None, None)],
            guarded=guarded)[len(HISTORY_HEADER):])
        assert korvantis_report.main([str(folder / HISTORY_NAME)]) == 0
        pages.append(Page(folder / REPORT_NAME))
    today, guarded = pages
    assert "skipped" not in guarded.ids
    assert guarded.tables.keys() == today.tables.keys()
    for table_id, rows in guarded.tables.items():
        assert rows == today.tables[table_id], table_id
    assert guarded.texts["name"] == HOSTILE_NAMES + ["Storm Bow", ""]


def good_lines(count, cycle="price20310506 07-08-09res.xlsx"):
    return [(f"2031-05-06 07:08:{10 + index}", cycle, f"Item {index}", "repriced", 1, 1,
             9.0, 11.0, 10.5, None) for index in range(count)]


BAD_LINES = [
    b"2031-05-06 07:09:00,price20310506 07-08-09res.xlsx,Torn,repriced,1\r\n",
    b"yesterday,price20310506 07-08-09res.xlsx,No Time,not found,,,9.0,11.0,,,\r\n",
    b"2031-05-06 07:09:01,price20310506 07-08-09res.xlsx,Odd,vanished,,,,,,,\r\n",
    b"2031-05-06 07:09:02,price20310506 07-08-09res.xlsx,No Price,repriced,1,1,9.0,11.0,,,\r\n",
    b"2031-05-06 07:09:03,price20310506 07-08-09res.xlsx,Text Price,repriced,1,1,9.0,11.0,abc,,\r\n",
    b"2031-05-06 07:09:03,price20310506 07-08-09res.xlsx,Endless,repriced,1,1,9.0,inf,10.00,,\r\n",
    b"2031-05-06 07:09:04,price20310506 07-08-09res.xlsx,Half Page,repriced,1.5,1,9.0,11.0,10.00,,"
    b"\r\n",
    b"2031-05-06 07:09:05,price20310506 07-08-09res.xlsx,Sent Bare,sent,1,1,9.0,11.0,,,\r\n",
    b"2031-05-06 07:09:05,price20310506 07-08-09res.xlsx,Was Text,repriced,1,1,9.0,11.0,10.00,,"
    b"ten\r\n",
    b"2031-05-06 07:09:05,price20310506 07-08-09res.xlsx,Was Comma,repriced,1,1,9.0,11.0,10.00,,"
    b"9.00,10.00\r\n",
]


# ---------------------------------------------------------------------------
# changes sent before their confirm, the prices before a change, and the
# earlier header


CYCLE = "price20310506 07-08-09res.xlsx"
NEXT_CYCLE = "price20310506 07-38-09res.xlsx"


def sent_and_seen(cycle, item, outcome, page, price, was, detail=None):
    """A change's `sent` line and the line of its outcome."""
    at = "2031-05-06 07:08:10"
    return [(at, cycle, item, "sent", page, 2, 9.0, 11.0, price, None, was),
            (at, cycle, item, outcome, page, 2, 9.0, 11.0, price, detail, was)]


# Two rows named Egg change the same page; Feather's change is unconfirmed;
# Gem's second page was sent when korvantis was killed, and the next cycle
# changed it again.
SENT_LINES = [
    *sent_and_seen(CYCLE, "Egg", "repriced", 1, 10.5, "9.50 10.00"),
    *sent_and_seen(CYCLE, "Egg", "repriced", 1, 10.25, "10.50"),
    *sent_and_seen(CYCLE, "Feather", "unconfirmed", 1, 9.75, "12.00", "TimeoutError: "),
    *sent_and_seen(CYCLE, "Gem", "repriced", 1, 10.0, ""),
    sent_and_seen(CYCLE, "Gem", "repriced", 2, 9.5, "11.00")[0],
    *sent_and_seen(NEXT_CYCLE, "Gem", "repriced", 2, 9.25, "9.50"),
]


def test_a_sent_change_counts_once_settled_and_may_have_changed_unsettled(tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(SENT_LINES))

    read = read_history(history)

    assert read.skipped == 0
    assert [(line.cycle, line.item, line.outcome, line.page, line.price, line.was)
            for line in read.lines.itertuples()] == [
        (CYCLE, "Egg", "repriced", 1, 10.5, "9.50 10.00"),
        (CYCLE, "Egg", "repriced", 1, 10.25, "10.50"),
        (CYCLE, "Feather", "unconfirmed", 1, 9.75, "12.00"),
        (CYCLE, "Gem", "repriced", 1, 10.0, ""),
        (CYCLE, "Gem", "sent", 2, 9.5, "11.00"),
        (NEXT_CYCLE, "Gem", "repriced", 2, 9.25, "9.50")]
    first, second = history_cycles(read.lines)
    assert [(line.item, line.price) for line in first.changes().itertuples()] == [
        ("Egg", 10.5), ("Egg", 10.25), ("Gem", 10.0)]
    assert first.attention() == [
        ("Feather", "unconfirmed",
         "a price change was confirmed but not seen through: TimeoutError: "),
        ("Gem", "sent", "may have changed: check the listing")]
    assert second.attention() == []


def test_a_history_of_the_earlier_header_reads_as_one_without_was(tmp_path):
    current, earlier = tmp_path / "current.csv", tmp_path / "earlier.csv"
    lines = good_lines(3) + [("2031-05-06 07:09:00", CYCLE, "Gone", "not found", None, None, 9.0,
                              11.0, None, None)]
    current.write_bytes(history_bytes(lines))
    earlier.write_bytes(history_bytes(lines, earlier=True))

    read, read_earlier = read_history(current), read_history(earlier)

    assert (read.skipped, read_earlier.skipped) == (0, 0)
    assert read_earlier.lines["was"].tolist() == [""] * 4
    assert read_earlier.lines.equals(read.lines)


def test_bad_lines_are_skipped_and_counted(tmp_path):
    history = tmp_path / HISTORY_NAME
    good = history_bytes(good_lines(3))
    history.write_bytes(good + b"".join(BAD_LINES) + history_bytes(good_lines(1))[
        len(HISTORY_HEADER):])

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert page.texts["notice"] == [
        f"{len(BAD_LINES)} lines of the history could not be read and were left out."]
    assert page.body("last-cycle-counts") == [["repriced", "3"]]
    assert [row[0] for row in page.body("last-cycle-changes")] == [
        "Item 0", "Item 1", "Item 2", "Item 0"]


def numbered_lines(count, first=0):
    """`count` good lines of six items, each a second after the one before;
    two names hold a line break, one of them a comma and quotes too, and are
    stored quoted over two lines of the file."""
    start = datetime(2031, 5, 6, 7, 8, 9)
    names = ["Item 0", "Item 1", "Item 2", "Item 3", "two\nlines", 'Sword, "Sharp"\nsecond line']
    for index in range(first, first + count):
        item = names[index % len(names)]
        yield ((start + timedelta(seconds=index)).strftime("%Y-%m-%d %H:%M:%S"),
               "price20310506 07-08-09res.xlsx", item, "repriced", 1, 1, 9.0, 11.0, 10.5, None)


def hostile(*fields):
    """A line of the history's current columns, `was` empty."""
    return ",".join(("2031-05-06 07:08:08", "price20310506 07-08-09res.xlsx") + fields
                    + ("",)).encode("utf-8") + b"\r\n"


# Lines no korvantis writes, each left out and counted as one line, whatever
# follows it: the csv field limit is 128 KiB.
HOSTILE_LINES = {
    "stray quote": hostile('"Stray', "repriced", "1", "1", "9.00", "11.00", "10.50", ""),
    "stray quote in the last field": hostile("Stray", "given up", "", "", "", "", "", '"Timeout'),
    "price of 1e308": hostile("Huge", "repriced", "1", "1", "9.00", "11.00", "1e308", ""),
    "band of 1e308": hostile("Wide", "repriced", "1", "1", "-1e308", "1e308", "10.00", ""),
    "page of 1e308": hostile("Far", "repriced", "1e308", "1", "9.00", "11.00", "10.00", ""),
    "year 0001": b"0001-01-01 00:00:00,price20310506 07-08-09res.xlsx,Old,not found,,,,,,,\r\n",
    "year 9999": b"9999-12-31 23:59:59,price20310506 07-08-09res.xlsx,Late,not found,,,,,,,\r\n",
    "impossible cycle name": b"2031-05-06 07:08:08,price20311399 25-61-61res.xlsx,Odd,not found,"
                             b",,,,,,\r\n",
    "cycle of the year 0001": b"2031-05-06 07:08:08,price00010101 00-00-00res.xlsx,Old,not found,"
                              b",,,,,,\r\n",
    "NUL byte": hostile("N\x00L", "not found", "", "", "", "", "", ""),
    "NUL byte in a quoted name": hostile('"N\x00L\nsecond line"', "not found", "", "", "", "", "",
                                         ""),
}


@pytest.mark.parametrize("after", [3, 1600], ids=["few-lines-after", "over-128-KiB-after"])
@pytest.mark.parametrize("kinds", [[kind] for kind in HOSTILE_LINES] + [list(HOSTILE_LINES)],
                         ids=list(HOSTILE_LINES) + ["all-of-them"])
def test_a_hostile_line_is_left_out_and_counted_and_every_other_line_read(tmp_path, kinds,
                                                                          after):
    history = tmp_path / HISTORY_NAME
    before, behind = list(numbered_lines(2)), list(numbered_lines(after, first=2))
    history.write_bytes(history_bytes(before) + b"".join(HOSTILE_LINES[kind] for kind in kinds)
                        + history_bytes(behind)[len(HISTORY_HEADER):])
    if after > 3:
        assert len(history_bytes(behind)) > 128 * 1024

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    were = "was" if len(kinds) == 1 else "were"
    assert page.texts["notice"] == [
        f"{len(kinds)} line{'s' * (len(kinds) > 1)} of the history could not be read and "
        f"{were} left out."]
    assert [row[0] for row in page.body("last-cycle-changes")] == [
        line[2] for line in before + behind]


def test_a_cycle_named_centuries_before_its_lines_is_shown_as_named(tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(good_lines(2, cycle="price17000101 00-00-00res.xlsx")))

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert "skipped" not in page.ids
    assert [row[:2] for row in page.body("cycles")] == [["1700-01-01 00:00:00", "live"]]


@pytest.mark.parametrize("content", [
    b"",
    HISTORY_HEADER,
    HISTORY_HEADER[:20],
    HISTORY_HEADER + b"\r\n",
], ids=["empty-file", "header-only", "header-cut-short", "header-and-blank-line"])
def test_an_empty_history_gives_a_page_saying_there_is_nothing_yet(tmp_path, content):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(content)

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert "nothing-yet" in page.ids and "last-cycle" not in page.ids
    assert page.images == []


@pytest.mark.parametrize("content, says", [
    (b"name,price,sign,floating\r\nDragon Egg,10,+-,0.1\r\n", "is not a price history"),
    (b"PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00!\x00binary", "is not a price history"),
    (HISTORY_HEADER.replace(b"detail", b"details"), "is not a price history"),
    (None, "cannot be read"),
], ids=["price-csv", "workbook", "other-header", "missing"])
def test_a_file_that_is_no_price_history_is_refused_by_name(tmp_path, content, says):
    history = tmp_path / "prices.csv"
    if content is not None:
        history.write_bytes(content)

    done = run_report(history, cwd=tmp_path)

    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.startswith(f'korvantis-report: the price history "{history}"' if
                                  content is None else f'korvantis-report: "{history}" {says}')
    assert says in done.stderr and done.stderr.count("\n") == 1
    assert not (tmp_path / REPORT_NAME).exists()


# The history named as the page to write, by each path that leads to it.
def same_path(history):
    return history


def dotted_path(history):
    return history.parent / "sub" / ".." / history.name


def leads_to(path, target):
    try:
        return os.path.samefile(path, target)
    except OSError:
        return False


def symbolic_link(history):
    link = history.parent / "page.html"
    os.symlink(history, link)
    return link


def hard_link(history):
    link = history.parent / "page.html"
    os.link(history, link)
    return link


@pytest.mark.parametrize("history_name, page_path", [
    (HISTORY_NAME, same_path),
    (HISTORY_NAME, dotted_path),
    (HISTORY_NAME, symbolic_link),
    (HISTORY_NAME, hard_link),
    # No -o: the page goes beside the history as korvantis-report.html.
    (REPORT_NAME, None),
], ids=["same-path", "dotted-path", "symbolic-link", "hard-link", "default-page"])
def test_a_page_that_would_overwrite_the_history_is_refused(tmp_path, history_name, page_path):
    history = tmp_path / history_name
    content = history_bytes(good_lines(2))
    history.write_bytes(content)
    (tmp_path / "sub").mkdir()
    try:
        output = history if page_path is None else page_path(history)
    except OSError as error:  # a Windows user without the right to make links
        pytest.skip(f"no {page_path.__name__} here: {error}")
    if not leads_to(output, history):
        # Wine makes a symbolic link that leads nowhere: a page written
        # through it leaves the history alone.
        pytest.skip(f"a {page_path.__name__} here does not lead to the file it names")

    done = run_report(history, *([] if page_path is None else ["-o", output]), cwd=tmp_path)

    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f'korvantis-report: the page "{output}" would overwrite the price '
                           f'history "{history}": name another file with -o\n')
    assert history.read_bytes() == content
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        {history.name, output.name, "sub"})


# ---------------------------------------------------------------------------
# finding the history, opening the page, the extra


def write_cycle_files(folder, *names):
    for name in names:
        (folder / name).write_bytes(b"")
    (folder / HISTORY_NAME).write_bytes(history_bytes(good_lines(2)))


@pytest.mark.parametrize("setting, files, found", [
    (None, ["price20310506 07-08-09res.xlsx"], "here"),
    (None, ["price20310506 07-08-09dryrun.xlsx"], "here"),
    (None, [], None),
    (None, ["price20310506 07-08-09res.xlsx.partial.xlsx"], None),
    ("elsewhere/history.csv", [], "elsewhere"),
    ("OFF", ["price20310506 07-08-09res.xlsx"], None),
], ids=["beside-result", "beside-dry-run", "no-workbook", "partial-only", "setting", "off"])
def test_without_a_path_the_history_is_the_one_korvantis_writes_here(tmp_path, setting, files,
                                                                    found):
    write_cycle_files(tmp_path, *files)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "history.csv").write_bytes(history_bytes(good_lines(1)))
    env = {key: value for key, value in os.environ.items() if key != "KORVANTIS_HISTORY"}
    if setting:
        env["KORVANTIS_HISTORY"] = setting

    done = run_report(cwd=tmp_path, env=env)

    if found is None:
        assert done.returncode == 1 and done.stdout == ""
        assert ("KORVANTIS_HISTORY=off" if setting else f'in "{tmp_path}"') in done.stderr
    else:
        folder = tmp_path if found == "here" else tmp_path / found
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"{folder / REPORT_NAME}\n"
        items = 2 if found == "here" else 1
        assert len(Page(folder / REPORT_NAME).images) == items


def test_the_page_goes_where_asked_and_opens_in_the_default_browser(tmp_path, monkeypatch,
                                                                   capsys):
    write_cycle_files(tmp_path)
    opened = []
    monkeypatch.setattr(webbrowser, "open", opened.append)
    output = tmp_path / "out" / "week.html"
    output.parent.mkdir()

    assert korvantis_report.main([str(tmp_path / HISTORY_NAME), "-o", str(output),
                                  "--open"]) == 0

    assert capsys.readouterr().out == f"{output}\n"
    assert opened == [output.as_uri()]
    assert len(Page(output).images) == 2


def test_it_runs_as_a_module_too(tmp_path):
    write_cycle_files(tmp_path)

    done = subprocess.run([sys.executable, "-m", "korvantis_report", HISTORY_NAME],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{tmp_path / REPORT_NAME}\n"


def test_without_the_report_extra_it_says_which_extra_to_install(tmp_path):
    write_cycle_files(tmp_path)
    # As if matplotlib were not installed: importing it fails.
    hide_matplotlib = ("import sys; sys.modules['matplotlib'] = None; "
                       "from korvantis_report.command import main; sys.exit(main())")

    done = subprocess.run([sys.executable, "-c", hide_matplotlib, HISTORY_NAME], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)

    assert done.returncode == 2
    assert done.stderr == MISSING_EXTRA and done.stdout == ""
    assert not (tmp_path / REPORT_NAME).exists()


# ---------------------------------------------------------------------------
# a month of cycles over 100 items (its time and size are measured in bench/)


def test_a_month_of_cycles_over_a_hundred_items_gives_one_page(tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(synthetic_lines(100, 30 * 48)))

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert len(page.images) == 100
    assert all(image["src"].startswith("data:image/png;base64,") for image in page.images)
    lines = history_lines(history)
    assert len(lines) > 150_000
    check_last_cycle({table_id: page.body(table_id) for table_id in page.tables}, lines)
    counts = item_counts(lines)
    assert sum(count["unconfirmed"] for count in counts.values()) > 0
    assert [shown_counts(page.body(f"item-{number}-counts")) for number in range(1, 101)] == [
        counts[f"Star Relic {index:03d}"] for index in range(100)]
    assert (tmp_path / REPORT_NAME).stat().st_size < 8 * 1024 * 1024


# ---------------------------------------------------------------------------
# the change, page by page, over readable time, on a phone too

CYCLE_1 = cycle_name(datetime(2031, 5, 6, 7, 0, 0))
CYCLE_2 = cycle_name(datetime(2031, 5, 6, 7, 30, 0))
TWO_PAGES = [
    ("2031-05-06 07:00:10", CYCLE_1, "Phoenix Feather", "repriced", 1, 3, 11.7, 14.3, 13.4,
     None, "13.00"),
    ("2031-05-06 07:00:20", CYCLE_1, "Phoenix Feather", "repriced", 2, 2, 11.7, 14.3, 12.1,
     None, "12.50 13.20"),
    ("2031-05-06 07:30:10", CYCLE_2, "Phoenix Feather", "repriced", 1, 3, 11.7, 14.3, 12.9,
     None, "13.40"),
    ("2031-05-06 07:30:20", CYCLE_2, "Phoenix Feather", "repriced", 2, 2, 11.7, 14.3, 13.8,
     None, ""),
]


# The history's form, the last cycle's changes as the page shows them, and
# the item's last change.
@pytest.mark.parametrize("form, changes, last", [
    pytest.param("was", ["13.40 → 12.90", "13.80"], "last change 13.80", id="with was"),
    pytest.param("older", ["12.90", "13.80"], "last change 13.80", id="older history"),
    pytest.param("was, one page", ["13.40 → 12.90"], "last change 13.40 → 12.90",
                 id="was, last on page 1"),
])
def test_the_page_shows_was_and_now(tmp_path, form, changes, last):
    lines = TWO_PAGES if form != "was, one page" else TWO_PAGES[:3]
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(lines, earlier=not form.startswith("was")))

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert page.tables["last-cycle-changes"][0][3] == "was → now"
    assert [row[3] for row in page.body("last-cycle-changes")] == changes
    assert page.texts["last-change"] == [f"{last} (band 11.70 – 14.30), "
                                         f"{lines[-1][0]}"]
    assert "skipped" not in page.ids


def test_a_was_that_is_no_list_of_prices_is_left_out_and_counted(tmp_path):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(
        TWO_PAGES[:2] + [TWO_PAGES[2][:10] + ("13.40 abc",), TWO_PAGES[3][:10] + ("-1",)]))

    assert korvantis_report.main([str(history)]) == 0

    page = Page(tmp_path / REPORT_NAME)
    assert page.texts["notice"] == [
        "2 lines of the history could not be read and were left out."]
    # The prices seen before, lowest first.
    assert [row[3] for row in page.body("last-cycle-changes")] == ["13.00 → 13.40",
                                                                  "12.50 13.20 → 12.10"]


def drawn_lines(tmp_path, lines):
    """The price lines of the first item's chart: the points of each line."""
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(lines))
    read = read_history(history)
    charts = ItemCharts(read.lines["time"].min(), read.lines["time"].max())
    charts(item_records(read.lines)[0])
    return [[round(float(price), 2) for price in line.get_ydata()] for line in charts.axes.lines]


def test_each_result_page_is_a_line_of_its_own(tmp_path):
    assert drawn_lines(tmp_path, TWO_PAGES) == [[13.4, 12.9], [12.1, 13.8]]


# The history's span, from a single cycle to a month.
@pytest.mark.parametrize("span", [timedelta(0), timedelta(seconds=40), timedelta(minutes=3),
                                  timedelta(hours=2), timedelta(days=1), timedelta(days=3),
                                  timedelta(days=30)],
                         ids=["one moment", "40 s", "3 min", "2 h", "1 day", "3 days", "30 days"])
def test_the_time_axis_has_several_readable_ticks(span):
    start = datetime(2031, 5, 6, 7, 0, 0)
    charts = ItemCharts(start, start + span)
    charts.canvas.draw()

    axis = charts.axes.xaxis
    low, high = charts.axes.get_xlim()
    shown = [label.get_text() for label, where in zip(axis.get_ticklabels(), axis.get_ticklocs())
             if low <= where <= high]
    assert len(shown) >= 3, shown
    # Every label is a time of day or a day of a month, never a bare number of
    # seconds or days; the date or year they belong to is shown beside them.
    for label in shown:
        assert any(readable(label, form) for form in ("%H:%M", "%b %d")), shown
    assert "2031" in axis.get_major_formatter().get_offset()


def readable(label, form):
    try:
        datetime.strptime(label, form)
    except ValueError:
        return False
    return True


@pytest.fixture(params=[390, 1280], ids=["phone", "desktop"])
def window(request):
    driver = headless_chrome(request.param)
    lay_out_at(driver, request.param, 800)
    yield driver
    driver.quit()


@pytest.mark.browser
def test_the_page_fits_a_phone_with_a_margin_and_whole_badges(tmp_path, window, request):
    window_width = request.node.callspec.params["window"]
    history = tmp_path / HISTORY_NAME
    long_name = "Star Relic of the Ancient Northern Kingdoms, Limited Edition"
    # Every outcome in the last cycle: a table of recent cycles with a column each.
    history.write_bytes(history_bytes(TWO_PAGES + [
        ("2031-05-06 07:30:30", CYCLE_2, f"{long_name} {number}", outcome, None, None, 8.1, 9.9,
         None, None, None) for number, outcome in enumerate(ATTENTION)]))
    assert korvantis_report.main([str(history)]) == 0

    open_page(window, tmp_path / REPORT_NAME)

    width = window.execute_script("return window.innerWidth")
    assert width == window_width
    # Nothing wider than the window: no sideways scrolling of the page.
    assert window.execute_script("return document.documentElement.scrollWidth") <= width
    # A margin each side of every heading, paragraph and chart.
    edges = window.execute_script("""
        return [...document.querySelectorAll("h1, h2, h3, p, img.chart")].map(element => {
          const box = element.getBoundingClientRect();
          return [box.left, window.innerWidth - box.right];
        });""")
    assert edges and all(left >= 8 and right >= 8 for left, right in edges), edges
    # Each badge on one line, whole.
    badges = window.execute_script("""
        return [...document.querySelectorAll(".badge")].map(badge => badge.getClientRects().length);
        """)
    assert badges and badges == [1] * len(badges)


def broken_render(history, item_charts):
    raise KeyError("cycle")


@pytest.mark.parametrize("option, setting", [
    (None, None), ("--debug", None), (None, "yes"),
], ids=["plain", "debug option", "debug setting"])
def test_an_unforeseen_error_is_one_line_and_debug_adds_its_traceback(tmp_path, monkeypatch,
                                                                      capsys, option, setting):
    # A fault in making the page stands in for any error nobody foresaw.
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(good_lines(2)))
    monkeypatch.setattr(korvantis_report, "render", broken_render)
    monkeypatch.delenv("KORVANTIS_DEBUG", raising=False)
    if setting is not None:
        monkeypatch.setenv("KORVANTIS_DEBUG", setting)

    code = korvantis_report.main([str(history), *filter(None, [option])])

    assert code == 1
    err = capsys.readouterr().err
    line = ("korvantis-report: KeyError: 'cycle'; if it comes again, korvantis-report --debug "
            "shows its traceback for a bug report\n")
    if option is None and setting is None:
        assert err == line
    else:
        assert err.startswith("Traceback (most recent call last):\n") and err.endswith("\n" + line)
    assert not (tmp_path / REPORT_NAME).exists()


def test_a_debug_setting_of_unknown_value_is_refused(tmp_path, monkeypatch, capsys):
    history = tmp_path / HISTORY_NAME
    history.write_bytes(history_bytes(good_lines(2)))
    monkeypatch.setenv("KORVANTIS_DEBUG", "maybe")

    assert korvantis_report.main([str(history)]) == 1

    assert capsys.readouterr().err == (
        "korvantis-report: KORVANTIS_DEBUG must be 1, true, yes or on to show tracebacks, or 0, "
        "false, no, off, empty or unset not to; it is 'maybe'\n")
    assert not (tmp_path / REPORT_NAME).exists()

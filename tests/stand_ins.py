"""Stand-ins for the collaborators of korvantis, for tests that need no browser.

Every stand-in appends to one shared ``Events`` list, so that a test can read
what happened in order across the clock, the console, the random draws, the
result-workbook writes and the browser.  An event is a tuple whose first item
is its kind:

    ("sleep", seconds)                       RecordingClock.sleep
    ("print", value)                         Console (one value per line)
    ("uniform", low, top, drawn)             FixedRandom.uniform
    (name, args, result)                     recording(events, name, function)
    ("write", ((sign2, modified), ...))      RecordingFrame.to_excel
    ("write failed", error)                  RecordingFrame.to_excel, scripted failure
    ("get", url) ("refresh",) ("page_source",)
    ("find", role) ("find all", role)        element lookups (made or failed)
    ("clear", role) ("send_keys", role, text) ("click", role)
    ("attr", role, attribute, value)         element get_attribute
    ("execute_script", script, args)         any script other than the click script
    ("screenshot",)                          save_screenshot (writes a stand-in file)

The work-table stand-ins serve tests that keep records of their own; the
stand-in for ``datetime`` is in harness.  The locators of the scripted page
are in facts.

Bind them with ``monkeypatch.setattr(korvantis, "time", clock, raising=False)``
and so on, so that pytest restores the module afterwards.
"""

import errno
import math
import os
import time as real_time
from collections import deque

import pandas as pd
from selenium.common.exceptions import NoSuchElementException
from selenium.webdriver.common.keys import Keys

from facts import (
    BULK_BUTTON,
    CHECKBOX,
    CLICK_SCRIPT,
    CONFIRM_BUTTON,
    LISTING_PRICE,
    DIALOG,
    HIDDEN,
    ITEM_LIST_CHILDREN,
    NEW_PRICE_OPTION,
    NEXT_ITEM,
    NEXT_LINK,
    PAGE_WORD,
    PRICE_COLUMNS,
    PRICE_FIELD,
    READY_MARKER,
    RESULT_MARKER,
    SEARCH_BOX,
    TITLE,
)
from helpers import statuses
from testkit.clock import stand_in_datetime


class Events(list):
    """The one ordered record that all stand-ins of a test append to."""

    def of(self, kind):
        """The events of one kind, in order."""
        return [event for event in self if event[0] == kind]

    def without(self, *kinds):
        """All events except those of the given kinds (e.g. the lookups)."""
        return [event for event in self if event[0] not in kinds]

    def printed(self):
        """The values printed, in order."""
        return [event[1] for event in self.of("print")]

    def pauses(self):
        """The seconds slept, in order."""
        return [event[1] for event in self.of("sleep")]


class RecordingClock:
    """Stands in for the ``time`` module: records every sleep and returns at once.

    ``scale`` > 0 makes each sleep really last ``seconds * scale``.  ``hook``,
    if given, is called with the seconds after each sleep is recorded; it may
    raise (e.g. KeyboardInterrupt) or change the world (e.g. a file).
    """

    def __init__(self, events, scale=0, hook=None):
        self.events = events
        self.scale = scale
        self.hook = hook

    # The real steady clock: the real datetime moves with it while the sleeps
    # return at once.
    monotonic = staticmethod(real_time.monotonic)

    def sleep(self, seconds):
        self.events.append(("sleep", seconds))
        if self.scale > 0:
            real_time.sleep(seconds * self.scale)
        if self.hook is not None:
            self.hook(seconds)


class Console:
    """Stands in for the built-in ``print``: records what would be printed."""

    def __init__(self, events):
        self.events = events

    def __call__(self, *values, **options):
        # A call with anything but one value is recorded as it came, so that
        # it never equals a ("print", value) event.
        if len(values) == 1 and not options:
            self.events.append(("print", values[0]))
        else:
            self.events.append(("print", values, options))


class FixedRandom:
    """Stands in for the ``random`` module with draws a test chooses.

    ``uniform(low, top)`` returns the next of ``draws`` while there are any,
    then ``low + (top - low) * u``.
    """

    def __init__(self, events, draws=(), u=0.5):
        self.events = events
        self.draws = deque(draws)
        self.u = u

    def uniform(self, low, top):
        drawn = self.draws.popleft() if self.draws else low + (top - low) * self.u
        self.events.append(("uniform", low, top, drawn))
        return drawn


def recording(events, name, function):
    """Wraps ``function`` (e.g. the built-in ``round``) to record (name, args, result)."""

    def call(*args):
        result = function(*args)
        events.append((name, args, result))
        return result

    return call


class WorkTableStandIn(pd.DataFrame):
    """Base of the work tables that stand in for a plain one with their own
    ``to_excel``: the tables derived from one (selections, copies) are plain."""

    @property
    def _constructor(self):
        return pd.DataFrame


class StopPolling(Exception):
    """Ends main's endless loop from inside a stand-in."""


class RecordingFrame(WorkTableStandIn):
    """A work table whose ``to_excel`` records the statuses it writes.

    Set ``events`` before use.  ``failing_writes`` holds the numbers (1 for the
    first call) of the writes that fail with PermissionError, as when the file
    is open in another program; the others write the file for real.
    """

    _metadata = ["events", "failing_writes", "writes"]

    def to_excel(self, *args, **kwargs):
        self.writes = getattr(self, "writes", 0) + 1
        if self.writes in getattr(self, "failing_writes", ()):
            error = PermissionError(13, "Permission denied", os.fspath(args[0]) if args else "")
            self.events.append(("write failed", error))
            raise error
        self.events.append(("write", tuple(statuses(self))))
        return super().to_excel(*args, **kwargs)


# ---------------------------------------------------------------------------
# The listings page (its locators are in facts).

ROLES = {
    SEARCH_BOX: "search box",
    ITEM_LIST_CHILDREN: "item list",
    BULK_BUTTON: "bulk button",
    NEW_PRICE_OPTION: "new price option",
    PRICE_FIELD: "price field",
    CONFIRM_BUTTON: "confirm button",
    DIALOG: "dialog",
    READY_MARKER: "ready marker",
    NEXT_ITEM: "next item",
    NEXT_LINK: "next link",
}


def next_item_markup(has_link):
    """The markup of the pager's second item: a link while a next page exists."""
    return '<a href="#">下一页</a>' if has_link else "<span>下一页</span>"


# An item-list child without the listing structure (the list's header and
# its two closing children are such children).
NOT_A_LISTING = None


def listing_page(*titles):
    """The item-list children of a result page showing listings with these titles.

    A title may be NOT_A_LISTING for an entry without a title element, or a
    (title, shown price) pair for a listing that shows its price ("¥12.50");
    a listing given by its title alone shows none.
    """
    return [NOT_A_LISTING, *titles, NOT_A_LISTING, NOT_A_LISTING]


class Style:
    """The inline style of an element that a page polls: the queued values are
    read one per look, then ``settled`` for ever."""

    def __init__(self, settled=HIDDEN):
        self.queued = deque()
        self.settled = settled

    def then(self, *values):
        self.queued.extend(values)
        return self

    def read(self):
        return self.queued.popleft() if self.queued else self.settled


class FakeElement:
    """One element of the scripted page; every call on it goes to its driver."""

    def __init__(self, driver, role, position=None):
        self._driver = driver
        self.role = role
        self.position = position  # item-list children only, counted from 1

    @property
    def text(self):
        return self._driver._text(self)

    def clear(self):
        self._driver._clear(self)

    def send_keys(self, *values):
        self._driver._send_keys(self, values)

    def get_attribute(self, name):
        return self._driver._attribute(self, name)

    def __repr__(self):
        return f"<{self.role}>"


class Selenium4Element(FakeElement):
    def find_element(self, by, value):
        return self._driver._find_in(self, by, value)

    def find_elements(self, by, value):
        return self._driver._find_all_in(self, by, value)


class Selenium3Element(FakeElement):
    def find_element_by_xpath(self, xpath):
        return self._driver._find_in(self, "xpath", xpath)

    def find_elements_by_xpath(self, xpath):
        return self._driver._find_all_in(self, "xpath", xpath)


class ScriptedPage:
    """A WebDriver session on a scripted listings page, without its lookups
    (``ScriptedDriver`` and ``Selenium3Driver`` add them).

    Script it with:
      ``results[name] = [page, ...]``  what a search for ``name`` shows: the
          item-list children of each result page (see ``listing_page``); a
          name without an entry shows no listing ("item-detail" is then
          missing from the page source).  A result of several pages
          has a pager; ``pager[name] = True/False`` overrides that.
      ``footer`` / ``dialog``  ``Style`` scripts of the ready marker and of the
          change-price dialog (both read "display: none;" unless scripted).
      ``hide(locator, times=1)``  the next ``times`` lookups of ``locator``
          (None: all of them) find nothing.

    It records every call in ``events`` and keeps the outcome in ``ticks``
    ((page, position) per checkbox ticked) and ``changes`` ((page, positions
    ticked, price typed) per confirmed change-price dialog).
    """

    element_class = FakeElement

    def __init__(self, events):
        self.events = events
        self.results = {}
        self.pager = {}
        self.footer = Style()
        self.dialog = Style()
        self.ticks = []
        self.changes = []
        self._hidden = {}
        self._pages = None  # the pages of the search shown, None before a search
        self._page = 0
        self._search_text = ""
        self._price_text = ""
        self._ticked = []

    # -- scripting ---------------------------------------------------------
    def hide(self, locator, times=1):
        self._hidden[locator] = times

    # -- the session's interface -------------------------------------------
    # The page the last get opened: the scripted page never sends the browser
    # elsewhere.
    current_url = ""
    title = "scripted listings page"

    def get(self, url):
        self.events.append(("get", url))
        self.current_url = url
        self._pages = None
        self._ticked = []

    def save_screenshot(self, path):
        """Writes a stand-in screenshot (not an image) where it is asked to."""
        self.events.append(("screenshot",))
        with open(path, "wb") as file:
            file.write(b"scripted page")
        return True

    def refresh(self):
        self.events.append(("refresh",))

    @property
    def page_source(self):
        self.events.append(("page_source",))
        parts = ["<html><body>"]
        if self._pages:
            # The marketplace marks a search that shows any listing.
            parts.append(f'<div class="{RESULT_MARKER}"></div>')
            if self._has_pager():
                position = f"{self._page + 1}/{len(self._pages)}{PAGE_WORD}"
                parts.append(f'<ul class="pager"><li>{position}</li><li>...</li></ul>')
        parts.append("</body></html>")
        return "".join(parts)

    def execute_script(self, script, *args):
        if script == CLICK_SCRIPT and len(args) == 1 and isinstance(args[0], FakeElement):
            self.events.append(("click", args[0].role))
            self._click(args[0])
        else:
            self.events.append(("execute_script", script, args))

    # -- the page ----------------------------------------------------------
    def _children(self):
        return self._pages[self._page] if self._pages else []

    def _has_pager(self):
        return self.pager.get(self._search_text, len(self._pages) > 1)

    def _next_page_exists(self):
        return self._page + 1 < len(self._pages)

    def _present(self, locator):
        left = self._hidden.get(locator, 0)
        if left is None:
            return False
        if left > 0:
            self._hidden[locator] = left - 1
            return False
        if locator in (NEXT_ITEM, NEXT_LINK):
            if not (self._pages and self._has_pager()):
                return False
            return locator == NEXT_ITEM or self._next_page_exists()
        return locator in ROLES

    def _find(self, by, value):
        role = ROLES.get(value, value)
        self.events.append(("find", role))
        if by != "xpath" or not self._present(value):
            raise NoSuchElementException(f"no such element: {value}")
        return self.element_class(self, role)

    def _find_all(self, by, value):
        self.events.append(("find all", ROLES.get(value, value)))
        if by != "xpath" or value not in (ITEM_LIST_CHILDREN, NEXT_ITEM, SEARCH_BOX) \
                or not self._present(value):
            return []
        if value in (NEXT_ITEM, SEARCH_BOX):
            return [self.element_class(self, ROLES[value])]
        count = len(self._children())
        return [self.element_class(self, f"child {n}", n) for n in range(1, count + 1)]

    def _find_in(self, element, by, value):
        position = element.position
        kind = {TITLE: "title", CHECKBOX: "checkbox"}.get(value, value)
        role = f"{kind} {position}"
        self.events.append(("find", role))
        has_listing = position is not None and self._children()[position - 1] is not NOT_A_LISTING
        if by != "xpath" or value not in (TITLE, CHECKBOX) or not has_listing:
            raise NoSuchElementException(f"no such element: {value}")
        return self.element_class(self, role, position)

    def _find_all_in(self, element, by, value):
        """The price a listing entry shows: one element, or none for an entry
        scripted without a price."""
        position = element.position
        self.events.append(("find all", f"price {position}"))
        child = self._children()[position - 1] if position is not None else None
        if by != "xpath" or value != LISTING_PRICE or not isinstance(child, tuple):
            return []
        return [self.element_class(self, f"price {position}", position)]

    def _text(self, element):
        child = self._children()[element.position - 1] if element.position else None
        if element.role.startswith("title "):
            return child[0] if isinstance(child, tuple) else child
        if element.role.startswith("price "):
            return child[1]
        return ""

    def _clear(self, element):
        self.events.append(("clear", element.role))
        if element.role == "search box":
            self._search_text = ""

    def _send_keys(self, element, values):
        self.events.append(("send_keys", element.role, *values))
        text = "".join(str(value) for value in values)
        if element.role == "search box":
            self._search_text += text
            if "\n" in self._search_text:
                self._search_text = self._search_text.split("\n")[0]
                self._pages = self.results.get(self._search_text)
                self._page = 0
                self._ticked = []
        elif element.role.startswith("checkbox ") and text == Keys.SPACE:
            self._ticked.append(element.position)
            self.ticks.append((self._page + 1, element.position))
        elif element.role == "price field":
            self._price_text += text

    def _attribute(self, element, name):
        if element.role == "ready marker" and name == "style":
            value = self.footer.read()
        elif element.role == "dialog" and name == "style":
            value = self.dialog.read()
        elif element.role == "next item" and name == "innerHTML":
            value = next_item_markup(self._next_page_exists())
        else:
            value = None
        self.events.append(("attr", element.role, name, value))
        return value

    def _click(self, element):
        if element.role == "confirm button":
            self.changes.append((self._page + 1, tuple(self._ticked), self._price_text))
            self._price_text = ""
        elif element.role == "next link":
            self._page += 1
            self._ticked = []


class ScriptedDriver(ScriptedPage):
    """The scripted page behind the Selenium 4 lookups: find_element("xpath", ...)."""

    element_class = Selenium4Element

    def find_element(self, by, value):
        return self._find(by, value)

    def find_elements(self, by, value):
        return self._find_all(by, value)


class Selenium3Driver(ScriptedPage):
    """The scripted page behind the Selenium 3 lookups only: find_element_by_xpath
    and find_elements_by_xpath, on the session and on its elements."""

    element_class = Selenium3Element

    def find_element_by_xpath(self, xpath):
        return self._find("xpath", xpath)

    def find_elements_by_xpath(self, xpath):
        return self._find_all("xpath", xpath)


def work_table(rows, frame=RecordingFrame, events=None):
    """A work table as a cycle builds it: rows of (name, price, sign, floating),
    the band ends price1/price2 rounded to 2 decimals, sign2 and modified 0."""
    table = frame(pd.DataFrame(list(rows), columns=PRICE_COLUMNS))
    if events is not None:
        table.events = events

    def band_end(price, floating, direction):
        try:
            return round(price * (1 + direction * floating), 2)
        except TypeError:
            return math.nan

    table["price1"] = [band_end(p, f, +1) for p, f in zip(table["price"], table["floating"])]
    table["price2"] = [band_end(p, f, -1) for p, f in zip(table["price"], table["floating"])]
    table["sign2"] = 0
    table["modified"] = 0
    return table


class TwoClocks:
    """Stands in for the wall clock that ``datetime.datetime.now`` reads (the
    timer package's and main's) and for the ``time`` module's steady clock,
    ``monotonic``.  Each ``sleep`` moves both on by ``poll``; ``jump`` moves
    them apart as a sleeping machine or a clock set by hand does.

    Bind ``datetime`` as ``korvantis.datetime`` and ``schedule.datetime``, and
    the clock itself as ``korvantis.time``.
    """

    def __init__(self, start, poll, on_sleep=None):
        self.wall = start
        self.steady = 0.0
        self.poll = poll
        self.polls = 0
        self.on_sleep = on_sleep
        self.datetime = stand_in_datetime(lambda: self.wall)

    def jump(self, wall, steady):
        """The wall clock moves on by ``wall``, the steady one by ``steady``
        (timedeltas; negative: back)."""
        self.wall += wall
        self.steady += steady.total_seconds()

    def monotonic(self):
        return self.steady

    def sleep(self, seconds):
        self.polls += 1
        self.jump(self.poll * seconds, self.poll * seconds)
        if self.on_sleep is not None:
            self.on_sleep(self.polls)


class LockingOpen:
    """Stands in for the built-in `open`: the history file cannot be opened
    while `locked` (as while Excel has it open on Windows)."""

    def __init__(self, history):
        self.history = str(history)
        self.locked = True

    def __call__(self, path, *args, **kwargs):
        if self.locked and str(path) == self.history:
            raise PermissionError(errno.EACCES, "Permission denied", str(path))
        return open(path, *args, **kwargs)

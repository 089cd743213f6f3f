"""The repricing pass get_res, driven through a scripted listings page: no browser.

The clock, the console, the random draws and the round/format built-ins are
stand-ins bound into the module namespace; each test reads the one ordered
event list they share with the scripted driver and the work table.
"""

import math
import os
import tempfile
from dataclasses import dataclass

import pandas as pd
import pytest
from selenium.webdriver.common.keys import Keys

import korvantis
from facts import (
    ATTEMPT_FAILED_TEXT,
    BAD_PRICE_TEXT,
    BAD_SIGN_TEXT,
    EVIDENCE_TEXT,
    GIVEN_UP_TEXT,
    HIDDEN,
    NEXT_PAGE_TEXT,
    NO_EXACT_TITLE_TEXT,
    NOT_FOUND_TEXT,
    OFFLINE_LISTINGS_URL,
    READY_MARKER,
    READY_PAUSE,
    REPEATED_NAME_TEXT,
    RELOAD_POLLS,
    RESULT_COLUMNS,
    SHOWN,
    UNCONFIRMED_TEXT,
    WRITE_FAILED_TEXT,
)
from helpers import module_entry_names, replace_failure, statuses
from stand_ins import (
    NOT_A_LISTING,
    Console,
    Events,
    FixedRandom,
    RecordingClock,
    ScriptedDriver,
    Selenium3Driver,
    WorkTableStandIn,
    listing_page,
    next_item_markup,
    recording,
    work_table,
)

SPACE = Keys.SPACE
READY = ("attr", "ready marker", "style", HIDDEN)
LOOKUPS = ("find", "find all")


@dataclass
class Kit:
    events: Events
    clock: RecordingClock
    random: FixedRandom
    driver: ScriptedDriver
    res_path: str

    def table(self, rows):
        return work_table(rows, events=self.events)

    def run(self, df):
        # start_url and domain point elsewhere: the pass opens the listings
        # page from its setting.
        return korvantis.get_res(2, "http://127.0.0.1:1/start", "20190101", "20210909", df,
                                 df["name"].values, self.res_path, 0,
                                 "http://127.0.0.1:1/domain", self.driver, ["tab"])

    def story(self):
        """What happened, without the element lookups."""
        return self.events.without(*LOOKUPS)


@pytest.fixture
def kit(monkeypatch, tmp_path):
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    events = Events()
    kit = Kit(events, RecordingClock(events), FixedRandom(events), ScriptedDriver(events),
              str(tmp_path / "price20240101 00-00-00res.xlsx"))
    monkeypatch.setattr(korvantis, "time", kit.clock, raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    monkeypatch.setattr(korvantis, "random", kit.random, raising=False)
    monkeypatch.setattr(korvantis, "round", recording(events, "round", round), raising=False)
    monkeypatch.setattr(korvantis, "format", recording(events, "format", format), raising=False)
    return kit


def search(name):
    """A row's search: open the page, type the name, wait for a ready page."""
    return [("get", OFFLINE_LISTINGS_URL), ("sleep", 4), ("print", name), ("clear", "search box"),
            ("send_keys", "search box", name + "\n"), ("sleep", 1.5), READY]


def bulk_change(low, top, drawn, typed, dialog_looks=1):
    """One change-price dialog, the dialog read open at all looks but the last."""
    closing = []
    for _ in range(dialog_looks - 1):
        closing += [("attr", "dialog", "style", SHOWN), ("sleep", 1)]
    closing.append(("attr", "dialog", "style", HIDDEN))
    return [("click", "bulk button"), ("sleep", 2), ("send_keys", "new price option", SPACE),
            ("sleep", 0.5), ("uniform", low, top, drawn), ("round", (drawn, 2), round(drawn, 2)),
            ("format", (round(drawn, 2), "0.2f"), typed), ("send_keys", "price field", typed),
            ("sleep", 0.6), ("click", "confirm button"), ("sleep", 1), *closing]


def tick(position):
    return [("send_keys", f"checkbox {position}", SPACE), ("sleep", 0.3)]


def attempts(events):
    """The events of each attempt at a row, split at each opening of the page."""
    runs = []
    for event in events:
        if event == ("get", OFFLINE_LISTINGS_URL):
            runs.append([])
        if runs:
            runs[-1].append(event)
    return runs


# ---------------------------------------------------------------------------
# Console lines and the order of the steps


def test_console_lines_and_writes_follow_the_rows_in_table_order(kit):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    kit.driver.results["Phoenix Feather"] = [listing_page("Phoenix Feathers"),
                                             listing_page("phoenix feather")]
    df = kit.table([("Dragon Egg", 10, "+-", 0.1), ("Unicorn Horn", 5, "-", 0.2),
                    ("Phoenix Feather", 8, "+", 0.1), ("Shadow Blade", 30, "+ ", 0.1)])

    assert kit.run(df) is None

    assert kit.events.printed() == [
        4, "Dragon Egg", "Unicorn Horn", (NOT_FOUND_TEXT, "Unicorn Horn"), "Phoenix Feather",
        NEXT_PAGE_TEXT, (NO_EXACT_TITLE_TEXT, "Phoenix Feather"), BAD_SIGN_TEXT, 0]
    assert [e for e in kit.events if e[0] in ("print", "write")][-2:] == [
        ("print", 0), ("write", ((0, 1), (2, 0), (1, 0), (3, 0)))]
    assert [e[1] for e in kit.events.of("write")] == [
        ((0, 1), (0, 0), (0, 0), (0, 0)),
        ((0, 1), (2, 0), (0, 0), (0, 0)),
        ((0, 1), (2, 0), (1, 0), (0, 0)),
        ((0, 1), (2, 0), (1, 0), (3, 0)),
        ((0, 1), (2, 0), (1, 0), (3, 0)),
    ]
    assert statuses(df) == [(0, 1), (2, 0), (1, 0), (3, 0)]
    written = pd.read_excel(kit.res_path)
    assert list(written.columns) == RESULT_COLUMNS
    assert written["name"].tolist() == ["Dragon Egg", "Unicorn Horn", "Phoenix Feather",
                                        "Shadow Blade"]
    assert written["price1"].tolist() == [11.0, 6.0, 8.8, 33.0]
    assert statuses(written) == [(0, 1), (2, 0), (1, 0), (3, 0)]


def test_repriced_row_runs_every_step_and_pause_in_order(kit):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg", "Dragon Egg x2", "Dragon Egg")]
    kit.driver.dialog.then(SHOWN, SHOWN)
    kit.random.draws.append(9.8372)
    df = kit.table([("Dragon Egg", 10, "+-", 0.1)])

    kit.run(df)

    assert kit.story() == [
        ("print", 1),
        *search("Dragon Egg"),
        ("page_source",),
        *tick(2), *tick(4), ("sleep", 2),
        *bulk_change(9.0, 11.0, 9.8372, "9.84", dialog_looks=3),
        ("sleep", 2.5), READY, ("page_source",),
        ("sleep", 2), ("write", ((0, 1),)),
        ("print", 0), ("write", ((0, 1),)),
    ]
    assert kit.driver.changes == [(1, (2, 4), "9.84")]
    # The search box is looked up afresh for clearing and for typing.
    assert kit.events.of("find")[:2] == [("find", "search box"), ("find", "search box")]


@pytest.mark.parametrize("row, script, expected", [
    pytest.param(("Unicorn Horn", 5, "-", 0.2), {}, [
        *search("Unicorn Horn"), ("page_source",), ("print", (NOT_FOUND_TEXT, "Unicorn Horn")),
        ("sleep", 0.8), ("write", ((2, 0),))], id="not found"),
    pytest.param(("Dragon Egg", 10, "+", 0.1),
                 {"Dragon Egg": [listing_page("Dragon Egg x2", "dragon egg")]}, [
        *search("Dragon Egg"), ("page_source",), ("sleep", 2),
        ("sleep", 2.5), READY, ("page_source",),
        ("print", (NO_EXACT_TITLE_TEXT, "Dragon Egg")), ("sleep", 0.8), ("write", ((1, 0),))],
                 id="no exact title"),
    pytest.param(("Dragon Egg", 10, "+/-", 0.1), {"Dragon Egg": [listing_page("Dragon Egg")]},
                 [("print", BAD_SIGN_TEXT), ("write", ((3, 0),))], id="bad sign"),
    pytest.param(("Dragon Egg", 10, "-", 1.5), {"Dragon Egg": [listing_page("Dragon Egg")]},
                 [("print", BAD_PRICE_TEXT), ("write", ((4, 0),))], id="bad band"),
])
def test_each_outcome_has_its_exact_steps_and_pauses(kit, row, script, expected):
    kit.driver.results.update(script)
    df = kit.table([row])

    kit.run(df)

    final = expected[-1]
    assert kit.story() == [("print", 1), *expected, ("print", 0), final]


def test_pages_are_walked_and_each_page_with_ticks_gets_its_own_draw(kit):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg", "Dragon Eggs"),
                                        listing_page("Golden Dragon Egg"),
                                        listing_page("Dragon Egg", "Dragon Egg")]
    kit.random.draws.extend([9.5, 10.25])
    df = kit.table([("Dragon Egg", 10, "-+", 0.1)])

    kit.run(df)

    def next_page(has_link):
        steps = [("sleep", 2.5), READY, ("page_source",),
                 ("attr", "next item", "innerHTML", next_item_markup(has_link))]
        if has_link:
            steps += [("click", "next link"), ("sleep", 2), ("print", NEXT_PAGE_TEXT)]
        return steps

    assert kit.story() == [
        ("print", 1),
        *search("Dragon Egg"), ("page_source",),
        *tick(2), ("sleep", 2), *bulk_change(9.0, 11.0, 9.5, "9.50"), *next_page(True),
        ("sleep", 2), *next_page(True),
        *tick(2), *tick(3), ("sleep", 2), *bulk_change(9.0, 11.0, 10.25, "10.25"),
        *next_page(False),
        ("sleep", 2), ("write", ((0, 1),)),
        ("print", 0), ("write", ((0, 1),)),
    ]
    assert kit.driver.changes == [(1, (2,), "9.50"), (3, (2, 3), "10.25")]


# ---------------------------------------------------------------------------
# Ticking exact titles


@pytest.mark.parametrize("name, children, ticked", [
    pytest.param("Dragon Egg", ["Dragon Egg"] * 6, [2, 3, 4], id="only children 2 to n-2"),
    pytest.param("Dragon Egg", ["Dragon Egg"] * 4, [2], id="four children"),
    pytest.param("Dragon Egg", ["Dragon Egg"] * 3, [], id="three children"),
    pytest.param("Dragon Egg", ["Dragon Egg"], [], id="one child"),
    pytest.param("Dragon Egg", listing_page("Dragon Egg", "  Dragon Egg\n", "Dragon Egg x2",
                                            "dragon egg", "DRAGON EGG", "Dragon  Egg"), [2, 3],
                 id="trimmed title, exact case"),
    pytest.param("Dragon Egg ", listing_page("Dragon Egg", "Dragon Egg "), [],
                 id="name with trailing blank"),
])
def test_only_listing_entries_titled_exactly_like_the_name_are_ticked(kit, name, children,
                                                                      ticked):
    kit.driver.results[name] = [children]
    df = kit.table([(name, 10, "+", 0.1)])

    kit.run(df)

    entries = range(2, len(children) - 1)
    title_lookups = [e[1] for e in kit.events.of("find") if e[1].startswith("title")]
    assert title_lookups == [f"title {n}" for n in entries]
    assert kit.driver.ticks == [(1, n) for n in ticked]
    scan = kit.story()[len(search(name)) + 2:]
    assert scan[:2 * len(ticked) + 1] == [*(s for n in ticked for s in tick(n)), ("sleep", 2)]
    if ticked:
        assert kit.driver.changes == [(1, tuple(ticked), "10.50")]
        assert statuses(df) == [(0, 1)]
    else:
        assert kit.driver.changes == []
        assert ("click", "bulk button") not in kit.events
        assert statuses(df) == [(1, 0)]


def test_an_entry_without_a_title_ends_the_attempt_even_after_a_match(kit):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg", NOT_A_LISTING, "Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, "+", 0.1)])

    kit.run(df)

    for attempt in attempts(kit.events)[:3]:
        scan = [e for e in attempt if e[0] in ("find", "send_keys", "sleep", "click")][-4:]
        assert scan == [("find", "checkbox 2"), ("send_keys", "checkbox 2", SPACE),
                        ("sleep", 0.3), ("find", "title 3")]
    assert kit.driver.ticks == [(1, 2)] * 3
    assert kit.driver.changes == []
    given_up, evidence = kit.events.printed()[-3:-1]
    assert given_up[:2] == (GIVEN_UP_TEXT, "Dragon Egg")
    assert given_up[2].startswith("NoSuchElementException: ")
    assert evidence[0] == EVIDENCE_TEXT
    assert statuses(df) == [(5, 0)]


# ---------------------------------------------------------------------------
# The new price


@pytest.mark.parametrize("sign, band, typed", [
    ("-", (9.0, 10), "9.25"),
    ("+", (10, 11.0), "10.25"),
    ("+-", (9.0, 11.0), "9.50"),
    ("-+", (9.0, 11.0), "9.50"),
])
def test_the_sign_chooses_the_band_of_the_draw(kit, sign, band, typed):
    kit.random.u = 0.25
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, sign, 0.1)])

    kit.run(df)

    (draw,) = kit.events.of("uniform")
    assert draw[1:3] == band
    assert kit.driver.changes == [(1, (2,), typed)]
    assert statuses(df) == [(0, 1)]


@pytest.mark.parametrize("drawn, typed", [
    (9.8372, "9.84"),
    (10, "10.00"),
    (9.996, "10.00"),
    (9.995, "9.99"),    # stored just below 9.995
    (10.125, "10.12"),  # an exact halfway case goes to the even digit
    (10.5, "10.50"),
])
def test_the_draw_is_typed_rounded_with_two_decimals(kit, drawn, typed):
    kit.random.draws.append(drawn)
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, "+-", 0.1)])

    kit.run(df)

    steps = [e[0] for e in kit.story()]
    start = steps.index("uniform")
    assert steps[start:start + 4] == ["uniform", "round", "format", "send_keys"]
    assert kit.events.of("round") == [("round", (drawn, 2), round(drawn, 2))]
    assert kit.events.of("format")[0][1][1] == "0.2f"
    assert kit.story()[start + 3] == ("send_keys", "price field", typed)


@pytest.mark.parametrize("sign", ["+ ", " -", "＋", "abc", "+-+", "", 1, math.nan, None])
def test_an_invalid_sign_gives_status_3_without_touching_the_browser(kit, sign):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, sign, 0.1)])

    kit.run(df)

    assert kit.events == [("print", 1), ("print", BAD_SIGN_TEXT), ("write", ((3, 0),)),
                          ("print", 0), ("write", ((3, 0),))]
    assert statuses(df) == [(3, 0)]


# ---------------------------------------------------------------------------
# Waiting for the page and for the dialog


def not_ready_polls(styles):
    """The page-ready wait's events for these unready styles, then the ready look."""
    events = []
    for count, style in enumerate(styles, start=1):
        events.append(("attr", "ready marker", "style", style))
        if count in RELOAD_POLLS:
            events.append(("refresh",))
        events.append(("sleep", READY_PAUSE))
    return events + [READY]


@pytest.mark.parametrize("styles, refreshes", [
    pytest.param([], 0, id="ready at first look"),
    pytest.param([SHOWN] * 6, 0, id="ready at 7th look"),
    pytest.param(["display:none;", "display: none", "", None, "display: none; ",
                  "DISPLAY: NONE;"], 0, id="near misses are not ready"),
    pytest.param([SHOWN] * 7, 1, id="ready at 8th look"),
    # The reloaded page gets 14 polls, the next load 28.
    pytest.param([SHOWN] * 20, 1, id="ready at 21st look"),
    pytest.param([SHOWN] * 21, 2, id="ready at 22nd look"),
    pytest.param([SHOWN] * 48, 2, id="ready at 49th look"),
    pytest.param([SHOWN] * 49, 3, id="ready at 50th look"),
])
def test_page_ready_wait_pauses_then_reloads(kit, styles, refreshes):
    kit.driver.footer.then(*styles)
    df = kit.table([("Unicorn Horn", 5, "-", 0.2)])

    kit.run(df)

    story = kit.story()
    wait = story[story.index(("sleep", 1.5)) + 1:story.index(("page_source",))]
    assert wait == not_ready_polls(styles)
    assert len(kit.events.of("refresh")) == refreshes
    assert statuses(df) == [(2, 0)]


def test_a_page_never_ready_is_given_up_after_three_attempts_of_100_polls(kit):
    kit.driver.footer.settled = SHOWN
    df = kit.table([("Dragon Egg", 10, "-", 0.1)])

    kit.run(df)

    runs = attempts(kit.events)
    assert len(runs) == 3
    for run in runs:
        # Up to the evidence kept after the last attempt.
        run = run[:run.index(("screenshot",))] if ("screenshot",) in run else run
        looks = [e for e in run if e[0] == "attr"]
        assert looks == [("attr", "ready marker", "style", SHOWN)] * 100
        assert [e for e in run if e[0] == "sleep"][2:] == [("sleep", 0.6)] * 99
        assert len([e for e in run if e == ("refresh",)]) == len(RELOAD_POLLS)
        assert ("page_source",) not in run
    printed = kit.events.printed()
    [attempt_failed] = set(printed[2:9:3])
    assert printed[:-3] == [1, "Dragon Egg", attempt_failed] * 3
    # Each attempt's line, at once, and the give-up line with the same reason.
    assert attempt_failed[:2] == (ATTEMPT_FAILED_TEXT, "Dragon Egg")
    assert attempt_failed[2].startswith("TimeoutError: ")
    assert printed[-3] == (GIVEN_UP_TEXT, "Dragon Egg", attempt_failed[2])
    assert printed[-2][0] == EVIDENCE_TEXT
    assert printed[-1] == 0
    assert [e[1] for e in kit.events.of("write")] == [((5, 0),), ((5, 0),)]
    assert statuses(df) == [(5, 0)]


@pytest.mark.parametrize("open_looks, attempts_made, outcome", [
    pytest.param(0, 1, (0, 1), id="closed at first look"),
    pytest.param(59, 1, (0, 1), id="closed at 60th look"),
    # The change was confirmed: it is not made again in this pass.
    pytest.param(60, 1, (6, 0), id="60 open looks leave the change unconfirmed"),
])
def test_dialog_wait_pauses_a_second_per_look_up_to_60_looks(kit, open_looks, attempts_made,
                                                             outcome):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    kit.driver.dialog.then(*[SHOWN] * open_looks)
    df = kit.table([("Dragon Egg", 10, "+", 0.1)])

    kit.run(df)

    runs = attempts(kit.events)
    assert len(runs) == attempts_made
    first = runs[0]
    after_confirm = first[first.index(("click", "confirm button")):]
    dialog = [e for e in after_confirm if e[0] not in ("find", "print")]
    looks = min(open_looks + 1, 60)
    expected = [("click", "confirm button"), ("sleep", 1)]
    for look in range(1, looks + 1):
        style = SHOWN if look <= open_looks else HIDDEN
        expected.append(("attr", "dialog", "style", style))
        if style == SHOWN and look < 60:
            expected.append(("sleep", 1))
    if open_looks >= 60:
        # The row's work ended with its status: no end-of-page steps, no
        # further attempt; the row's write and the pass's last one.
        assert dialog == expected + [("write", ((6, 0),))] * 2
        typed = kit.driver.changes[0][2]
        assert kit.events.printed() == [
            1, "Dragon Egg",
            (UNCONFIRMED_TEXT, "Dragon Egg", typed, "TimeoutError: the change-price dialog did not close"),
            0]
    else:
        assert dialog[:len(expected) + 1] == expected + [("sleep", 2.5)]
    assert len(kit.driver.changes) == attempts_made
    assert statuses(df) == [outcome]


# ---------------------------------------------------------------------------
# The row guard and its limits


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_inside_a_row_leaves_the_pass(kit, interrupt):
    def hook(seconds):
        if seconds == 1.5:
            raise interrupt()

    kit.clock.hook = hook
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, "+", 0.1), ("Phoenix Feather", 8, "-", 0.1)])

    with pytest.raises(interrupt) as caught:
        kit.run(df)

    assert "korvantis.get_res" in module_entry_names(caught.value)
    assert kit.events.of("get") == [("get", OFFLINE_LISTINGS_URL)]
    assert kit.events.printed() == [2, "Dragon Egg"]
    # The interrupt leaves a whole record: the table is written once more.
    assert kit.events.of("write") == [("write", ((0, 0), (0, 0)))]
    assert statuses(df) == [(0, 0), (0, 0)]


@pytest.mark.parametrize("names, shown", [
    pytest.param([2077], "2077", id="a whole number"),
    # pandas reads a column of numbers with an empty cell as floats.
    pytest.param([2077, None], "2077", id="a whole number read as 2077.0"),
    pytest.param([3.5], "3.5", id="a fraction"),
    pytest.param([True], "TRUE", id="a boolean"),
    pytest.param(["2077"], "2077", id="digits as text"),
    pytest.param([" Dragon Egg"], " Dragon Egg", id="text as it stands"),
])
def test_a_name_is_searched_as_the_text_the_seller_sees(kit, names, shown):
    df = kit.table([(name, 10, "+", 0.1) for name in names])

    kit.run(df)

    assert kit.events.of("send_keys") == [("send_keys", "search box", shown + "\n")]
    assert kit.events.printed()[:3] == [len(names), shown, (NOT_FOUND_TEXT, shown)]
    assert statuses(df)[0] == (2, 0)


def test_names_on_several_rows_are_named_once_each_by_the_text_searched(kit):
    names = ["Dragon Egg", 2077, "Dragon Egg ", None, "2077", "Dragon Egg", None, "2077"]
    df = kit.table([(name, 10, "+", 0.1) for name in names])

    kit.run(df)

    printed = kit.events.printed()
    # Right after the count; a name with a trailing space is another item,
    # and empty names are no name.
    assert printed[:3] == [len(names), (REPEATED_NAME_TEXT, "Dragon Egg", 2),
                           (REPEATED_NAME_TEXT, "2077", 3)]
    assert REPEATED_NAME_TEXT not in [line[0] for line in printed[3:] if isinstance(line, tuple)]
    assert statuses(df) == [(4, 0) if name is None else (2, 0) for name in names]


@pytest.mark.parametrize("name", [math.nan, None, "", " \t"])
def test_an_empty_name_gives_status_4_without_touching_the_browser(kit, name):
    df = kit.table([(name, 10, "+", 0.1)])

    kit.run(df)

    assert kit.events == [("print", 1), ("print", BAD_PRICE_TEXT), ("write", ((4, 0),)),
                          ("print", 0), ("write", ((4, 0),))]
    assert statuses(df) == [(4, 0)]


BAD_BANDS = [
    ("-", "price2", math.nan), ("-", "price2", None), ("-", "price", 0), ("-", "price", -1),
    ("+", "price", True), ("+", "price1", "10"), ("+", "price1", math.inf),
    ("+-", "price2", -math.inf), ("-+", "price1", 0.0), ("+-", "price2", False),
    # The base price is checked whichever band the sign chooses.
    ("+-", "price", "10"), ("-+", "price", 0),
]
UNSELECTED_BAD_ENDS = [
    ("-", "price1", math.nan), ("+", "price2", None),
]


def with_cell(df, column, value):
    df[column] = df[column].astype(object)
    df.loc[0, column] = value
    return df


@pytest.mark.parametrize("sign, column, value", BAD_BANDS)
def test_a_bad_end_of_the_chosen_band_gives_status_4_before_any_browser_call(
        kit, sign, column, value):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = with_cell(kit.table([("Dragon Egg", 10, sign, 0.1)]), column, value)

    kit.run(df)

    assert kit.events == [("print", 1), ("print", BAD_PRICE_TEXT), ("write", ((4, 0),)),
                          ("print", 0), ("write", ((4, 0),))]
    assert statuses(df) == [(4, 0)]


@pytest.mark.parametrize("sign, column, value", UNSELECTED_BAD_ENDS)
def test_a_bad_end_the_sign_does_not_choose_is_fine(kit, sign, column, value):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = with_cell(kit.table([("Dragon Egg", 10, sign, 0.1)]), column, value)

    kit.run(df)

    assert len(kit.events.of("uniform")) == 1
    assert value not in kit.events.of("uniform")[0][1:3]
    assert len(kit.driver.changes) == 1
    assert statuses(df) == [(0, 1)]


def test_a_row_failing_once_is_worked_again_alone_in_the_next_sweep(kit):
    kit.driver.hide(READY_MARKER, times=1)
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table([("Dragon Egg", 10, "+", 0.1), ("Unicorn Horn", 5, "-", 0.2)])

    kit.run(df)

    printed = kit.events.printed()
    assert printed[:2] + printed[3:] == [2, "Dragon Egg", "Unicorn Horn",
                                         (NOT_FOUND_TEXT, "Unicorn Horn"), 1, "Dragon Egg", 0]
    # The failed attempt is said at once, before the next row is worked.
    assert printed[2][:2] == (ATTEMPT_FAILED_TEXT, "Dragon Egg")
    assert printed[2][2].startswith(f"NoSuchElementException: Message: no such element: {READY_MARKER}")
    runs = attempts(kit.events)
    assert len(runs) == 3
    assert READY not in runs[0] and READY in runs[2]
    assert ("click", "confirm button") in runs[2]
    assert [e[1] for e in kit.events.of("write")] == [((0, 0), (2, 0)), ((0, 1), (2, 0)),
                                                      ((0, 1), (2, 0))]
    assert statuses(df) == [(0, 1), (2, 0)]


# ---------------------------------------------------------------------------
# Writing the result workbook


def test_a_failed_write_keeps_the_status_for_the_next_write(kit):
    df = kit.table([("Unicorn Horn", 5, "-", 0.2), ("Shadow Blade", 30, "abc", 0.1)])
    df.failing_writes = {1}

    kit.run(df)

    [failed] = kit.events.of("write failed")
    # The failed write ended the row's attempt, after its status was set.
    assert kit.events.printed() == [2, "Unicorn Horn", (NOT_FOUND_TEXT, "Unicorn Horn"),
                                    (WRITE_FAILED_TEXT, kit.res_path, f"PermissionError: {failed[1]}"),
                                    (ATTEMPT_FAILED_TEXT, "Unicorn Horn", f"PermissionError: {failed[1]}"),
                                    BAD_SIGN_TEXT, 0]
    assert len(kit.events.of("get")) == 1
    assert [e[0] for e in kit.events if e[0].startswith("write")] == [
        "write failed", "write", "write"]
    assert kit.events.of("write")[0] == ("write", ((2, 0), (3, 0)))
    assert statuses(pd.read_excel(kit.res_path)) == [(2, 0), (3, 0)]


def test_a_directory_in_the_way_of_a_write_for_a_while(kit):
    os.mkdir(kit.res_path)
    openings = []

    def hook(seconds):
        if seconds == 4:
            openings.append(seconds)
            if len(openings) == 2:
                os.rmdir(kit.res_path)

    kit.clock.hook = hook
    df = work_table([("Unicorn Horn", 5, "-", 0.2), ("Phoenix Feather", 8, "+", 0.1)],
                    frame=pd.DataFrame)

    in_the_way = replace_failure(kit.res_path + ".partial.xlsx", kit.res_path)
    kit.run(df)

    assert kit.events.printed() == [2, "Unicorn Horn", (NOT_FOUND_TEXT, "Unicorn Horn"),
                                    (WRITE_FAILED_TEXT, kit.res_path, in_the_way),
                                    (ATTEMPT_FAILED_TEXT, "Unicorn Horn", in_the_way),
                                    "Phoenix Feather", (NOT_FOUND_TEXT, "Phoenix Feather"), 0]
    assert len(kit.events.of("get")) == 2
    assert statuses(pd.read_excel(kit.res_path)) == [(2, 0), (2, 0)]


class InterruptedWrite(WorkTableStandIn):
    """A work table whose second write is cut short by Ctrl+C: the cells
    reach the writer, then the interrupt comes before the file is saved."""

    _metadata = ["writes"]

    def to_excel(self, target, **kwargs):
        self.writes = getattr(self, "writes", 0) + 1
        super().to_excel(target, **kwargs)
        if self.writes == 2:
            raise KeyboardInterrupt


def test_an_interrupted_write_leaves_a_whole_workbook(kit, tmp_path):
    df = work_table([("Shadow Blade", 30, "abc", 0.1), ("Storm Bow", 15, "*", 0.1)],
                    frame=InterruptedWrite)

    with pytest.raises(KeyboardInterrupt):
        kit.run(df)

    # The interrupted write left nothing; the interrupt wrote the table once more.
    assert df.writes == 3
    assert statuses(pd.read_excel(kit.res_path)) == [(3, 0), (3, 0)]
    # Nothing half-written beside the workbook (the price history is its own file).
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [os.path.basename(kit.res_path), "korvantis-history.csv"])


@pytest.mark.parametrize("in_the_way", ["locked file", "directory"])
def test_a_failed_final_write_reaches_the_caller(kit, in_the_way, monkeypatch, tmp_path):
    temporary = tmp_path / "temp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    # The copy in the temporary folder fails as well.
    copy = temporary / os.path.basename(kit.res_path)
    copy.mkdir()
    df = kit.table([("Shadow Blade", 30, "abc", 0.1)])
    if in_the_way == "locked file":
        df.failing_writes = {2}
        error = PermissionError
    else:
        os.mkdir(kit.res_path)  # the status write fails as well
        error = OSError

    with pytest.raises(error) as caught:
        kit.run(df)

    assert "korvantis.get_res" in module_entry_names(caught.value)
    failed = [line[:2] for line in kit.events.printed() if isinstance(line, tuple)]
    status_write = ([(WRITE_FAILED_TEXT, kit.res_path), (ATTEMPT_FAILED_TEXT, "Shadow Blade")]
                    if in_the_way == "directory" else [])
    assert failed == status_write + [(WRITE_FAILED_TEXT, kit.res_path),
                                     (WRITE_FAILED_TEXT, str(copy))]
    assert [line for line in kit.events.printed() if not isinstance(line, tuple)] == [
        1, BAD_SIGN_TEXT, 0]
    assert statuses(df) == [(3, 0)]


@pytest.mark.parametrize("rows, given", [
    pytest.param([], [], id="empty table"),
    pytest.param([("Dragon Egg", 10, "+", 0.1), ("Unicorn Horn", 5, "-", 0.2),
                  ("Phoenix Feather", 8, "+", 0.1), ("Shadow Blade", 30, "+", 0.1)],
                 [(1, 0), (0, 1), (3, 0), (math.nan, 0)], id="no row to do"),
])
def test_nothing_to_do_prints_0_and_writes_once(kit, rows, given):
    kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = kit.table(rows)
    if given:
        df["sign2"] = [s for s, _ in given]
        df["modified"] = [m for _, m in given]

    kit.run(df)

    assert [e[0] for e in kit.events] == ["print", "write"]
    assert kit.events.printed() == [0]
    written = pd.read_excel(kit.res_path)
    assert len(written) == len(rows)
    assert list(written.columns)[-2:] == ["sign2", "modified"]


@pytest.mark.parametrize("column", ["sign2", "modified"])
def test_a_table_without_a_status_column_fails_before_printing(kit, column):
    df = kit.table([("Dragon Egg", 10, "+", 0.1)]).drop(columns=column)

    with pytest.raises(Exception) as caught:
        kit.run(df)

    assert "korvantis.get_res" in module_entry_names(caught.value)
    assert kit.events == []
    assert not os.path.exists(kit.res_path)


# ---------------------------------------------------------------------------
# Selenium 3 and Selenium 4 lookups


def test_both_lookup_interfaces_reprice_alike(kit):
    runs = {}
    for driver_class in (ScriptedDriver, Selenium3Driver):
        kit.events.clear()
        kit.random.draws.extend([9.8372])
        kit.driver = driver_class(kit.events)
        kit.driver.results["Dragon Egg"] = [listing_page("Dragon Egg", "Dragon Egg x2"),
                                            listing_page("Dragon Egg")]
        df = kit.table([("Dragon Egg", 10, "+-", 0.1)])
        kit.run(df)
        runs[driver_class.__name__] = (Events(kit.events), kit.driver.changes, statuses(df))

    assert runs["ScriptedDriver"] == runs["Selenium3Driver"]
    events, changes, result = runs["ScriptedDriver"]
    assert changes == [(1, (2,), "9.84"), (2, (2,), "10.00")]
    assert result == [(0, 1)]
    assert events.printed() == [1, "Dragon Egg", NEXT_PAGE_TEXT, 0]

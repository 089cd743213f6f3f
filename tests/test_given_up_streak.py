"""Which rows given up end a pass early: only rows given up for the same kind
of error, one right after another in the table within one sweep. Driven
through a scripted listings page (no browser), whose search fails for chosen
rows with a chosen kind of error at every attempt.
"""

import pytest
from selenium.common.exceptions import (
    ElementNotInteractableException,
    NoSuchElementException,
    StaleElementReferenceException,
)

import korvantis
from facts import (
    ATTEMPT_FAILED_TEXT,
    GIVEN_UP_IN_A_ROW,
    OFFLINE_LISTINGS_URL,
    STOPPED_EARLY_TEXT,
)
from helpers import statuses
from stand_ins import Console, Events, RecordingClock, ScriptedDriver, listing_page, work_table

# What each letter of a case's rows does at every attempt: a row that works,
# a row that finds no listing, and rows whose search fails with one kind of
# error each.
WORKS, NOT_FOUND = "W", "N"
FAILURES = {
    "S": NoSuchElementException,
    "T": StaleElementReferenceException,
    "E": ElementNotInteractableException,
}
REPRICED, NO_LISTING, GIVEN_UP, TO_DO = (0, 1), (2, 0), (5, 0), (0, 0)


class FailingSearches(ScriptedDriver):
    """The scripted page, on which typing a name of `failing` into the search
    box raises that name's error."""

    def __init__(self, events, failing):
        super().__init__(events)
        self.failing = failing

    def _send_keys(self, element, values):
        name = "".join(str(value) for value in values).split("\n")[0]
        if element.role == "search box" and name in self.failing:
            raise self.failing[name](f"scripted failure of {name}")
        super()._send_keys(element, values)


def run_pass(monkeypatch, tmp_path, letters):
    """One pass over a row per letter; the events and the table after it."""
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    monkeypatch.delenv("KORVANTIS_DRY_RUN", raising=False)
    events = Events()
    names = [f"Item {position} {letter}" for position, letter in enumerate(letters, 1)]
    driver = FailingSearches(events, {name: FAILURES[letter]
                                      for name, letter in zip(names, letters)
                                      if letter in FAILURES})
    for name, letter in zip(names, letters):
        if letter == WORKS:
            driver.results[name] = [listing_page(name)]
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    df = work_table([(name, 10, "+", 0.1) for name in names], events=events)
    korvantis.get_res(2, "", "", "", df, df["name"].values,
                      str(tmp_path / "price20240101 00-00-00res.xlsx"), 0, "", driver, ["tab"])
    failed = [line[1] for line in events.printed()
              if isinstance(line, tuple) and line[0] == ATTEMPT_FAILED_TEXT]
    return events, df, [failed.count(name) for name in names]


def stops(events):
    return [line for line in events.printed()
            if isinstance(line, tuple) and line[0] == STOPPED_EARLY_TEXT]


@pytest.mark.parametrize("letters, outcomes, attempts, stopped_for", [
    # Every row fails the same way: the third one given up ends the pass.
    ("SSSS", [GIVEN_UP, GIVEN_UP, GIVEN_UP, TO_DO], [3, 3, 3, 2], "NoSuchElementException"),
    # Rows failing on their own, with rows between them that work or find
    # nothing, all reach their last attempt in the third sweep.
    ("SWSWS", [GIVEN_UP, REPRICED, GIVEN_UP, REPRICED, GIVEN_UP], [3, 0, 3, 0, 3], None),
    ("SNSNSNS", [GIVEN_UP, NO_LISTING] * 3 + [GIVEN_UP], [3, 0] * 3 + [3], None),
    ("SSWSS", [GIVEN_UP, GIVEN_UP, REPRICED, GIVEN_UP, GIVEN_UP], [3, 3, 0, 3, 3], None),
    # Given up back to back, but each for a kind of error of its own.
    ("STE", [GIVEN_UP] * 3, [3, 3, 3], None),
    # A new kind starts its own count: three of it after one of another.
    ("STTT", [GIVEN_UP] * 4, [3, 3, 3, 3], "StaleElementReferenceException"),
])
def test_only_rows_given_up_back_to_back_for_one_kind_of_error_end_the_pass(
        monkeypatch, tmp_path, letters, outcomes, attempts, stopped_for):
    events, df, failed_attempts = run_pass(monkeypatch, tmp_path, letters)

    assert statuses(df) == outcomes
    assert failed_attempts == attempts
    expected = [] if stopped_for is None else [(STOPPED_EARLY_TEXT, stopped_for, GIVEN_UP_IN_A_ROW)]
    assert stops(events) == expected

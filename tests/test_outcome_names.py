"""One name per outcome: the summary line that ends a cycle counts each row
by the name the price history gives its outcome, an empty name included
(its status is that of an invalid band, its name is its own).

main runs one cycle without a browser: the module's own main1, start and
get_res over rows that end before any search, with a stand-in for `init`'s
session, which these rows never touch.
"""

import time
import types

import pytest

import korvantis
from facts import SUMMARY_TEXT
from helpers import read_history, write_workbook


class Stop(BaseException):
    """Ends main at its first wait after the cycle."""


def run_one_cycle(monkeypatch, tmp_path, rows):
    """The counts of main's summary line and the history's outcomes, after
    one cycle over `rows`."""
    book = write_workbook(tmp_path / "price.xlsx", rows)
    answers = iter([str(book), "1", "9222"])
    printed = []

    def sleep(seconds):
        # main waits one second at a time; the pass and start wait longer.
        if seconds == 1:
            raise Stop

    session = types.SimpleNamespace(implicitly_wait=lambda seconds: None, window_handles=["tab"])
    for variable in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN", "KORVANTIS_NOTIFY"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(korvantis, "input", lambda question: next(answers), raising=False)
    monkeypatch.setattr(korvantis, "print", printed.append, raising=False)
    monkeypatch.setattr(korvantis, "time",
                        types.SimpleNamespace(sleep=sleep, monotonic=time.monotonic),
                        raising=False)
    monkeypatch.setattr(korvantis, "init", lambda *args: session)

    with pytest.raises(Stop):
        korvantis.main()

    [summary] = [line for line in printed if isinstance(line, tuple) and line[0] == SUMMARY_TEXT]
    history = read_history(tmp_path / "korvantis-history.csv")
    return summary[1], [line["outcome"] for line in history]


@pytest.mark.parametrize("row, name", [
    ((None, 10, "+", 0.1), "invalid name"),
    (("   ", 10, "+", 0.1), "invalid name"),
    (("Storm Bow", 40, "*", 0.1), "invalid sign"),
    (("Moon Stone", None, "-", 0.1), "invalid band"),
    (("Moon Stone", 10, "+", -0.5), "invalid band"),
])
def test_the_summary_counts_a_row_by_its_history_outcome(monkeypatch, tmp_path, row, name):
    counts, outcomes = run_one_cycle(monkeypatch, tmp_path, [row])

    assert outcomes == [name]
    assert counts == f"{name} 1"


def test_the_counts_follow_the_order_of_the_outcomes(monkeypatch, tmp_path):
    rows = [(None, 10, "+", 0.1), ("Moon Stone", None, "-", 0.1), ("Storm Bow", 40, "*", 0.1),
            (None, 5, "-", 0.1)]

    counts, outcomes = run_one_cycle(monkeypatch, tmp_path, rows)

    assert outcomes == ["invalid name", "invalid band", "invalid sign", "invalid name"]
    assert counts == "invalid sign 1, invalid band 1, invalid name 2"

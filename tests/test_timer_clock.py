"""main()'s timer when the machine sleeps or its clock is set: the real
`schedule` package on two clocks of the test's own, the wall clock that it
and main read and the steady clock of `time.monotonic`, which the test moves
apart. `main1` is a stand-in that counts the polls before each cycle.

The interval is a minute and each of main's one-second polls moves both
clocks on by twenty seconds: while nothing happens, a cycle comes every three
polls.
"""

import datetime

import pytest
import schedule

import korvantis
from stand_ins import TwoClocks

START = datetime.datetime(2031, 5, 6, 7, 0, 0)
POLL = datetime.timedelta(seconds=20)
INTERVAL = datetime.timedelta(minutes=1)
HOUR = datetime.timedelta(hours=1)
NONE = datetime.timedelta(0)
CYCLES = 4


class Stop(BaseException):
    """Ends main's endless loop; no Exception, so nothing takes it for a
    failed cycle."""


def run_main(monkeypatch, during_sleep=None, during_cycle=None):
    """Runs main until CYCLES cycles began; the polls before each cycle.

    `during_sleep` and `during_cycle` map a poll number (the sleeps so far)
    to the (wall, steady) moves of the clocks in that sleep, or in the cycle
    that starts at that poll."""
    during_sleep = during_sleep or {}
    during_cycle = during_cycle or {}
    cycles = []

    def slept(polls):
        if polls in during_sleep:
            clocks.jump(*during_sleep[polls])
        if polls > 40:
            raise Stop("no cycle for forty polls")

    def cycle(file_path, chrome_port):
        cycles.append(clocks.polls)
        if len(cycles) == CYCLES:
            raise Stop("enough cycles")
        if clocks.polls in during_cycle:
            clocks.jump(*during_cycle[clocks.polls])

    clocks = TwoClocks(START, POLL, on_sleep=slept)
    answers = iter(["/tmp/price.xlsx", str(INTERVAL.seconds // 60), "9222"])
    for variable in ("KORVANTIS_KEEP_GOING", "KORVANTIS_NOTIFY"):
        monkeypatch.delenv(variable, raising=False)
    schedule.clear()
    monkeypatch.setattr(schedule, "datetime", clocks.datetime)
    monkeypatch.setattr(korvantis, "datetime", clocks.datetime, raising=False)
    monkeypatch.setattr(korvantis, "time", clocks, raising=False)
    monkeypatch.setattr(korvantis, "input", lambda question: next(answers), raising=False)
    monkeypatch.setattr(korvantis, "print", lambda value: None, raising=False)
    monkeypatch.setattr(korvantis, "main1", cycle)
    try:
        with pytest.raises(Stop, match="enough cycles"):
            korvantis.main()
    finally:
        schedule.clear()
    return cycles


# A sleep of three intervals, as the machine's two kinds of steady clock see
# it: Linux's stops while the machine sleeps, Windows' goes on. The machine
# goes to sleep in the first poll after the first cycle.
SLEEP = 3 * INTERVAL


@pytest.mark.parametrize("moves", [
    pytest.param((SLEEP, NONE), id="steady clock stopped in the sleep"),
    pytest.param((SLEEP, SLEEP), id="steady clock counting the sleep"),
    pytest.param((HOUR, NONE), id="wall clock set ahead by an hour"),
])
def test_after_a_sleep_the_missed_cycle_runs_once_at_once_and_the_next_an_interval_later(
        monkeypatch, moves):
    cycles = run_main(monkeypatch, during_sleep={1: moves})

    # At the first poll after waking: no burst of the missed cycles, and no
    # wait of another interval; then every three polls again.
    assert cycles == [0, 1, 4, 7]


@pytest.mark.parametrize("during_sleep, during_cycle", [
    pytest.param({1: (-HOUR, NONE)}, {}, id="set back between two polls"),
    pytest.param({4: (-HOUR, NONE)}, {}, id="set back after a scheduled cycle"),
    pytest.param({}, {3: (-HOUR, NONE)}, id="set back during a scheduled cycle"),
    pytest.param({1: (-HOUR, NONE), 2: (-HOUR, NONE)}, {}, id="set back twice"),
])
def test_a_clock_set_back_by_an_hour_keeps_the_interval_in_elapsed_time(
        monkeypatch, during_sleep, during_cycle):
    cycles = run_main(monkeypatch, during_sleep, during_cycle)

    # Not an hour (180 polls) later: a cycle every three polls throughout.
    assert cycles == [0, 3, 6, 9]


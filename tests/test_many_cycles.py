"""Many passes in one process, as `main` runs them for weeks: each `start`
attaches to the harness's headless Chromium through its own ChromeDriver and
stops that ChromeDriver at its end. Nothing of a pass may stay open after it:
the process's descriptors stay flat however many passes it has run.

The collector is off while the passes run: what only a collection would
free stays open for as long as the collector happens not to run, which on a
quiet process can be the whole run.
"""

import gc
import os

import pytest

import korvantis
from facts import CHROMEDRIVER
from stand_ins import Console, Events, RecordingClock

PASSES = 30
# Descriptors a pass may leave open beyond the first pass's: none is expected;
# a leak of one per pass exceeds this many times over.
SLACK = 3
DESCRIPTORS = "/proc/self/fd"


def open_descriptors():
    return len(os.listdir(DESCRIPTORS))


@pytest.fixture
def quiet_passes(monkeypatch, shop):
    if not os.path.isdir(DESCRIPTORS):
        pytest.skip(f"no {DESCRIPTORS} to count descriptors in")
    if not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"no chromedriver at {CHROMEDRIVER}")
    events = Events()
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    # The pass itself is not the point: what start opens and stops around it is.
    monkeypatch.setattr(korvantis, "get_res", lambda *args: None, raising=False)
    monkeypatch.delenv("KORVANTIS_DRY_RUN", raising=False)
    return shop().listings_url


def test_passes_in_one_process_leave_no_descriptor_open(quiet_passes, chromium):
    def one_pass():
        korvantis.start(2, "", "", None, None, "res.xlsx", 0, quiet_passes, CHROMEDRIVER,
                        chromium.port)

    gc.collect()
    gc.disable()
    try:
        one_pass()
        after_first = open_descriptors()
        counts = []
        for _ in range(PASSES):
            one_pass()
            counts.append(open_descriptors())
    finally:
        gc.enable()

    assert max(counts) - after_first <= SLACK, (after_first, counts)

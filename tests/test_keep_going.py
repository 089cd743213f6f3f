"""main() left running unattended, without a browser: the keep-going setting
read at start, a failed scheduled cycle reported with its time and traceback
while the real timer package waits a whole interval for the next one, the
failures that still end main, and Ctrl+C and SIGTERM ending main cleanly even
when a library swallows what they raise.

The timer package is the real `schedule`, on a clock of the test's own: each
of main's one-second polls moves it on by POLL; `main1` is a stand-in whose
cycles succeed or fail as the test says.
"""

import datetime
import signal
import socket
import traceback

import pytest
import schedule

import korvantis
from facts import (
    BEGIN_TEXT,
    CYCLE_FAILED_TEXT,
    FINISH_TEXT,
    NO_CHROME_TEXT,
    OFFLINE_LISTINGS_URL,
    QUESTIONS,
)
from harness import POLL, START, Enough, MainOnClock
from helpers import module_entry_names

INTERVAL = datetime.timedelta(minutes=1)


class CycleFailed(Exception):
    pass


class Unattended(MainOnClock):
    """main on the harness's clock with a stand-in for `main1`, whose cycles
    take no time. `outcomes` gives each cycle's fate in turn: None (it ends
    normally) or the exception it raises; the cycle after the last ends main,
    and so does the `polls`-th of main's pauses."""

    def __init__(self, monkeypatch, outcomes, polls=40):
        super().__init__(monkeypatch, ["/tmp/price.xlsx", "1", "9222"], main1=self.cycle,
                         polls=polls)
        self.outcomes = list(outcomes)

    @property
    def cycles(self):
        """The clock's time at the start of each cycle."""
        return self.started

    @property
    def printed(self):
        return self.events.printed()

    def cycle(self, file_path, chrome_port):
        assert (file_path, chrome_port) == ("/tmp/price.xlsx", "9222")
        outcome = self.outcomes.pop(0) if self.outcomes else Enough("no more cycles")
        if outcome is not None:
            raise outcome

    def pause(self, seconds):
        assert seconds == 1
        super().pause(seconds)

    def reports(self):
        """(time, traceback text) of each failed cycle reported."""
        found = []
        for position, line in enumerate(self.printed):
            if isinstance(line, tuple) and line[1:] == (CYCLE_FAILED_TEXT,):
                found.append((line[0], self.printed[position + 1]))
        return found


@pytest.fixture
def unattended(monkeypatch):
    made = []

    def make(outcomes, keep_going="1", polls=40):
        if keep_going is None:
            monkeypatch.delenv("KORVANTIS_KEEP_GOING", raising=False)
        else:
            monkeypatch.setenv("KORVANTIS_KEEP_GOING", keep_going)
        made.append(Unattended(monkeypatch, outcomes, polls))
        return made[-1]

    yield make
    schedule.clear()


def closed_port():
    """A port on 127.0.0.1 where nothing listens, as text."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def test_a_failure_said_in_one_line_is_reported_as_that_line_alone(unattended):
    # The real failure of an attach to a port where no browser listens: no
    # browser is needed to meet it.
    port = closed_port()
    with pytest.raises(ConnectionError) as caught:
        korvantis.init("http://127.0.0.1:9/zh/listings/onsale", None, "chromedriver.exe", port)
    said = caught.value
    ordinary = ConnectionRefusedError(111, "Connection refused")
    run = unattended([None, said, ordinary, None], polls=40)

    with pytest.raises(Enough, match="no more cycles"):
        korvantis.main()

    reports = run.reports()
    assert [when for when, _ in reports] == run.cycles[1:3]
    assert reports[0][1] == NO_CHROME_TEXT.format(port)
    # Any other failure still comes with its traceback.
    assert reports[1][1].startswith("Traceback (most recent call last):")


def test_failed_scheduled_cycles_are_reported_and_the_next_one_comes_an_interval_later(
        unattended):
    missing = FileNotFoundError(2, "No such file or directory", "/tmp/price.xlsx")
    gone = ConnectionRefusedError(111, "Connection refused")
    run = unattended([None, missing, gone, None, None], polls=40)

    with pytest.raises(Enough, match="no more cycles"):
        korvantis.main()

    # The first cycle at once, then one every interval (three polls of 20
    # seconds): a failed cycle is not run again at once.
    assert run.cycles == [START + n * 3 * POLL for n in range(6)]
    assert all(later - earlier == INTERVAL for earlier, later in zip(run.cycles, run.cycles[1:]))
    reports = run.reports()
    assert [when for when, _ in reports] == [run.cycles[1], run.cycles[2]]
    for (_, text), error in zip(reports, [missing, gone]):
        assert text.startswith("Traceback (most recent call last):")
        assert ", in cycle\n" in text
        last_line = "".join(traceback.format_exception_only(type(error), error)).strip()
        assert text.endswith("\n" + last_line)
    # Nothing else was printed: main prints only for a failed cycle.
    assert len(run.printed) == 2 * len(reports)
    assert len(schedule.get_jobs()) == 1


@pytest.mark.parametrize("value", ["1", "true", "yes", "TRUE", "Yes"])
def test_keep_going_is_switched_on_by_its_words(unattended, value):
    run = unattended([None, CycleFailed("once"), None], keep_going=value)

    with pytest.raises(Enough, match="no more cycles"):
        korvantis.main()

    assert len(run.cycles) == 4 and len(run.reports()) == 1


@pytest.mark.parametrize("value", [None, ""], ids=["unset", "empty"])
def test_without_the_setting_a_failed_scheduled_cycle_ends_main(unattended, value):
    run = unattended([None, CycleFailed("scheduled")], keep_going=value)

    with pytest.raises(CycleFailed, match="scheduled"):
        korvantis.main()

    assert len(run.cycles) == 2 and run.printed == []


@pytest.mark.parametrize("value", ["2", "y", "maybe", "1 1"])
def test_any_other_value_is_refused_before_the_first_question(unattended, value):
    run = unattended([None], keep_going=value)

    with pytest.raises(ValueError) as caught:
        korvantis.main()

    assert str(caught.value) == (
        "KORVANTIS_KEEP_GOING must be 1, true, yes or on to keep going after a failed cycle, "
        f"or 0, false, no, off, empty or unset not to; it is {value!r}")
    assert run.asked == [] and run.cycles == []
    assert module_entry_names(caught.value) == ["korvantis.main"]


@pytest.mark.parametrize("outcomes, error", [
    pytest.param([CycleFailed("first")], CycleFailed, id="the first cycle fails"),
    pytest.param([None, KeyboardInterrupt()], KeyboardInterrupt, id="Ctrl+C in a cycle"),
    pytest.param([None, SystemExit(3)], SystemExit, id="an exit in a cycle"),
])
def test_what_still_ends_main_with_keep_going(unattended, outcomes, error):
    run = unattended(outcomes)

    with pytest.raises(error):
        korvantis.main()

    assert len(run.cycles) == len(outcomes) and run.reports() == []


# ---------------------------------------------------------------------------
# Ctrl+C and SIGTERM while main runs


# What each signal raises while main runs; SIGTERM exits with the status a
# shell gives a process ended by it.
STOPS = {signal.SIGINT: (KeyboardInterrupt, None), signal.SIGTERM: (SystemExit, 128 + signal.SIGTERM)}
DEFAULT_HANDLERS = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}


@pytest.fixture
def default_handlers():
    """The handlers a program started from a terminal has. A test run started
    in the background of a script inherits SIGINT ignored, and main leaves an
    ignored signal alone."""
    previous = {signum: signal.signal(signum, handler)
                for signum, handler in DEFAULT_HANDLERS.items()}
    yield
    for signum, handler in previous.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("signum", list(STOPS), ids=lambda signum: signum.name)
@pytest.mark.parametrize("swallowed", [False, True], ids=["raised", "swallowed"])
def test_a_stop_signal_ends_main_even_when_a_library_swallows_it(unattended, monkeypatch,
                                                                 default_handlers, signum,
                                                                 swallowed):
    run = unattended([])
    seen = []

    def cycle(file_path, chrome_port):
        run.cycles.append(run.now)
        # The handler in place, called as the interpreter calls it on the
        # signal (a real signal reaches main in the child processes of
        # test_unattended.py; here a missing handler would end the test run).
        handler = signal.getsignal(signum)
        seen.append(handler)
        try:
            handler(signum, None)
        except BaseException:
            if not swallowed:
                raise
            # A library that loses the exception on its way: the cycle ends
            # as if nothing had happened.
            seen.append("swallowed")
            return
        seen.append("not reached")

    monkeypatch.setattr(korvantis, "main1", cycle)

    stop, code = STOPS[signum]
    with pytest.raises(stop) as caught:
        korvantis.main()

    assert type(caught.value) is stop and getattr(caught.value, "code", None) == code
    # Ended before another cycle, at main's next step.
    assert len(run.cycles) == 1
    assert seen[1:] == (["swallowed"] if swallowed else [])
    assert callable(seen[0]) and seen[0] is not DEFAULT_HANDLERS[signum]
    assert all(signal.getsignal(number) is handler for number, handler in DEFAULT_HANDLERS.items())
    assert run.asked == QUESTIONS


class DriverStoppedBySignal:
    """A session whose ChromeDriver meets a stop signal while it is being
    stopped: the stop raises what main's handler raised, or a library on its
    way swallows it."""

    window_handles = ["tab"]

    def __init__(self, signum, swallowed):
        self.signum = signum
        self.swallowed = swallowed
        self.stops = 0
        self.service = self

    def implicitly_wait(self, seconds):
        pass

    def stop(self):
        self.stops += 1
        try:
            signal.getsignal(self.signum)(self.signum, None)
        except BaseException:
            if not self.swallowed:
                raise


@pytest.mark.parametrize("signum", list(STOPS), ids=lambda signum: signum.name)
@pytest.mark.parametrize("swallowed", [False, True], ids=["raised", "swallowed"])
def test_a_stop_signal_while_chromedriver_stops_ends_the_pass_without_its_finish_line(
        unattended, monkeypatch, default_handlers, signum, swallowed):
    run = unattended([])
    driver = DriverStoppedBySignal(signum, swallowed)
    monkeypatch.setattr(korvantis, "init", lambda *args: driver)
    monkeypatch.setattr(korvantis, "get_res", lambda *args: None)

    def cycle(file_path, chrome_port):
        run.cycles.append(run.now)
        korvantis.start(2, "20190101", "20210909", None, None, "res.xlsx", 0,
                        OFFLINE_LISTINGS_URL, "chromedriver", chrome_port)

    monkeypatch.setattr(korvantis, "main1", cycle)

    stop, code = STOPS[signum]
    with pytest.raises(stop) as caught:
        korvantis.main()

    assert type(caught.value) is stop and getattr(caught.value, "code", None) == code
    # The pass itself ended with the signal: no finish line, no closing pause,
    # no failed cycle reported, no cycle after it.
    assert "korvantis.start" in module_entry_names(caught.value)
    assert driver.stops == 1 and len(run.cycles) == 1
    texts = [line[1] for line in run.printed if isinstance(line, tuple) and len(line) > 1]
    assert BEGIN_TEXT in texts and FINISH_TEXT not in texts
    assert run.reports() == []


def test_the_next_main_forgets_a_signal_that_ended_the_last_one(unattended, monkeypatch,
                                                                 default_handlers):
    def cycle(file_path, chrome_port):
        signal.getsignal(signal.SIGINT)(signal.SIGINT, None)

    unattended([])
    monkeypatch.setattr(korvantis, "main1", cycle)
    with pytest.raises(KeyboardInterrupt):
        korvantis.main()

    run = unattended([None, None])
    with pytest.raises(Enough, match="no more cycles"):
        korvantis.main()
    assert len(run.cycles) == 3


def own_handler(signum, frame):
    pass


# A handler of the program that starts korvantis, or the signal ignored (a
# program started in the background of a script ignores Ctrl+C).
@pytest.mark.parametrize("signum", list(STOPS), ids=lambda signum: signum.name)
@pytest.mark.parametrize("handler", [own_handler, signal.SIG_IGN], ids=["own", "ignored"])
def test_a_handler_of_the_caller_is_left_alone(unattended, default_handlers, signum, handler):
    unattended([CycleFailed("first")])
    signal.signal(signum, handler)
    with pytest.raises(CycleFailed):
        korvantis.main()
    assert signal.getsignal(signum) is handler

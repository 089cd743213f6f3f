"""main(): the three console questions, the first cycle, the timer job and the
polling loop, driven through stand-ins bound in the module namespace."""

import os
import subprocess
import sys
import time
import traceback
from datetime import datetime, timedelta

import pytest

import korvantis
from facts import (
    INTERVAL_QUESTION,
    INTERVAL_REFUSAL,
    LONGEST_INTERVAL,
    PATH_QUESTION,
    PORT_QUESTION,
    QUESTIONS,
    SOURCE_FILE,
)
from helpers import module_entries, module_entry_names
from stand_ins import StopPolling


class CycleFailed(Exception):
    pass


class Console:
    """Stand-ins for `input`, `main1`, `schedule` and `time`, all recording
    into one list of events so that their order can be checked."""

    def __init__(self, answers, polls):
        self.events = []
        self._answers = iter(answers)
        self._polls = polls
        self.main1 = self.cycle
        self.schedule = self  # every() and run_pending()
        self.time = self      # sleep() and monotonic()

    def input(self, prompt):
        self.events.append(("input", prompt))
        answer = next(self._answers)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def cycle(self, *args, **kwargs):
        self.events.append(("main1", args, kwargs))

    def every(self, *args, **kwargs):
        self.events.append(("every", args, kwargs))
        return Job(self.events)

    def run_pending(self, *args, **kwargs):
        self.events.append(("run_pending", args, kwargs))
        # Guards against a loop that stopped sleeping.
        if self.count("run_pending") > self._polls + 1:
            raise StopPolling("run_pending")

    # The real steady clock, as the real datetime moves with it.
    monotonic = staticmethod(time.monotonic)

    def sleep(self, *args, **kwargs):
        self.events.append(("sleep", args, kwargs))
        if self.count("sleep") >= self._polls:
            raise StopPolling("sleep")

    def count(self, kind):
        return sum(1 for event in self.events if event[0] == kind)

    def of(self, kind):
        return [event for event in self.events if event[0] == kind]


class Job:
    def __init__(self, events):
        self._events = events

    @property
    def minutes(self):
        self._events.append(("minutes",))
        return self

    def do(self, *args, **kwargs):
        self._events.append(("do", args, kwargs))
        return self


@pytest.fixture
def console(monkeypatch):
    """console(answers, polls=3) binds a Console's stand-ins into the namespace."""

    def bind(answers, polls=3):
        stand_ins = Console(answers, polls)
        monkeypatch.setattr(korvantis, "input", stand_ins.input, raising=False)
        for name in ("main1", "schedule", "time"):
            monkeypatch.setattr(korvantis, name, getattr(stand_ins, name))
        return stand_ins

    return bind


def test_questions_first_cycle_job_and_polling_in_order(console):
    stand_ins = console(["  /tmp/p.xlsx ", " 5 ", " 9222 "], polls=3)
    with pytest.raises(StopPolling, match="sleep"):
        korvantis.main()

    cycle = stand_ins.main1
    assert stand_ins.events == [
        ("input", PATH_QUESTION),
        ("input", INTERVAL_QUESTION),
        ("input", PORT_QUESTION),
        ("main1", ("/tmp/p.xlsx", "9222"), {}),
        ("every", (5,), {}),
        ("minutes",),
        ("do", (cycle, "/tmp/p.xlsx", "9222"), {}),
        ("run_pending", (), {}),
        ("sleep", (1,), {}),
        ("run_pending", (), {}),
        ("sleep", (1,), {}),
        ("run_pending", (), {}),
        ("sleep", (1,), {}),
    ]
    assert all(type(event[1][0]) is int for event in stand_ins.of("sleep"))
    assert type(stand_ins.of("every")[0][1][0]) is int


@pytest.mark.parametrize("answers, file_path, interval, port", [
    pytest.param(["  /tmp/p.xlsx ", " 5 ", " 9222 "], "/tmp/p.xlsx", 5, "9222", id="spaces"),
    pytest.param(["/tmp/p.xlsx", "5", "9222"], "/tmp/p.xlsx", 5, "9222", id="plain"),
    pytest.param(["\tC:\\prices\\price.xlsx\r\n", "\t12\n", "09222"], "C:\\prices\\price.xlsx",
                 12, "09222", id="tabs-and-leading-zero-port"),
    pytest.param(["/tmp/a b.xlsx", "+7", " 65535 "], "/tmp/a b.xlsx", 7, "65535",
                 id="signed-interval-highest-port"),
    pytest.param(["/tmp/p.xlsx", str(LONGEST_INTERVAL), "1"], "/tmp/p.xlsx", LONGEST_INTERVAL,
                 "1", id="a-year-lowest-port"),
])
def test_answers_are_stripped_and_handed_on(console, answers, file_path, interval, port):
    stand_ins = console(answers, polls=1)
    with pytest.raises(StopPolling):
        korvantis.main()

    assert stand_ins.of("main1") == [("main1", (file_path, port), {})]
    assert stand_ins.of("every") == [("every", (interval,), {})]
    assert type(stand_ins.of("every")[0][1][0]) is int
    assert stand_ins.of("do") == [("do", (stand_ins.main1, file_path, port), {})]


def test_job_holds_the_main1_bound_when_it_is_created(console, monkeypatch):
    stand_ins = console(["/tmp/p.xlsx", "5", "9222"], polls=1)
    later_calls = []

    def later(*args):
        later_calls.append(args)

    def first_cycle(*args):
        stand_ins.events.append(("first", args))
        monkeypatch.setattr(korvantis, "main1", later)

    monkeypatch.setattr(korvantis, "main1", first_cycle)
    with pytest.raises(StopPolling):
        korvantis.main()

    assert stand_ins.of("first") == [("first", ("/tmp/p.xlsx", "9222"))]
    assert stand_ins.of("do") == [("do", (later, "/tmp/p.xlsx", "9222"), {})]
    assert later_calls == []  # the job is run by the timer package, not by main


def int_refusal(text):
    with pytest.raises(ValueError) as excinfo:
        int(text)
    return str(excinfo.value)


@pytest.mark.parametrize("interval, message", [
    ("abc", int_refusal("abc")),
    ("1.5", int_refusal("1.5")),
    ("", int_refusal("")),
    ("   ", int_refusal("")),
    ("5 minutes", int_refusal("5 minutes")),
    ("0", INTERVAL_REFUSAL.format(0)),
    (" -0 ", INTERVAL_REFUSAL.format(0)),
    ("-3", INTERVAL_REFUSAL.format(-3)),
    # Longer than a year: the timer package's clock cannot take the largest.
    (str(LONGEST_INTERVAL + 1), INTERVAL_REFUSAL.format(LONGEST_INTERVAL + 1)),
    ("99999999999999999999", INTERVAL_REFUSAL.format(99999999999999999999)),
])
def test_bad_interval_ends_main_before_the_port_question(console, interval, message):
    stand_ins = console(["/tmp/p.xlsx", interval, "9222"])
    with pytest.raises(ValueError) as excinfo:
        korvantis.main()

    assert str(excinfo.value) == message
    assert stand_ins.events == [("input", PATH_QUESTION), ("input", INTERVAL_QUESTION)]
    assert module_entry_names(excinfo.value) == ["korvantis.main"]


def test_the_longest_interval_is_taken_by_the_real_timer_package(console, monkeypatch):
    import schedule
    stand_ins = console(["/tmp/p.xlsx", str(LONGEST_INTERVAL), "9222"], polls=2)
    timer = schedule.Scheduler()
    monkeypatch.setattr(korvantis, "schedule", timer)
    with pytest.raises(StopPolling):
        korvantis.main()

    [job] = timer.jobs
    assert job.interval == LONGEST_INTERVAL and job.unit == "minutes"
    # Due a year after it was created: the two polls did not run it.
    assert timedelta(days=364) < job.next_run - datetime.now() <= timedelta(days=365)
    assert stand_ins.of("main1") == [("main1", ("/tmp/p.xlsx", "9222"), {})]


def test_failing_first_cycle_creates_no_job(console, monkeypatch):
    stand_ins = console(["/tmp/p.xlsx", "5", "9222"])

    def failing_cycle(*args):
        stand_ins.events.append(("main1", args, {}))
        raise CycleFailed("no workbook")

    monkeypatch.setattr(korvantis, "main1", failing_cycle)
    with pytest.raises(CycleFailed, match="no workbook") as excinfo:
        korvantis.main()

    assert [event[0] for event in stand_ins.events] == ["input", "input", "input", "main1"]
    names = [f.name for f in traceback.extract_tb(excinfo.tb)]
    assert names[-2:] == ["korvantis.main", "failing_cycle"]


@pytest.mark.parametrize("answered", [0, 1, 2])
def test_end_of_input_ends_main(console, answered):
    answers = ["/tmp/p.xlsx", "5", "9222"][:answered] + [EOFError()]
    stand_ins = console(answers)
    with pytest.raises(EOFError) as excinfo:
        korvantis.main()

    assert stand_ins.events == [("input", question) for question in QUESTIONS[:answered + 1]]
    assert module_entry_names(excinfo.value) == ["korvantis.main"]


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom


class FailingJob:
    minutes = property(boom)


def fail_main_at(console, monkeypatch, failure):
    """Runs main with one step made to fail; returns main's entry line."""
    answers = ["/tmp/p.xlsx", "5", "9222"]
    if failure == "question 1":
        answers[0] = Boom()
    elif failure == "interval text":
        answers[1] = "five"
    elif failure == "interval value":
        answers[1] = "0"
    elif failure == "question 3":
        answers[2] = Boom()
    stand_ins = console(answers)
    if failure == "first cycle":
        monkeypatch.setattr(korvantis, "main1", boom)
    elif failure == "job":
        monkeypatch.setattr(stand_ins, "every", lambda minutes: FailingJob())
    elif failure == "run_pending":
        monkeypatch.setattr(stand_ins, "run_pending", boom)
    elif failure == "sleep":
        monkeypatch.setattr(stand_ins, "sleep", boom)

    with pytest.raises((Boom, ValueError)) as excinfo:
        korvantis.main()
    [(name, line)] = module_entries(excinfo.value)
    assert name == "korvantis.main"
    return line


def test_entry_line_tells_the_failing_step_apart(console, monkeypatch):
    failures = ["question 1", "interval text", "interval value", "question 3", "first cycle",
                "job", "run_pending", "sleep"]
    lines = {failure: fail_main_at(console, monkeypatch, failure) for failure in failures}
    assert len(set(lines.values())) == len(failures), lines


@pytest.mark.parametrize("stdin, prompts, error", [
    pytest.param(b"", PATH_QUESTION, "EOFError: EOF when reading a line", id="no-input"),
    pytest.param("/tmp/p.xlsx\nabc\n".encode(), PATH_QUESTION + INTERVAL_QUESTION,
                 "ValueError: " + int_refusal("abc"), id="letters-interval"),
    pytest.param("/tmp/p.xlsx\n0\n9222\n".encode(), PATH_QUESTION + INTERVAL_QUESTION,
                 "ValueError: " + INTERVAL_REFUSAL.format(0), id="zero-interval"),
])
def test_console_questions_on_the_real_standard_streams(tmp_path, stdin, prompts, error):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    result = subprocess.run([sys.executable, "-c", "import korvantis; korvantis.main()"],
                            input=stdin, capture_output=True, cwd=tmp_path, env=env, timeout=120)
    assert result.returncode == 1
    assert result.stdout.decode() == prompts
    stderr = result.stderr.decode().splitlines()
    assert stderr[-1] == error
    assert any(f'File "{SOURCE_FILE}"' in line and "in korvantis.main" in line for line in stderr)

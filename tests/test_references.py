"""References and memory: thousands of calls of each module function leave
nothing behind.

Every scenario calls one or more of the five functions over and over: bad
calls refused with each of the interpreter's texts, calls that fail, and
calls that succeed with stand-ins bound in the module namespace.  After a
warm-up (caches of pandas and of the interpreter fill once) the scenario runs
CALLS more times (TABLE_CALLS where each call runs pandas over a table) and
`measure` takes, before and after, with a full collection each time:

- the live objects the collector knows of (every container: tables, lists,
  exceptions, tracebacks, frames);
- the memory traced by tracemalloc (catches leaked texts and numbers, which
  the collector does not track);
- the reference count of every object handed in or bound as a collaborator
  (catches one reference per call too many, to an object that exists anyway,
  or too few);
- the live exceptions and traceback objects in particular.

A leak of one object or one reference per call grows a measure by about
CALLS, far above the bounds; the tests at the end leak on purpose through
stand-ins and check that each measure catches its kind of leak.

The first and the last call of each scenario must also end alike, down to the
module's traceback entries: entries must not pile up on a reused exception.
"""

import gc
import socket
import sys
import threading
import time
import traceback
import tracemalloc
import types
import warnings
from dataclasses import dataclass, field

import pandas as pd
import pytest

import korvantis
from facts import (
    ATTEMPT_FAILED_TEXT,
    BEGIN_TEXT,
    BINDING_STEP,
    FINISH_TEXT,
    GET_RES_COUNT_STEP,
    GIVEN_UP_TEXT,
    INIT_DEBUGGER_ADDRESS_STEP,
    INTERVAL_REFUSAL,
    MAIN1_READ_STEP,
    MAIN_INTERVAL_STEP,
    MAIN_SLEEP_STEP,
    OFFLINE_LISTINGS_URL,
    PARAMETERS,
    QUESTIONS,
    READY_MARKER,
    START_ATTACH_STEP,
)
from helpers import Marker, markers, module_entries, statuses, vectorcall
from stand_ins import (
    Console,
    Events,
    FixedRandom,
    RecordingClock,
    ScriptedDriver,
    StopPolling,
    WorkTableStandIn,
    listing_page,
)

# The memory-reference tests, which take most of the time of the suite
# without a browser: `-m "not references"` leaves them out.
pytestmark = pytest.mark.references

WARM_UP = 300
CALLS = 2000
# Calls that run pandas over a table take milliseconds each: fewer of them.
# Before 3.11 the interpreter makes a frame object for each Python call and
# keeps spare ones; over pandas's many functions the traced memory of such a
# call settles only after about 1,100 calls on 3.8 (about 200 from 3.11 on).
TABLE_WARM_UP = 100 if sys.version_info >= (3, 11) else 1500
TABLE_CALLS = 800
# Growth allowed over the measured calls, per call: a leaked object or
# reference per call gives 1 (objects, references) and at least 24 bytes (the
# smallest object the interpreter allocates is a float).
OBJECTS_PER_CALL = 0.05
REFERENCES_PER_CALL = 0.05
BYTES_PER_CALL = 16

# The module's own functions, before any test rebinds a name.
FUNCTIONS = {name: getattr(korvantis, name) for name in PARAMETERS}
# The functions that take parameters.
TAKING_PARAMETERS = [name for name, parameters in PARAMETERS.items() if parameters]


# ---------------------------------------------------------------------------
# the measure


@dataclass
class Growth:
    """What `calls` calls left behind."""

    calls: int
    objects: int
    memory: int
    exceptions: int
    tracebacks: int
    references: dict = field(default_factory=dict)

    def problems(self):
        found = []
        if self.objects > OBJECTS_PER_CALL * self.calls:
            found.append(f"live objects grew by {self.objects}")
        if self.memory > BYTES_PER_CALL * self.calls:
            found.append(f"traced memory grew by {self.memory} bytes")
        if self.exceptions > OBJECTS_PER_CALL * self.calls:
            found.append(f"live exceptions grew by {self.exceptions}")
        if self.tracebacks > OBJECTS_PER_CALL * self.calls:
            found.append(f"live tracebacks grew by {self.tracebacks}")
        for name, grown in self.references.items():
            if abs(grown) > REFERENCES_PER_CALL * self.calls:
                found.append(f"references to {name} changed by {grown}")
        return found


def assert_flat(growth):
    problems = growth.problems()
    assert not problems, f"after {growth.calls} calls: " + "; ".join(problems)


def census():
    """(live objects, live exceptions, live tracebacks) after a full collection."""
    # The interpreter's attribute lookup cache keeps the last name text looked
    # up in each of its slots: names made afresh for each lookup would look
    # like a slow leak.
    sys._clear_type_cache()
    gc.collect()
    objects = gc.get_objects()
    exceptions = sum(1 for o in objects if isinstance(o, BaseException))
    tracebacks = sum(1 for o in objects if isinstance(o, types.TracebackType))
    return len(objects), exceptions, tracebacks


def measure(call, watched, calls=CALLS, warm_up=WARM_UP):
    """Runs `call` warm_up times, then `calls` times, and returns the growth
    over the `calls`. `watched` names the objects whose references count.
    A window that grew is measured once more, over as many calls again, and
    that second window is returned: a leak grows by the same amount in every
    window, while memory that another thread of the test process (the local
    marketplace's server, an earlier test's reader) takes once while one
    window runs does not come back in the next."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    # pytest keeps every warning a test raises (older pandas warns about numpy
    # on each apply): that list is the harness's, not the module's.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            for _ in range(warm_up):
                call()
            for _ in range(2):
                growth = measure_window(call, watched, calls)
                if not growth.problems():
                    break
        finally:
            if started:
                tracemalloc.stop()
    return growth


def measure_window(call, watched, calls):
    """The growth over `calls` calls of `call`."""
    objects, exceptions, tracebacks = census()
    references = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    memory = tracemalloc.get_traced_memory()[0]
    for _ in range(calls):
        call()
    objects_after, exceptions_after, tracebacks_after = census()
    memory_after = tracemalloc.get_traced_memory()[0]
    grown = {name: sys.getrefcount(obj) - references[name] for name, obj in watched.items()}
    return Growth(calls, objects_after - objects, memory_after - memory,
                  exceptions_after - exceptions, tracebacks_after - tracebacks, grown)


def outcome(function, *args, **kwargs):
    """How a call ended, as plain values that keep nothing of the call alive:
    ("returned", result) or ("raised", type name, message, module entries,
    number of traceback entries)."""
    try:
        result = function(*args, **kwargs)
    except BaseException as error:  # noqa: B902 - KeyboardInterrupt would end a row too
        return ("raised", type(error).__name__, str(error), module_entries(error),
                len(list(traceback.walk_tb(error.__traceback__))))
    return ("returned", result)


def run_scenario(call, watched, calls=CALLS, warm_up=WARM_UP):
    """The first call's outcome, the growth over the calls, the last call's outcome."""
    first = call()
    growth = measure(call, watched, calls=calls, warm_up=warm_up)
    last = call()
    return first, growth, last


# ---------------------------------------------------------------------------
# bad calls: every refusal text of the argument binding


VALUE = Marker("value")
SPARE = Marker("spare")


def too_many(name):
    count = len(PARAMETERS[name])
    return (name, [VALUE] * (count + 1), {}, False,
            f"{name}() takes exactly {count} positional arguments ({count + 1} given)")


def none_given(name):
    count = len(PARAMETERS[name])
    return (name, [], {}, False,
            f"{name}() takes exactly {count} positional arguments (0 given)")


def first_missing_after_keywords(name):
    # Every parameter but the first by keyword, plus one unknown keyword.
    count = len(PARAMETERS[name])
    keywords = {parameter: VALUE for parameter in PARAMETERS[name][1:]}
    return (name, [], {**keywords, "extra": SPARE}, False,
            f"{name}() takes exactly {count} positional arguments (0 given)")


def not_text_keyword(name):
    return (name, [VALUE] * len(PARAMETERS[name]), {7: SPARE}, True,
            f"{name}() keywords must be strings")


def multiple_values(name):
    first = PARAMETERS[name][0]
    return (name, [VALUE] * len(PARAMETERS[name]), {first: SPARE}, False,
            f"{name}() got multiple values for keyword argument '{first}'")


def unexpected_keyword(name):
    return (name, [VALUE] * len(PARAMETERS[name]), {"port": SPARE}, False,
            f"{name}() got an unexpected keyword argument 'port'")


def bad_calls_of(rule):
    return [rule(name) for name in TAKING_PARAMETERS]


BAD_CALLS = [
    pytest.param(bad_calls_of(too_many), id="too many positional"),
    pytest.param(bad_calls_of(none_given), id="nothing given"),
    pytest.param(bad_calls_of(first_missing_after_keywords), id="missing after keywords"),
    pytest.param(bad_calls_of(not_text_keyword), id="keyword not text"),
    pytest.param(bad_calls_of(multiple_values), id="multiple values"),
    pytest.param(bad_calls_of(unexpected_keyword), id="unexpected keyword"),
    pytest.param([("main", [], {"now": SPARE}, False, "main() takes no keyword arguments"),
                  ("main", [VALUE], {"now": SPARE}, False, "main() takes no keyword arguments"),
                  ("main", [VALUE, VALUE], {}, False, "main() takes no arguments (2 given)")],
                 id="main"),
]


@pytest.mark.parametrize("bad_calls", BAD_CALLS)
def test_refused_calls_leave_nothing_behind(bad_calls):
    def call():
        ends = []
        for name, args, kwargs, through_c_api, _ in bad_calls:
            if through_c_api:
                ends.append(outcome(vectorcall, FUNCTIONS[name], args, kwargs))
            else:
                ends.append(outcome(FUNCTIONS[name], *args, **kwargs))
        return ends

    watched = {"value": VALUE, "spare": SPARE, **FUNCTIONS}
    first, growth, last = run_scenario(call, watched, calls=CALLS * 2)

    assert first == last
    for (name, *_, message), end in zip(bad_calls, first):
        # The refusal carries the function's own entry at the binding step.
        assert end[:4] == ("raised", "TypeError", message, [(f"korvantis.{name}", BINDING_STEP)])
    assert_flat(growth)


# ---------------------------------------------------------------------------
# calls that fail


class Refusal(Exception):
    """Raised by stand-ins that fail."""


class FailingInit:
    """Stands in for `init`: raises a new error every call."""

    def __call__(self, *args):
        raise Refusal("no browser here")


def test_main1_on_a_missing_workbook(tmp_path):
    file_path = str(tmp_path / "missing.xlsx")
    port = Marker("port")

    first, growth, last = run_scenario(lambda: outcome(korvantis.main1, file_path, port),
                                       {"file_path": file_path, "port": port, "pd": pd})

    assert first == last
    assert first[:2] == ("raised", "FileNotFoundError") and "missing.xlsx" in first[2]
    assert first[3] == [("korvantis.main1", MAIN1_READ_STEP)]
    assert_flat(growth)


def test_get_res_on_a_table_without_sign2(monkeypatch, tmp_path):
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    df = pd.DataFrame({"name": ["Dragon Egg"], "price": [10.0], "sign": ["+"],
                       "floating": [0.1], "price1": [11.0], "price2": [9.0], "modified": [0]})
    args = markers(*PARAMETERS["get_res"])
    args["df"] = df
    # A result path of a folder: the pass clears that folder's stale drafts
    # before it reads the table.
    args["res_path"] = str(tmp_path / "price20261214 09-30-00res.xlsx")

    first, growth, last = run_scenario(lambda: outcome(korvantis.get_res, *args.values()),
                                       args)

    assert first == last
    assert first[:3] == ("raised", "AttributeError",
                         "'DataFrame' object has no attribute 'sign2'")
    assert first[3] == [("korvantis.get_res", GET_RES_COUNT_STEP)]
    assert_flat(growth)


def test_init_with_a_port_that_is_a_number():
    args = {"start_url": OFFLINE_LISTINGS_URL, "domain": Marker("domain"),
            "chromedriver_path": "chromedriver", "chrome_port": 9222}

    first, growth, last = run_scenario(lambda: outcome(korvantis.init, *args.values()),
                                       {**args, "Options": korvantis.Options})

    assert first == last
    assert first[:2] == ("raised", "TypeError")
    assert first[3] == [("korvantis.init", INIT_DEBUGGER_ADDRESS_STEP)]
    assert_flat(growth)


@pytest.fixture
def quiet(monkeypatch):
    """Binds stand-ins for `print` and `time` that keep only the last call."""
    last = types.SimpleNamespace(printed=None, slept=None)
    monkeypatch.setattr(korvantis, "print", lambda value: setattr(last, "printed", value),
                        raising=False)
    monkeypatch.setattr(korvantis, "time",
                        types.SimpleNamespace(sleep=lambda s: setattr(last, "slept", s)),
                        raising=False)
    return last


@pytest.mark.parametrize("real_init", [True, False], ids=["init fails itself", "init stand-in"])
def test_start_whose_init_fails(monkeypatch, quiet, real_init):
    args = markers(*PARAMETERS["start"])
    # With the real init, the port that is a number fails it at the debugger address.
    args["chrome_port"] = 9222
    watched = dict(args)
    if not real_init:
        watched["init"] = FailingInit()
        monkeypatch.setattr(korvantis, "init", watched["init"])

    first, growth, last = run_scenario(lambda: outcome(korvantis.start, *args.values()),
                                       watched)

    assert first == last
    if real_init:
        assert first[:2] == ("raised", "TypeError")
        assert first[3] == [("korvantis.start", START_ATTACH_STEP),
                            ("korvantis.init", INIT_DEBUGGER_ADDRESS_STEP)]
    else:
        assert first[:4] == ("raised", "Refusal", "no browser here",
                             [("korvantis.start", START_ATTACH_STEP)])
    assert quiet.printed[1] == BEGIN_TEXT
    assert_flat(growth)


class Answers:
    """Stands in for `input`: answers each of main's questions."""

    def __init__(self, *answers):
        assert len(answers) == len(QUESTIONS)
        self.answers = dict(zip(QUESTIONS, answers))
        self.asked = 0

    def __call__(self, prompt):
        self.asked += 1
        return self.answers[prompt]


class Timer:
    """Stands in for `schedule` and `time`: takes the job, reads the steady
    clock, and ends the loop at the second pause of each call of main."""

    def __init__(self):
        self.pauses = 0
        self.job = None
        self.minutes = self  # every(n).minutes.do(...)

    def every(self, interval):
        self.interval = interval
        return self

    def do(self, job, *args):
        self.job = job
        return self

    def run_pending(self):
        pass

    # The real steady clock, as the real datetime moves with it.
    monotonic = staticmethod(time.monotonic)

    def sleep(self, seconds):
        self.pauses += 1
        if self.pauses % 2 == 0:
            raise StopPolling(seconds)


@pytest.mark.parametrize("interval, error, message, entry, questions", [
    (" 5 ", "StopPolling", "1", ("korvantis.main", MAIN_SLEEP_STEP), 3),
    ("0", "ValueError", INTERVAL_REFUSAL.format(0), ("korvantis.main", MAIN_INTERVAL_STEP), 2),
], ids=["loop ended", "interval refused"])
def test_main(monkeypatch, interval, error, message, entry, questions):
    timer = Timer()
    answers = Answers(" price.xlsx ", interval, " 9222 ")
    first_cycle = types.SimpleNamespace(calls=0)

    def main1(file_path, chrome_port):
        first_cycle.calls += 1

    monkeypatch.setattr(korvantis, "input", answers, raising=False)
    monkeypatch.setattr(korvantis, "main1", main1)
    monkeypatch.setattr(korvantis, "schedule", timer)
    monkeypatch.setattr(korvantis, "time", timer)

    first, growth, last = run_scenario(
        lambda: outcome(korvantis.main),
        {"input": answers, "main1": main1, "schedule": timer})

    assert first == last
    assert first[:4] == ("raised", error, message, [entry])
    assert answers.asked == questions * (CALLS + WARM_UP + 2)
    if error == "StopPolling":
        assert first_cycle.calls == CALLS + WARM_UP + 2 and timer.job is main1
    assert_flat(growth)


# ---------------------------------------------------------------------------
# calls that succeed, with stand-ins


class TableReader:
    """Stands in for `pd`: every read gives a new table of the same two rows."""

    def read_excel(self, path, **options):
        return pd.DataFrame({"name": ["Dragon Egg", "Phoenix Feather"], "price": [10.0, 8.0],
                             "sign": ["+-", "-"], "floating": [0.1, 0.2]})


class LastStart:
    """Stands in for `start`: keeps a summary of its last call only."""

    def __init__(self):
        self.last = None

    def __call__(self, *args):
        df = args[3]
        self.last = (df["price1"].tolist(), df["price2"].tolist(), df["sign2"].tolist(),
                     df["modified"].tolist(), list(args[4]), args[5].endswith("res.xlsx"),
                     args[9])


def test_main1_with_stand_ins_for_pandas_and_start(monkeypatch, tmp_path):
    reader, start = TableReader(), LastStart()
    monkeypatch.setattr(korvantis, "pd", reader)
    monkeypatch.setattr(korvantis, "start", start)
    file_path = str(tmp_path / "price.xlsx")
    port = Marker("port")

    first, growth, last = run_scenario(lambda: outcome(korvantis.main1, file_path, port),
                                       {"file_path": file_path, "port": port, "pd": reader,
                                        "start": start},
                                       calls=TABLE_CALLS, warm_up=TABLE_WARM_UP)

    assert first == last == ("returned", None)
    assert start.last == ([11.0, 9.6], [9.0, 6.4], [0, 0], [0, 0],
                          ["Dragon Egg", "Phoenix Feather"], True, port)
    assert_flat(growth)


class StandInDriver:
    def __init__(self):
        self.window_handles = ["tab"]
        self.waited = None

    def implicitly_wait(self, seconds):
        self.waited = seconds

    def get(self, url):
        self.url = url


class StandInWebdriver:
    """Stands in for `webdriver`: Chrome(path, options=...) gives a new driver."""

    def Chrome(self, path, options):  # noqa: N802 - Selenium's name
        return StandInDriver()


@pytest.fixture
def listening_port():
    """A port on 127.0.0.1 where something listens, which init checks for
    before it starts a driver: a thread takes every connection at once and
    closes it, so that thousands of checks never wait on a full queue."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=128)

    def take():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            connection.close()

    taker = threading.Thread(target=take, daemon=True)
    taker.start()
    yield str(listener.getsockname()[1])
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    taker.join(5)


def test_init_with_a_stand_in_webdriver(monkeypatch, listening_port):
    webdriver = StandInWebdriver()
    monkeypatch.setattr(korvantis, "webdriver", webdriver)
    args = {"start_url": OFFLINE_LISTINGS_URL, "domain": Marker("domain"),
            "chromedriver_path": "chromedriver", "chrome_port": listening_port}

    def call():
        driver = korvantis.init(*args.values())
        return (type(driver).__name__, driver.url, driver.waited)

    first, growth, last = run_scenario(call, {**args, "webdriver": webdriver})

    assert first == last == ("StandInDriver", OFFLINE_LISTINGS_URL, 1)
    assert_flat(growth)


def test_start_with_stand_ins_for_init_and_get_res(monkeypatch, quiet):
    driver = StandInDriver()
    seen = types.SimpleNamespace(init=None, get_res=None)

    def init(*args):
        seen.init = args
        return driver

    def get_res(*args):
        seen.get_res = args

    monkeypatch.setattr(korvantis, "init", init)
    monkeypatch.setattr(korvantis, "get_res", get_res)
    args = markers(*PARAMETERS["start"])

    def call():
        ended = outcome(korvantis.start, *args.values())
        # What each collaborator got, by identity; then forget it.
        handed = (seen.init == (args["domain"], args["domain"], args["chromedriver_path"],
                                args["chrome_port"]),
                  seen.get_res[4] is args["df"] and seen.get_res[9] is driver)
        seen.init = seen.get_res = None
        return ended, handed, quiet.printed[1], quiet.slept

    first, growth, last = run_scenario(call, {**args, "driver": driver, "init": init,
                                              "get_res": get_res})

    assert first == last == (("returned", None), (True, True),
                             FINISH_TEXT, 10)
    assert driver.waited == 0.3
    assert_flat(growth)


class UnwrittenTable(WorkTableStandIn):
    """A work table whose writes are counted and put no cell into the
    workbook, so pandas' formatting of cells stays out of the measure."""

    _metadata = ["writes"]

    def to_excel(self, writer, **kwargs):
        self.writes += 1


def small_table():
    """A new work table each time: nothing of pandas is shared between calls."""
    table = UnwrittenTable({
        "name": ["Dragon Egg", "Phoenix Feather", "Unicorn Horn"],
        "price": [10.0, 8.0, 5.0], "sign": ["+-", "-", "+"], "floating": [0.1, 0.2, 0.1],
        "price1": [11.0, 9.6, 5.5], "price2": [9.0, 6.4, 4.5],
        "sign2": [0, 0, 0], "modified": [0, 0, 0]})
    table.writes = 0
    return table


class Pass:
    """One get_res over a new small table and a new scripted page; the clock,
    console and random stand-ins are bound once and record into each call's
    own events."""

    def __init__(self, monkeypatch, tmp_path, script):
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
        self.clock = RecordingClock(None)
        self.console = Console(None)
        self.random = FixedRandom(None)
        monkeypatch.setattr(korvantis, "time", self.clock, raising=False)
        monkeypatch.setattr(korvantis, "print", self.console, raising=False)
        monkeypatch.setattr(korvantis, "random", self.random, raising=False)
        self.script = script
        self.args = markers(*PARAMETERS["get_res"])
        self.args["res_path"] = str(tmp_path / "pricres.xlsx")

    def __call__(self):
        events = Events()
        self.clock.events = self.console.events = self.random.events = events
        driver = ScriptedDriver(events)
        self.script(driver)
        df = small_table()
        args = dict(self.args, df=df, key_words=df["name"].values, driver=driver)
        ended = outcome(korvantis.get_res, *args.values())
        summary = (ended, statuses(df), df.writes, driver.changes, events.printed())
        self.clock.events = self.console.events = self.random.events = None
        return summary

    def measured(self):
        """The first pass's summary, the growth over the measured passes, the last summary."""
        return run_scenario(self, {**self.args, "clock": self.clock, "console": self.console,
                                   "random": self.random},
                            calls=TABLE_CALLS, warm_up=TABLE_WARM_UP)


def two_pages_and_one_missing(driver):
    driver.results["Dragon Egg"] = [listing_page("Dragon Egg", "Dragon Egg x2"),
                                    listing_page("Dragon Egg")]
    driver.results["Phoenix Feather"] = [listing_page("Phoenix Feather")]


def ready_marker_never_there(driver):
    driver.hide(READY_MARKER, None)


# The two measures of whole passes over pandas tables are the longest of the
# suite: long runs (soak), which the test command runs in its first stage
# only. The module's code they measure is the same under every release.
@pytest.mark.soak
def test_get_res_over_a_scripted_page(monkeypatch, tmp_path):
    run = Pass(monkeypatch, tmp_path, two_pages_and_one_missing)

    first, growth, last = run.measured()

    assert first == last
    ended, statuses, writes, changes, printed = first
    assert ended == ("returned", None)
    assert statuses == [(0, 1), (0, 1), (2, 0)]
    assert writes == 4  # one per status, one at the end
    # Draws halfway up each band: one per page with ticks.
    # (The item list's header is its first child: the first listing is child 2.)
    assert changes == [(1, (2,), "10.00"), (2, (2,), "10.00"), (1, (2,), "7.20")]
    assert printed[0] == 3 and printed[-1] == 0
    assert_flat(growth)


@pytest.mark.soak
def test_get_res_whose_rows_all_fail_under_the_row_guard(monkeypatch, tmp_path):
    # Every attempt ends in NoSuchElementException, caught by the row guard,
    # three times a row, then the row is given up with the error's text.
    run = Pass(monkeypatch, tmp_path, ready_marker_never_there)

    first, growth, last = run.measured()

    assert first == last
    ended, statuses, writes, changes, printed = first
    assert ended == ("returned", None)
    assert statuses == [(5, 0), (5, 0), (5, 0)]
    assert writes == 4
    # Each row's three failed attempts, one line each, then its give-up line.
    failed = [line for line in printed
              if isinstance(line, tuple) and line[0] in (ATTEMPT_FAILED_TEXT, GIVEN_UP_TEXT)]
    names = ["Dragon Egg", "Phoenix Feather", "Unicorn Horn"]
    assert [line[:2] for line in failed] == (
        [(ATTEMPT_FAILED_TEXT, name) for name in names] * 2
        + [line for name in names for line in ((ATTEMPT_FAILED_TEXT, name), (GIVEN_UP_TEXT, name))])
    assert all(line[2].startswith("NoSuchElementException: ") for line in failed)
    assert_flat(growth)


# ---------------------------------------------------------------------------
# the measure itself: a stand-in that leaks fails it


class LeakyGetRes:
    """Stands in for `get_res` under start, leaking one thing per call."""

    def __init__(self, leak):
        self.leak = leak
        self.kept = []

    def __call__(self, *args):
        if self.leak == "container":
            self.kept.append([len(self.kept)])
        elif self.leak == "text":
            self.kept.append(f"call {len(self.kept):08d} of get_res, kept for ever")
        elif self.leak == "reference":
            self.kept.append(args[4])  # the table handed in, which exists anyway
        elif self.leak == "exception":
            try:
                raise Refusal("kept")
            except Refusal as error:
                self.kept.append(error)


@pytest.mark.parametrize("leak, caught_by", [
    ("container", "live objects grew by"),
    ("text", "traced memory grew by"),
    ("reference", "references to df changed by"),
    ("exception", "live exceptions grew by"),
])
def test_the_measure_catches_one_leak_per_call(monkeypatch, quiet, leak, caught_by):
    monkeypatch.setattr(korvantis, "init", lambda *args: StandInDriver())
    leaky = LeakyGetRes(leak)
    monkeypatch.setattr(korvantis, "get_res", leaky)
    args = markers(*PARAMETERS["start"])
    calls = 500

    growth = measure(lambda: korvantis.start(*args.values()), args, calls=calls, warm_up=50)

    with pytest.raises(AssertionError, match=caught_by):
        assert_flat(growth)
    if leak == "reference":
        assert growth.references["df"] == calls
    if leak == "exception":
        assert growth.exceptions == calls and growth.tracebacks == calls
    # The leak grew the first window, so a second one was measured: it grew there too.
    assert len(leaky.kept) == 50 + 2 * calls


def test_the_measure_passes_the_same_stand_in_without_the_leak(monkeypatch, quiet):
    monkeypatch.setattr(korvantis, "init", lambda *args: StandInDriver())
    monkeypatch.setattr(korvantis, "get_res", LeakyGetRes(leak=None))
    args = markers(*PARAMETERS["start"])

    growth = measure(lambda: korvantis.start(*args.values()), args, calls=500, warm_up=50)

    assert growth.problems() == []

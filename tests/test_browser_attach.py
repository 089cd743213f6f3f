"""Attaching to the operator's browser (`korvantis.init`) and one pass between
its begin and finish lines (`korvantis.start`).

The real tests attach through ChromeDriver (facts.CHROMEDRIVER) to the
harness's headless Chromium and open pages of the local marketplace.
Stand-ins for `webdriver`, `Options`, `init`, `get_res`, `datetime`, `time`
and `print` are bound into the module namespace where the calls themselves
are the point.
"""

import datetime as dt
import importlib.util
import json
import os
import socket
import traceback
import urllib.request
from types import SimpleNamespace

import pytest
from selenium import webdriver as selenium_webdriver
from selenium.common.exceptions import WebDriverException

import korvantis
from facts import (
    BEGIN_TEXT,
    CHROMEDRIVER,
    FINISH_TEXT,
    INIT_DEBUGGER_ADDRESS_STEP,
    INIT_SESSION_STEP,
    OFFLINE_LISTINGS_URL,
    PARAMETERS,
    START_ATTACH_STEP,
    START_PASS_STEP,
)
from helpers import DeadDebuggerEndpoint, Marker, markers, module_entries
from harness import stand_in_datetime
from stand_ins import Console, Events, RecordingClock

BROWSER_ARGUMENTS = [
    "--no-sandbox",
    "window-size=1920x3000",
    "--disable-gpu",
    "--hide-scrollbars",
    "blink-settings=imagesEnabled=false",
]

LISTINGS = [
    {"id": "feather", "title": "Phoenix Feather", "price": 7.0},
    {"id": "blade", "title": "Shadow Blade", "price": 30.0},
]


# ---------------------------------------------------------------------------
# helpers


def concatenation_error(port):
    """The interpreter's own message for joining the address text and `port`."""
    try:
        "127.0.0.1:" + port
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{port!r} joins with text")


def browser_version(chromium):
    with urllib.request.urlopen(chromium.version_url, timeout=5) as answer:
        return json.load(answer)


def browser_tab_urls(chromium):
    url = f"http://127.0.0.1:{chromium.port}/json/list"
    with urllib.request.urlopen(url, timeout=5) as answer:
        return [target["url"] for target in json.load(answer) if target["type"] == "page"]


class StandInDriver:
    """A WebDriver session that records what is done with it."""

    def __init__(self, events):
        self.events = events
        self.handles_read = []

    def get(self, url):
        self.events.append(("get", url))

    def implicitly_wait(self, seconds):
        self.events.append(("implicitly_wait", seconds))

    @property
    def window_handles(self):
        handles = ["tab-1", "tab-2"]  # a new list at every read, as Selenium's
        self.handles_read.append(handles)
        self.events.append(("window_handles",))
        return handles


class StandInOptions:
    """Stands in for Selenium's Chrome options class; each instance records its settings."""

    def __init__(self, events, *args, **kwargs):
        self.events = events
        events.append(("Options", args, kwargs, self))

    def add_argument(self, *args, **kwargs):
        self.events.append(("add_argument", args, kwargs))

    def add_experimental_option(self, *args, **kwargs):
        self.events.append(("add_experimental_option", args, kwargs))


class StandInWebdriver:
    """Stands in for `selenium.webdriver`: Chrome records its arguments."""

    def __init__(self, events):
        self.events = events
        self.drivers = []

    def Chrome(self, *args, **kwargs):  # noqa: N802 - Selenium's name
        self.events.append(("Chrome", args, kwargs))
        driver = StandInDriver(self.events)
        self.drivers.append(driver)
        return driver


# ---------------------------------------------------------------------------
# fixtures


@pytest.fixture
def events():
    return Events()


@pytest.fixture
def console(monkeypatch, events):
    monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
    return events


@pytest.fixture
def clock(monkeypatch, events):
    monkeypatch.setattr(korvantis, "time", RecordingClock(events), raising=False)
    return events


@pytest.fixture
def sessions():
    """Real sessions a test made; detached afterwards (the browser keeps running)."""
    made = []
    yield made
    for driver in made:
        try:
            driver.quit()
        except Exception:
            pass


@pytest.fixture
def obsolete_endpoint():
    endpoint = DeadDebuggerEndpoint()
    yield endpoint
    endpoint.stop()


@pytest.fixture
def listening_port():
    """A port on 127.0.0.1 where something listens, as text: init checks that
    before it starts a driver, stand-in or not."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield str(listener.getsockname()[1])


@pytest.fixture
def stand_in_browser(monkeypatch, events):
    """Binds stand-ins for `webdriver` and `Options`; returns the webdriver."""
    fake = StandInWebdriver(events)
    monkeypatch.setattr(korvantis, "webdriver", fake, raising=False)
    monkeypatch.setattr(korvantis, "Options",
                        lambda *args, **kwargs: StandInOptions(events, *args, **kwargs),
                        raising=False)
    return fake


# ---------------------------------------------------------------------------
# init on the real browser


@pytest.mark.parametrize("domain", [None, 123, "http://127.0.0.1:9/zh/listings/other"],
                         ids=["None", "int", "url"])
def test_init_attaches_to_the_running_browser_and_opens_start_url(shop, chromium, sessions,
                                                                   domain):
    srv = shop(listings=LISTINGS)
    start_url = srv.listings_url + "?q=Phoenix"
    loads_before = srv.state()["loads"]

    driver = korvantis.init(start_url, domain, CHROMEDRIVER, chromium.port)
    sessions.append(driver)

    assert isinstance(driver, selenium_webdriver.Chrome)
    assert driver.capabilities["goog:chromeOptions"]["debuggerAddress"] == \
        "127.0.0.1:" + chromium.port
    # The page was loaded to the end, from the marketplace, in the harness's browser.
    assert driver.current_url == start_url
    assert driver.execute_script("return document.readyState") == "complete"
    assert srv.state()["loads"] == loads_before + 1
    assert driver.title == "在售商品 - Local Market"
    assert "Phoenix Feather" in driver.page_source and "Shadow Blade" not in driver.page_source
    assert start_url in browser_tab_urls(chromium)
    assert driver.timeouts.implicit_wait == 1


def test_two_inits_make_two_sessions_on_the_same_browser(shop, chromium, sessions):
    srv = shop()
    version_before = browser_version(chromium)

    first = korvantis.init(srv.listings_url, None, CHROMEDRIVER, chromium.port)
    sessions.append(first)
    second = korvantis.init(srv.listings_url + "?q=Dragon", None, CHROMEDRIVER, chromium.port)
    sessions.append(second)

    assert first.session_id != second.session_id
    # Both see the one browser's tabs, under the same handles.
    assert first.window_handles == second.window_handles != []
    for driver in (first, second):
        assert driver.capabilities["goog:chromeOptions"]["debuggerAddress"] == \
            "127.0.0.1:" + chromium.port
    # Neither init ended the browser: it still answers, with the same process.
    assert browser_version(chromium) == version_before
    assert chromium.proc.poll() is None
    os.kill(chromium.pid, 0)
    # The first session is still usable after the second one attached.
    assert first.execute_script("return 1 + 1") == 2


def test_init_with_selenium_4_starts_chromedriver_through_a_service(shop, chromium, sessions,
                                                                   tmp_path):
    # Selenium 4 takes no driver path as Chrome's first argument: the path
    # reaches ChromeDriver only through a Service. A path of a name found
    # nowhere on PATH shows that this very path was started.
    driver_path = tmp_path / "operator-chromedriver"
    driver_path.symlink_to(CHROMEDRIVER)
    assert korvantis.webdriver is selenium_webdriver

    driver = korvantis.init(shop().listings_url, None, str(driver_path), chromium.port)
    sessions.append(driver)

    assert driver.service.path == str(driver_path)
    assert driver.service.process.args[0] == str(driver_path)
    assert driver.service.process.poll() is None


@pytest.mark.parametrize("port", [9222, None, b"9222"], ids=["int", "None", "bytes"])
def test_port_that_is_not_text_fails_before_chromedriver_starts(events, stand_in_browser, port):
    with pytest.raises(TypeError) as caught:
        korvantis.init(OFFLINE_LISTINGS_URL, None, CHROMEDRIVER, port)

    assert str(caught.value) == concatenation_error(port)
    assert module_entries(caught.value) == [("korvantis.init", INIT_DEBUGGER_ADDRESS_STEP)]
    assert [event[0] for event in events] == ["Options"] + ["add_argument"] * 5
    assert stand_in_browser.drivers == []


def test_integer_port_with_the_real_selenium_is_the_interpreters_type_error(shop, chromium):
    with pytest.raises(TypeError) as caught:
        korvantis.init(shop().listings_url, None, CHROMEDRIVER, int(chromium.port))

    assert type(caught.value) is TypeError
    assert str(caught.value) == concatenation_error(int(chromium.port))
    assert module_entries(caught.value) == [("korvantis.init", INIT_DEBUGGER_ADDRESS_STEP)]
    # Selenium was never entered.
    frames = traceback.extract_tb(caught.value.__traceback__)
    assert not [frame for frame in frames if "selenium" in frame.filename]


def test_port_without_a_usable_browser_fails_inside_init(obsolete_endpoint, chromedriver):
    with pytest.raises(WebDriverException) as caught:
        korvantis.init(OFFLINE_LISTINGS_URL, None, chromedriver,
                       obsolete_endpoint.port)

    assert "127.0.0.1:" + obsolete_endpoint.port in caught.value.msg
    assert module_entries(caught.value) == [("korvantis.init", INIT_SESSION_STEP)]


# ---------------------------------------------------------------------------
# init's calls, on stand-ins


@pytest.mark.parametrize("leading", ["", "0"], ids=["digits", "leading zero"])
def test_init_sets_the_options_then_attaches_opens_and_waits(events, stand_in_browser,
                                                             listening_port, leading):
    start_url = OFFLINE_LISTINGS_URL
    port = leading + listening_port

    driver = korvantis.init(start_url, None, "drivers/chromedriver.exe", port)

    assert driver is stand_in_browser.drivers[0]
    options = events[0][3]
    assert events == [
        ("Options", (), {}, options),
        *[("add_argument", (argument,), {}) for argument in BROWSER_ARGUMENTS],
        # The port text follows the colon as it was typed.
        ("add_experimental_option", ("debuggerAddress", "127.0.0.1:" + port), {}),
        ("Chrome", ("drivers/chromedriver.exe",), {"options": options}),
        ("get", start_url),
        ("implicitly_wait", 1),
    ]
    assert type(events[-1][1]) is int


def test_every_init_makes_its_own_options(events, stand_in_browser, listening_port):
    korvantis.init("http://127.0.0.1:9/a", None, "chromedriver.exe", listening_port)
    korvantis.init("http://127.0.0.1:9/a", None, "chromedriver.exe", listening_port)

    made = [event[3] for event in events.of("Options")]
    given = [event[2]["options"] for event in events.of("Chrome")]
    assert len(made) == 2 and made[0] is not made[1]
    assert given == made


class StandInSelenium4:
    """Stands in for Selenium 4's `webdriver`: Chrome takes a Service, and each
    Service made records its arguments and the statistics setting of that
    moment."""

    def __init__(self, events):
        class Service:
            def __init__(self, *args):
                self.path = args[0] if args else None
                events.append(("Service", args, os.environ.get("SE_AVOID_STATS")))

        self.chrome = SimpleNamespace(service=SimpleNamespace(Service=Service))
        self.events = events

    def Chrome(self, service=None, options=None):  # noqa: N802 - Selenium's name
        self.events.append(("Chrome", service.path))
        return StandInDriver(self.events)


@pytest.mark.skipif(importlib.util.find_spec("selenium.webdriver.common.selenium_manager") is None,
                    reason="Selenium before 4.6 has no Selenium Manager")
@pytest.mark.parametrize("setting, given, expected", [
    # Nothing named: Selenium's own resolution, told to report nothing unless
    # the seller said otherwise.
    (None, "chromedriver.exe", ("Service", (), "true")),
    ("false", "chromedriver.exe", ("Service", (), "false")),
    # A driver named is started as named, and Selenium Manager never runs.
    (None, "drivers/chromedriver", ("Service", ("drivers/chromedriver",), None)),
], ids=["found, statistics off", "found, seller's setting kept", "named"])
def test_init_without_a_named_driver_leaves_it_to_selenium(monkeypatch, tmp_path, events,
                                                           listening_port, setting, given,
                                                           expected):
    monkeypatch.chdir(tmp_path)  # no chromedriver.exe in the working folder
    monkeypatch.delenv("KORVANTIS_CHROMEDRIVER", raising=False)
    if given != "chromedriver.exe":  # a driver named by its path is there
        (tmp_path / given).parent.mkdir()
        (tmp_path / given).write_bytes(b"")
    if setting is None:
        monkeypatch.delenv("SE_AVOID_STATS")
    else:
        monkeypatch.setenv("SE_AVOID_STATS", setting)
    monkeypatch.setattr(korvantis, "webdriver", StandInSelenium4(events), raising=False)

    korvantis.init(OFFLINE_LISTINGS_URL, None, given, listening_port)

    assert events.of("Service") == [expected]
    assert events.of("Chrome") == [("Chrome", expected[1][0] if expected[1] else None)]


# ---------------------------------------------------------------------------
# start


class StandInInit:
    """Stands in for `init`: records its arguments, then returns a stand-in
    driver or raises `error`."""

    def __init__(self, events, error=None):
        self.events = events
        self.error = error
        self.driver = StandInDriver(events)

    def __call__(self, *args, **kwargs):
        self.events.append(("init", args, kwargs))
        if self.error is not None:
            raise self.error
        return self.driver


class RecordingGetRes:
    """Stands in for `get_res`: records its arguments and returns `result`;
    `look` (if given) is called with the arguments while the pass "runs"."""

    def __init__(self, events, result=None, error=None, look=None):
        self.events = events
        self.result = result
        self.error = error
        self.look = look
        self.seen = None

    def __call__(self, *args, **kwargs):
        self.events.append(("get_res", args, kwargs))
        if self.look is not None:
            self.seen = self.look(*args)
        if self.error is not None:
            raise self.error
        return self.result


def pass_arguments(domain):
    """start's ten arguments, each an object whose identity can be followed."""
    values = markers(*PARAMETERS["start"])
    values["domain"] = domain
    return values


@pytest.mark.parametrize("result", [None, 0, "done", Marker("anything")],
                         ids=["None", "zero", "text", "object"])
def test_start_runs_one_pass_between_its_begin_and_finish_lines(monkeypatch, events, console,
                                                                  clock, result):
    begin = dt.datetime(2024, 3, 1, 9, 0, 0, 250000)
    end = dt.datetime(2024, 3, 1, 9, 2, 5, 125000)
    monkeypatch.setattr(korvantis, "datetime",
                        stand_in_datetime(begin, end, on_now=lambda: events.append(("now",))),
                        raising=False)
    init = StandInInit(events)
    get_res = RecordingGetRes(events, result=result)
    monkeypatch.setattr(korvantis, "init", init, raising=False)
    monkeypatch.setattr(korvantis, "get_res", get_res, raising=False)
    domain = Marker("domain")
    a = pass_arguments(domain)

    returned = korvantis.start(*a.values())

    assert returned is None
    driver = init.driver
    handles = driver.handles_read[0]
    assert events == [
        ("now",),
        ("print", (begin, BEGIN_TEXT)),
        ("init", (domain, domain, a["chromedriver_path"], a["chrome_port"]), {}),
        ("implicitly_wait", 0.3),
        ("window_handles",),
        ("get_res", (a["pic_wait"], domain, a["s_date"], a["e_date"], a["df"], a["key_words"],
                     a["res_path"], a["a_list_num"], domain, driver, handles), {}),
        ("now",),
        ("print", (end, FINISH_TEXT, dt.timedelta(minutes=2, seconds=4, microseconds=875000))),
        ("sleep", 10),
    ]
    # Identity, not only equality, of what is handed on.
    init_args, get_res_args = events[2][1], events[5][1]
    assert init_args[0] is domain and init_args[1] is domain
    expected = [a["pic_wait"], domain, a["s_date"], a["e_date"], a["df"], a["key_words"],
                a["res_path"], a["a_list_num"], domain, driver, handles]
    assert len(get_res_args) == len(expected)
    assert all(got is want for got, want in zip(get_res_args, expected))
    assert type(events[3][1]) is float


def test_start_on_the_real_browser(monkeypatch, events, console, clock, shop, chromium, sessions):
    srv = shop()
    # What the pass sees of its session, looked at while it runs.
    def look(*args):
        driver, handles = args[9], args[10]
        sessions.append(driver)
        return {"implicit_wait": driver.timeouts.implicit_wait,
                "url": driver.current_url,
                "handles_now": driver.window_handles,
                "handles": handles}

    get_res = RecordingGetRes(events, look=look)
    monkeypatch.setattr(korvantis, "get_res", get_res, raising=False)
    domain = srv.listings_url
    df = Marker("df")

    returned = korvantis.start(2, "20190101", "20210909", df, Marker("key_words"), "res.xlsx", 0,
                               domain, CHROMEDRIVER, chromium.port)

    assert returned is None
    (call,) = events.of("get_res")
    args = call[1]
    assert len(args) == 11 and call[2] == {}
    assert args[1] is domain and args[8] is domain and args[4] is df
    assert isinstance(args[9], selenium_webdriver.Chrome)
    assert get_res.seen["implicit_wait"] == 0.3
    assert get_res.seen["url"] == domain
    assert get_res.seen["handles"] == get_res.seen["handles_now"] != []

    printed = events.printed()
    assert [kind for kind, *_ in events] == ["print", "get_res", "print", "sleep"]
    assert len(printed) == 2
    begin, finish = printed
    assert len(begin) == 2 and isinstance(begin[0], dt.datetime) and begin[1] == BEGIN_TEXT
    assert len(finish) == 3 and isinstance(finish[0], dt.datetime) and finish[1] == FINISH_TEXT
    assert finish[2] == finish[0] - begin[0] and finish[2] > dt.timedelta(0)
    assert events.pauses() == [10]


@pytest.mark.parametrize("port_kind, error_type, init_line", [
    ("integer", TypeError, INIT_DEBUGGER_ADDRESS_STEP),
    ("no browser", WebDriverException, INIT_SESSION_STEP),
])
def test_start_whose_init_fails_prints_only_the_begin_line(monkeypatch, events, console, clock,
                                                           obsolete_endpoint, port_kind,
                                                           error_type, init_line, request):
    port = 9222 if port_kind == "integer" else obsolete_endpoint.port
    # Only the attach runs ChromeDriver.
    chromedriver = (CHROMEDRIVER if port_kind == "integer"
                    else request.getfixturevalue("chromedriver"))
    get_res = RecordingGetRes(events)
    monkeypatch.setattr(korvantis, "get_res", get_res, raising=False)

    with pytest.raises(error_type) as caught:
        korvantis.start(2, "20190101", "20210909", Marker("df"), Marker("key_words"), "res.xlsx",
                        0, OFFLINE_LISTINGS_URL, chromedriver, port)

    assert module_entries(caught.value) == [("korvantis.start", START_ATTACH_STEP),
                                            ("korvantis.init", init_line)]
    printed = events.printed()
    assert len(printed) == 1 and printed[0][1] == BEGIN_TEXT
    assert events.of("get_res") == [] and events.pauses() == []


@pytest.mark.parametrize("init_error, get_res_error, line", [
    (ConnectionRefusedError(111, "Connection refused"), None, START_ATTACH_STEP),
    (None, RuntimeError("the pass broke"), START_PASS_STEP),
], ids=["init", "get_res"])
def test_start_hands_a_failure_on_unchanged(monkeypatch, events, console, clock, init_error,
                                            get_res_error, line):
    monkeypatch.setattr(korvantis, "init", StandInInit(events, error=init_error), raising=False)
    monkeypatch.setattr(korvantis, "get_res", RecordingGetRes(events, error=get_res_error),
                        raising=False)
    raised = init_error or get_res_error

    with pytest.raises(type(raised)) as caught:
        korvantis.start(2, "20190101", "20210909", Marker("df"), Marker("key_words"), "res.xlsx",
                        0, OFFLINE_LISTINGS_URL, CHROMEDRIVER, "9222")

    assert caught.value is raised
    assert module_entries(caught.value) == [("korvantis.start", line)]
    # The begin line and nothing after the failure: no finish line, no pause.
    assert [event[1][1] for event in events.of("print")] == [BEGIN_TEXT]
    assert events.pauses() == []

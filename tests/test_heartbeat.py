"""The heartbeat: whole cycles of main in the real headless Chromium against
the local marketplace, each followed by a request to a monitoring service on
127.0.0.1; healthchecks' start signal as each cycle begins; the failure form a
failed cycle asks for; a monitor that refuses, never answers, answers byte by
byte or redirects; the line that says when pings come; and the setting
refused at start, shown masked.

The cycles run on the clock of MainRun (tests/harness.py).
"""

import socket
import threading
import time
import urllib.parse
import urllib.request
from datetime import timedelta

import pytest
import schedule

import korvantis
from facts import HEARTBEAT_FAILED_TEXT, NOT_ON_LISTINGS_TEXT, SUMMARY_TEXT
from helpers import LocalServer, QuietHandler
from localmarket.server import LOGIN_PATH, LOGIN_TITLE
from harness import PHOENIX, START, TOOK, Book, Enough, MainOnClock, MainRun, lines
from korvantis_cli.command import main as korvantis_command
from stand_ins import RecordingClock

# How long a monitor that never answers holds a request before it closes it;
# far longer than the few seconds korvantis waits.
HOLD = 30
# The one bound of a whole request, and what it says when it passes.
DEADLINE = 8
TIMED_OUT = f"TimeoutError: the monitor did not answer within {DEADLINE} seconds"
PINGS_TEXT = "心跳:"


class Monitor(LocalServer):
    """A monitoring service on 127.0.0.1 that keeps the address of every
    request it gets (the whole address when it is asked as a proxy) and
    answers with the status in `answer`, or redirects a path of `redirects`
    to its target."""

    def __init__(self):
        self.requests = []
        self.answer = 200
        self.redirects = {}
        monitor = self

        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the base class's name
                monitor.requests.append(self.path)
                if self.path in monitor.redirects:
                    self.send_response(302)
                    self.send_header("Location", monitor.redirects[self.path])
                else:
                    self.send_response(monitor.answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler)
        self.url = f"http://127.0.0.1:{self.port}"


@pytest.fixture
def monitor(monkeypatch):
    monkeypatch.delenv("KORVANTIS_HEARTBEAT", raising=False)
    service = Monitor()
    yield service
    service.stop()


@pytest.fixture
def internet(monkeypatch, monitor):
    """Every http:// address but 127.0.0.1's (ChromeDriver's) is asked
    through the monitor as a proxy, so that a test names the services by their
    own hosts and nothing leaves 127.0.0.1."""
    for name in ("NO_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    monkeypatch.setenv("http_proxy", monitor.url)
    # urlopen's opener, made once per process, may have read the environment
    # before: it gets the proxy too.
    proxy = urllib.request.ProxyHandler({"http": monitor.url})
    monkeypatch.setattr(urllib.request, "_opener", urllib.request.build_opener(proxy))
    return monitor


def signed_out_reason(marketplace):
    return NOT_ON_LISTINGS_TEXT.format(
        f"{marketplace.url}{LOGIN_PATH}?next=%2Fzh%2Flistings%2Fonsale", LOGIN_TITLE)


def address_and_fields(address):
    """An address split into itself without its query, and its query's fields."""
    parts = urllib.parse.urlsplit(address)
    return (parts._replace(query="").geturl(),
            urllib.parse.parse_qsl(parts.query, keep_blank_values=True))


# ---------------------------------------------------------------------------
# one request per ended cycle, and the failure form after a failed one


# The heartbeat address, the address asked as each cycle begins (None: no
# start signal), and the address asked after a failed cycle with its query's
# fields ("REASON" for the failure's reason; None: no request then).
@pytest.mark.parametrize("address, start, failure", [
    pytest.param("http://hc-ping.com/0b7c2f5e-4d1a-4c8e-9f3b-2a6d8e1c5f70",
                 "http://hc-ping.com/0b7c2f5e-4d1a-4c8e-9f3b-2a6d8e1c5f70/start",
                 ("http://hc-ping.com/0b7c2f5e-4d1a-4c8e-9f3b-2a6d8e1c5f70/fail", []),
                 id="healthchecks.io"),
    pytest.param("http://checks.example/ping/0b7c2f5e/",
                 "http://checks.example/ping/0b7c2f5e/start",
                 ("http://checks.example/ping/0b7c2f5e/fail", []),
                 id="healthchecks of ones own"),
    pytest.param("http://kuma.example/api/push/Xk2pQ9?status=up&msg=OK&ping=", None,
                 ("http://kuma.example/api/push/Xk2pQ9",
                  [("ping", ""), ("status", "down"), ("msg", "REASON")]),
                 id="uptime kuma"),
    pytest.param("http://cron.example/nightly/korvantis", None, None, id="unknown service"),
])
def test_every_ended_cycle_asks_the_monitor_once(monkeypatch, marketplace, chromium, tmp_path,
                                                 internet, address, start, failure):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    monkeypatch.setenv("KORVANTIS_KEEP_GOING", "1")
    book = Book(tmp_path / "book", PHOENIX)

    def arrange(cycle):
        # The second cycle finds the session expired; the third signed in again.
        marketplace.set_faults(signed_out=cycle == 1)

    run = MainRun(monkeypatch, book, chromium.port, cycles=3, arrange=arrange).run()

    assert len(run.summaries()) == 3
    requests = internet.requests
    if start is not None:
        assert requests[0::2] == [start] * 3
        requests = requests[1::2]
    if failure is None:
        assert requests == [address, address]
    else:
        failed_address, fields = failure
        reason = signed_out_reason(marketplace)
        fields = [(name, reason if value == "REASON" else value) for name, value in fields]
        first, asked_after_failure, last = requests
        assert first == last == address
        assert address_and_fields(asked_after_failure) == (failed_address, fields)
    assert lines(run.events, HEARTBEAT_FAILED_TEXT) == []


def stop_mid_pass(monkeypatch, run, stop):
    """The first pause of the pass raises `stop`, as Ctrl+C and SIGTERM do."""
    def raise_stop(seconds):
        if run.running:
            raise stop

    monkeypatch.setattr(korvantis, "time", RecordingClock(run.events, 0, raise_stop))


# How the first cycle ends main: a fault of the page, or Ctrl+C (SIGTERM
# raises SystemExit) mid-pass; the error main ends with; whether the monitor
# hears of a failure.
@pytest.mark.parametrize("fault, stop, error, told", [
    pytest.param({"renamed_classes": True}, None, RuntimeError, True, id="page changed"),
    pytest.param({}, KeyboardInterrupt, KeyboardInterrupt, False, id="ctrl+c"),
    pytest.param({}, SystemExit, SystemExit, False, id="sigterm"),
])
def test_a_first_cycle_that_ends_main_asks_the_failure_form(monkeypatch, marketplace, chromium,
                                                            tmp_path, internet, fault, stop,
                                                            error, told):
    address = "http://hc-ping.com/0b7c2f5e"
    # Blanks around the value, as Windows' `set X=... ` keeps them, are not
    # part of the address.
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", f" {address} ")
    marketplace.set_faults(**fault)
    book = Book(tmp_path / "book", PHOENIX)
    run = MainRun(monkeypatch, book, chromium.port, cycles=1)
    if stop:
        stop_mid_pass(monkeypatch, run, stop)

    try:
        with pytest.raises(error):
            korvantis.main()
    finally:
        schedule.clear()

    # The start signal went out before the pass was stopped.
    assert internet.requests == [address + "/start"] + ([address + "/fail"] if told else [])
    assert run.summaries() == []


# ---------------------------------------------------------------------------
# a monitor that fails costs one line; one that never answers, a few seconds


def closed_port():
    """A port on 127.0.0.1 where nothing listens: a server's, once it stopped."""
    server = LocalServer(QuietHandler)
    server.stop()
    return server.port


# What the monitor does, and how the line's reason begins.
@pytest.mark.parametrize("answer, reason", [
    pytest.param(500, "HTTPError: HTTP Error 500", id="server error"),
    pytest.param(404, "HTTPError: HTTP Error 404", id="unknown check"),
    pytest.param("refused", "URLError: ", id="connection refused"),
])
def test_a_failed_ping_is_one_line_and_the_cycles_go_on(monkeypatch, marketplace, chromium,
                                                        tmp_path, monitor, answer, reason):
    if answer == "refused":
        address = f"http://127.0.0.1:{closed_port()}/beat/0b7c2f5e"
    else:
        monitor.answer = answer
        address = monitor.url + "/beat/0b7c2f5e"
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=2).run()

    assert book.results() == [[(0, 1)], [(0, 1)]]
    failures = lines(run.events, HEARTBEAT_FAILED_TEXT)
    assert len(failures) == 2
    assert all(len(line) == 2 and line[1].startswith(reason) for line in failures)
    # Each failure comes after its cycle's summary line.
    printed = [line[0] for line in run.events.printed() if isinstance(line, tuple)]
    ends = [text for text in printed if text in (SUMMARY_TEXT, HEARTBEAT_FAILED_TEXT)]
    assert ends == [SUMMARY_TEXT, HEARTBEAT_FAILED_TEXT] * 2


class TimedConsole:
    """Wraps the console stand-in: keeps the steady clock's reading at each
    line, so that a test sees how long korvantis took between two lines."""

    def __init__(self, console):
        self.console = console
        self.at = []

    def __call__(self, value, *args, **kwargs):
        self.at.append((time.monotonic(), value))
        return self.console(value, *args, **kwargs)

    def seconds_between(self, first, then):
        """Seconds from the first line whose first value is `first` to the
        first line after it whose first value is `then`."""
        said = [(at, value[0]) for at, value in self.at if isinstance(value, tuple) and value]
        begun = next(at for at, text in said if text == first)
        return next(at for at, text in said if text == then and at >= begun) - begun


# The answer a dripping monitor sends, and where it starts to drip.
ANSWER_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 64\r\nX-Note: slow\r\n\r\n"
ANSWER = ANSWER_HEAD + b"x" * 64
DRIP_FROM = {"status line": 0, "headers": ANSWER.index(b"\r\n") + 2, "body": len(ANSWER_HEAD)}


class DrippingMonitor(LocalServer):
    """A monitor on 127.0.0.1 that sends its answer up to DRIP_FROM[part] at
    once and the rest one byte every 2 seconds, or (part None) never
    answers; each request ends when the test ends (`ending`)."""

    def __init__(self, part):
        self.ending = threading.Event()
        monitor = self

        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the base class's name
                if part is None:
                    monitor.ending.wait(HOLD)
                    return
                try:
                    self.wfile.write(ANSWER[:DRIP_FROM[part]])
                    for byte in ANSWER[DRIP_FROM[part]:]:
                        if monitor.ending.wait(2):
                            return
                        self.wfile.write(bytes([byte]))
                except OSError:
                    return

        super().__init__(Handler)
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.ending.set()
        super().stop()


@pytest.fixture
def hanging_resolver(monkeypatch):
    """Name resolution of *.example hangs until the test ends, then fails;
    every other name is resolved as usual (ChromeDriver's localhost)."""
    ending = threading.Event()
    resolve = socket.getaddrinfo

    def hang(host, *args, **kwargs):
        if isinstance(host, str) and host.endswith(".example"):
            ending.wait(HOLD)
            raise socket.gaierror(socket.EAI_NONAME, "no such name here")
        return resolve(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", hang)
    yield
    ending.set()


def heartbeat_threads_after(seconds):
    """The request threads still running `seconds` from now."""
    until = time.monotonic() + seconds
    while True:
        running = [thread for thread in threading.enumerate()
                   if thread.name == "korvantis heartbeat"]
        if not running or time.monotonic() > until:
            return running
        time.sleep(0.1)


# How the monitor answers: never, one byte every 2 seconds from a part of
# its answer on, or (None) at a name whose resolution hangs; and whether the
# request's thread ends soon after the deadline too. A status line or
# headers dripping in, and the name server, no socket timeout cuts short:
# that thread then waits in the background until the monitor ends.
@pytest.mark.parametrize("part, thread_ends", [
    pytest.param("silent", True, id="never answers"),
    pytest.param("status line", False, id="status line byte by byte"),
    pytest.param("headers", False, id="headers byte by byte"),
    pytest.param("body", True, id="body byte by byte"),
    pytest.param(None, False, id="name resolution hangs"),
])
def test_a_slow_monitor_holds_korvantis_no_longer_than_the_deadline(
        monkeypatch, request, marketplace, chromium, tmp_path, part, thread_ends):
    for name in ("http_proxy", "HTTP_PROXY"):
        monkeypatch.delenv(name, raising=False)
    if part is None:
        request.getfixturevalue("hanging_resolver")
        address = "http://monitor.example/beat/0b7c2f5e"
    else:
        monitor = DrippingMonitor(None if part == "silent" else part)
        request.addfinalizer(monitor.stop)
        address = monitor.url + "/beat/0b7c2f5e"
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    book = Book(tmp_path / "book", PHOENIX)
    run = MainRun(monkeypatch, book, chromium.port, cycles=1)
    console = TimedConsole(korvantis.print)
    monkeypatch.setattr(korvantis, "print", console)

    run.run()

    assert book.results() == [[(0, 1)]]
    assert lines(run.events, HEARTBEAT_FAILED_TEXT) == [(HEARTBEAT_FAILED_TEXT, TIMED_OUT)]
    held = console.seconds_between(SUMMARY_TEXT, HEARTBEAT_FAILED_TEXT)
    assert DEADLINE - 0.5 < held < DEADLINE + 1, held
    assert (heartbeat_threads_after(3) == []) == thread_ends


# ---------------------------------------------------------------------------
# redirects: within the site only


def refused_redirect(target):
    return (HEARTBEAT_FAILED_TEXT,
            f"RuntimeError: the monitor redirected to another site or scheme ({target}), which "
            "korvantis does not follow: set KORVANTIS_HEARTBEAT to the address the monitoring "
            "service gives")


# Where the monitor sends korvantis on ({port}: the monitor's, {closed}: one
# where nothing listens), the paths the monitor is asked, and the line
# korvantis says ({masked}: the target as printed).
@pytest.mark.parametrize("location, asked, masked", [
    pytest.param("/beat/moved", ["/beat/0b7c2f5e", "/beat/moved"], None, id="same site"),
    pytest.param("http://127.0.0.1:{port}/beat/moved", ["/beat/0b7c2f5e", "/beat/moved"], None,
                 id="same site, whole address"),
    pytest.param("ftp://127.0.0.1/beat/0b7c2f5e", ["/beat/0b7c2f5e"],
                 "ftp://127.0.0.1/***/***", id="ftp"),
    pytest.param("http://elsewhere.example/beat/0b7c2f5e?key=s3cr3t", ["/beat/0b7c2f5e"],
                 "http://elsewhere.example/***/***?***", id="another host"),
    pytest.param("http://127.0.0.1:{closed}/beat/0b7c2f5e", ["/beat/0b7c2f5e"],
                 "http://127.0.0.1:{closed}/***/***", id="another port"),
    pytest.param("https://127.0.0.1:{port}/beat/0b7c2f5e", ["/beat/0b7c2f5e"],
                 "https://127.0.0.1:{port}/***/***", id="https"),
])
def test_a_redirect_is_followed_within_the_site_only(monkeypatch, marketplace, chromium,
                                                     tmp_path, internet, location, asked, masked):
    closed = closed_port()
    location, masked = (None if text is None else text.format(port=internet.port, closed=closed)
                        for text in (location, masked))
    internet.redirects = {"/beat/0b7c2f5e": location}
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", internet.url + "/beat/0b7c2f5e")
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=1).run()

    # A target followed elsewhere would reach the monitor as the proxy, by its
    # whole address.
    assert internet.requests == asked
    assert lines(run.events, HEARTBEAT_FAILED_TEXT) == ([] if masked is None
                                                         else [refused_redirect(masked)])


# ---------------------------------------------------------------------------
# the line after the first cycle


# The address's path and query, the first cycle's duration, and what the
# line advises after when the next cycle begins and pings.
@pytest.mark.parametrize("path, masked, took, advice", [
    pytest.param("/ping/0b7c2f5e-4d1a", "/ping/***", TOOK,
                 "a start signal as each cycle begins, a ping as it ends: give the check a "
                 "period of 0:30:00 (the interval) and a grace of 0:05:00, longer than any cycle",
                 id="healthchecks"),
    pytest.param("/api/push/Xk2pQ9?status=up&msg=OK", "/api/push/***?***",
                 timedelta(minutes=4, seconds=10),
                 "a push as each cycle ends: give the push monitor a heartbeat interval of "
                 "2340 seconds, the interval and 0:09:00 for a cycle", id="uptime kuma"),
    pytest.param("/nightly/k0rvantis", "/***/***", TOOK,
                 "a request as each cycle ends: expect one at least every 0:35:00, the interval "
                 "and 0:05:00 for a cycle", id="another service"),
])
def test_the_first_cycle_says_when_pings_come(monkeypatch, marketplace, chromium, tmp_path,
                                              monitor, path, masked, took, advice):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", monitor.url + path)
    book = Book(tmp_path / "book", PHOENIX)
    run = MainOnClock(monkeypatch, [str(book.path), "30", chromium.port], took=took,
                      scale=0.002, cycles=2)

    with pytest.raises(Enough):
        korvantis.main()

    next_begins = START + took + timedelta(minutes=30)
    assert lines(run.events, PINGS_TEXT) == [(
        PINGS_TEXT, monitor.url + masked,
        f"this cycle took {took}; the next begins {next_begins:%Y-%m-%d %H:%M:%S} and pings "
        f"about {next_begins + took:%Y-%m-%d %H:%M:%S}; {advice}")]
    # Said once, right after the first cycle's summary line.
    printed = [line[0] for line in run.events.printed() if isinstance(line, tuple)]
    assert [text for text in printed if text in (SUMMARY_TEXT, PINGS_TEXT)] == [
        SUMMARY_TEXT, PINGS_TEXT, SUMMARY_TEXT]


# ---------------------------------------------------------------------------
# the setting


NO_WEB_ADDRESS = ("KORVANTIS_HEARTBEAT must be an http:// or https:// address, such as a "
                  "healthchecks.io ping URL or an Uptime Kuma push URL; it is {!r}")
CREDENTIALS = ("KORVANTIS_HEARTBEAT must not hold a user name or password (user:password@): "
               "set it to the ping URL exactly as the monitoring service shows it; it is {!r}")


# The value, what the refusal says, and the value as it shows it: no
# password, token or UUID.
@pytest.mark.parametrize("address, refusal, shown", [
    ("ftp://checks.example/ping/0b7c2f5e", NO_WEB_ADDRESS, "ftp://checks.example/ping/***"),
    ("hc-ping.com/0b7c2f5e", NO_WEB_ADDRESS, "hc-ping.com/***"),
    ("https://", NO_WEB_ADDRESS, "https://"),
    ("http://[::1/ping/0b7c2f5e", NO_WEB_ADDRESS, "http://***"),
    ("json://127.0.0.1:9/alerts", NO_WEB_ADDRESS, "json://127.0.0.1:9/***"),
    ("https://seller:hunter2@hc-ping.com/0b7c2f5e", CREDENTIALS, "https://***@hc-ping.com/***"),
    ("https://hunter2@kuma.example/api/push/Xk2pQ9?status=up&msg=OK", CREDENTIALS,
     "https://***@kuma.example/api/push/***?***"),
    ("http://:hunter2@checks.example:8000/ping/0b7c2f5e/start#x", CREDENTIALS,
     "http://***@checks.example:8000/ping/***/start#***"),
])
def test_a_heartbeat_korvantis_cannot_use_is_refused_at_start(monkeypatch, address, refusal,
                                                              shown):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(ValueError) as caught:
        korvantis.main()

    assert str(caught.value) == refusal.format(shown)
    assert asked == []


def test_korvantis_run_refuses_a_heartbeat_with_a_password_in_one_line(monkeypatch, tmp_path,
                                                                        capsys):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", "https://seller:hunter2@hc-ping.com/0b7c2f5e")
    workbook = tmp_path / "price.xlsx"
    workbook.write_bytes(b"")

    code = korvantis_command(["run", str(workbook), "--every", "30", "--port", "9222"])

    assert code == 3
    out, err = capsys.readouterr()
    assert "hunter2" not in out + err and "0b7c2f5e" not in out + err
    assert err.splitlines() == [
        "korvantis run: ValueError: " + CREDENTIALS.format("https://***@hc-ping.com/***")]


@pytest.mark.parametrize("address", ["HTTPS://checks.example/ping/0b7c2f5e", "", "   "])
def test_a_web_address_or_a_blank_heartbeat_lets_main_ask(monkeypatch, address):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(AttributeError):  # the stand-in answers None, which has no strip
        korvantis.main()

    assert len(asked) == 1

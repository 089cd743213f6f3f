"""The heartbeat: whole cycles of main in the real headless Chromium against
the local marketplace, each followed by a request to a monitoring service on
127.0.0.1; the failure form a failed cycle asks for; a monitor that refuses
or never answers; and the setting refused at start.

The cycles run on the clock of MainRun (tests/harness.py).
"""

import time
import urllib.parse
import urllib.request

import pytest
import schedule

import korvantis
from facts import HEARTBEAT_FAILED_TEXT, NOT_ON_LISTINGS_TEXT, SUMMARY_TEXT
from helpers import LocalServer, QuietHandler
from localmarket.server import LOGIN_PATH, LOGIN_TITLE
from harness import PHOENIX, Book, MainRun, lines
from stand_ins import RecordingClock

# How long a monitor that never answers holds a request before it closes it;
# far longer than the few seconds korvantis waits.
HOLD = 30


class Monitor(LocalServer):
    """A monitoring service on 127.0.0.1 that keeps the address of every
    request it gets (the whole address when it is asked as a proxy) and
    answers with the status in `answer`. With `answer` None it never answers:
    it holds each request until the client gives up, at most HOLD seconds, and
    keeps in `held` how long it held each."""

    def __init__(self):
        self.requests = []
        self.held = []
        self.answer = 200
        monitor = self

        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the base class's name
                monitor.requests.append(self.path)
                if monitor.answer is None:
                    monitor.held.append(self.wait_for_the_client())
                    return
                self.send_response(monitor.answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def wait_for_the_client(self):
                # A GET sends no body: the read ends when the client closes.
                arrived = time.monotonic()
                self.connection.settimeout(HOLD)
                try:
                    self.rfile.read(1)
                except OSError:
                    pass
                return time.monotonic() - arrived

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
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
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


# The heartbeat address, and the address asked after a failed cycle with its
# query's fields ("REASON" for the failure's reason); None: no request then.
@pytest.mark.parametrize("address, failure", [
    pytest.param("http://hc-ping.com/0b7c2f5e-4d1a-4c8e-9f3b-2a6d8e1c5f70",
                 ("http://hc-ping.com/0b7c2f5e-4d1a-4c8e-9f3b-2a6d8e1c5f70/fail", []),
                 id="healthchecks.io"),
    pytest.param("http://checks.example/ping/0b7c2f5e/",
                 ("http://checks.example/ping/0b7c2f5e/fail", []),
                 id="healthchecks of ones own"),
    pytest.param("http://kuma.example/api/push/Xk2pQ9?status=up&msg=OK&ping=",
                 ("http://kuma.example/api/push/Xk2pQ9",
                  [("ping", ""), ("status", "down"), ("msg", "REASON")]),
                 id="uptime kuma"),
    pytest.param("http://cron.example/nightly/korvantis", None, id="unknown service"),
])
def test_every_ended_cycle_asks_the_monitor_once(monkeypatch, marketplace, chromium, tmp_path,
                                                 internet, address, failure):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    monkeypatch.setenv("KORVANTIS_KEEP_GOING", "1")
    book = Book(tmp_path / "book", PHOENIX)

    def arrange(cycle):
        # The second cycle finds the session expired; the third signed in again.
        marketplace.set_faults(signed_out=cycle == 1)

    run = MainRun(monkeypatch, book, chromium.port, cycles=3, arrange=arrange).run()

    assert len(run.summaries()) == 3
    if failure is None:
        assert internet.requests == [address, address]
    else:
        failed_address, fields = failure
        reason = signed_out_reason(marketplace)
        fields = [(name, reason if value == "REASON" else value) for name, value in fields]
        first, asked_after_failure, last = internet.requests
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

    assert internet.requests == ([address + "/fail"] if told else [])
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
        address = f"http://127.0.0.1:{closed_port()}/ping/0b7c2f5e"
    else:
        monitor.answer = answer
        address = monitor.url + "/ping/0b7c2f5e"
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


def test_a_monitor_that_never_answers_costs_a_few_seconds(monkeypatch, marketplace, chromium,
                                                          tmp_path, monitor):
    monitor.answer = None
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", monitor.url + "/ping/0b7c2f5e")
    book = Book(tmp_path / "book", PHOENIX)

    run = MainRun(monkeypatch, book, chromium.port, cycles=2).run()

    assert book.results() == [[(0, 1)], [(0, 1)]]
    assert len(monitor.held) == 2
    assert all(seconds < 8 for seconds in monitor.held), monitor.held
    failures = lines(run.events, HEARTBEAT_FAILED_TEXT)
    assert len(failures) == 2
    assert all(line[1].endswith("timed out") for line in failures), failures


# ---------------------------------------------------------------------------
# the setting


@pytest.mark.parametrize("address", [
    "ftp://checks.example/ping/0b7c2f5e",
    "hc-ping.com/0b7c2f5e",
    "https://",
    "http://[::1/ping/0b7c2f5e",
    "json://127.0.0.1:9/alerts",
])
def test_a_heartbeat_that_is_no_web_address_is_refused_at_start(monkeypatch, address):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(ValueError) as caught:
        korvantis.main()

    assert str(caught.value) == (
        "KORVANTIS_HEARTBEAT must be an http:// or https:// address, such as a healthchecks.io "
        f"ping URL or an Uptime Kuma push URL; it is {address!r}")
    assert asked == []


@pytest.mark.parametrize("address", ["HTTPS://checks.example/ping/0b7c2f5e", "", "   "])
def test_a_web_address_or_a_blank_heartbeat_lets_main_ask(monkeypatch, address):
    monkeypatch.setenv("KORVANTIS_HEARTBEAT", address)
    asked = []
    monkeypatch.setattr(korvantis, "input", asked.append, raising=False)

    with pytest.raises(AttributeError):  # the stand-in answers None, which has no strip
        korvantis.main()

    assert len(asked) == 1

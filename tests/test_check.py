"""korvantis check: one line per thing the first cycle needs, ok or what to
do, against the local marketplace and the real headless Chromium, and an
exit code of 0 only when the first cycle can start.

Runs in this process, with the module's pauses at a twentieth of their
length: the check's search of the listings page is a pass of the module.
"""

import re
import socket
import threading

import pandas as pd
import pytest

import korvantis
from facts import EXIT_CYCLE_FAILED, EXIT_REFUSED, SUMMARY_TEXT
from helpers import LocalServer, QuietHandler, write_workbook
from stand_ins import Events, RecordingClock

from korvantis_cli.command import main as korvantis_command

GOOD = ("Dragon Egg", 10, "+-", 0.1)
BAD_SIGN = ("Storm Bow", 5, "*", 0.1)
NO_BAND = ("Moon Stone", "ten", "+", 0.1)


def exit_code(*argv):
    try:
        return korvantis_command(list(argv))
    except SystemExit as end:
        return end.code


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def said(out):
    """{topic: [(mark, text)]} of the check's lines, in order."""
    lines = {}
    for line in out.splitlines()[:-1]:
        mark, topic, text = re.fullmatch(r"(ok|note|fix) +([^:]+): (.*)", line).groups()
        lines.setdefault(topic, []).append((mark, text))
    return lines


class Monitor(QuietHandler):
    """A monitor and an alert service in one: records each request."""
    requests = []
    lock = threading.Lock()

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        with self.lock:
            self.requests.append((self.command, self.path, self.rfile.read(length)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = record  # noqa: N815 - the base class's names


@pytest.fixture
def monitor():
    Monitor.requests = []
    server = LocalServer(Monitor)
    yield server
    server.stop()


@pytest.fixture
def checking(marketplace, chromium, tmp_path, monkeypatch):
    """Runs `korvantis check` on a workbook of `rows` with the shared browser's
    port, the module's pauses scaled down; returns (exit code, lines)."""
    monkeypatch.setattr(korvantis, "time", RecordingClock(Events(), 0.05), raising=False)
    for name in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN", "KORVANTIS_CYCLES"):
        monkeypatch.delenv(name, raising=False)

    def run(rows, *options, port=None, capsys):
        book = tmp_path / "price.xlsx"
        if isinstance(rows, pd.DataFrame):
            rows.to_excel(book, index=False)
        else:
            write_workbook(book, rows)
        code = exit_code("check", str(book), "--port", port or chromium.port, *options)
        out = capsys.readouterr().out
        return code, said(out), out.splitlines()[-1]

    return run


def test_all_ready_is_ok_and_changes_nothing(checking, marketplace, capsys):
    code, lines, last = checking([BAD_SIGN, GOOD, NO_BAND], capsys=capsys)

    assert (code, last) == (0, "the first cycle can start")
    assert {topic: [mark for mark, _ in said] for topic, said in lines.items()} == {
        "versions": ["ok"], "settings": ["ok"], "workbook": ["ok", "note"], "results": ["ok"],
        "history": ["ok"], "Chrome": ["ok"], "ChromeDriver": ["ok"], "listings page": ["ok"],
        "alerts": ["note"], "heartbeat": ["note"]}
    # The rows the pass would not reprice, as the seller numbers them.
    assert lines["workbook"][1][1] == (
        "2 rows will not be repriced until fixed: row 2: sign '*' is none of -, +, +-, -+; "
        "row 4: price and floating give no band of prices")
    # The search went to the first row that can be repriced, in a dry run.
    assert '"Dragon Egg" shows listings' in lines["listings page"][0][1]
    assert marketplace.state()["history"] == []


@pytest.mark.parametrize("faults, rows, text", [
    ({"signed_out": True}, [GOOD], "not on the listings page"),
    ({"renamed_classes": True}, [GOOD], "the listings page has no search box"),
], ids=["signed out", "page changed"])
def test_a_browser_that_cannot_reprice_fails_the_check(checking, shop, capsys, faults, rows,
                                                       text):
    shop(**faults)

    code, lines, last = checking(rows, capsys=capsys)

    assert code == EXIT_CYCLE_FAILED
    [(mark, said_text)] = lines["listings page"]
    assert mark == "fix" and text in said_text
    assert last == "fix the lines marked fix before the first cycle"


def test_no_chrome_at_the_port_says_how_to_start_it(checking, capsys):
    port = closed_port()

    code, lines, _ = checking([GOOD], port=port, capsys=capsys)

    assert code == EXIT_CYCLE_FAILED
    assert lines["Chrome"] == [("fix", f"no Chrome answers on 127.0.0.1:{port}: start it with  "
                                       f"korvantis chrome --port {port}")]
    assert "ChromeDriver" not in lines and "listings page" not in lines


@pytest.mark.parametrize("rows, options, environ, topic, text", [
    (pd.DataFrame({"name": ["Dragon Egg"], "price": [10], "sign": ["+-"], "floting": [0.1]}),
     [], {}, "settings and workbook", "floating"),
    ([GOOD], [], {"KORVANTIS_DRY_RUN": "maybe"}, "settings and workbook",
     "KORVANTIS_DRY_RUN must be"),
    ([GOOD], ["--heartbeat", "ftp://127.0.0.1/ping"], {}, "settings and workbook",
     "KORVANTIS_HEARTBEAT must be"),
    ([GOOD], ["--history", "{tmp}/no such folder/history.csv"], {}, "history",
     "korvantis cannot write the price history"),
], ids=["missing column", "dry-run setting", "heartbeat address", "history folder"])
def test_what_a_restart_never_fixes_exits_3(checking, tmp_path, monkeypatch, capsys, rows,
                                           options, environ, topic, text):
    for name, value in environ.items():
        monkeypatch.setenv(name, value)

    code, lines, _ = checking(rows, *[word.format(tmp=tmp_path) for word in options],
                              capsys=capsys)

    assert code == EXIT_REFUSED
    [(mark, said_text)] = [line for line in lines[topic] if line[0] == "fix"]
    assert text in said_text


def test_send_test_sends_one_alert_and_one_ping(checking, monitor, capsys):
    pytest.importorskip("apprise")
    code, lines, _ = checking(
        [GOOD], "--send-test", "--heartbeat", f"http://127.0.0.1:{monitor.port}/ping/secret-uuid",
        "--notify", f"json://127.0.0.1:{monitor.port}/alerts", capsys=capsys)

    assert code == 0
    assert lines["heartbeat"] == [
        ("ok", f"a test ping to http://127.0.0.1:{monitor.port}/… was answered 200")]
    assert lines["alerts"][0][0] == "ok"
    assert [(method, path) for method, path, _ in Monitor.requests] == [
        ("POST", "/alerts"), ("GET", "/ping/secret-uuid")]
    assert b"korvantis: a test alert" in Monitor.requests[0][2]


def test_a_ping_nobody_answers_fails_the_check(checking, capsys):
    code, lines, _ = checking([GOOD], "--send-test", "--heartbeat",
                              f"http://127.0.0.1:{closed_port()}/ping/secret", capsys=capsys)

    assert code == EXIT_CYCLE_FAILED
    [(mark, text)] = lines["heartbeat"]
    assert mark == "fix" and "secret" not in text


def test_after_the_check_a_trial_of_one_cycle_ends_with_0(checking, marketplace, chromium,
                                                          tmp_path, capsys):
    code, lines, _ = checking([GOOD, BAD_SIGN], capsys=capsys)
    assert code == 0
    # Prices all whole numbers: the good row is no bad one.
    assert lines["workbook"][1] == (
        "note", "1 row will not be repriced until fixed: row 3: sign '*' is none of -, +, +-, -+")

    assert exit_code("run", str(tmp_path / "price.xlsx"), "--every", "5", "--port",
                     chromium.port, "--cycles", "1") == 0

    summaries = [line for line in capsys.readouterr().out.splitlines()
                 if line.startswith(f"('{SUMMARY_TEXT}'")]
    assert len(summaries) == 1 and summaries[0].endswith("'下一轮 none, korvantis ends')")
    assert [change["ids"] for change in marketplace.state()["history"]] == [["a1", "a3"]]

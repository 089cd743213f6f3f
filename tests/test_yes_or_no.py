"""The yes-or-no settings: KORVANTIS_DRY_RUN, KORVANTIS_KEEP_GOING,
KORVANTIS_NOTIFY_EVERY_CYCLE and KORVANTIS_DEBUG take the same words, and each
refuses anything else naming itself.

One run of `korvantis run` observes all four at once, without a browser: the
first cycle runs the module's own main1 with a stand-in `start` (whose result
workbook's name tells a dry run), the seller's alerts go to a stand-in of the
notification library (an alert after a clean cycle tells every-cycle), and
a stand-in timer runs the next cycle at once, which fails (main going on to a
third tells keep-going; the failure's traceback before the command's line
tells debug).
"""

import datetime
import sys
import time
import types

import pytest

import korvantis
from facts import EXIT_CYCLE_FAILED, EXIT_REFUSED, RUN_PREFIX
from helpers import free_port, write_workbook
from korvantis_cli.command import main as korvantis_command

VARIABLES = ["KORVANTIS_DRY_RUN", "KORVANTIS_KEEP_GOING", "KORVANTIS_NOTIFY_EVERY_CYCLE",
             "KORVANTIS_DEBUG"]
CLEAN_CYCLE_TITLE = "korvantis: a cycle ended"
TRACEBACK = "Traceback (most recent call last):\n"


class Stop(BaseException):
    """Ends main's endless loop; no Exception, so keep-going lets it through."""


class CycleFailed(Exception):
    pass


class Service:
    """Stand-in for one service of the notification library."""

    def url(self, privacy=False):
        return "json://127.0.0.1:9/alerts"


class Sender:
    """Stand-in for the notification library's Apprise: keeps each title."""

    sent = []

    def __init__(self):
        self.services = []

    def add(self, addresses):
        self.services.append(addresses if isinstance(addresses, Service) else Service())
        return True

    def __len__(self):
        return len(self.services)

    def __iter__(self):
        return iter(self.services)

    def notify(self, title, body, attach):
        self.sent.append(title)
        return True


class Scheduler:
    """Stand-in for the timer package: its one job falls due at every poll."""

    def __init__(self):
        self.job = None

    def every(self, interval):
        return types.SimpleNamespace(minutes=types.SimpleNamespace(do=self.do))

    def do(self, function, *args):
        self.job = types.SimpleNamespace(run=lambda: function(*args),
                                         next_run=datetime.datetime(2031, 5, 6, 7, 1))
        return self.job

    def run_pending(self):
        self.job.run()

    def cancel_job(self, job):
        assert job is self.job


class Run:
    def __init__(self, monkeypatch, tmp_path, capsys):
        self.started = []  # the result workbook of each cycle that reached start
        book = tmp_path / "price.xlsx"
        write_workbook(book, [("Dragon Egg", 10, "+-", 0.2)])
        # The command answers main's questions and checks first that no other
        # program holds the port: one where nothing listens.
        self.command = ["run", str(book), "--every", "1", "--port", free_port()]
        self.capsys = capsys
        Sender.sent = []
        monkeypatch.setattr(korvantis, "schedule", Scheduler(), raising=False)
        monkeypatch.setattr(korvantis, "print", lambda *values, **options: None, raising=False)
        monkeypatch.setattr(korvantis, "time",
                            types.SimpleNamespace(sleep=lambda seconds: None,
                                                  monotonic=time.monotonic),
                            raising=False)
        monkeypatch.setattr(korvantis, "start", self.start)
        monkeypatch.setitem(sys.modules, "apprise", types.SimpleNamespace(Apprise=Sender))
        monkeypatch.setenv("KORVANTIS_NOTIFY", "json://127.0.0.1:9/alerts")

    def start(self, *args):
        self.started.append(args[5])
        if len(self.started) == 2:
            raise CycleFailed("the first scheduled cycle")
        if len(self.started) == 3:
            raise Stop("a third cycle")

    def settings_seen(self):
        """What each setting was taken to mean: a run of the command to its end."""
        try:
            code = korvantis_command(self.command)
        except Stop:
            went_on = True
        else:
            assert code == EXIT_CYCLE_FAILED
            went_on = False
        return {"KORVANTIS_DRY_RUN": self.started[0].endswith("dryrun.xlsx"),
                "KORVANTIS_KEEP_GOING": went_on,
                "KORVANTIS_NOTIFY_EVERY_CYCLE": CLEAN_CYCLE_TITLE in Sender.sent,
                "KORVANTIS_DEBUG": self.capsys.readouterr().err.startswith(TRACEBACK)}


@pytest.fixture
def run(monkeypatch, tmp_path, capsys):
    for variable in VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    return Run(monkeypatch, tmp_path, capsys)


WORDS = [
    ("1", True), ("true", True), ("yes", True), ("on", True),
    ("TRUE", True), ("Yes", True), ("oN", True), (" 1", True), ("yes\t", True),
    ("0", False), ("false", False), ("no", False), ("off", False),
    ("FALSE", False), ("No", False), ("OFF", False), (" no ", False),
    ("", False), ("  ", False), (None, False),
]


@pytest.mark.parametrize("variable", VARIABLES)
@pytest.mark.parametrize("value, meaning", WORDS)
def test_every_yes_or_no_setting_takes_the_same_words(run, monkeypatch, variable, value, meaning):
    if value is not None:
        monkeypatch.setenv(variable, value)

    seen = run.settings_seen()

    assert seen == {name: meaning and name == variable for name in VARIABLES}


# Every refusal comes at start, before the first question and the first
# cycle. main refuses its settings with a ValueError, which the command's line
# names; the command reads KORVANTIS_DEBUG itself, before main starts, and
# says its refusal alone.
REFUSALS = [
    ("KORVANTIS_DRY_RUN", "ValueError: ", "for a dry run", "for a live cycle"),
    ("KORVANTIS_KEEP_GOING", "ValueError: ", "to keep going after a failed cycle", "not to"),
    ("KORVANTIS_NOTIFY_EVERY_CYCLE", "ValueError: ", "for a message after every cycle",
     "for messages only when something went wrong"),
    ("KORVANTIS_DEBUG", "", "to show tracebacks", "not to"),
]


@pytest.mark.parametrize("variable, error, yes_means, no_means", REFUSALS)
@pytest.mark.parametrize("value", ["2", "y", "n", "maybe", "enabled", "1 1", "nein"])
def test_any_other_value_is_refused_naming_its_variable(run, monkeypatch, capsys, variable,
                                                        error, yes_means, no_means, value):
    monkeypatch.setenv(variable, value)

    assert korvantis_command(run.command) == EXIT_REFUSED

    # Nothing on standard output: the command answered no question.
    assert capsys.readouterr() == ("", (
        f"{RUN_PREFIX}{error}{variable} must be 1, true, yes or on {yes_means}, or 0, false, no, "
        f"off, empty or unset {no_means}; it is {value!r}\n"))
    assert run.started == [] and Sender.sent == []

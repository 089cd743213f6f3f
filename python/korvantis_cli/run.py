"""korvantis run: korvantis.main with its three answers taken from the command
line, so that nobody has to be at the console to start it.

main itself asks the questions, checks the answers and runs the cycles: its
`input` is bound, for the run, to a stand-in that answers each question in
turn, and what the options turn on is set in the environment, where main
reads its settings.
"""

import os
import sys
from contextlib import ExitStack, contextmanager

import korvantis

from korvantis_cli import chrome
from korvantis_cli.errors import BUG_REPORT_HINT, is_said, plain_line, same_next_time, tell
from korvantis_cli.exit_codes import CYCLE_FAILED, ENDED, INTERRUPTED, REFUSED

COMMAND = "korvantis run"

_MISSING = object()


class Answers:
    """Answers main's questions in order, each written after its question as a
    console shows a typed answer, so that the log reads as a session would."""

    def __init__(self, answers):
        self.left = list(answers)

    def __call__(self, question=""):
        if not self.left:
            raise EOFError("no further answer on the command line")
        echo(f"{question}{self.left[0]}")
        return self.left.pop(0)


def echo(text):
    """Writes a line of the log. A log in a Windows code page cannot hold
    every character of a question or a path: those are shown as "?", as
    main shows its own lines there, and the answer itself goes to main whole."""
    try:
        print(text, flush=True)
    except UnicodeEncodeError:
        encoding = sys.stdout.encoding
        print(text.encode(encoding, "replace").decode(encoding), flush=True)


@contextmanager
def bound(namespace, name, value):
    """`value` under `name` in `namespace` (a module's or the environment) for
    a while, and whatever was there before, or nothing, back afterwards."""
    saved = namespace.get(name, _MISSING)
    namespace[name] = value
    try:
        yield
    finally:
        if saved is _MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = saved


class FirstCycleWatch:
    """Calls main1 and notes that a cycle began: what ends main before that
    is a refusal of the answers or the settings, not a failed cycle."""

    def __init__(self, main1):
        self.main1 = main1
        self.began = False

    def __call__(self, *answers):
        self.began = True
        return self.main1(*answers)


def refuse(text, debug=False):
    tell(COMMAND, text, debug)
    return REFUSED


def check_port_holder(port):
    """Refuses a port that another program than Chrome holds, before
    ChromeDriver spends a minute trying it. A port where nothing listens yet
    is the first cycle's to report: Chrome may come up meanwhile. A port
    that is no number is main's to refuse."""
    if port.isdigit() and 1 <= int(port) <= 65535:
        chrome.browser_at(int(port))


def ended_by(error, began, debug):
    """The exit code of an error that ended main, said in one line: a
    refusal before any cycle, or a failed cycle. Whatever the same start
    would meet again is a refusal too, so that what starts korvantis does
    not start it again and again."""
    if is_said(error) or isinstance(error, chrome.Refused):
        line = str(error)
    elif began:
        line = plain_line(error) + BUG_REPORT_HINT.format(command=COMMAND)
    else:
        line = plain_line(error)
    tell(COMMAND, line, debug)
    return REFUSED if not began or same_next_time(error) else CYCLE_FAILED


def run(workbook, every, port, settings, debug=False):
    """Runs main with the answers `workbook`, `every` and `port` and the
    environment `settings` (name to value) set; returns the exit code of how
    it ended. main ends by itself only after the cycles KORVANTIS_CYCLES
    asks for; else an interrupt, a signal or a failure ends it. With `debug`,
    an error's traceback comes before its line."""
    if not os.path.isfile(workbook):
        return refuse(f'there is no price workbook at "{workbook}"')
    namespace = vars(korvantis)
    watch = FirstCycleWatch(korvantis.main1)
    with ExitStack() as stack:
        for name, value in settings.items():
            stack.enter_context(bound(os.environ, name, value))
        stack.enter_context(bound(namespace, "input", Answers([workbook, every, port])))
        stack.enter_context(bound(namespace, "main1", watch))
        try:
            check_port_holder(port)
            korvantis.main()
        except KeyboardInterrupt:
            print(f"{COMMAND}: interrupted", file=sys.stderr, flush=True)
            return INTERRUPTED
        except Exception as error:
            return ended_by(error, watch.began, debug)
    return ENDED

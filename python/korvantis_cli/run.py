"""korvantis run: korvantis.main with its three answers taken from the command
line, so that nobody has to be at the console to start it.

main itself asks the questions, checks the answers and runs the cycles: its
`input` is bound, for the run, to a stand-in that answers each question in
turn, and what the options turn on is set in the environment, where main
reads its settings.
"""

import os
import sys
import traceback
from contextlib import ExitStack, contextmanager

import korvantis

from korvantis_cli.exit_codes import CYCLE_FAILED, ENDED, INTERRUPTED, REFUSED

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


def refuse(text):
    print(f"korvantis run: {text}", file=sys.stderr, flush=True)
    return REFUSED


def run(workbook, every, port, settings):
    """Runs main with the answers `workbook`, `every` and `port` and the
    environment `settings` (name to value) set; returns the exit code of how
    it ended. main ends by itself only after the cycles KORVANTIS_CYCLES
    asks for; else an interrupt, a signal or a failure ends it."""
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
            korvantis.main()
        except KeyboardInterrupt:
            print("korvantis run: interrupted", file=sys.stderr, flush=True)
            return INTERRUPTED
        except Exception as error:
            if not watch.began:
                return refuse(f"{type(error).__name__}: {error}")
            traceback.print_exc()
            return CYCLE_FAILED
    return ENDED

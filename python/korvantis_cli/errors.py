"""What the commands show of an error: one line that says what happened and
what to do, and the traceback only when the seller asks for it (--debug, or
KORVANTIS_DEBUG) for a bug report."""

import os
import sys
import traceback

SETTING = "KORVANTIS_DEBUG"
YES_WORDS = ("1", "true", "yes", "on")
NO_WORDS = ("", "0", "false", "no", "off")
BUG_REPORT_HINT = "; if it comes again, {command} --debug shows its traceback for a bug report"


class SettingRefused(Exception):
    """KORVANTIS_DEBUG holds neither a yes nor a no."""


def debug_setting(environ=None):
    """Whether KORVANTIS_DEBUG asks for tracebacks, in the words of every
    yes-or-no setting, any letter case, blanks around ignored."""
    environ = os.environ if environ is None else environ
    value = environ.get(SETTING, "")
    word = value.strip().lower()
    if word in YES_WORDS:
        return True
    if word in NO_WORDS:
        return False
    raise SettingRefused(f"{SETTING} must be 1, true, yes or on to show tracebacks, or 0, false, "
                         f"no, off, empty or unset not to; it is {value!r}")


def is_said(error):
    """Whether the error's text is a line written to be read alone: what
    happened and what to do."""
    return bool(getattr(error, "korvantis_said", False))


def same_next_time(error):
    """Whether starting again unchanged meets the same error."""
    return bool(getattr(error, "korvantis_same_next_time", False))


def plain_line(error):
    """The error's type and the first line of its text: a driver's error
    carries a stack trace of its own after it."""
    lines = str(error).strip().splitlines()
    name = type(error).__name__
    return f"{name}: {lines[0]}" if lines else name


def tell(command, line, debug):
    """Writes `command: line` on standard error, after the traceback of the
    error being handled when `debug` asks for it."""
    if debug:
        traceback.print_exc()
    print(f"{command}: {line}", file=sys.stderr, flush=True)

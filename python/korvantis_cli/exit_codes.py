"""The exit codes of the korvantis command, one meaning each, so that what
starts it (a scheduled task, a service manager) can tell a start that will
never work from a cycle that may work next time.

CAUSES lists, for each code, what ends each command with it; help_text()
gives the list as the help shows it.
"""

import signal
import textwrap

# run: the cycles that --cycles asked for ran; chrome: the browser is
# listening on its port; --help and --version.
ENDED = 0
# chrome: the browser ended, or did not answer on its port in time.
BROWSER_FAILED = 1
# The command line is wrong (argparse's own code).
USAGE = 2
# Refused: starting again unchanged fails the same way, so starting again is
# no use until the seller changes something. run: a setting or an answer
# refused before any cycle (no price workbook at the path, an interval or a
# port main refuses, a setting of unknown value), a port held by a program
# that is not Chrome, or a cycle that met what the next start would meet
# again (a file that is no workbook, a workbook without a column, a
# ChromeDriver that Chrome refuses for its version); chrome:
# no browser found, a program that cannot be started, a profile folder that
# cannot be made, or the port taken by a program that is no browser.
REFUSED = 3
# run: a cycle failed and its error ended korvantis (any failed cycle, or
# with --keep-going the first one), for a reason that may be gone next time:
# no Chrome at the port, the site, a workbook held open.
CYCLE_FAILED = 4
# run: Ctrl+C, and SIGTERM, as a shell reports a process these signals ended;
# chrome: Ctrl+C while the browser came up.
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM

# (code, what ends `korvantis run` with it, what ends `korvantis chrome` with it).
CAUSES = (
    (ENDED, "the N cycles of --cycles N ran", "the browser listens on its port; --help, --version"),
    (BROWSER_FAILED, "",
     "the browser ended (its last lines of output are shown), or did not answer on its "
     "port within a minute"),
    (USAGE, "a missing or unknown argument", "the same, or a port that is no number"),
    (REFUSED,
     "refused, starting again unchanged fails the same way: no price workbook at the path, "
     "an interval or port it refuses, a setting of unknown value, the port held by a "
     "program that is not Chrome, a file that is no .xlsx workbook, a workbook without a "
     "column it needs, a ChromeDriver that Chrome refuses for its version",
     "refused: no browser found, a program that cannot be started, a profile folder that "
     "cannot be made, the port held by a program that is not Chrome, a setting of unknown "
     "value"),
    (CYCLE_FAILED,
     "a failed cycle ended korvantis; it may work next time: no Chrome at the port, a "
     "signed-out browser, the site, a workbook held open by another program", ""),
    (INTERRUPTED, "Ctrl+C", "Ctrl+C while the browser came up"),
    (TERMINATED, "SIGTERM", ""),
)


def help_text(width=79):
    """The exit codes and their causes, for the end of the help."""
    lines = ["exit codes:"]
    for code, run_cause, chrome_cause in CAUSES:
        said = "; ".join(f"{command}: {cause}"
                         for command, cause in (("run", run_cause), ("chrome", chrome_cause))
                         if cause)
        lines += textwrap.wrap(said, width, initial_indent=f"  {code:<5}",
                               subsequent_indent=" " * 7)
    return "\n".join(lines) + "\n"

"""The exit codes of the korvantis command, one meaning each, so that what
starts it (a scheduled task, a service manager) can tell a start that will
never work from a cycle that may work next time."""

import signal

# chrome: the browser is listening on its port; --help and --version.
ENDED = 0
# chrome: the browser ended, or did not answer on its port in time.
BROWSER_FAILED = 1
# The command line is wrong (argparse's own code).
USAGE = 2
# run: a setting or an answer was refused before any cycle began (no price
# workbook at the path, an interval or a port main refuses, a setting of
# unknown value); chrome: no browser found, no program where --chrome says,
# or the port taken by a program that is no browser. Starting again unchanged
# gives the same refusal.
REFUSED = 3
# run: a cycle failed and its error ended korvantis (any failed cycle, or
# with --keep-going the first one).
CYCLE_FAILED = 4
# run: Ctrl+C, and SIGTERM, as a shell reports a process these signals ended.
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM

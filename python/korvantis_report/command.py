"""korvantis-report: writes the report page of a price history and prints its path.

    korvantis-report                      # the history beside the newest result workbook here
    korvantis-report path/to/korvantis-history.csv --open
    python -m korvantis_report ...

Exits 0 with the page written, 1 when the history cannot be read or the page
written (said in one line; --debug or KORVANTIS_DEBUG adds the traceback), 2
when the arguments are wrong or the charting library of the `report` extra is
missing.
"""

import argparse
import os
import sys
import webbrowser
from pathlib import Path

from korvantis_cli.errors import (
    BUG_REPORT_HINT,
    SettingRefused,
    debug_setting,
    plain_line,
    tell,
)
from korvantis_history import (
    DRY_RUN_SUFFIX,
    FILE_NAME,
    LIVE_SUFFIX,
    SETTING,
    SETTING_OFF,
    history_setting,
)
from korvantis_report.history import NotAHistory, read_history
from korvantis_report.page import render

COMMAND = "korvantis-report"
REPORT_NAME = "korvantis-report.html"
RESULT_PATTERNS = ("*" + LIVE_SUFFIX, "*" + DRY_RUN_SUFFIX)
MISSING_EXTRA = ('korvantis-report draws its charts with matplotlib, which is not installed: '
                 'install the report extra with  pip install "korvantis[report]"')


class Refused(Exception):
    """A history the report cannot be made of, said in one line."""


def newest_result_workbook(folder):
    """The newest result workbook (live or dry run) in `folder`, or None; a
    write in progress (…res.xlsx.partial.xlsx) matches neither pattern."""
    found = [path for pattern in RESULT_PATTERNS for path in folder.glob(pattern)]
    return max(found, key=lambda path: path.stat().st_mtime, default=None)


def default_history():
    """The history korvantis writes for cycles started here: where
    KORVANTIS_HISTORY puts it, else beside the newest result workbook in the
    current folder."""
    setting = history_setting()
    if setting == SETTING_OFF:
        raise Refused(f"the price history is turned off ({SETTING}={SETTING_OFF}): "
                      "name the history file to report on")
    if setting is not None:
        return setting
    here = Path.cwd()
    workbook = newest_result_workbook(here)
    if workbook is None:
        raise Refused(f'no result workbook ({", ".join(RESULT_PATTERNS)}) in "{here}": run '
                      "korvantis-report in the folder of your price workbook, or name the "
                      "history file")
    return workbook.parent / FILE_NAME


def charting():
    """The maker of item charts, or None when the report extra is not installed."""
    try:
        from korvantis_report.charts import ItemCharts
    except ImportError as error:
        if (error.name or "").split(".")[0] != "matplotlib":
            raise
        return None
    return ItemCharts


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="korvantis-report",
        description="Writes one HTML page, readable offline, of what korvantis did to each "
                    "item's price, cycle by cycle, and prints its path.")
    parser.add_argument("history", nargs="?", type=Path,
                        help=f"the price history (default: {FILE_NAME} beside the newest "
                             f"result workbook in the current folder, or {SETTING})")
    parser.add_argument("-o", "--output", type=Path,
                        help=f"the page to write (default: {REPORT_NAME} beside the history)")
    parser.add_argument("--open", action="store_true",
                        help="open the page in the default browser")
    parser.add_argument("--debug", action="store_true",
                        help="show an error's traceback before its line, for a bug report "
                             "(KORVANTIS_DEBUG=1)")
    return parser.parse_args(argv)


def writes_over(output, history_path):
    """Whether writing `output` would write over the history: the same file by
    any path, a link to it included."""
    try:
        return os.path.samefile(output, history_path)
    except OSError:
        # One of them is not there: the page would be a new file, or the
        # history cannot be read anyway.
        return False


def make_report(history_path, output, item_charts):
    """Writes the page of the history at `history_path` to `output`; returns its path."""
    if writes_over(output, history_path):
        raise Refused(f'the page "{output}" would overwrite the price history '
                      f'"{history_path}": name another file with -o')
    try:
        history = read_history(history_path)
    except NotAHistory as error:
        raise Refused(str(error)) from None
    except OSError as error:
        raise Refused(f'the price history "{history_path}" cannot be read: '
                      f"{error.strerror or error}") from None
    try:
        output.write_text(render(history, item_charts), encoding="utf-8")
    except OSError as error:
        raise Refused(f'the page "{output}" cannot be written: '
                      f"{error.strerror or error}") from None
    return output.resolve()


def main(argv=None):
    arguments = parse_arguments(argv)
    try:
        debug = arguments.debug or debug_setting()
    except SettingRefused as refusal:
        tell(COMMAND, refusal, False)
        return 1
    item_charts = charting()
    if item_charts is None:
        print(MISSING_EXTRA, file=sys.stderr)
        return 2
    try:
        history_path = arguments.history or default_history()
        output = arguments.output or history_path.parent / REPORT_NAME
        page = make_report(history_path, output, item_charts)
    except Refused as error:
        tell(COMMAND, error, debug)
        return 1
    except Exception as error:
        tell(COMMAND, plain_line(error) + BUG_REPORT_HINT.format(command=COMMAND), debug)
        return 1
    print(page)
    if arguments.open:
        webbrowser.open(page.as_uri())
    return 0

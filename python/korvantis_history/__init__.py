"""The price history's file, as korvantis writes it and korvantis-report reads
it: its name, its first line, its words and its rules.

The values live in contract.json beside this file. The module is built with
the same file (CMake turns it into constants), so the writer and the reader
cannot drift apart; this package needs neither the module nor pandas.
"""

import json
import os
import re
from collections import defaultdict, deque
from datetime import datetime
from pathlib import Path

_CONTRACT = json.loads(Path(__file__).with_name("contract.json").read_text(encoding="utf-8"))

FILE_NAME = _CONTRACT["file_name"]
BYTE_ORDER_MARK = _CONTRACT["byte_order_mark"]
COLUMNS = list(_CONTRACT["columns"])
HEADER = ",".join(COLUMNS)
# The columns of histories written before the last column was added, newest
# first: a file keeps the columns of its first line for good.
EARLIER_COLUMNS = [list(columns) for columns in _CONTRACT["earlier_columns"]]
LINE_END = _CONTRACT["line_end"]
TIME_FORMAT = _CONTRACT["time_format"]
# The outcome words, by the outcome's name (repriced, dry_run, given_up, ...),
# in the order a reader lists them.
OUTCOME = dict(_CONTRACT["outcomes"])
OUTCOMES = list(OUTCOME.values())
TEXT_FIELDS = list(_CONTRACT["text_fields"])
# Between the prices of the `was` field: "12.00 13.50".
WAS_SEPARATOR = _CONTRACT["was_separator"]
# A `sent` line is a bulk change sent but not yet seen through; a later line
# of the same cycle, item and page with one of these outcomes settles it.
SENT = OUTCOME["sent"]
SETTLING = (OUTCOME["repriced"], OUTCOME["unconfirmed"])
FORMULA_GUARD = _CONTRACT["formula_guard"]
FORMULA_STARTS = tuple(_CONTRACT["formula_starts"])
CYCLE_STAMP_FORMAT = _CONTRACT["cycle_stamp_format"]
LIVE_SUFFIX = _CONTRACT["live_suffix"]
DRY_RUN_SUFFIX = _CONTRACT["dry_run_suffix"]
SETTING = _CONTRACT["setting"]
SETTING_OFF = _CONTRACT["setting_off"]

# A guarded field: the guard, then any number of guards before a formula start.
GUARDED = re.compile("^" + re.escape(FORMULA_GUARD) + "(?=" + re.escape(FORMULA_GUARD) + "*["
                     + "".join(re.escape(start) for start in FORMULA_STARTS) + "])")
# A cycle's name ends with its start, written as a stamp of digits, and the
# kind's suffix.
_STAMP = re.sub("%[YmdHMS]|[^%]", lambda part: (
    r"\d{4}" if part.group() == "%Y" else r"\d{2}" if part.group().startswith("%")
    else re.escape(part.group())), CYCLE_STAMP_FORMAT)
CYCLE_NAME = re.compile(r"(?P<stamp>%s)(?P<suffix>%s|%s)\Z" % (
    _STAMP, re.escape(DRY_RUN_SUFFIX), re.escape(LIVE_SUFFIX)), re.ASCII)


def columns_of(header):
    """The columns named by a history's first line (without its byte-order
    mark and line end): the current ones or earlier ones; None for a line
    that is no history's header."""
    for columns in [COLUMNS, *EARLIER_COLUMNS]:
        if header == ",".join(columns):
            return list(columns)
    return None


def settled_sends(lines):
    """The positions of the `sent` lines that a later line settles. `lines`:
    (cycle, item, page, outcome) of each line in file order. Each settling
    line settles the earliest unsettled `sent` line of its cycle, item and
    page; a `sent` line left unsettled may have changed the price."""
    waiting = defaultdict(deque)
    settled = set()
    for position, (cycle, item, page, outcome) in enumerate(lines):
        if outcome == SENT:
            waiting[cycle, item, page].append(position)
        elif outcome in SETTLING and waiting[cycle, item, page]:
            settled.add(waiting[cycle, item, page].popleft())
    return settled


def guarded(text):
    """`text` as the file stores it: a text that a spreadsheet would take for
    a formula, or whose leading guards stand before such a start, goes behind
    one guard more, so that a spreadsheet shows it as text."""
    return FORMULA_GUARD + text if text.lstrip(FORMULA_GUARD).startswith(FORMULA_STARTS) else text


def unguarded(stored):
    """The exact text of a stored field: one guard taken off when guards and
    then a formula start begin it; every other field as it is."""
    return GUARDED.sub("", stored, count=1)


def cycle_start(name):
    """(start, dry run) of a cycle named as korvantis names cycles, (None,
    None) for any other name. Raises ValueError when the name has the form
    but its stamp is no moment (a 13th month, a 61st minute)."""
    named = CYCLE_NAME.search(name)
    if not named:
        return None, None
    return (datetime.strptime(named.group("stamp"), CYCLE_STAMP_FORMAT),
            named.group("suffix") == DRY_RUN_SUFFIX)


def history_setting(environ=os.environ):
    """Where the setting puts the history: None when it is unset or blank
    (the history then lies beside the result workbook), SETTING_OFF when it
    is "off" in any letter case, else the path with blanks around it taken
    off and a leading "~" as the home folder."""
    value = environ.get(SETTING, "").strip()
    if not value:
        return None
    if value.lower() == SETTING_OFF:
        return SETTING_OFF
    return Path(os.path.expanduser(value))

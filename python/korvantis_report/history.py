"""Reading the price history korvantis appends to across cycles.

The file is UTF-8 with a byte-order mark, one header line, then one CSV line
per bulk price change or other outcome of a row. Both forms korvantis has
written are read: band ends and prices as Python writes a float (``9.0``,
``nan``) or with two decimals and empty where there is none, and text fields
as they are or, where they would start a spreadsheet formula, behind one
apostrophe. A history may end its header with the column `was` (the listing
prices seen before each change); one without it simply does not say.
"""

import csv
import io
from pathlib import Path

import numpy
import pandas as pd

from korvantis_history import (
    BYTE_ORDER_MARK,
    COLUMNS,
    FORMULA_GUARD,
    GUARDED,
    HEADER,
    LINE_END,
    OUTCOME,
    OUTCOMES,
    TEXT_FIELDS,
    TIME_FORMAT,
    cycle_start,
)

# The column of the listing prices seen on the page before a change: distinct
# prices with two decimals, lowest first, separated by blanks; empty where
# they are not known.
WAS = "was"
# The columns a history's header may name, oldest first.
KNOWN_COLUMNS = [COLUMNS, COLUMNS + [WAS]]

LIVE_CHANGE = OUTCOME["repriced"]
DRY_RUN_CHANGE = OUTCOME["dry_run"]
# The outcomes of a row that need the seller's attention, and why each
# happens, for rows whose line gives no reason of its own.
ATTENTION = {
    OUTCOME["not_found"]: "the search showed no listing at all",
    OUTCOME["no_exact_title"]: "the search showed listings, but none titled exactly like the item",
    OUTCOME["invalid_sign"]: "its sign is not one of -, +, +-, -+",
    OUTCOME["invalid_band"]: "its price or floating cannot give a price band",
    OUTCOME["invalid_name"]: "its name cell is empty",
    OUTCOME["given_up"]: "given up after three failed attempts",
    OUTCOME["unconfirmed"]: "a price change was confirmed but not seen through",
}


class NotAHistory(ValueError):
    """The file is no price history: it does not start with the history's header."""

    def __init__(self, path):
        super().__init__(
            f'"{path}" is not a price history: it does not start with the header line '
            f'"{HEADER}"')
        self.path = path


class History:
    """The readable lines of a history (a DataFrame in file order, with
    `time` as datetimes and the numbers as floats) and how many were not."""

    def __init__(self, path, lines, skipped):
        self.path = path
        self.lines = lines
        self.skipped = skipped


def read_history(path):
    """Reads the history at `path`. A file cut short while its header was
    being written holds no line yet; any other file that does not start with
    the header raises NotAHistory. Lines that cannot be read are skipped and
    counted."""
    path = Path(path)
    text = path.read_bytes().decode("utf-8", errors="replace")
    text = text[len(BYTE_ORDER_MARK):] if text.startswith(BYTE_ORDER_MARK) else text
    head, newline, body = text.partition("\n")
    columns = next((known for known in KNOWN_COLUMNS if head.rstrip("\r") == ",".join(known)),
                   None)
    if columns is None:
        if not newline and HEADER.startswith(head):
            return History(path, empty_lines(), 0)
        raise NotAHistory(path)
    records, torn = split_lines(body, len(columns))
    lines, unreadable = parse(pd.DataFrame(records, columns=columns, dtype=object),
                              guarded=FORMULA_GUARD in body)
    return History(path, lines, torn + unreadable)


NUL_STAND_IN = "\ud800"


class FileLines:
    """The file's lines as csv reads them (each with its line end), one by one
    from a place that a reader can be sent back to."""

    def __init__(self, text):
        self.lines = list(io.StringIO(text, newline=""))
        self.at = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.at == len(self.lines):
            raise StopIteration
        self.at += 1
        return self.lines[self.at - 1]


def split_lines(body, width):
    """The fields of each whole history line of `body`, and how many lines
    were torn. A line is torn when it does not give its `width` fields, holds a
    NUL, runs into csv's field limit, or is read together with the lines
    after it (a stray quote) into a text korvantis would not have written.
    Such a line is left out and reading starts again at the line after it,
    so that a stray quote costs its own line and no other."""
    # csv refuses a NUL before CPython 3.11 and reads it since: a stand-in
    # that no decoded text holds (a lone surrogate) reads alike on each.
    may_hold_nul = "\0" in body
    lines = FileLines(body.replace("\0", NUL_STAND_IN) if may_hold_nul else body)
    records, torn = [], 0
    reader = csv.reader(lines)
    while True:
        start = lines.at
        try:
            fields = next(reader)
        except StopIteration:
            return records, torn
        except csv.Error:
            fields = None
        if fields == []:  # a blank line (the last line end read twice) is no line at all
            continue
        if fields is not None and as_written(fields, lines.lines[start:lines.at], width):
            if not (may_hold_nul and any(NUL_STAND_IN in field for field in fields)):
                records.append(fields)
            else:
                torn += 1
            continue
        torn += 1
        lines.at = start + 1
        reader = csv.reader(lines)


def as_written(fields, text, width):
    """Whether `fields`, read from the lines `text`, are one line as csv
    writes it: `width` fields and, where they span several lines (a text with
    a line break), exactly the text that writing them gives."""
    if len(fields) != width:
        return False
    if len(text) == 1:
        return True
    # Written with korvantis's line end: csv quotes a text holding a character
    # of the line end, the line breaks inside a name included.
    written = io.StringIO()
    csv.writer(written, lineterminator=LINE_END).writerow(fields)
    return without_line_end(written.getvalue()) == without_line_end("".join(text))


def without_line_end(text):
    for end in ("\r\n", "\n", "\r"):
        if text.endswith(end):
            return text[:-len(end)]
    return text


def empty_lines():
    lines, _ = parse(pd.DataFrame([], columns=COLUMNS, dtype=object), guarded=False)
    return lines


# Beyond this a double no longer tells one cent from the next: no price,
# band end, page or count korvantis writes is that large.
LARGEST_NUMBER = 2 ** 53 / 100


def number(texts):
    """The fields as floats; empty and `nan` are NaN, like a field that is no
    finite number up to LARGEST_NUMBER. Also whether each field was such a
    number or empty/`nan`."""
    values = pd.to_numeric(texts, errors="coerce").astype(float)
    values[~(numpy.isfinite(values) & (values.abs() <= LARGEST_NUMBER))] = numpy.nan
    blank = texts.isin(["", "nan"])
    return values, values.notna() | blank


def prices_before(texts):
    """The `was` fields in one form: each price with two decimals, lowest
    first, separated by blanks; empty where none is known. Also whether each
    field was such a list."""
    def tidy(text):
        try:
            values = sorted({float(word) for word in text.split()})
        except ValueError:
            return None
        if not all(numpy.isfinite(value) and 0 <= value <= LARGEST_NUMBER for value in values):
            return None
        return " ".join(f"{value:.2f}" for value in values)

    tidied = texts.map(tidy)
    return tidied.fillna(""), tidied.notna()


def moments(texts):
    """The times as datetimes; NaT for a text that is no time, or a time
    pandas cannot hold with its nanoseconds (before 1677 or after 2262)."""
    times = pd.to_datetime(texts, format=TIME_FORMAT, errors="coerce")
    held = (times >= pd.Timestamp.min) & (times <= pd.Timestamp.max)
    return times.where(held).astype("datetime64[ns]")


def impossible_cycles(names):
    """The cycle names that have the form of korvantis's names but name no
    moment it could have started at (a 13th month, the year 1)."""
    impossible = []
    for name in names:
        try:
            start, _ = cycle_start(name)
        except ValueError:
            impossible.append(name)
            continue
        if start is not None and not pd.Timestamp.min <= start <= pd.Timestamp.max:
            impossible.append(name)
    return impossible


def parse(raw, guarded):
    """The typed lines of `raw` (text fields) and how many were unreadable:
    a time that is no time, an impossible cycle name, an outcome korvantis
    does not write, a page or listing count that is no whole number, a band
    end that is no number on a line whose band is checked, or a price change
    without its price.
    `guarded`: whether any field may stand behind the formula guard."""
    for column in TEXT_FIELDS if guarded else ():
        raw[column] = raw[column].str.replace(GUARDED, "", regex=True)
    lines = pd.DataFrame({
        "time": moments(raw["time"]),
        "cycle": raw["cycle"],
        "item": raw["item"],
        "outcome": raw["outcome"],
        "detail": raw["detail"],
    })
    lines[WAS], good = prices_before(raw[WAS] if WAS in raw else pd.Series("", index=raw.index,
                                                                          dtype=object))
    good &= lines["time"].notna() & lines["outcome"].isin(OUTCOMES)
    good &= ~lines["cycle"].isin(impossible_cycles(lines["cycle"].unique()))
    for column in ("page", "listings", "low", "high", "price"):
        lines[column], readable = number(raw[column])
        # The band of a row korvantis could not price is whatever the row held.
        if column in ("low", "high"):
            readable |= lines["outcome"] == OUTCOME["invalid_band"]
        good &= readable
    for column in ("page", "listings"):
        values = lines[column]
        good &= values.isna() | ((values == values.round()) & (values >= 0))
    change = lines["outcome"].isin([LIVE_CHANGE, DRY_RUN_CHANGE])
    good &= ~change | lines["price"].notna()
    return lines[good].reset_index(drop=True), int((~good).sum())

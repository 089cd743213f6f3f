"""Reading the price history korvantis appends to across cycles.

The file is UTF-8 with a byte-order mark, one header line, then one CSV line
per bulk price change or other outcome of a row. Both forms korvantis has
written are read: band ends and prices as Python writes a float (``9.0``,
``nan``) or with two decimals and empty where there is none, and text fields
as they are or, where they would start a spreadsheet formula, behind one
apostrophe.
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
    OUTCOME,
    OUTCOMES,
    TEXT_FIELDS,
    TIME_FORMAT,
)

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
    if head.rstrip("\r") != HEADER:
        if not newline and HEADER.startswith(head):
            return History(path, empty_lines(), 0)
        raise NotAHistory(path)
    rows = list(csv.reader(io.StringIO(body, newline="")))
    whole = [row for row in rows if len(row) == len(COLUMNS)]
    # A blank line (the file's last line end read twice) is no line at all.
    torn = sum(1 for row in rows if row and len(row) != len(COLUMNS))
    lines, unreadable = parse(pd.DataFrame(whole, columns=COLUMNS, dtype=object),
                              guarded=FORMULA_GUARD in body)
    return History(path, lines, torn + unreadable)


def empty_lines():
    lines, _ = parse(pd.DataFrame([], columns=COLUMNS, dtype=object), guarded=False)
    return lines


def number(texts):
    """The fields as floats; empty and `nan` are NaN, like a field that is no
    finite number. Also whether each field was a finite number or empty/`nan`."""
    values = pd.to_numeric(texts, errors="coerce").astype(float)
    values[~numpy.isfinite(values)] = numpy.nan
    blank = texts.isin(["", "nan"])
    return values, values.notna() | blank


def parse(raw, guarded):
    """The typed lines of `raw` (text fields) and how many were unreadable:
    a time that is no time, an outcome korvantis does not write, a page or
    listing count that is no whole number, a band end that is no number on a
    line whose band is checked, or a price change without its price.
    `guarded`: whether any field may stand behind the formula guard."""
    for column in TEXT_FIELDS if guarded else ():
        raw[column] = raw[column].str.replace(GUARDED, "", regex=True)
    lines = pd.DataFrame({
        "time": pd.to_datetime(raw["time"], format=TIME_FORMAT, errors="coerce"),
        "cycle": raw["cycle"],
        "item": raw["item"],
        "outcome": raw["outcome"],
        "detail": raw["detail"],
    })
    good = lines["time"].notna() & lines["outcome"].isin(OUTCOMES)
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

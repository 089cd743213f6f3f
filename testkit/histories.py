"""Price histories written without the module, for the report: in the
plain form (floats as Python writes them, text as it is) and in the guarded
form (band ends and prices with two decimals, empty where there is none,
text that would start a formula behind one apostrophe), each with today's
columns or with the earlier header that has no `was`, and a large synthetic
one of many items over a month of cycles."""

import csv
import io
import math
import random
from datetime import datetime, timedelta

# The first bytes of a price history: a byte-order mark, so that Excel reads
# it as UTF-8, and the header; and those of a history written before the
# `was` column.
HISTORY_HEADER = (b"\xef\xbb\xbftime,cycle,item,outcome,page,listings,low,high,price,detail,"
                  b"was\r\n")
EARLIER_HISTORY_HEADER = (b"\xef\xbb\xbftime,cycle,item,outcome,page,listings,low,high,price,"
                          b"detail\r\n")

FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def plain(value):
    return "" if value is None else str(value)


def guarded_text(value):
    text = plain(value)
    return "'" + text if text.lstrip("'").startswith(FORMULA_STARTS) else text


def two_decimals(value):
    return "" if value is None or (isinstance(value, float) and math.isnan(value)) else \
        f"{value:.2f}"


def history_bytes(lines, guarded=False, earlier=False):
    """The file of `lines`: (time, cycle, item, outcome, page, listings, low,
    high, price, detail[, was]) with numbers as numbers and None where a
    field is empty; `was` is the text of that field, empty when left out.
    `earlier`: with the header before `was`, whose lines have no such field."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\r\n")
    for entry in lines:
        when, cycle, item, outcome, page, listings, low, high, price, detail = entry[:10]
        if guarded:
            row = [when, guarded_text(cycle), guarded_text(item), outcome, plain(page),
                   plain(listings), two_decimals(low), two_decimals(high), two_decimals(price),
                   guarded_text(detail)]
        else:
            row = [when, cycle, item, outcome, plain(page), plain(listings), plain(low),
                   plain(high), "" if price is None else f"{price:.2f}", plain(detail)]
        writer.writerow(row if earlier else row + [plain(entry[10] if len(entry) > 10 else "")])
    header = EARLIER_HISTORY_HEADER if earlier else HISTORY_HEADER
    return header + text.getvalue().encode("utf-8")


def sample_lines():
    """A dry run and three live cycles, 30 minutes apart, of three items: one
    on two result pages, one with a long name not found in the last cycle;
    each change with the prices seen before it."""
    draw = random.Random(3)
    items = {"Phoenix Feather": [(1, 3, 11.7, 14.3, "13.00"), (2, 2, 11.7, 14.3, "12.50 13.20")],
             "Dragon Egg": [(1, 2, 4.5, 5.5, "5.00")],
             "Star Relic of the Ancient Northern Kingdoms, Limited Edition": [
                 (1, 1, 8.1, 9.9, "9.00")]}
    for number in range(4):
        start = datetime(2026, 12, 14, 9, 0, 0) + number * timedelta(minutes=30)
        dry_run = number == 0
        moment = start
        for item, pages in items.items():
            for index, (page, listings, low, high, was) in enumerate(pages):
                moment += timedelta(seconds=20)
                when = moment.strftime("%Y-%m-%d %H:%M:%S")
                if item.startswith("Star") and number == 3:
                    yield (when, cycle_name(start), item, "not found", None, None, low, high,
                           None, None, None)
                    continue
                price = round(draw.uniform(low, high), 2)
                yield (when, cycle_name(start, dry_run), item,
                       "dry run" if dry_run else "repriced", page, listings, low, high, price,
                       None, was)
                if not dry_run:
                    pages[index] = (page, listings, low, high, f"{price:.2f}")


def cycle_name(start, dry_run=False):
    return start.strftime("price%Y%m%d %H-%M-%S") + ("dryrun.xlsx" if dry_run else "res.xlsx")


def synthetic_lines(items, cycles, every=timedelta(minutes=30), seed=7):
    """`cycles` cycles over `items` items, one every `every` from 1 December
    2026: mostly repriced (some items on two result pages), now and then not
    found, given up, or a first page unconfirmed before the second was
    repriced, and each day's noon cycle a dry run."""
    draw = random.Random(seed)
    started = datetime(2026, 12, 1)
    for number in range(cycles):
        start = started + number * every
        dry_run = number % 48 == 24
        name = cycle_name(start, dry_run)
        moment = start
        for index in range(items):
            moment += timedelta(seconds=9)
            when = moment.strftime("%Y-%m-%d %H:%M:%S")
            item = f"Star Relic {index:03d}"
            base = 5.0 + index * 0.5
            low, high = round(base * 0.9, 2), round(base * 1.1, 2)
            luck = draw.random()
            if luck < 0.02:
                yield (when, name, item, "not found", None, None, low, high, None, None)
            elif luck < 0.03:
                yield (when, name, item, "given up", None, None, None, None, None,
                       "TimeoutError: the listings page did not become ready")
            elif luck < 0.06 and index % 5 == 0 and not dry_run:
                yield (when, name, item, "unconfirmed", 1, 2, low, high,
                       round(draw.uniform(low, high), 2), "the new price did not show")
                yield (when, name, item, "repriced", 2, 2, low, high,
                       round(draw.uniform(low, high), 2), None)
            else:
                outcome = "dry run" if dry_run else "repriced"
                for page in (1, 2) if index % 5 == 0 else (1,):
                    yield (when, name, item, outcome, page, 2, low, high,
                           round(draw.uniform(low, high), 2), None)

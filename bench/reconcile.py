"""Sets a long run's records against the marketplace's own change log.

A run leaves a records folder (see ``bench/soak.py``):

``price.xlsx``              the price workbook every cycle read
``korvantis-history.csv``   the price history korvantis appended to
``*res.xlsx``               each cycle's result workbook
``saved-instead/*res.xlsx`` a cycle's table that korvantis saved in the
                            temporary folder when its last write failed
``console.jsonl``           every console line, with the cycle it came in
``changes.json``            the marketplace's change log (one entry per
                            listing whose price it changed)
``renames.json``            the marketplace's renames of listings
``cycles.json``             each cycle: its result workbook's name, when its
                            pass began and ended, the faults drawn for it,
                            and the resources after it

:func:`reconcile` reads such a folder and returns every disagreement between
the records. The rules: every change the marketplace applied has a line
that says so, and no line claims a change the marketplace did not apply. A
``repriced`` line claims its change; an ``unconfirmed`` line and a ``sent``
line that nothing settled (korvantis was killed between the confirm and the
outcome's line) say the change may have been made, and claim nothing; a
``sent`` line that a later line settles is that line's, and counts no more.
Each disagreement is a :class:`Disagreement` of one of these kinds:

``repriced without change``  a ``repriced`` line whose change the marketplace
                             never applied
``different change``         the marketplace changed that item's listings, but
                             at another price or on another number of
                             listings than the line says
``change without line``      a change the marketplace applied that has no
                             ``repriced``, ``unconfirmed`` or unsettled
                             ``sent`` line
``workbook``                 a result workbook row that says otherwise than
                             the history of its cycle
``summary``                  a cycle's summary line whose counts are not the
                             history's
``resources``                a ChromeDriver still running after a pass (or
                             after the kill of a killed cycle), a draft of a
                             result workbook that a pass left although it
                             was old when the pass began, or a pass that
                             ended with more descriptors or threads than the
                             first pass ended with (beyond a margin)

A cycle killed with SIGKILL (``"error": "killed"`` in ``cycles.json``) wrote
its history line of a row before the result workbook that shows it, and
never wrote the rest: its workbook may show rows still to do whatever the
history says of them, or be missing altogether.
"""

from __future__ import annotations

import csv
import json
import re
from collections import Counter, defaultdict
from dataclasses import dataclass
from pathlib import Path

import pandas as pd
from korvantis_history import SENT, settled_sends

HISTORY_NAME = "korvantis-history.csv"
PRICE_BOOK_NAME = "price.xlsx"
SAVED_INSTEAD_FOLDER = "saved-instead"
CONSOLE_NAME = "console.jsonl"
CHANGES_NAME = "changes.json"
CYCLES_NAME = "cycles.json"
RENAMES_NAME = "renames.json"

SUMMARY_TEXT = "本轮小结:"

# The workbook's (sign2, modified) for each outcome a row can end with; a row
# whose name is empty and one whose band is bad share status 4.
STATUS_OUTCOMES = {
    (0, 1): {"repriced"},
    (1, 0): {"no exact title"},
    (2, 0): {"not found"},
    (3, 0): {"invalid sign"},
    (4, 0): {"invalid band", "invalid name"},
    (5, 0): {"given up"},
    (6, 0): {"unconfirmed"},
}
TO_DO = (0, 0)
# The outcomes of a row that end it; a row's `repriced` lines of earlier
# pages may stand beside any of them.
FINAL_OUTCOMES = {outcome for outcomes in STATUS_OUTCOMES.values() for outcome in outcomes
                  if outcome != "repriced"}
# How the summary line names each workbook status.
SUMMARY_NAMES = {
    (0, 1): "repriced", (1, 0): "no exact title", (2, 0): "not found",
    (3, 0): "invalid sign", (4, 0): "invalid band", (5, 0): "given up",
    (6, 0): "unconfirmed", TO_DO: "to do",
}
# Where a row's outcome in the history is counted in the summary, most
# telling first.
SUMMARY_ORDER = ("unconfirmed", "given up", "no exact title", "not found", "invalid sign",
                 "invalid band", "invalid name", "repriced")

_FORMULA_START = re.compile(r"^'+[=+\-@\t\r]")


@dataclass(frozen=True)
class Disagreement:
    kind: str
    cycle: str
    item: str
    detail: str

    def __str__(self):
        return f"{self.kind}: {self.cycle} {self.item!r}: {self.detail}"


def unescape(field):
    """The exact text of a history field: one apostrophe in front of a text
    Excel would read as a formula is dropped."""
    return field[1:] if _FORMULA_START.match(field) else field


def read_history(path):
    """The history's lines as dicts, texts as korvantis was given them, with
    the line number of each; a `sent` line that a later line settles is left
    out, and one that nothing settled is kept."""
    with open(path, encoding="utf-8-sig", newline="") as fh:
        lines = list(csv.DictReader(fh))
    for number, line in enumerate(lines, start=2):
        line["line"] = number
        for field in ("cycle", "item", "detail"):
            line[field] = unescape(line[field] or "")
    settled = settled_sends((line["cycle"], line["item"], line["page"], line["outcome"])
                            for line in lines)
    return [line for number, line in enumerate(lines) if number not in settled]


def read_console(folder):
    with open(Path(folder, CONSOLE_NAME), encoding="utf-8") as fh:
        return [json.loads(text) for text in fh if text.strip()]


def summary_counts(text):
    """{outcome: rows} of a summary line's counts ("repriced 2, to do 1")."""
    counts = {}
    for part in text.split(", "):
        outcome, _, rows = part.rpartition(" ")
        if outcome and rows.isdigit():
            counts[outcome] = int(rows)
    return counts


# ---------------------------------------------------------------------------
# The history against the change log


class Titles:
    """Whether the listings of a change were the item's: titled like it when
    the marketplace changed them, or renamed from it by the marketplace
    during the same pass, after korvantis may have read the old title."""

    def __init__(self, renames=(), passes=()):
        self.renames = list(renames)
        self.passes = [(entry["began"], entry["ended"]) for entry in passes]

    def _renamed_from(self, item, entry):
        window = next((w for w in self.passes if w[0] <= entry["time"] <= w[1]), None)
        return window is not None and any(
            rename["id"] == entry["id"] and rename["old"] == item
            and rename["new"] == entry["title"] and window[0] <= rename["time"] <= entry["time"]
            for rename in self.renames)

    def match(self, group, item):
        return all(entry["title"] == item or self._renamed_from(item, entry) for entry in group)


def _change_groups(changes):
    """The change log's entries of each bulk change, in order."""
    groups = defaultdict(list)
    for entry in changes:
        groups[entry["change"]].append(entry)
    return [groups[number] for number in sorted(groups)]


def _first(candidates, used, test):
    """The first candidate not used yet for which `test` holds, now used."""
    for number, candidate in enumerate(candidates):
        if number not in used and test(candidate):
            used.add(number)
            return candidate
    return None


def reconcile_changes(history, changes, titles=None, passes=()):
    """Every `repriced` line has its change, at its price, on as many listings
    as it names, each titled like its item; every change has a `repriced`, an
    `unconfirmed` or an unsettled `sent` line. With the `passes` of the run
    (their names and times), a line's change must have come during its own
    cycle's pass."""
    titles = titles or Titles()
    windows = {entry["name"]: (entry["began"], entry["ended"]) for entry in passes}
    groups = _change_groups(changes)
    used = set()
    found = []

    def during(line, group):
        began, ended = windows.get(line["cycle"], (group[0]["time"], group[0]["time"]))
        return began <= group[0]["time"] <= ended

    def ours(line, group):
        return titles.match(group, line["item"]) and during(line, group)

    def same(line, group):
        return (ours(line, group) and len(group) == int(line["listings"] or 0)
                and group[0]["price"] == line["price"])

    repriced = [line for line in history if line["outcome"] == "repriced"]
    unmatched = [line for line in repriced
                 if _first(groups, used, lambda group, line=line: same(line, group)) is None]
    # A change confirmed but not seen through, or sent with nothing after it,
    # may or may not have been taken.
    maybe = [line for line in history if line["outcome"] in ("unconfirmed", SENT)]
    for line in maybe:
        _first(groups, used, lambda group, line=line: ours(line, group)
               and group[0]["price"] == line["price"])
    for line in unmatched:
        other = _first(groups, used, lambda group, line=line: ours(line, group))
        if other is not None:
            found.append(Disagreement(
                "different change", line["cycle"], line["item"],
                f"history line {line['line']} says {line['price']} on {line['listings']} "
                f"listings; the marketplace took {other[0]['price']} on "
                f"{[entry['id'] for entry in other]}"))
        else:
            found.append(Disagreement(
                "repriced without change", line["cycle"], line["item"],
                f"history line {line['line']}: {line['price']} on {line['listings']} listings, "
                "and no such change in the marketplace's log"))
    for number, group in enumerate(groups):
        if number not in used:
            found.append(Disagreement(
                "change without line", "", group[0]["title"],
                f"change {group[0]['change']}: {group[0]['price']} on "
                f"{[entry['id'] for entry in group]}, with no repriced, unconfirmed or sent "
                "line"))
    return found


# ---------------------------------------------------------------------------
# The result workbooks and summary lines against the history


def _outcomes_by_item(history):
    """The outcomes of each item in each cycle. A `sent` line left unsettled
    is no outcome: its row was cut short before it had one."""
    by_cycle = defaultdict(lambda: defaultdict(set))
    for line in history:
        if line["outcome"] != SENT:
            by_cycle[line["cycle"]][line["item"]].add(line["outcome"])
    return by_cycle


def _row_text(value):
    if pd.isna(value):
        return ""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _status(row):
    return (int(row["sign2"]), int(row["modified"]))


def _workbook_row_agrees(status, outcomes, killed=False):
    if status == TO_DO and killed:
        return True
    if status == TO_DO:
        # A row worked when the cycle was cut short keeps 0/0, though pages
        # before the cut may have been repriced.
        return outcomes <= {"repriced"}
    wanted = STATUS_OUTCOMES.get(status)
    if wanted is None:
        return False
    if wanted == {"repriced"}:
        return outcomes == {"repriced"}
    return bool(outcomes & wanted) and not (outcomes & FINAL_OUTCOMES) - wanted


def reconcile_workbook(cycle, table, outcomes_by_item, killed=False):
    found = []
    names = [_row_text(name) for name in table["name"]]
    for name, (_, row) in zip(names, table.iterrows()):
        outcomes = outcomes_by_item.get(name, set())
        status = _status(row)
        if not _workbook_row_agrees(status, outcomes, killed):
            found.append(Disagreement(
                "workbook", cycle, name,
                f"sign2/modified {status[0]}/{status[1]}, history says {sorted(outcomes) or 'nothing'}"))
    for item in sorted(set(outcomes_by_item) - set(names)):
        found.append(Disagreement("workbook", cycle, item,
                                  "has history lines but no row in the result workbook"))
    return found


def history_counts(names, outcomes_by_item):
    """Rows per outcome as the summary names them, from the history alone."""
    counts = Counter()
    for name in names:
        outcomes = outcomes_by_item.get(name, set())
        outcome = next((o for o in SUMMARY_ORDER if o in outcomes), "to do")
        counts["invalid band" if outcome == "invalid name" else outcome] += 1
    return counts


def _summary_agrees(said, counted):
    if said == counted:
        return True
    # The row worked when a failure cut the cycle short is left to do, though
    # the history may have repriced lines of its first pages.
    moved = Counter(counted)
    moved["repriced"] -= 1
    moved["to do"] += 1
    return said.get("to do", 0) > 0 and said == +moved


def reconcile_summaries(names, summaries, by_cycle):
    found = []
    for cycle, text in summaries:
        said = Counter(summary_counts(text))
        counted = history_counts(names, by_cycle.get(cycle, {}))
        if not _summary_agrees(said, counted):
            found.append(Disagreement("summary", cycle, "",
                                      f"summary says {text!r}, history counts {dict(counted)}"))
    return found


# ---------------------------------------------------------------------------
# The whole folder


def cycle_workbook(folder, cycle):
    """The cycle's final table: the copy saved in the temporary folder when
    its last write failed, else the result workbook beside the price workbook."""
    for path in (Path(folder, SAVED_INSTEAD_FOLDER, cycle), Path(folder, cycle)):
        if path.exists():
            return path
    return None


def summaries_of(console):
    return [(entry["cycle"], entry["line"][1]) for entry in console
            if isinstance(entry["line"], list) and entry["line"][:1] == [SUMMARY_TEXT]]


def reconcile(folder):
    """Every disagreement between the records of a run in `folder`."""
    folder = Path(folder)
    history = read_history(folder / HISTORY_NAME)
    changes = json.loads((folder / CHANGES_NAME).read_text(encoding="utf-8"))
    cycles = json.loads((folder / CYCLES_NAME).read_text(encoding="utf-8"))
    names = [_row_text(name) for name in pd.read_excel(folder / PRICE_BOOK_NAME)["name"]]
    by_cycle = _outcomes_by_item(history)

    renames = json.loads((folder / RENAMES_NAME).read_text(encoding="utf-8"))
    killed = {entry["name"] for entry in cycles if entry["error"] == "killed"}
    found = reconcile_changes(history, changes, Titles(renames, cycles), cycles)
    for cycle in sorted({entry["name"] for entry in cycles} | set(by_cycle)):
        path = cycle_workbook(folder, cycle)
        if path is None:
            if by_cycle.get(cycle) and cycle not in killed:
                found.append(Disagreement("workbook", cycle, "",
                                          "history lines, but no result workbook"))
            continue
        found += reconcile_workbook(cycle, pd.read_excel(path), by_cycle.get(cycle, {}),
                                    cycle in killed)
    found += reconcile_summaries(names, summaries_of(read_console(folder)), by_cycle)
    return found + reconcile_resources(cycles)


# What a pass may end with beyond the first pass's descriptors or threads:
# a connection or thread on its way out when the figures were read.
RESOURCE_MARGIN = 2


def reconcile_resources(cycles):
    """No ChromeDriver outlives its pass, and descriptors and threads stay
    where the first pass left them; one disagreement per kind that grew."""
    found = []
    for entry in cycles:
        if entry["resources"]["chromedrivers"]:
            found.append(Disagreement("resources", entry["name"], "ChromeDriver",
                                      f"{entry['resources']['chromedrivers']} ChromeDriver "
                                      "processes still running after the pass"))
        if entry["resources"].get("drafts"):
            found.append(Disagreement("resources", entry["name"], "drafts",
                                      f"{entry['resources']['drafts']} result-workbook drafts "
                                      "left although they were old when the pass began"))
    for kind in ("descriptors", "threads"):
        counts = [entry["resources"][kind] for entry in cycles]
        grown = [entry for entry, count in zip(cycles, counts)
                 if counts and count > counts[0] + RESOURCE_MARGIN]
        if grown:
            found.append(Disagreement(
                "resources", grown[0]["name"], kind,
                f"{counts[0]} after the first pass, {max(counts)} at most; "
                f"{len(grown)} of {len(counts)} passes ended above {counts[0] + RESOURCE_MARGIN}"))
    return found

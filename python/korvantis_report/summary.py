"""What the page says, worked out from the history's lines with pandas:
the cycles, the last cycle's outcome of each item, and each item's record."""

from functools import cached_property

from korvantis_history import cycle_start
from korvantis_report.history import ATTENTION, DRY_RUN_CHANGE, LIVE_CHANGE, OUTCOMES


class Cycle:
    """One cycle: its result workbook's name, whether it was a dry run, when
    it started and when it recorded its last line. Its lines are picked out
    of the history's only when asked for."""

    def __init__(self, name, first_line, last_line, has_dry_run_line, history_lines):
        # A cycle's result workbook is named after the cycle's start:
        # "price20261214 09-30-00res.xlsx", "...dryrun.xlsx" for a dry run.
        stamped, dry_run_name = cycle_start(name)
        self.name = name
        self.dry_run = bool(dry_run_name) or bool(has_dry_run_line)
        self.last_line = last_line
        first_line = first_line.to_pydatetime()
        self.started = first_line if stamped is None else min(first_line, stamped)
        self._history_lines = history_lines

    @cached_property
    def lines(self):
        return self._history_lines[self._history_lines["cycle"] == self.name]

    @property
    def duration(self):
        # As Python's timedelta, which unlike pandas' holds a cycle named
        # centuries before its lines.
        return self.last_line.to_pydatetime() - self.started

    def item_outcomes(self):
        """Each item's outcome in this cycle, in the order the cycle reached them."""
        return item_outcomes(self.lines)

    def counts(self):
        """(outcome, items) for each outcome the cycle had, in the usual order."""
        counted = self.item_outcomes()["outcome"].value_counts()
        return [(outcome, int(counted[outcome])) for outcome in OUTCOMES if outcome in counted]

    def changes(self):
        """The cycle's price changes (typed, or drawn in a dry run), in order."""
        return self.lines[self.lines["outcome"].isin([LIVE_CHANGE, DRY_RUN_CHANGE])]

    def attention(self):
        """(item, outcome, reason) of each item that needs the seller's attention."""
        outcomes = self.item_outcomes()
        flagged = outcomes[outcomes["outcome"].isin(list(ATTENTION))]
        return [(row.item, row.outcome, reason(row.outcome, row.detail))
                for row in flagged.itertuples()]


def reason(outcome, detail):
    """Why an item needs attention: the outcome's meaning, and what its line says."""
    said = ATTENTION[outcome]
    return f"{said}: {detail}" if isinstance(detail, str) and detail.strip() else said


def item_outcomes(lines):
    """One row per (cycle, item) of `lines`: the item's outcome in that cycle.
    An outcome that needs attention outweighs a price change of the same
    cycle (a row given up after its first page was changed was given up);
    among equals the last line counts."""
    needs = lines["outcome"].isin(list(ATTENTION)).astype(int)
    ordered = lines.assign(needs=needs, order=range(len(lines)))
    ordered = ordered.sort_values(["needs", "order"], kind="stable")
    last = ordered.drop_duplicates(["cycle", "item"], keep="last").sort_values("order")
    return last[["cycle", "item", "outcome", "detail", "time"]].reset_index(drop=True)


def cycles(lines):
    """The history's cycles, oldest first."""
    by_cycle = lines.groupby("cycle", sort=False)
    times = by_cycle["time"].agg(["min", "max"])
    dry_run = (lines["outcome"] == DRY_RUN_CHANGE).groupby(lines["cycle"], sort=False).any()
    found = [Cycle(name, first, last, dry_run[name], lines)
             for name, first, last in times.itertuples()]
    return sorted(found, key=lambda cycle: cycle.started)


class ItemRecord:
    """One item across the history: its lines, and in how many cycles it had
    each outcome."""

    def __init__(self, name, lines, outcomes):
        self.name = name
        self.lines = lines
        counted = outcomes["outcome"].value_counts()
        self.counts = [(outcome, int(counted[outcome])) for outcome in OUTCOMES
                       if outcome in counted]
        self.failed_times = outcomes.loc[outcomes["outcome"].isin(list(ATTENTION)), "time"]

    def last_change(self):
        """The last price typed in a live cycle, with its band (None when none was)."""
        live = self.lines[self.lines["outcome"] == LIVE_CHANGE]
        return None if live.empty else live.iloc[-1]


def item_records(lines):
    """Every item of the history, in the order it first appears."""
    outcomes = item_outcomes(lines)
    by_item = dict(tuple(outcomes.groupby("item", sort=False)))
    return [ItemRecord(name, group, by_item[name])
            for name, group in lines.groupby("item", sort=False)]


def duration_text(duration):
    """'3 min 12 s' for a timedelta."""
    seconds = int(duration.total_seconds())
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    parts = [f"{hours} h"] if hours else []
    parts += [f"{minutes} min"] if hours or minutes else []
    return " ".join(parts + [f"{seconds} s"])

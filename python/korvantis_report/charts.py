"""Each item's chart: a small PNG drawn with matplotlib, inlined in the page.

One figure (made without pyplot, on an Agg canvas) draws every item in turn:
its time axis spans the whole history, so all the charts line up, and its
ticks are laid out once instead of once per item. Item names stay out of the
images: the page writes them as text, in any script.
"""

import base64
import io
from datetime import timedelta

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.dates import MINUTELY, AutoDateLocator, ConciseDateFormatter, date2num
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator

from korvantis_report.history import DRY_RUN_CHANGE, LIVE_CHANGE

SIZE_INCHES = (6.4, 1.9)
DPI = 72
LIVE_COLOR = "#1f5fa8"
# The lines of an item's further result pages: each page its own line, so
# that prices typed on two pages in the same cycle never join into one
# zig-zag; beyond these the colours repeat.
PAGE_COLORS = (LIVE_COLOR, "#2e8b57", "#7b3fa0", "#b8860b", "#5f6b7a")
BAND_COLOR = "#9cc3ea"
DRY_RUN_COLOR = "#d9822b"
FAILED_COLOR = "#c62828"
# With more points than this a line of prices shows no marker on each.
MARKED_POINTS_UP_TO = 60
# Room left and right of the history's span, and the least span shown: a
# shorter history (a few cycles a minute apart) sits in the middle of it, so
# that the axis has ticks at whole minutes rather than at seconds.
TIME_MARGIN = 0.02
LEAST_SPAN = timedelta(minutes=10)
# Tick labels: the hour and minute within a day, the day with its month's
# name across days; below the axis, the date (and year) the times belong to.
TICK_FORMATS = ["%Y", "%b", "%b %d", "%H:%M", "%H:%M", "%H:%M:%S"]
ZERO_FORMATS = ["", "%Y", "%b %d", "%b %d", "%H:%M", "%H:%M"]
OFFSET_FORMATS = ["", "%Y", "%Y", "%Y-%m-%d", "%Y-%m-%d", "%Y-%m-%d"]


class ItemCharts:
    """Draws the charts of the items of a history from `start` to `end`."""

    def __init__(self, start, end):
        self.figure = Figure(figsize=SIZE_INCHES, dpi=DPI)
        self.canvas = FigureCanvasAgg(self.figure)
        self.axes = self.figure.add_axes((0.08, 0.25, 0.9, 0.7))
        locator = AutoDateLocator(minticks=3, maxticks=7)
        # Every 2 minutes too, so that the least span gets more than two ticks.
        locator.intervald[MINUTELY] = [1, 2, 5, 10, 15, 30]
        self.axes.xaxis.set_major_locator(locator)
        self.axes.xaxis.set_major_formatter(ConciseDateFormatter(
            locator, formats=TICK_FORMATS, zero_formats=ZERO_FORMATS,
            offset_formats=OFFSET_FORMATS))
        self.axes.yaxis.set_major_locator(MaxNLocator(nbins=4))
        self.axes.tick_params(labelsize=8)
        self.axes.grid(True, linewidth=0.4, alpha=0.5)
        for side in ("top", "right"):
            self.axes.spines[side].set_visible(False)
        short = LEAST_SPAN - (end - start)
        if short > timedelta(0):
            start, end = start - short / 2, end + short / 2
        margin = (end - start) * TIME_MARGIN
        self.axes.set_xlim(date2num(start - margin), date2num(end + margin))

    def __call__(self, record):
        """The PNG of `record`'s chart, as a data: URI."""
        axes = self.axes
        for artist in [*axes.lines, *axes.collections]:
            artist.remove()
        if axes.get_legend() is not None:
            axes.get_legend().remove()
        lines = record.lines
        # Times as matplotlib's day numbers: much quicker to draw than datetimes.
        when = date2num(lines["time"].to_numpy())
        band = lines[["low", "high"]].notna().all(axis=1).to_numpy()
        if band.any():
            axes.fill_between(when[band], lines["low"][band], lines["high"][band],
                              step="post", color=BAND_COLOR, alpha=0.45, linewidth=0)
        live = (lines["outcome"] == LIVE_CHANGE).to_numpy()
        pages = sorted(lines["page"][live].dropna().unique())
        for number, page in enumerate(pages):
            on_page = live & (lines["page"] == page).to_numpy()
            marker = "o" if on_page.sum() <= MARKED_POINTS_UP_TO else None
            axes.plot(when[on_page], lines["price"][on_page],
                      color=PAGE_COLORS[number % len(PAGE_COLORS)], linewidth=1.2,
                      marker=marker, markersize=3.5, label=f"page {page:.0f}")
        if len(pages) > 1:
            axes.legend(loc="upper left", fontsize=7, ncol=len(pages), frameon=False)
        dry = (lines["outcome"] == DRY_RUN_CHANGE).to_numpy()
        if dry.any():
            axes.plot(when[dry], lines["price"][dry], linestyle="none", marker="o",
                      markersize=4, markerfacecolor="none", markeredgecolor=DRY_RUN_COLOR)
        failed = date2num(record.failed_times.to_numpy())
        if len(failed):
            # Failed cycles sit on the chart's floor, whether or not the item has prices.
            axes.plot(failed, [0.06] * len(failed), linestyle="none", marker="x",
                      markersize=5, color=FAILED_COLOR, transform=axes.get_xaxis_transform())
        axes.set_ylim(*price_range(lines))
        buffer = io.BytesIO()
        self.canvas.print_png(buffer)
        return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def price_range(lines):
    """The price axis of an item: its bands and prices with some room, 0 to 1
    when it has neither."""
    values = lines[["low", "high", "price"]].to_numpy(dtype=float).ravel()
    values = values[~numpy.isnan(values)]
    if not len(values):
        return 0.0, 1.0
    low, high = float(values.min()), float(values.max())
    room = (high - low) * 0.15 or max(abs(high) * 0.05, 0.5)
    return low - room, high + room

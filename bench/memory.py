"""The memory of one korvantis process over hundreds of real cycles.

``korvantis.main`` runs unchanged as one process, cycle after cycle, against
the local marketplace in a real headless Chromium through ChromeDriver and
Selenium: a shop of three items, no faults. The clock is the long run's
(bench/soak.py): a pause of the engine is slept a fiftieth of it and main's
one-second polls between cycles move the clock on by twenty seconds, so a
cycle comes every interval (one minute) of the clock in a few seconds.

The marketplace runs as a process of its own, so that its log of changes is
not counted; Chromium and ChromeDriver are processes of their own anyway.
What is measured is this process: the module, the packages it drives, and
this script's few readings.

After each cycle it prints the resident memory (``VmRSS``, less what
tracemalloc keeps for its traces while it runs) and the open descriptors. At the end it prints the growth a cycle over the last half of
the run (least squares), and the allocation sites that grew most between
the middle and the end, from ``tracemalloc`` (started at a quarter of the
run, so that its own bookkeeping has settled by the middle; a collection
before each snapshot).

    .venv/bin/python bench/memory.py                   # 500 cycles, 30 to 55 minutes
    .venv/bin/python bench/memory.py --cycles 60 --no-tracemalloc --json FILE

Linux only (it reads /proc/self). ``tests/test_memory_growth.py`` runs it for
sixty cycles as the test command's guard.
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
for folder in (ROOT, BENCH):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import pandas as pd  # noqa: E402
import schedule  # noqa: E402

import korvantis  # noqa: E402
from localmarket.chromium import Chromium  # noqa: E402
from soak import Clock, slope  # noqa: E402
from testkit.browser import CHROMEDRIVER  # noqa: E402

PRICE_BOOK = "price.xlsx"
INTERVAL_MINUTES = "1"
PAGE_SIZE = 3
ROWS = [
    ("Dragon Egg", 10, "+-", 0.1),      # two exact titles and a near miss on one page
    ("Phoenix Feather", 8, "-", 0.2),   # an exact title on each of two pages
    ("Unicorn Horn", 3, "-", 0.1),      # no listing at all
]
LISTINGS = [
    ("d1", "Dragon Egg", 10.0), ("d2", "Dragon Egg", 10.5), ("g1", "Golden dragon egg", 25.0),
    ("p1", "Phoenix Feather", 7.0), ("pf1", "Phoenix Feather Fan", 9.0),
    ("pf2", "Phoenix Feather Fan", 9.5), ("p2", "Phoenix Feather", 7.5),
]
# Frames kept of each growing site's allocation, and sites printed.
TRACE_FRAMES = 12
TOP_SITES = 12


class Enough(BaseException):
    """Ends main once the run has its cycles; no Exception, so that main
    does not take it for a failed cycle."""


def resident_kib():
    """The resident memory of this process, less what tracemalloc keeps for
    its own traces while it runs: that is the benchmark's, not korvantis's."""
    status = Path("/proc/self/status").read_text()
    resident = int(status.split("VmRSS:")[1].split()[0])
    return resident - tracemalloc.get_tracemalloc_memory() // 1024


def descriptors():
    return len(os.listdir("/proc/self/fd"))


# One reading after a cycle; a tuple, so that the readings themselves add little.
Reading = collections.namedtuple("Reading", "cycle resident_kib descriptors")


def last_half_growth_kb(readings):
    """kB (1,000 bytes) a cycle over the last half of the readings."""
    kib = [reading.resident_kib for reading in readings[len(readings) // 2:]]
    return slope(kib) * 1024 / 1000


class Marketplace:
    """The local marketplace as a process of its own."""

    def __init__(self, folder):
        seed = folder / "seed.json"
        seed.write_text(json.dumps({
            "page_size": PAGE_SIZE,
            "listings": [{"id": i, "title": t, "price": p} for i, t, p in LISTINGS]}))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "localmarket.server", "--seed", str(seed)],
            cwd=ROOT, stdout=subprocess.PIPE, text=True)
        self.listings_url = self.process.stdout.readline().strip()
        if not self.listings_url:
            self.stop()
            raise RuntimeError("the local marketplace did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class Run:
    def __init__(self, folder, cycles, tracing):
        self.folder = folder
        self.cycles_wanted = cycles
        self.tracing = tracing
        self.clock = Clock()
        self.cycles_done = 0
        self.readings = []
        self.snapshots = {}
        self.port = None

    def bind(self):
        fake_datetime = self.clock.datetime_module()
        schedule.datetime = fake_datetime
        korvantis.datetime = fake_datetime
        korvantis.time = types.SimpleNamespace(sleep=self.clock.sleep, monotonic=time.monotonic)
        # Line by line, as on a console: a buffer of pieces of lines would
        # hold the engine's strings until it is full.
        sink = open(os.devnull, "w", encoding="utf-8", buffering=1)  # noqa: SIM115 - for the run
        korvantis.print = lambda *values, **options: print(*values, file=sink)
        korvantis.input = self.answer
        real_main1 = korvantis.main1

        def main1(*args):
            self.clock.in_pass = True
            try:
                return real_main1(*args)
            finally:
                self.clock.in_pass = False
                self.cycles_done += 1

        korvantis.main1 = main1
        self.clock.on_poll = self.between_cycles

    def answer(self, question):
        answers = {"price.xlsx路径：": str(self.folder / PRICE_BOOK),
                   "每轮时间间隔（分钟）：": INTERVAL_MINUTES, "谷歌端口号：": self.port}
        return answers[question]

    def between_cycles(self):
        """At main's first poll after a cycle: the readings of that cycle."""
        if len(self.readings) == self.cycles_done:
            return
        reading = Reading(self.cycles_done, resident_kib(), descriptors())
        self.readings.append(reading)
        print(f"cycle {reading.cycle:4}  resident {reading.resident_kib:,} KiB  "
              f"descriptors {reading.descriptors}", flush=True)
        if self.tracing:
            self.trace(reading.cycle)
        if self.cycles_done >= self.cycles_wanted:
            raise Enough()

    def trace(self, cycle):
        if cycle == max(1, self.cycles_wanted // 4):
            tracemalloc.start(TRACE_FRAMES)
        elif cycle in (self.cycles_wanted // 2, self.cycles_wanted):
            gc.collect()
            self.snapshots[cycle] = tracemalloc.take_snapshot()

    def __call__(self):
        pd.DataFrame(ROWS, columns=["name", "price", "sign", "floating"]).to_excel(
            self.folder / PRICE_BOOK, index=False)
        market = Marketplace(self.folder)
        browser = Chromium().start()
        self.port = browser.port
        os.environ.update(KORVANTIS_LISTINGS_URL=market.listings_url,
                          KORVANTIS_CHROMEDRIVER=CHROMEDRIVER, KORVANTIS_KEEP_GOING="1",
                          SE_OFFLINE="true", SE_AVOID_STATS="true")
        for name in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN", "KORVANTIS_NOTIFY",
                     "KORVANTIS_HEARTBEAT"):
            os.environ.pop(name, None)
        self.bind()
        try:
            korvantis.main()
        except Enough:
            pass
        finally:
            schedule.clear()
            browser.stop()
            market.stop()
            tracemalloc.stop()


def growing_sites(before, after):
    """The sites whose live blocks grew most between two snapshots."""
    stats = after.compare_to(before, "traceback")
    return [stat for stat in stats if stat.size_diff > 0][:TOP_SITES]


def site_lines(stat):
    frames = [f"{Path(frame.filename).name}:{frame.lineno}" for frame in stat.traceback]
    shown = " < ".join(reversed(frames[-4:]))
    return (f"  {stat.size_diff / 1000:+9.1f} kB  {stat.count_diff:+6} blocks  "
            f"{shown}")


def report(run, seconds):
    readings = run.readings
    figures = {
        "cycles": len(readings),
        "seconds": round(seconds),
        **{key: {"first": getattr(readings[0], key), "last": getattr(readings[-1], key),
                 "max": max(getattr(reading, key) for reading in readings)}
           for key in ("resident_kib", "descriptors")},
        "last_half_kb_a_cycle": round(last_half_growth_kb(readings), 2),
        "growing_sites": [],
    }
    print(f"cycles      {figures['cycles']} in {figures['seconds']} s")
    for key in ("resident_kib", "descriptors"):
        values = figures[key]
        print(f"{key:11} first {values['first']:,} / last {values['last']:,} / "
              f"max {values['max']:,}")
    print(f"growth over the last half: {figures['last_half_kb_a_cycle']:.2f} kB a cycle "
          "(least squares)")
    middle, end = run.cycles_wanted // 2, run.cycles_wanted
    if middle in run.snapshots and end in run.snapshots:
        before, after = run.snapshots[middle], run.snapshots[end]
        total = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
        print(f"traced Python heap from cycle {middle} to {end}: {total / 1000:+.1f} kB, "
              f"{total / 1000 / (end - middle):+.2f} kB a cycle; the sites that grew most "
              "(innermost frame first):")
        for stat in growing_sites(before, after):
            print(site_lines(stat))
            figures["growing_sites"].append(site_lines(stat).strip())
    return figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=500)
    parser.add_argument("--no-tracemalloc", action="store_true",
                        help="resident memory and descriptors only")
    parser.add_argument("--json", help="write the figures to this file as JSON")
    args = parser.parse_args(argv)
    if args.cycles < 4:
        parser.error("--cycles must be 4 or more")

    folder = Path(tempfile.mkdtemp(prefix="korvantis-memory-"))
    # The port claim and anything saved instead stay in the run's folder.
    os.environ["TMPDIR"] = tempfile.tempdir = str(folder)
    began = time.monotonic()
    run = Run(folder, args.cycles, not args.no_tracemalloc)
    try:
        run()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    figures = report(run, time.monotonic() - began)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

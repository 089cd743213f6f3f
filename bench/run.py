"""Speed benchmark of korvantis: whole repricing cycles and result-workbook writes.

The whole cycles run ``korvantis.main1`` against the local
marketplace in a real headless Chromium, with the engine's real pauses, for a
shop of 10 and one of 40 items. Each item has two listings titled exactly like
it and near misses that its search also shows; with three listings per result
page some items fit on one page and others spread over two. Only measuring
stand-ins are bound in the module's namespace, and each calls the real thing:

``time``      really sleeps, and adds up the seconds the engine asked for
``get_res``   times the pass (wall clock)
``init``      times every WebDriver command of the session it returns
``print``     indents the engine's console lines

and ``DataFrame.to_excel`` is timed while the pass runs. Afterwards every
listing that had to be repriced is checked against the marketplace's state
and the result workbook.

The result-workbook writes time ``df.to_excel(path, index=False)`` of tables
shaped like the work table (100, 1,000 and 5,000 rows) and set the writes of a
whole pass (one per row's status change plus the final one) against that
pass's pause time.

    bench/run             # cycles of 10 and 40 items, then the writes (about 20 minutes)
    bench/run --quick     # the cycle of 10 items, then the writes (about 4 minutes)

Exits 0 when every cycle ran and repriced what it had to; an aim that is
missed is reported, not treated as a failure.
"""

from __future__ import annotations

import argparse
import builtins
import functools
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
# The local marketplace and its browser harness, and the ChromeDriver the tests start.
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from localmarket.chromium import Chromium, find_chromium  # noqa: E402
from localmarket.server import serve  # noqa: E402
from testkit.browser import CHROMEDRIVER  # noqa: E402

CONTRACT = ROOT / "src" / "reprice" / "page_contract.hpp"

DEFAULT_SIZES = (10, 40)
QUICK_SIZES = (10,)
WRITE_SIZES = (100, 1_000, 5_000)
# Tables up to this many rows have every write of a pass timed; larger ones
# have a few writes timed and their median multiplied by the number of writes.
TIME_ALL_WRITES_UP_TO = 100
SAMPLED_WRITES = {1_000: 7, 5_000: 5}

RATIO_AIM = 1.05
WRITE_SHARE_AIM = 0.01
WRITE_AIM_ROWS = 1_000

PAGE_SIZE = 3
# Order in which an item's search shows its listings. With three listings per
# page: "one page" keeps everything on the first page; "two pages" puts an
# exact title on each page (a bulk change on each); "tail page" ends with a
# page of near misses only (nothing to change there).
LAYOUTS = {
    "one page": ("exact", "near", "exact"),
    "two pages": ("exact", "near", "near", "exact"),
    "tail page": ("exact", "exact", "near", "near"),
}
LAYOUT_CYCLE = ("one page", "two pages", "one page", "tail page")
SIGN_CYCLE = ("+-", "-", "+", "-+")
# Listings no item is about, so the shop is not made of search hits only.
UNRELATED = ("Sun Shield", "Moon Lantern", "Iron Gauntlet", "Amber Charm")


# ---------------------------------------------------------------------------
# Measuring stand-ins


class PauseClock:
    """Pass-through `time` module: sleep really sleeps and is added up.

    Pauses asked while `in_pass` is set count for the pass; the others (the
    closing pause after the finish line) are kept apart.
    """

    def __init__(self, real=time):
        self._real = real
        self.in_pass = False
        self.asked_in_pass = 0.0
        self.slept_in_pass = 0.0
        self.calls_in_pass = 0
        self.asked_outside = 0.0

    def sleep(self, seconds):
        started = self._real.perf_counter()
        self._real.sleep(seconds)
        slept = self._real.perf_counter() - started
        if self.in_pass:
            self.asked_in_pass += seconds
            self.slept_in_pass += slept
            self.calls_in_pass += 1
        else:
            self.asked_outside += seconds

    def __getattr__(self, name):
        return getattr(self._real, name)


class CommandLog:
    """Time spent in each WebDriver command during the pass."""

    def __init__(self):
        self.count = defaultdict(int)
        self.seconds = defaultdict(float)
        self.failed = defaultdict(int)
        self.failed_seconds = defaultdict(float)

    def record(self, key, seconds, failed):
        self.count[key] += 1
        self.seconds[key] += seconds
        if failed:
            self.failed[key] += 1
            self.failed_seconds[key] += seconds

    def total(self):
        return sum(self.seconds.values())

    def total_count(self):
        return sum(self.count.values())


def command_key(command, params):
    """The command's name; scripts are told apart by what they do."""
    if command == "w3cExecuteScript":
        script = (params or {}).get("script", "")
        if script.startswith("/* getAttribute */"):
            return "script: get_attribute"
        if script == click_script():
            return "script: click"
        return "script: other"
    if command == "sendKeysToElement":
        text = (params or {}).get("text", "")
        if text.endswith("\n"):
            return "sendKeys: search+submit"
        if text == "\ue00d":  # Keys.SPACE: a tick or the dialog's option
            return "sendKeys: space"
        return "sendKeys: price"
    return command


def time_commands(driver, clock, log):
    """Wraps the session's `execute`, through which every command and element call goes."""
    real_execute = driver.execute

    def execute(command, params=None):
        if not clock.in_pass:
            return real_execute(command, params)
        key = command_key(command, params)
        started = time.perf_counter()
        try:
            result = real_execute(command, params)
        except Exception:
            log.record(key, time.perf_counter() - started, failed=True)
            raise
        log.record(key, time.perf_counter() - started, failed=False)
        return result

    driver.execute = execute


class Bindings:
    """Binds names in the module's namespace and puts the old ones back."""

    _missing = object()

    def __init__(self, module):
        self.module = module
        self.saved = []

    def bind(self, name, value):
        self.saved.append((name, getattr(self.module, name, self._missing)))
        setattr(self.module, name, value)

    def restore(self):
        for name, old in reversed(self.saved):
            if old is self._missing:
                delattr(self.module, name)
            else:
                setattr(self.module, name, old)
        self.saved.clear()


class PassTimer:
    """Times the calls of `owner.name` while the pass runs: DataFrame.to_excel
    (the result workbook's writes), os.fsync (the history after each line, the
    result workbook's draft before it takes its name and the folder after).
    The engine reaches both by name at each call; each is put back afterwards."""

    def __init__(self, clock, owner, name):
        self.clock = clock
        self.owner = owner
        self.name = name
        self.count = 0
        self.seconds = 0.0
        self._real = None

    def __enter__(self):
        self._real = real = getattr(self.owner, self.name)
        timer = self

        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                if timer.clock.in_pass:
                    timer.count += 1
                    timer.seconds += time.perf_counter() - started

        setattr(self.owner, self.name, timed)
        return self

    def __exit__(self, *exc):
        setattr(self.owner, self.name, self._real)


# ---------------------------------------------------------------------------
# The shop and its expected outcome


@functools.lru_cache(maxsize=None)
def click_script(path=CONTRACT):
    """The script through which the engine clicks, from its page contract."""
    found = re.search(r'kClickScript\s*=\s*"([^"]*)"\s*;', path.read_text(encoding="utf-8"))
    if found is None:
        raise SystemExit(f"no click script found in {path}")
    return found.group(1)


def read_pauses(path=CONTRACT):
    """The engine's pauses in seconds, by constant name, from its page contract."""
    text = path.read_text(encoding="utf-8")
    pauses = {name: float(value) for name, value in
              re.findall(r"constexpr\s+double\s+(kPause\w+)\s*=\s*([0-9.]+)\s*;", text)}
    if not pauses:
        raise SystemExit(f"no pauses found in {path}")
    return pauses


def pause_floor(layout, pauses, page_size=PAGE_SIZE):
    """Seconds of pauses a repriced item asks for at the least: every page and
    dialog ready at the first look, as the search shows `layout`."""
    p = pauses
    total = p["kPauseAfterOpeningPage"] + p["kPauseAfterTyping"]
    pages = [layout[i:i + page_size] for i in range(0, len(layout), page_size)]
    repriced = False
    for number, page in enumerate(pages, 1):
        ticks = page.count("exact")
        total += ticks * p["kPauseAfterTick"] + p["kPauseAfterScan"]
        if ticks:
            total += (p["kPauseAfterOpeningDialog"] + p["kPauseAfterChoosingOption"]
                      + p["kPauseAfterTypingPrice"] + p["kPauseAfterConfirming"])
            repriced = True
        total += p["kPauseBeforePageEnd"]
        if number < len(pages):
            total += p["kPauseAfterNextPage"]
    return total + (p["kPauseBeforeRepriced"] if repriced else p["kPauseAfterNoExactTitle"])


def repriced_row_floor(pauses):
    """The least pause time of any repriced row: one page, one exact title."""
    return pause_floor(("exact",), pauses)


def build_shop(items_count):
    """Items of the price workbook and the listings of the shop."""
    items, listings = [], []
    for i in range(1, items_count + 1):
        name = f"Star Relic {i:03d}"
        layout_name = LAYOUT_CYCLE[(i - 1) % len(LAYOUT_CYCLE)]
        price = round(6 + (i * 7 % 23) * 0.75, 2)
        item = {"name": name, "price": price, "sign": SIGN_CYCLE[(i - 1) % len(SIGN_CYCLE)],
                "floating": 0.1 if i % 2 else 0.2, "layout": layout_name,
                "exact_ids": [], "other_ids": [], "pages_with_exact": 0}
        # Near misses: the search finds them too, but their titles differ.
        near_titles = iter((f"{name} Shard", name.lower()))
        for n, role in enumerate(LAYOUTS[layout_name]):
            listing_id = f"r{i:03d}-{n}"
            title = name if role == "exact" else next(near_titles)
            listings.append({"id": listing_id, "title": title,
                             "price": round(price * (1.3 if n % 2 else 0.7), 2)})
            (item["exact_ids"] if role == "exact" else item["other_ids"]).append(listing_id)
        layout = LAYOUTS[layout_name]
        item["pages_with_exact"] = sum(
            "exact" in layout[k:k + PAGE_SIZE] for k in range(0, len(layout), PAGE_SIZE))
        items.append(item)
    for n, title in enumerate(UNRELATED):
        listings.append({"id": f"u{n}", "title": title, "price": 20.0 + n})
    return items, listings


def band(item):
    """The band a new price must land in, worked out here from the row."""
    price, floating = item["price"], item["floating"]
    upper, lower = round(price * (1 + floating), 2), round(price * (1 - floating), 2)
    if item["sign"] == "-":
        return lower, price
    if item["sign"] == "+":
        return price, upper
    return lower, upper


def check_outcome(items, before, after, result_path):
    """Problems with the cycle's outcome; empty when every listing that had to
    be repriced was, inside its band, and nothing else changed."""
    problems = []
    old = {entry["id"]: entry["price"] for entry in before["listings"]}
    new = {entry["id"]: entry["price"] for entry in after["listings"]}
    changed = {listing_id for change in after["history"] for listing_id in change["ids"]}
    must_change = set()
    for item in items:
        low, top = band(item)
        for listing_id in item["exact_ids"]:
            must_change.add(listing_id)
            if listing_id not in changed:
                problems.append(f"{item['name']}: listing {listing_id} was not repriced")
            elif not low - 1e-9 <= new[listing_id] <= top + 1e-9:
                problems.append(f"{item['name']}: listing {listing_id} got {new[listing_id]}, "
                                f"outside {low:.2f}-{top:.2f}")
    for listing_id in old:
        if listing_id not in must_change and (listing_id in changed or new[listing_id] != old[listing_id]):
            problems.append(f"listing {listing_id} changed although no item is titled like it")
    expected_changes = sum(item["pages_with_exact"] for item in items)
    if len(after["history"]) != expected_changes:
        problems.append(f"{len(after['history'])} bulk changes, expected {expected_changes}")
    if result_path is None or not Path(result_path).exists():
        problems.append("no result workbook was written")
    else:
        table = pd.read_excel(result_path)
        not_repriced = table[(table["sign2"] != 0) | (table["modified"] != 1)]
        for row in not_repriced.itertuples():
            problems.append(f"{row.name}: status sign2={row.sign2} modified={row.modified}")
        if len(table) != len(items):
            problems.append(f"result workbook has {len(table)} rows, expected {len(items)}")
    return problems


# ---------------------------------------------------------------------------
# Whole cycles


def import_korvantis(tries=10):
    """The installed module; another engineer may be reinstalling it for a moment."""
    for attempt in range(1, tries + 1):
        try:
            import korvantis
            return korvantis
        except ImportError as exc:
            if attempt == tries:
                raise
            print(f"import korvantis failed ({exc}); trying again in 3 s", flush=True)
            time.sleep(3)


def engine_print(*values, **kwargs):
    builtins.print("    |", *values, **kwargs, flush=True)


def run_cycle(korvantis, items_count, pauses, work_dir):
    """One whole cycle over a shop of `items_count` items; returns its figures."""
    items, listings = build_shop(items_count)
    run_dir = Path(tempfile.mkdtemp(prefix=f"{items_count}-items-", dir=work_dir))
    price_path = run_dir / "price.xlsx"
    pd.DataFrame([{k: item[k] for k in ("name", "price", "sign", "floating")} for item in items]
                 ).to_excel(price_path, index=False)

    clock, commands = PauseClock(), CommandLog()
    seen = {"driver": None, "res_path": None, "wall": None}
    real_get_res, real_init = korvantis.get_res, korvantis.init

    def timed_get_res(*args, **kwargs):
        seen["res_path"] = args[6] if len(args) > 6 else kwargs.get("res_path")
        clock.in_pass = True
        started = time.perf_counter()
        try:
            return real_get_res(*args, **kwargs)
        finally:
            seen["wall"] = time.perf_counter() - started
            clock.in_pass = False

    def timed_init(*args, **kwargs):
        driver = real_init(*args, **kwargs)
        seen["driver"] = driver
        time_commands(driver, clock, commands)
        return driver

    saved_env = {k: os.environ.get(k) for k in ("KORVANTIS_LISTINGS_URL", "KORVANTIS_CHROMEDRIVER")}
    srv = serve({"page_size": PAGE_SIZE, "listings": listings})
    browser = None
    bindings = Bindings(korvantis)
    error = None
    try:
        browser = Chromium().start()
        os.environ["KORVANTIS_LISTINGS_URL"] = srv.listings_url
        os.environ["KORVANTIS_CHROMEDRIVER"] = CHROMEDRIVER
        before = srv.state()
        bindings.bind("time", clock)
        bindings.bind("get_res", timed_get_res)
        bindings.bind("init", timed_init)
        bindings.bind("print", engine_print)
        cycle_started = time.perf_counter()
        with PassTimer(clock, pd.DataFrame, "to_excel") as writes, \
                PassTimer(clock, os, "fsync") as syncs:
            try:
                korvantis.main1(str(price_path), browser.port)
            except Exception as exc:  # reported with the figures, the next size still runs
                error = f"{type(exc).__name__}: {exc}"
        cycle_wall = time.perf_counter() - cycle_started
        after = srv.state()
    finally:
        bindings.restore()
        for key, value in saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        if seen["driver"] is not None:
            # The engine leaves its session open; ending it here stops the
            # chromedriver process it started and detaches from the browser.
            try:
                seen["driver"].quit()
            except Exception as exc:
                print(f"  (ending the WebDriver session failed: {exc})")
        if browser is not None:
            browser.stop()
        srv.stop()

    problems = [f"the cycle failed: {error}"] if error else []
    problems += check_outcome(items, before, after, seen["res_path"])
    return {
        "items": items_count,
        "listings": len(listings),
        "layouts": {name: sum(item["layout"] == name for item in items) for name in LAYOUTS},
        "cycle_wall": cycle_wall,
        "wall": seen["wall"],
        "asked": clock.asked_in_pass,
        "slept": clock.slept_in_pass,
        "sleeps": clock.calls_in_pass,
        "closing": clock.asked_outside,
        "floor": sum(pause_floor(LAYOUTS[item["layout"]], pauses) for item in items),
        "commands": commands,
        "writes": writes.count,
        "write_seconds": writes.seconds,
        "syncs": syncs.count,
        "sync_seconds": syncs.seconds,
        "page_loads": after["loads"] - before["loads"],
        "bulk_changes": len(after["history"]),
        "exact_listings": sum(len(item["exact_ids"]) for item in items),
        "problems": problems,
    }


def verdict(met):
    return "met" if met else "MISSED"


def report_cycle(r):
    rows = r["items"]
    print(f"\n== {rows} items: {r['listings']} listings, {PAGE_SIZE} per result page "
          f"({', '.join(f'{n} {name}' for name, n in r['layouts'].items())})")
    if r["wall"] is None:
        print("  the pass did not run")
        for problem in r["problems"]:
            print(f"  SANITY: {problem}")
        return
    wall, asked = r["wall"], r["asked"]
    ratio = wall / asked if asked else float("inf")
    outside = wall - asked
    drive = r["commands"].total()
    oversleep = r["slept"] - asked
    rest = wall - r["slept"] - drive - r["write_seconds"] - r["sync_seconds"]
    print(f"  pass wall time (get_res)          {wall:9.2f} s   "
          f"(whole main1 {r['cycle_wall']:.2f} s, closing pause {r['closing']:g} s not counted)")
    print(f"  pauses asked in the pass          {asked:9.2f} s   ({r['sleeps']} pauses; "
          f"page-contract floor for this shop {r['floor']:.2f} s, "
          f"extra waiting {round(asked - r['floor'], 2) + 0.0:.2f} s)")
    print(f"  ratio wall / pauses               {ratio:9.4f}     aim <= {RATIO_AIM:.2f}  {verdict(ratio <= RATIO_AIM)}")
    print(f"  pause time per row                {asked / rows:9.2f} s")
    print(f"  time per row not spent in pauses  {outside / rows:9.3f} s   "
          f"({outside:.2f} s over {rows} rows)")
    print("    of which, per row:")
    print(f"      sleeping past the asked time  {oversleep / rows:9.3f} s")
    print(f"      WebDriver commands            {drive / rows:9.3f} s   "
          f"({r['commands'].total_count()} commands, {r['commands'].total_count() / rows:.1f} per row)")
    print(f"      result workbook writes        {r['write_seconds'] / rows:9.3f} s   "
          f"({r['writes']} writes, {1000 * r['write_seconds'] / max(r['writes'], 1):.1f} ms each)")
    print(f"      syncs to the disk (fsync)     {r['sync_seconds'] / rows:9.3f} s   "
          f"({r['syncs']} syncs, {1000 * r['sync_seconds'] / max(r['syncs'], 1):.2f} ms each, "
          f"{r['syncs'] / rows:.1f} per row)")
    print(f"      the rest (engine, Python)     {rest / rows:9.3f} s")
    print(f"  page loads served {r['page_loads']}, bulk changes {r['bulk_changes']}")
    print("  WebDriver commands during the pass:")
    print(f"    {'command':<26}{'count':>6}{'total s':>9}{'mean ms':>9}{'s/row':>8}{'failed':>8}{'failed s':>10}")
    log = r["commands"]
    for key in sorted(log.seconds, key=log.seconds.get, reverse=True):
        print(f"    {key:<26}{log.count[key]:>6}{log.seconds[key]:>9.2f}"
              f"{1000 * log.seconds[key] / log.count[key]:>9.1f}{log.seconds[key] / rows:>8.3f}"
              f"{log.failed[key]:>8}{log.failed_seconds[key]:>10.2f}")
    failed = sum(log.failed.values())
    print(f"    element lookups that failed (each waits out the 0.3 s implicit wait): {failed}, "
          f"{sum(log.failed_seconds.values()):.2f} s")
    if r["problems"]:
        for problem in r["problems"]:
            print(f"  SANITY: {problem}")
    else:
        print(f"  sanity: all {r['exact_listings']} exact-title listings repriced inside their bands "
              f"by {r['bulk_changes']} bulk changes, near misses and other listings untouched, "
              f"every row marked repriced")


def measure_cycles(sizes, pauses, work_dir):
    """Runs and reports a whole cycle for each size; returns their figures."""
    korvantis = import_korvantis()
    print(f"\nWhole cycles with the real pauses ({', '.join(map(str, sizes))} items)")
    results = []
    for size in sizes:
        print(f"\n-- cycle over {size} items (about {size * 21 / 60:.0f} min)", flush=True)
        results.append(run_cycle(korvantis, size, pauses, work_dir))
        report_cycle(results[-1])
    return results


# ---------------------------------------------------------------------------
# Result-workbook writes


def excel_writer_engine(work_dir):
    """The engine pandas picks for .xlsx when to_excel is given none, as the engine calls it."""
    probe = Path(work_dir) / "probe.xlsx"
    with pd.ExcelWriter(probe) as writer:
        engine = writer.engine
    probe.unlink()
    module = __import__(engine)
    return engine, getattr(module, "__version__", "?")


def work_table(rows):
    """A table shaped like the pass's work table, no row done yet."""
    names = [f"Star Relic {i:05d}" for i in range(rows)]
    price = [round(5 + (i * 37 % 400) * 0.25, 2) for i in range(rows)]
    floating = [0.1 if i % 2 else 0.2 for i in range(rows)]
    return pd.DataFrame({
        "name": names,
        "price": price,
        "sign": [SIGN_CYCLE[i % len(SIGN_CYCLE)] for i in range(rows)],
        "floating": floating,
        "price1": [round(p * (1 + f), 2) for p, f in zip(price, floating)],
        "price2": [round(p * (1 - f), 2) for p, f in zip(price, floating)],
        "sign2": 0,
        "modified": 0,
    })


def time_writes(rows, work_dir):
    """(seconds of the rows+1 writes of a pass, median of one write, how it was measured)."""
    df = work_table(rows)
    path = str(Path(work_dir) / f"table{rows}res.xlsx")
    df.to_excel(path, index=False)  # warm-up: the writer's modules get imported

    def status_write(index):
        """A row's status change and the write that follows it, timed."""
        df.loc[index, "modified"] = 1
        started = time.perf_counter()
        df.to_excel(path, index=False)
        return time.perf_counter() - started

    if rows <= TIME_ALL_WRITES_UP_TO:
        # One write per row, then the final one (no status changes before it).
        each = [status_write(index) for index in range(rows)] + [status_write(rows - 1)]
        return sum(each), statistics.median(each), f"all {rows + 1} timed"
    samples = SAMPLED_WRITES.get(rows, 5)
    each = [status_write(index) for index in range(samples)]
    median = statistics.median(each)
    return median * (rows + 1), median, f"median of {samples} x {rows + 1}"


def report_writes(pause_per_row, pause_source, work_dir):
    engine, version = excel_writer_engine(work_dir)
    print(f"\nExcel writer pandas uses for .xlsx (to_excel without engine=): {engine} {version}")
    print(f"pause time per row: {pause_per_row:.2f} s, {pause_source}")
    print(f"\n  {'rows':>6}{'one write':>12}{'writes':>8}{'writes/pass':>13}{'pauses/pass':>13}"
          f"{'share':>9}   measured as")
    figures = {}
    for rows in WRITE_SIZES:
        total, median, how = time_writes(rows, work_dir)
        pauses_total = rows * pause_per_row
        share = total / pauses_total
        figures[rows] = (total, median, share)
        aim = ""
        if rows == WRITE_AIM_ROWS:
            aim = f"   aim < {WRITE_SHARE_AIM:.0%}  {verdict(share < WRITE_SHARE_AIM)}"
        print(f"  {rows:>6}{1000 * median:>10.1f}ms{rows + 1:>8}{total:>12.2f}s{pauses_total:>12.1f}s"
              f"{share:>9.3%}   {how}{aim}")
    return engine, figures


def measure_writes(results, pauses, work_dir):
    """Times and reports the result-workbook writes of a pass against the pause
    time per row the cycles measured (the page contract's floor without them)."""
    print("\nResult-workbook writes over a whole pass")
    measured = [r for r in results if r["wall"] is not None and r["asked"] > 0]
    if measured:
        rows = sum(r["items"] for r in measured)
        pause_per_row = sum(r["asked"] for r in measured) / rows
        source = (f"measured in the whole cycles (pauses asked / rows over the "
                  f"{' and '.join(str(r['items']) for r in measured)}-item cycles)")
    else:
        pause_per_row = repriced_row_floor(pauses)
        source = "the page contract's floor for a repriced row (one page, one listing ticked)"
    return report_writes(pause_per_row, source, work_dir)


# ---------------------------------------------------------------------------
# The machine


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=30).stdout
        return out.strip().splitlines()[0] if out.strip() else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def machine():
    cpu = "?"
    with open("/proc/cpuinfo", encoding="utf-8") as fh:
        for line in fh:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    memory = "?"
    with open("/proc/meminfo", encoding="utf-8") as fh:
        for line in fh:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 ** 2:.1f} GiB"
                break
    system = platform.platform()
    try:
        with open("/etc/os-release", encoding="utf-8") as fh:
            pretty = dict(line.rstrip("\n").split("=", 1) for line in fh if "=" in line)
        system = f"{pretty.get('PRETTY_NAME', '?').strip(chr(34))}, kernel {platform.release()}"
    except OSError:
        pass
    import selenium

    chromium = find_chromium()
    return [
        ("nproc", first_line(["nproc"])),
        ("CPU", cpu),
        ("memory", memory),
        ("OS", system),
        ("Python", platform.python_version()),
        ("pandas", pd.__version__),
        ("Selenium", selenium.__version__),
        ("Chromium", first_line([chromium, "--version"]) if chromium else "not found"),
        ("ChromeDriver", first_line([CHROMEDRIVER, "--version"])),
        ("load average at start", " ".join(f"{x:.2f}" for x in os.getloadavg())),
    ]


# ---------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"run cycles of {', '.join(map(str, QUICK_SIZES))} items only")
    parser.add_argument("--sizes", type=int, nargs="+", metavar="N",
                        help="item counts of the cycles (default: 10 40)")
    parser.add_argument("--no-cycles", action="store_true",
                        help="skip the cycles; writes are set against the page contract's floor")
    args = parser.parse_args(argv)
    sizes = () if args.no_cycles else tuple(args.sizes or (QUICK_SIZES if args.quick else DEFAULT_SIZES))

    print("korvantis speed benchmark")
    for label, value in machine():
        print(f"  {label:<22}{value}")
    pauses = read_pauses()
    work_dir = tempfile.mkdtemp(prefix="korvantis-bench-")
    try:
        results = measure_cycles(sizes, pauses, work_dir) if sizes else []
        engine, writes = measure_writes(results, pauses, work_dir)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    print("\nSummary")
    for r in results:
        if r["wall"] is None:
            print(f"  {r['items']:>3} items: the pass did not run")
            continue
        ratio = r["wall"] / r["asked"]
        print(f"  {r['items']:>3} items: pass {r['wall']:.2f} s, pauses {r['asked']:.2f} s, "
              f"ratio {ratio:.4f} (aim <= {RATIO_AIM:.2f}: {verdict(ratio <= RATIO_AIM)}), "
              f"{(r['wall'] - r['asked']) / r['items']:.3f} s per row outside pauses, "
              f"sanity {'ok' if not r['problems'] else 'FAILED'}")
    total, _, share = writes[WRITE_AIM_ROWS]
    print(f"  writes at {WRITE_AIM_ROWS:,} rows ({engine}): {total:.2f} s per pass, "
          f"{share:.3%} of its pause time (aim < {WRITE_SHARE_AIM:.0%}: "
          f"{verdict(share < WRITE_SHARE_AIM)})")
    print(f"  load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    failed = [r for r in results if r["problems"]]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""A long unattended run with faults drawn at random, reconciled at the end.

``korvantis.main`` runs unchanged with ``KORVANTIS_KEEP_GOING=1`` against the
local marketplace in a real headless Chromium, on a fast clock: the module's
``time`` and the ``datetime`` that main and the timer package (``schedule``)
read are bound to one clock of this run's own. A pause the engine asks for is
slept a fiftieth of it, and main's one-second polls between cycles move the
clock on by twenty seconds each, so a cycle comes every interval (one minute)
of the clock in a few seconds of real time.

Before each pass a seeded draw picks the cycle's faults, none or a few of:

``sold``              a listing sold the moment its change is confirmed
``dialog never closes`` / ``slow dialog``   the change-price dialog stays open,
                      or the marketplace answers the confirm late
``slow pages``        the listings page gets ready only after some looks
``HTTP 500``          the next loads of the listings page fail
``Chromium killed`` / ``ChromeDriver killed``   at a random pause of the pass
                      (the browser is started again on its port after it)
``read-only results`` the result folder turns read-only mid-pass
``unwritable history`` the price history turns unwritable mid-pass
``listing added`` / ``listing removed`` / ``listing renamed``   mid-pass
``Ctrl+C`` / ``Ctrl+C after a confirm``   a real SIGINT at a random pause, or
                      the moment the marketplace took a change; main is then
                      started again, as a seller would

and, drawn between cycles:

``killed``            the next cycle runs korvantis in a process of its own
                      (this file with ``--korvantis``: the same folder,
                      history, browser and settings, on the run's clock),
                      which gets SIGKILL at a random instant of its cycle;
                      main is then started again here, as the service does
                      after a crash. Nothing of the killed process runs after
                      the kill: whatever its records hold is what a power
                      cut would leave.

The records (history, result workbooks, console lines, the marketplace's
change log, the resources after every pass) go into one folder, which
``reconcile.py`` sets against each other. The run prints a figure block and
exits 1 when any record disagrees.

    bench/soak --cycles 200 --seed 7       # the long run
    bench/soak --cycles 30 --no-faults     # the same without faults
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
from collections import Counter, defaultdict
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
for folder in (ROOT, BENCH):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import pandas as pd  # noqa: E402
import schedule  # noqa: E402

import korvantis  # noqa: E402
import reconcile  # noqa: E402
from localmarket.chromium import Chromium  # noqa: E402
from localmarket.server import serve  # noqa: E402
from testkit.clock import stand_in_datetime  # noqa: E402
from testkit.processes import chromedriver_processes  # noqa: E402

CHROMEDRIVER = os.environ.get("KORVANTIS_CHROMEDRIVER", "/usr/bin/chromedriver")
SAVED_INSTEAD_TEXT = "结果已另存为:"

START = datetime.datetime(2031, 5, 6, 7, 0, 0)
INTERVAL_MINUTES = "1"
PAUSE_SCALE = 0.02
POLL_STEP = datetime.timedelta(seconds=20)
# A seller takes a while to start korvantis again after Ctrl+C.
RESTART_GAP = datetime.timedelta(minutes=2)

PAGE_SIZE = 3
ROWS = [
    ("Dragon Egg", 10, "+-", 0.1),      # two exact titles and a near miss on one page
    ("Phoenix Feather", 8, "-", 0.2),   # an exact title on each of two pages
    ("Shadow Blade", 30, "+", 0.1),
    ("Unicorn Horn", 3, "-", 0.1),      # no listing at all
    ("Storm Bow", 20, "+-", 0.1),       # near misses only
]
LISTINGS = [
    ("d1", "Dragon Egg", 10.0), ("d2", "Dragon Egg", 10.5), ("g1", "Golden dragon egg", 25.0),
    ("p1", "Phoenix Feather", 7.0), ("pf1", "Phoenix Feather Fan", 9.0),
    ("pf2", "Phoenix Feather Fan", 9.5), ("p2", "Phoenix Feather", 7.5),
    ("s1", "Shadow Blade", 30.0), ("b1", "Storm Bow x2", 40.0),
]
REPRICED_TITLES = ("Dragon Egg", "Phoenix Feather", "Shadow Blade")

FAULT_KINDS = (
    "sold", "dialog never closes", "slow dialog", "slow pages", "HTTP 500",
    "Chromium killed", "ChromeDriver killed", "read-only results", "unwritable history",
    "listing added", "listing removed", "listing renamed", "Ctrl+C", "Ctrl+C after a confirm",
)
# The pauses of a pass at which a mid-pass fault strikes, drawn from 1 to this.
LATEST_PAUSE = 40
# The chance that the next cycle is killed, drawn after each cycle.
KILL_CHANCE = 0.12
# A killed cycle gets SIGKILL this long after its pass began at the latest,
# as a share of a whole pass, so that some kills come after the pass too.
KILL_SPAN = 1.2
# How long a pass lasts before the first one has been timed (seconds).
FIRST_PASS_GUESS = 8.0
# A result workbook's draft, and the age at which a pass removes one that a
# killed process left.
DRAFT_PATTERN = "*.xlsx.partial.xlsx"
STALE_DRAFT_SECONDS = 60


class Enough(BaseException):
    """Ends main once the run has its cycles; no Exception, so that keep-going
    does not take it for a failed cycle."""


class HandOver(BaseException):
    """Ends main here so that the next cycle runs in a process that is killed."""


# ---------------------------------------------------------------------------
# The clock


class Clock:
    """The run's clock: `sleep` for the module's `time`, `now` for the
    `datetime` main, the engine and the timer package read. `on_pause` is
    called before each pause of a pass with its number."""

    def __init__(self):
        self.now = START
        self.in_pass = False
        self.pauses = 0
        self.on_pause = None
        self.on_poll = None

    def sleep(self, seconds):
        if self.in_pass:
            self.pauses += 1
            if self.on_pause is not None:
                self.on_pause(self.pauses)
            self.now += datetime.timedelta(seconds=seconds)
            time.sleep(seconds * PAUSE_SCALE)
            return
        if self.on_poll is not None:
            self.on_poll()
        self.now += POLL_STEP
        time.sleep(0.001)

    def datetime_module(self):
        return stand_in_datetime(lambda: self.now)


# ---------------------------------------------------------------------------
# Resources of this process


def _server_socket_inodes(port):
    """Sockets of the in-process marketplace (its own connections come and go
    with the browser's keep-alive and are no resource of korvantis)."""
    inodes = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def descriptors(market_port):
    market = _server_socket_inodes(market_port)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if not (target.startswith("socket:[") and target[8:-1] in market):
            count += 1
    return count


def threads():
    """Threads of this process but the marketplace's request handlers."""
    status = Path("/proc/self/status").read_text()
    total = int(status.split("Threads:")[1].split()[0])
    handlers = sum(1 for thread in threading.enumerate()
                   if getattr(getattr(thread, "_target", None), "__name__", "")
                   == "process_request_thread")
    return total - handlers


def memory_kib():
    status = Path("/proc/self/status").read_text()
    return int(status.split("VmRSS:")[1].split()[0])


def stale_drafts(folders, pass_began):
    """Drafts of result workbooks that were already old when a pass began,
    which that pass should have removed."""
    return sum(1 for folder in folders for draft in Path(folder).glob(DRAFT_PATTERN)
               if draft.stat().st_mtime < pass_began - STALE_DRAFT_SECONDS)


def resources(market_port, drafts=0, chromedrivers=None):
    if chromedrivers is None:
        chromedrivers = len(chromedriver_processes(parent=os.getpid()))
    return {"descriptors": descriptors(market_port), "memory_kib": memory_kib(),
            "threads": threads(), "chromedrivers": chromedrivers, "drafts": drafts}


# ---------------------------------------------------------------------------
# Faults


def set_immutable(path, on):
    """Makes a file or folder unwritable, and writable again. Permissions do
    not stop root: as root it is made immutable instead."""
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i" if on else "-i", str(path)], check=True,
                       capture_output=True)
    else:
        os.chmod(path, (0o555 if on else 0o755) if os.path.isdir(path) else
                 (0o444 if on else 0o644))


class Faults:
    """Arms the faults drawn for a cycle and takes them back after its pass."""

    def __init__(self, run):
        self.run = run
        self.market = run.market
        self.new_ids = 0
        self.undo = []
        self.actions = {
            "sold": self._sold, "dialog never closes": self._dialog_never_closes,
            "slow dialog": self._slow_dialog, "slow pages": self._slow_pages,
            "HTTP 500": self._http_500, "Chromium killed": self._chromium_killed,
            "ChromeDriver killed": self._chromedriver_killed,
            "read-only results": self._read_only_results,
            "unwritable history": self._unwritable_history,
            "listing added": self._listing_added, "listing removed": self._listing_removed,
            "listing renamed": self._listing_renamed, "Ctrl+C": self._ctrl_c,
            "Ctrl+C after a confirm": self._ctrl_c_after_a_confirm,
        }

    @staticmethod
    def draw(rng):
        """None in about a third of the cycles, else one or two kinds."""
        if rng.random() < 0.3:
            return []
        return rng.sample(FAULT_KINDS, rng.choice((1, 1, 2)))

    def arm(self, kinds, rng):
        """Switches the marketplace's faults on; returns {pause number: actions}
        for the faults that strike mid-pass."""
        strikes = defaultdict(list)
        for kind in kinds:
            later = self.actions[kind](rng)
            if later is not None:
                strikes[rng.randint(1, LATEST_PAUSE)].append(later)
        return strikes

    def disarm(self):
        while self.undo:
            self.undo.pop()()

    # -- switches of the marketplace, for the whole pass -----------------------

    def _switch(self, on, off):
        self.market.set_faults(**on)
        self.undo.append(lambda: self.market.set_faults(**off))

    def _sold(self, rng):
        listing = rng.choice(self._listings_of(REPRICED_TITLES))
        self._switch({"sold_before_confirm": [listing["id"]]}, {"sold_before_confirm": []})
        # A sold listing is listed anew, so the shop keeps its items.
        self.undo.append(lambda: self._relist(listing))

    def _dialog_never_closes(self, rng):
        self._switch({"dialog_never_closes": True}, {"dialog_never_closes": False})

    def _slow_dialog(self, rng):
        self._switch({"dialog_delay": round(rng.uniform(0.3, 2.5), 2)}, {"dialog_delay": 0.0})

    def _slow_pages(self, rng):
        self._switch({"ready_delay": None, "ready_after_looks": rng.randint(3, 15)},
                     {"ready_delay": 0.0, "ready_after_looks": None})

    def _http_500(self, rng):
        self._switch({"server_error_loads": rng.randint(1, 4)}, {"server_error_loads": 0})

    def _ctrl_c_after_a_confirm(self, rng):
        def interrupt():
            self.market.on_bulk_price = None
            os.kill(os.getpid(), signal.SIGINT)

        self.market.on_bulk_price = interrupt
        self.undo.append(lambda: setattr(self.market, "on_bulk_price", None))

    # -- faults that strike at a pause of the pass -----------------------------

    def _chromium_killed(self, rng):
        return self.run.kill_browser

    def _chromedriver_killed(self, rng):
        def kill():
            for pid in chromedriver_processes(parent=os.getpid()):
                os.kill(pid, signal.SIGKILL)
        return kill

    def _read_only_results(self, rng):
        def turn():
            set_immutable(self.run.folder, True)
            self.undo.append(lambda: set_immutable(self.run.folder, False))
        return turn

    def _unwritable_history(self, rng):
        history = self.run.folder / reconcile.HISTORY_NAME

        def turn():
            if history.exists():
                set_immutable(history, True)
                self.undo.append(lambda: set_immutable(history, False))
        return turn

    def _listing_added(self, rng):
        title = rng.choice(REPRICED_TITLES)
        return lambda: self._add(title, round(rng.uniform(5, 40), 2))

    def _listing_removed(self, rng):
        def remove():
            spare = self._spare_listings()
            if spare:
                self.market.remove_listing(rng.choice(spare)["id"])
        return remove

    def _listing_renamed(self, rng):
        def rename():
            spare = self._spare_listings()
            if spare:
                listing = rng.choice(spare)
                others = [title for title in REPRICED_TITLES if title != listing["title"]]
                self.market.rename_listing(listing["id"], rng.choice(others))
        return rename

    def _ctrl_c(self, rng):
        return lambda: os.kill(os.getpid(), signal.SIGINT)

    # -- the shop ------------------------------------------------------------

    def _listings_of(self, titles):
        return [item for item in self.market.state()["listings"] if item["title"] in titles]

    def _spare_listings(self):
        """Listings of an item that has more than one, so none runs out."""
        listings = self._listings_of(REPRICED_TITLES)
        counts = Counter(item["title"] for item in listings)
        return [item for item in listings if counts[item["title"]] > 1]

    def _add(self, title, price):
        self.new_ids += 1
        self.market.add_listing({"id": f"n{self.new_ids}", "title": title, "price": price})

    def _relist(self, listing):
        if not any(item["id"] == listing["id"] for item in self.market.state()["listings"]):
            self._add(listing["title"], listing["price"])


# ---------------------------------------------------------------------------
# The run


class Run:
    def __init__(self, folder, cycles, seed, faults):
        self.folder = Path(folder)
        self.cycles_wanted = cycles
        self.rng = random.Random(seed)
        self.with_faults = faults
        self.clock = Clock()
        self.cycles = []
        self.console = []
        self.main_ended = Counter()
        self.cycle_name = None
        self.saved_instead = {}
        self.server = None
        self.market = None
        self.faults = None
        self.browser = None
        self.port = None
        self.kill_next = False

    # -- set-up --------------------------------------------------------------

    def write_price_book(self):
        pd.DataFrame(ROWS, columns=["name", "price", "sign", "floating"]).to_excel(
            self.folder / reconcile.PRICE_BOOK_NAME, index=False)

    def start_browser(self):
        self.browser = Chromium(port=self.port).start()
        self.port = self.browser.port

    def kill_browser(self):
        os.kill(self.browser.pid, signal.SIGKILL)

    def browser_alive(self):
        return self.browser.proc is not None and self.browser.proc.poll() is None

    def bind(self):
        fake_datetime = self.clock.datetime_module()
        schedule.datetime = fake_datetime
        korvantis.datetime = fake_datetime
        # main's steady clock is the real one: the run's clock only ever moves on.
        korvantis.time = types.SimpleNamespace(sleep=self.clock.sleep, monotonic=time.monotonic)
        korvantis.print = self.record_line
        korvantis.input = self.answer
        real_start = korvantis.start

        def start(*args):
            return self.pass_(real_start, args)

        korvantis.start = start
        self.clock.on_poll = self.between_cycles

    def answer(self, question):
        answers = {"price.xlsx路径：": str(self.folder / reconcile.PRICE_BOOK_NAME),
                   "每轮时间间隔（分钟）：": INTERVAL_MINUTES, "谷歌端口号：": self.port}
        return answers[question]

    def record_line(self, *values, **options):
        shown = shown_line(values)
        if isinstance(shown, list) and shown[:1] == [SAVED_INSTEAD_TEXT]:
            self.keep_saved_instead(shown[1])
        self.console.append({"cycle": self.cycle_name, "line": shown})

    def keep_saved_instead(self, path):
        # Kept in memory: the result folder may be read-only right now.
        self.saved_instead[Path(path).name] = Path(path).read_bytes()

    # -- a cycle -------------------------------------------------------------

    def pass_(self, real_start, args):
        self.cycle_name = Path(args[5]).name
        # The last cycle has none, so that lines waiting in memory reach the
        # history before the run ends.
        last = len(self.cycles) + 1 >= self.cycles_wanted
        kinds = self.faults.draw(self.rng) if self.with_faults and not last else []
        strikes = self.faults.arm(kinds, self.rng)
        self.clock.on_pause = lambda number: [strike() for strike in strikes.pop(number, ())]
        self.clock.in_pass, self.clock.pauses = True, 0
        error, began = None, time.time()
        try:
            return real_start(*args)
        except BaseException as caught:
            error = type(caught).__name__
            raise
        finally:
            self.clock.in_pass, self.clock.on_pause = False, None
            self.faults.disarm()
            if not self.browser_alive():
                self.browser.stop()
                self.start_browser()
            drafts = stale_drafts((self.folder, tempfile.gettempdir()), began)
            self.cycles.append({"name": self.cycle_name, "began": began, "ended": time.time(),
                                "faults": kinds, "error": error,
                                "resources": resources(self.server.port, drafts)})
            self.draw_kill()

    def draw_kill(self):
        """Whether the next cycle is killed; never the last one."""
        next_is_last = len(self.cycles) + 1 >= self.cycles_wanted
        self.kill_next = (self.with_faults and not next_is_last
                          and self.rng.random() < KILL_CHANCE)

    def between_cycles(self):
        if len(self.cycles) >= self.cycles_wanted:
            raise Enough()
        if self.kill_next:
            raise HandOver()

    def run_main(self):
        """main until the run has its cycles; started again whenever it ends."""
        while len(self.cycles) < self.cycles_wanted:
            schedule.clear()
            try:
                korvantis.main()
            except Enough:
                return
            except HandOver:
                self.killed_cycle()
                continue
            except KeyboardInterrupt:
                self.main_ended["Ctrl+C"] += 1
            except Exception as error:  # the first cycle of a main failed: it ends main
                self.main_ended[type(error).__name__] += 1
            self.clock.now += RESTART_GAP

    def pass_seconds(self):
        """How long a quiet pass has lasted here, the median."""
        quiet = sorted(cycle["ended"] - cycle["began"] for cycle in self.cycles
                       if not cycle["faults"] and not cycle["error"])
        return quiet[len(quiet) // 2] if quiet else FIRST_PASS_GUESS

    def killed_cycle(self):
        """The next cycle in a korvantis process of its own, killed with
        SIGKILL at a random instant of it; its console lines and resources
        are recorded as any cycle's."""
        self.kill_next = False
        started = time.time()
        child = KorvantisProcess(self.folder, self.clock.now, self.port)
        try:
            name, began = child.wait_for_cycle()
            time.sleep(self.rng.uniform(0, KILL_SPAN * self.pass_seconds()))
            ended = child.kill()
        finally:
            child.end()
        self.console += [{"cycle": name, "line": line} for line in child.lines]
        # A ChromeDriver that outlives the kill is counted, then ended here.
        left = child.chromedrivers_after_kill()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.cycles.append({"name": name, "began": began, "ended": ended,
                            "faults": ["killed"], "error": "killed",
                            "resources": resources(self.server.port, chromedrivers=len(left))})
        self.draw_kill()
        # The killed process's clock went on by its pauses at most.
        self.clock.now += datetime.timedelta(seconds=(ended - started) / PAUSE_SCALE) + RESTART_GAP

    def save_records(self):
        kept = self.folder / reconcile.SAVED_INSTEAD_FOLDER
        kept.mkdir(exist_ok=True)
        for name, content in self.saved_instead.items():
            (kept / name).write_bytes(content)
        (self.folder / reconcile.CHANGES_NAME).write_text(
            json.dumps(self.market.changes(), ensure_ascii=False), encoding="utf-8")
        (self.folder / reconcile.RENAMES_NAME).write_text(
            json.dumps(self.market.state()["renames"], ensure_ascii=False), encoding="utf-8")
        (self.folder / reconcile.CYCLES_NAME).write_text(
            json.dumps(self.cycles, ensure_ascii=False), encoding="utf-8")
        with open(self.folder / reconcile.CONSOLE_NAME, "w", encoding="utf-8") as fh:
            for entry in self.console:
                fh.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def __call__(self):
        self.write_price_book()
        seed = {"page_size": PAGE_SIZE,
                "listings": [{"id": i, "title": t, "price": p} for i, t, p in LISTINGS]}
        self.server = serve(seed)
        self.market = self.server.market
        self.faults = Faults(self)
        self.start_browser()
        os.environ.update(KORVANTIS_LISTINGS_URL=self.server.listings_url,
                          KORVANTIS_CHROMEDRIVER=CHROMEDRIVER, KORVANTIS_KEEP_GOING="1",
                          SE_OFFLINE="true", SE_AVOID_STATS="true")
        for name in ("KORVANTIS_HISTORY", "KORVANTIS_DRY_RUN", "KORVANTIS_NOTIFY"):
            os.environ.pop(name, None)
        self.bind()
        try:
            self.run_main()
        finally:
            self.faults.disarm()
            schedule.clear()
            self.save_records()
            self.browser.stop()
            self.server.stop()


# ---------------------------------------------------------------------------
# A korvantis process that is killed


def shown_line(values):
    """A console line as the records keep it: a text, or a list of texts
    for a line of several values (date-times in ISO form)."""
    line = values[0] if len(values) == 1 else values
    if isinstance(line, tuple):
        return [value.isoformat() if isinstance(value, datetime.datetime) else str(value)
                for value in line]
    return str(line)


class KorvantisProcess:
    """korvantis's main in a process of its own (this file with
    ``--korvantis``), in a session of its own so that its ChromeDriver can be
    found after it is killed. Its console lines and the name of its cycle
    come as JSON lines on its standard output."""

    def __init__(self, folder, now, port):
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), "--korvantis", now.isoformat(),
             str(port)],
            cwd=folder, stdout=subprocess.PIPE, text=True, encoding="utf-8",
            start_new_session=True)
        self.entries = queue.Queue()
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            self.entries.put(json.loads(text))
        self.entries.put(None)

    def wait_for_cycle(self, timeout=120):
        """The name of the cycle's result workbook and the time its pass
        began, once the process has begun it."""
        deadline = time.monotonic() + timeout
        while True:
            entry = self.entries.get(timeout=max(0.1, deadline - time.monotonic()))
            if entry is None:
                raise RuntimeError("the korvantis process ended before its cycle began")
            if "cycle" in entry:
                return entry["cycle"], time.time()
            self.lines.append(entry["line"])

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        return time.time()

    def end(self):
        if self.proc.poll() is None:
            self.kill()
        self.reader.join(10)
        while not self.entries.empty():
            entry = self.entries.get()
            if entry is not None and "line" in entry:
                self.lines.append(entry["line"])

    def chromedrivers_after_kill(self, wait=5):
        """The process's ChromeDrivers still alive once they have had `wait`
        seconds to die with it."""
        deadline = time.monotonic() + wait
        while chromedriver_processes(session=self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return chromedriver_processes(session=self.proc.pid)


def run_korvantis(now, port):
    """korvantis's main as the killed process runs it: the run's folder is
    the working folder, the clock starts at `now`, and each console line and
    the start of the pass go to standard output until the process is killed."""
    folder = Path.cwd()
    clock = Clock()
    clock.now = datetime.datetime.fromisoformat(now)
    fake_datetime = clock.datetime_module()
    schedule.datetime = fake_datetime
    korvantis.datetime = fake_datetime
    korvantis.time = types.SimpleNamespace(sleep=clock.sleep, monotonic=time.monotonic)

    def emit(entry):
        sys.stdout.write(json.dumps(entry, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    answers = {"price.xlsx路径：": str(folder / reconcile.PRICE_BOOK_NAME),
               "每轮时间间隔（分钟）：": INTERVAL_MINUTES, "谷歌端口号：": port}
    korvantis.print = lambda *values, **options: emit({"line": shown_line(values)})
    korvantis.input = answers.__getitem__
    real_start = korvantis.start

    def start(*args):
        emit({"cycle": Path(args[5]).name})
        clock.in_pass = True
        try:
            return real_start(*args)
        finally:
            clock.in_pass = False

    korvantis.start = start
    korvantis.main()


# ---------------------------------------------------------------------------
# Figures


def figures(run, disagreements, history_lines, seconds):
    faults = Counter(kind for cycle in run.cycles for kind in cycle["faults"])
    failed = Counter(cycle["error"] for cycle in run.cycles if cycle["error"])
    curves = {key: [cycle["resources"][key] for cycle in run.cycles]
              for key in ("descriptors", "memory_kib", "threads", "chromedrivers", "drafts")}
    return {
        "cycles": len(run.cycles),
        "seconds": round(seconds),
        "faults": dict(sorted(faults.items())),
        "cycles without faults": sum(1 for cycle in run.cycles if not cycle["faults"]),
        "passes ended by": dict(sorted(failed.items())),
        "main ended by": dict(sorted(run.main_ended.items())),
        "records": {"history lines": history_lines, "changes": len(run.market.changes()),
                    "result workbooks": len({cycle["name"] for cycle in run.cycles})},
        "disagreements": [str(found) for found in disagreements],
        "resources": {key: {"first": values[0], "last": values[-1], "max": max(values)}
                      for key, values in curves.items() if values},
        "memory growth kib per pass": round(slope(curves["memory_kib"]), 1),
        "drafts left at the end": sum(1 for folder in (run.folder, run.folder / "tmp")
                                      for _ in folder.glob(DRAFT_PATTERN)),
    }


def slope(values):
    """Least-squares growth per step of a series (0 for fewer than two)."""
    if len(values) < 2:
        return 0.0
    mean_x, mean_y = (len(values) - 1) / 2, sum(values) / len(values)
    spread = sum((x - mean_x) ** 2 for x in range(len(values)))
    return sum((x - mean_x) * (y - mean_y) for x, y in enumerate(values)) / spread


def print_figures(block):
    print(f"cycles            {block['cycles']} in {block['seconds']} s")
    print(f"faults            {block['faults'] or 'none'} "
          f"({block['cycles without faults']} cycles without)")
    print(f"passes ended by   {block['passes ended by'] or 'nothing'}")
    print(f"main ended by     {block['main ended by'] or 'nothing'}")
    print("records           " + ", ".join(f"{key} {value}"
                                           for key, value in block["records"].items()))
    print(f"disagreements     {len(block['disagreements'])}")
    for line in block["disagreements"]:
        print("  " + line)
    print("resources         first / last / max")
    for key, values in block["resources"].items():
        print(f"  {key:15} {values['first']} / {values['last']} / {values['max']}")
    print(f"  memory grew {block['memory growth kib per pass']} KiB a pass (least squares)")
    print(f"drafts left       {block['drafts left at the end']} at the end "
          f"(each younger than {STALE_DRAFT_SECONDS} s: a pass removes older ones)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-faults", action="store_true", help="run without faults")
    parser.add_argument("--records", help="keep the records in this folder (made if missing)")
    parser.add_argument("--json", help="write the figure block to this file as JSON")
    parser.add_argument("--korvantis", nargs=2, metavar=("CLOCK", "PORT"),
                        help="run korvantis as a killed cycle does (used by the run itself)")
    args = parser.parse_args(argv)
    if args.korvantis:
        run_korvantis(*args.korvantis)
        return 0

    # A run started in the background of a script inherits SIGINT ignored;
    # the Ctrl+C faults need the handler a terminal gives.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    keep = args.records is not None
    folder = Path(args.records) if keep else Path(tempfile.mkdtemp(prefix="korvantis-soak-"))
    folder.mkdir(parents=True, exist_ok=True)
    if any(folder.iterdir()):
        parser.error(f"the records folder {folder} is not empty")
    temporary = folder / "tmp"
    temporary.mkdir(exist_ok=True)
    # The port claim and the tables saved instead stay in the run's folder.
    os.environ["TMPDIR"] = tempfile.tempdir = str(temporary)
    began = time.monotonic()
    run = Run(folder, args.cycles, args.seed, not args.no_faults)
    try:
        run()
        disagreements = reconcile.reconcile(folder)
        history_lines = len(reconcile.read_history(folder / reconcile.HISTORY_NAME))
        block = figures(run, disagreements, history_lines, time.monotonic() - began)
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    print_figures(block)
    if args.json:
        Path(args.json).write_text(json.dumps(block, ensure_ascii=False, indent=1),
                                   encoding="utf-8")
    return 1 if block["disagreements"] else 0


if __name__ == "__main__":
    sys.exit(main())

"""Benchmark of korvantis-report: a month of cycles over 100 items.

Writes a synthetic price history of 100 items, a cycle every 30 minutes for
30 days (1,440 cycles, about 170,000 lines: some items are changed on two
result pages), runs the korvantis-report command on it as a seller would
(a new interpreter each time, imports included) and opens the page in a
headless Chromium.

    .venv/bin/python bench/report.py

Prints the figures of this one run against the aims: the page within 5 s,
at most 10 MB, and opened by Chromium (its load event) within 2 s. A missed
aim is reported, not turned into a failure.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from testkit.browser import headless_chrome  # noqa: E402
from testkit.histories import history_bytes, synthetic_lines  # noqa: E402

ITEMS = 100
CYCLES = 30 * 48
RUNS = 3
TIME_AIM = 5.0
SIZE_AIM = 10 * 1024 * 1024
OPEN_AIM = 2.0


def verdict(met):
    return "met" if met else "MISSED"


def timed_report(history, page):
    command = str(Path(sys.executable).with_name("korvantis-report"))
    started = time.perf_counter()
    subprocess.run([command, str(history), "-o", str(page)], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def opening_time(page):
    """Seconds from navigation to the load event of the page in Chromium."""
    driver = headless_chrome()
    try:
        driver.get(page.as_uri())
        return driver.execute_script(
            "const t = performance.getEntriesByType('navigation')[0];"
            "return t.loadEventEnd / 1000;")
    finally:
        driver.quit()


def main():
    print("korvantis-report benchmark")
    print(f"  load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as folder:
        history = Path(folder) / "korvantis-history.csv"
        page = Path(folder) / "korvantis-report.html"
        content = history_bytes(synthetic_lines(ITEMS, CYCLES))
        history.write_bytes(content)
        lines = content.count(b"\r\n") - 1
        print(f"  history: {ITEMS} items x {CYCLES} cycles, {lines:,} lines, "
              f"{len(content) / 1024 ** 2:.1f} MB")
        times = [timed_report(history, page) for _ in range(RUNS)]
        size = page.stat().st_size
        opened = opening_time(page)
    median = statistics.median(times)
    print(f"  report command, {RUNS} runs: {', '.join(f'{t:.2f} s' for t in times)}")
    print(f"  median time     {median:6.2f} s   ratio to aim {median / TIME_AIM:.2f} "
          f"(aim <= {TIME_AIM:g} s)  {verdict(median <= TIME_AIM)}")
    print(f"  page size       {size / 1024 ** 2:6.2f} MB  ratio to aim {size / SIZE_AIM:.2f} "
          f"(aim <= {SIZE_AIM / 1024 ** 2:g} MB)  {verdict(size <= SIZE_AIM)}")
    print(f"  opened in Chromium {opened:6.2f} s   ratio to aim {opened / OPEN_AIM:.2f} "
          f"(aim <= {OPEN_AIM:g} s)  {verdict(opened <= OPEN_AIM)}")
    print(f"  load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

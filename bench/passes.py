"""What passes leave behind in a process that runs them for weeks: many
``korvantis.start`` calls in one process, each attaching to a headless
Chromium through its own ChromeDriver and stopping it at its end. The pass
itself is a stand-in that does nothing, and the clock does not sleep, so
that only what start opens and stops around a pass is measured.

By default the collector is off while the passes run, as on a quiet process
where it seldom runs: what only a collection would free shows as growth.
``--collector`` leaves it on, as a busy process has it.

    .venv/bin/python bench/passes.py              # 200 passes, no collection
    .venv/bin/python bench/passes.py --collector  # 200 passes, collections as usual
    .venv/bin/python bench/passes.py --passes 50

Prints the open descriptors and the resident memory after the first pass,
at every tenth of the run, and at the end, with first/last/max. Linux only
(it reads /proc/self). Exits 0 when every pass ran.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from localmarket.chromium import Chromium  # noqa: E402
from localmarket.server import serve  # noqa: E402
from testkit.browser import CHROMEDRIVER  # noqa: E402

SEED = {"listings": [{"id": "a1", "title": "Dragon Egg", "price": 10.0}]}


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def bind_stand_ins(korvantis):
    korvantis.time = types.SimpleNamespace(sleep=lambda seconds: None)
    korvantis.print = lambda *values, **options: None
    korvantis.get_res = lambda *args: None


def run(passes, collector):
    import korvantis

    bind_stand_ins(korvantis)
    with serve(SEED) as market, Chromium() as browser:
        def one_pass():
            korvantis.start(2, "", "", None, None, "res.xlsx", 0, market.listings_url,
                            CHROMEDRIVER, browser.port)

        gc.collect()
        if not collector:
            gc.disable()
        try:
            samples = []
            for number in range(1, passes + 1):
                one_pass()
                if number == 1 or number % max(1, passes // 10) == 0 or number == passes:
                    samples.append((number, descriptors(), resident_kib()))
        finally:
            gc.enable()
    return samples


def report(samples):
    print(f"{'pass':>6} {'descriptors':>12} {'resident KiB':>13}")
    for number, fds, kib in samples:
        print(f"{number:>6} {fds:>12} {kib:>13}")
    for label, column in (("descriptors", 1), ("resident KiB", 2)):
        values = [sample[column] for sample in samples]
        print(f"{label}: first {values[0]}, last {values[-1]}, max {max(values)}")
    passes = samples[-1][0] - samples[0][0]
    if passes:
        growth = (samples[-1][2] - samples[0][2]) / passes
        print(f"resident growth after the first pass: {growth:.1f} KiB a pass")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--passes", type=int, default=200)
    parser.add_argument("--collector", action="store_true",
                        help="leave the cyclic garbage collector on")
    args = parser.parse_args(argv)
    os.environ.setdefault("SE_OFFLINE", "true")
    os.environ.setdefault("SE_AVOID_STATS", "true")
    report(run(args.passes, args.collector))
    return 0


if __name__ == "__main__":
    sys.exit(main())

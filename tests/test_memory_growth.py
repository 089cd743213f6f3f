"""The memory of one korvantis process over many real cycles (bench/memory.py)
in short: sixty cycles of main, as a process of its own, against the local
marketplace in a headless Chromium. Its resident memory must not grow much
over the last half, nor its descriptors by more than two.

The benchmark's figure to hold is 5 kB a cycle over the last half of a long
run. Over cycles 30 to 60 the process still fills bounded caches, and a
machine that other work shares makes the readings noisy, so the guard allows
four times that; the work table kept every cycle grows the process by about
33 kB a cycle, well above it.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from facts import CHROMEDRIVER
from localmarket.chromium import find_chromium

BENCH = Path(__file__).resolve().parents[1] / "bench"
CYCLES = 60
MOST_KB_A_CYCLE = 20.0


@pytest.mark.browser
@pytest.mark.soak
def test_sixty_cycles_of_main_keep_memory_and_descriptors_flat(tmp_path):
    if find_chromium() is None or not os.path.exists(CHROMEDRIVER):
        pytest.skip("no Chromium or no ChromeDriver")
    figures_file = tmp_path / "figures.json"
    env = dict(os.environ, KORVANTIS_CHROMEDRIVER=CHROMEDRIVER, SE_OFFLINE="true",
               SE_AVOID_STATS="true", PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, str(BENCH / "memory.py"), "--cycles", str(CYCLES),
                           "--no-tracemalloc", "--json", str(figures_file)],
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=1200)
    assert figures_file.exists(), (done.returncode, done.stdout[-3000:], done.stderr[-3000:])
    figures = json.loads(figures_file.read_text(encoding="utf-8"))
    shown = done.stdout[-1500:]
    print(shown)  # the figures of the run, for the log of a run that passed
    assert figures["cycles"] == CYCLES, shown
    assert figures["descriptors"]["max"] <= figures["descriptors"]["first"] + 2, shown
    assert figures["last_half_kb_a_cycle"] <= MOST_KB_A_CYCLE, shown

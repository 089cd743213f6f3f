"""The demo, the first command of the README, run whole: a dry run and a live
cycle against the local marketplace in a headless Chromium, then the report
page. The demo checks itself: it exits 0 only when every listing that had to
be repriced was, inside its band, no other listing changed, and the report
page was written."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# A long run, with a browser of its own: the first stage of the test command
# runs it, once.
pytestmark = [pytest.mark.soak, pytest.mark.browser,
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="the demo starts Debian's Chromium and ChromeDriver")]


def test_the_demo_reprices_its_shop_and_writes_the_report_page(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py"),
                           "--folder", str(tmp_path / "demo")],
                          capture_output=True, text=True, timeout=20 * 60,
                          env=dict(os.environ, SE_OFFLINE="true", SE_AVOID_STATS="true"))

    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert "demo passed" in done.stdout
    [page] = re.findall(r"^report page of the price history: (.+)$", done.stdout, re.MULTILINE)
    assert Path(page).is_file()
    assert Path(page).parent == tmp_path / "demo"

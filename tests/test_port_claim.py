"""Two korvantis processes started against one browser: the second is refused
while the first holds the browser's port, and gets it once the first is done.
No browser is needed: the first process holds the claim inside a stand-in
`init`, which start calls with the claim taken."""

import subprocess
import sys

import pytest

import korvantis
from facts import OFFLINE_LISTINGS_URL
from helpers import Marker

# A port no test's browser uses: the claim is a file named after it in the
# suite's temporary folder, which the child shares (TMPDIR).
PORT = "47213"

HOLDER = """
import sys
import korvantis

def init(*args):
    print("HOLDING", flush=True)
    sys.stdin.readline()
    raise SystemExit(0)

korvantis.init = init
korvantis.start(2, "", "", None, None, "res.xlsx", 0, "http://127.0.0.1:9/", "chromedriver.exe",
                sys.argv[1])
"""

REFUSAL = (f"another korvantis process is repricing through the browser at port {PORT}: "
           "only one repricer may work on a browser at a time")


class Attached(Exception):
    """Raised by the stand-in init: the claim was taken and start went on."""


def refuse_init(*args):
    raise Attached


def start(monkeypatch):
    monkeypatch.setattr(korvantis, "init", refuse_init)
    korvantis.start(2, "", "", Marker("df"), Marker("key_words"), "res.xlsx", 0,
                    OFFLINE_LISTINGS_URL, "chromedriver.exe", PORT)


def test_a_second_process_is_refused_the_port_until_the_first_lets_it_go(monkeypatch):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, PORT], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        # The begin line comes first, then the claim is held.
        assert "HOLDING" in [holder.stdout.readline().strip() for _ in range(2)]
        with pytest.raises(RuntimeError) as refused:
            start(monkeypatch)
        assert str(refused.value) == REFUSAL
        # Said alone; it may pass once the other process ends.
        assert (refused.value.korvantis_said, refused.value.korvantis_same_next_time) == (
            True, False)
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0

    with pytest.raises(Attached):
        start(monkeypatch)

"""Console lines and questions on a console whose encoding cannot hold them,
as on Windows with the output redirected (Task Scheduler, `> log.txt`): the
code page of a Western Windows (cp1252) holds no Chinese, that of a Chinese
one (GBK) no emoji. What the encoding cannot hold is replaced, the rest is
written, and the work goes on. Each case runs in a child process whose
standard streams are pipes in that encoding, so that the interpreter's own
streams (and not a stand-in) write the lines."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from facts import (
    BAD_SIGN_TEXT,
    INTERVAL_QUESTION,
    INTERVAL_REFUSAL,
    OFFLINE_LISTINGS_URL,
    PATH_QUESTION,
)

# The child imports the tests' modules, and the kit they import, from here.
TESTS = Path(__file__).resolve().parent
IMPORTED_FROM = [str(TESTS), str(TESTS.parent)]

# A name with an emoji (no code page holds it) and a row with a bad sign,
# whose console line is Chinese.
PASS_CHILD = """
import json, os, sys
sys.path[:0] = sys.argv[1:]
import korvantis
from facts import OFFLINE_LISTINGS_URL
from stand_ins import Events, FixedRandom, RecordingClock, ScriptedDriver, listing_page, work_table
from helpers import statuses

events = Events()
korvantis.time = RecordingClock(events)
korvantis.random = FixedRandom(events)
driver = ScriptedDriver(events)
name = "Dragon Egg \\N{DRAGON}"
driver.results[name] = [listing_page(name)]
table = work_table([(name, 10, "+-", 0.1), ("Storm Bow", 5, "*", 0.1)], events=events)
korvantis.get_res(2, OFFLINE_LISTINGS_URL, "", "", table, table["name"].values, "res.xlsx", 0,
                  OFFLINE_LISTINGS_URL, driver, ["tab"])
with open("outcome.json", "w") as outcome:
    json.dump({"statuses": statuses(table), "changes": len(driver.changes)}, outcome)
"""


def shown(text, encoding):
    """`text` as a console in `encoding` shows it: each character it cannot
    hold replaced, as its "replace" error handler does."""
    return text.encode(encoding, "replace").decode(encoding)


def run_child(tmp_path, encoding, *args, stdin=b""):
    env = dict(os.environ, PYTHONIOENCODING=encoding)
    return subprocess.run([sys.executable, "-c", *args], input=stdin, capture_output=True,
                          cwd=tmp_path, env=env, timeout=120)


@pytest.mark.parametrize("encoding", ["cp1252", "gbk", "utf-8"])
def test_questions_that_the_console_cannot_hold_are_asked_all_the_same(tmp_path, encoding):
    result = run_child(tmp_path, encoding, "import korvantis; korvantis.main()",
                       stdin=b"price.xlsx\n0\n")

    stderr = result.stderr.decode(encoding).splitlines()
    assert result.returncode == 1
    assert stderr[-1] == "ValueError: " + INTERVAL_REFUSAL.format(0), stderr
    assert result.stdout.decode(encoding) == (shown(PATH_QUESTION, encoding) +
                                              shown(INTERVAL_QUESTION, encoding))


@pytest.mark.parametrize("encoding", ["cp1252", "gbk", "utf-8"])
def test_lines_that_the_console_cannot_hold_end_no_row(tmp_path, encoding, monkeypatch):
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
    result = run_child(tmp_path, encoding, PASS_CHILD, *IMPORTED_FROM)

    assert result.returncode == 0, result.stderr.decode(encoding)
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    # The emoji's row is repriced, the bad sign's row gets its status: the
    # same as on a console that holds every line.
    assert outcome == {"statuses": [[0, 1], [3, 0]], "changes": 1}
    lines = result.stdout.decode(encoding).splitlines()
    assert shown("Dragon Egg \N{DRAGON}", encoding) in lines
    assert shown(BAD_SIGN_TEXT, encoding) in lines

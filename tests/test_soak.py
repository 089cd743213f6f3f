"""The long run with faults (bench/soak.py) in short, and its reconciliation
(bench/reconcile.py): a run without faults reconciles exactly, every record
planted false in it is reported as exactly that disagreement, and a seeded
run of thirty cycles with faults at random reconciles with none.

Both bench modules are used as the benchmark uses them: the run as a process
of its own (its clock, signals and resources are its own), the
reconciliation imported from its file.
"""

import csv
import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from facts import CHROMEDRIVER
from localmarket.chromium import find_chromium

BENCH = Path(__file__).resolve().parents[1] / "bench"


def bench_module(name):
    spec = importlib.util.spec_from_file_location(f"bench_{name}", BENCH / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


reconcile = bench_module("reconcile")


def soak(folder, *args):
    """Runs bench/soak.py with its records in `folder`; returns its figure block."""
    if find_chromium() is None or not os.path.exists(CHROMEDRIVER):
        pytest.skip("no Chromium or no ChromeDriver")
    figures = folder.parent / (folder.name + ".json")
    env = dict(os.environ, KORVANTIS_CHROMEDRIVER=CHROMEDRIVER, SE_OFFLINE="true",
               SE_AVOID_STATS="true", PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, str(BENCH / "soak.py"), "--records", str(folder),
                           "--json", str(figures), *args],
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=1800)
    assert figures.exists(), (done.returncode, done.stdout, done.stderr[-3000:])
    block = json.loads(figures.read_text(encoding="utf-8"))
    return done.returncode, block, done.stdout


@pytest.fixture(scope="module")
def clean_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("soak") / "clean"
    code, block, out = soak(folder, "--cycles", "4", "--no-faults")
    return folder, code, block, out


def cycle_names(folder):
    return [entry["name"] for entry in json.loads((folder / reconcile.CYCLES_NAME).read_text())]


def found(folder):
    return [(d.kind, d.cycle, d.item) for d in reconcile.reconcile(folder)]


@pytest.mark.browser
@pytest.mark.soak
def test_a_run_without_faults_reconciles_exactly(clean_run):
    folder, code, block, out = clean_run
    assert (code, block["disagreements"]) == (0, []), out
    # Four cycles of five rows: three items repriced (one on two pages), one
    # not found, one with near misses only; every line and change counted.
    assert block["cycles"] == 4 and block["faults"] == {}
    assert block["records"] == {"history lines": 24, "changes": 20, "result workbooks": 4}
    assert found(folder) == []
    assert "disagreements     0" in out


# ---------------------------------------------------------------------------
# Records planted false


def edit_history(folder, edit):
    path = folder / reconcile.HISTORY_NAME
    rows = list(csv.reader(io.StringIO(path.read_text(encoding="utf-8-sig"))))
    rows = [rows[0]] + edit(rows[1:])
    out = io.StringIO()
    csv.writer(out, lineterminator="\r\n").writerows(rows)
    path.write_text(out.getvalue(), encoding="utf-8-sig")


def of_page(row, cycle, item, page):
    return row[1:3] == [cycle, item] and row[4] == page


def line_of(rows, cycle, item, page="1"):
    """The line of a page's change as seen through, not the `sent` line before it."""
    return next(row for row in rows if of_page(row, cycle, item, page) and row[3] != "sent")


def plant_false_line(folder, cycles):
    edit_history(folder, lambda rows: rows + [
        ["2031-05-06 07:01:30", cycles[0], "Shadow Blade", "repriced", "1", "1", "30.00",
         "33.00", "31.11", "", ""]])
    return [("repriced without change", cycles[0], "Shadow Blade")]


def plant_missing_line(folder, cycles):
    edit_history(folder, lambda rows: [
        row for row in rows if not of_page(row, cycles[1], "Phoenix Feather", "2")])
    return [("change without line", "", "Phoenix Feather")]


# Killed between the confirm and the outcome's line: the `sent` line alone
# says the change may have been made.
def plant_kill_after_the_confirm(folder, cycles):
    edit_history(folder, lambda rows: [
        row for row in rows if row is not line_of(rows, cycles[1], "Phoenix Feather", "2")])
    return []


# Killed before the click went out: a `sent` line claims no change.
def plant_kill_before_the_click(folder, cycles):
    edit_history(folder, lambda rows: rows + [
        ["2031-05-06 07:01:30", cycles[0], "Shadow Blade", "sent", "1", "1", "30.00",
         "33.00", "31.11", "", "30.50"]])
    return []


def set_field(cycle, item, column, value):
    def edit(rows):
        line_of(rows, cycle, item)[column] = value
        return rows
    return edit


def plant_wrong_price(folder, cycles):
    # A cent above the top of the line's band: no draw of the run gives it.
    def edit(rows):
        line = line_of(rows, cycles[2], "Dragon Egg")
        line[8] = f"{float(line[7]) + 0.01:.2f}"
        return rows
    edit_history(folder, edit)
    return [("different change", cycles[2], "Dragon Egg")]


def plant_wrong_listings(folder, cycles):
    edit_history(folder, set_field(cycles[2], "Dragon Egg", 5, "1"))
    return [("different change", cycles[2], "Dragon Egg")]


def plant_unconfirmed_at_another_price(folder, cycles):
    def edit(rows):
        line = line_of(rows, cycles[1], "Phoenix Feather", "2")
        line[3], line[8] = "unconfirmed", "6.41"
        return rows
    edit_history(folder, edit)
    # The change has no line, and the row repriced in the workbook and the
    # summary has an unconfirmed page in the history.
    return [("change without line", "", "Phoenix Feather"),
            ("workbook", cycles[1], "Phoenix Feather"), ("summary", cycles[1], "")]


def plant_listing_of_another_title(folder, cycles):
    path = folder / reconcile.CHANGES_NAME
    changes = json.loads(path.read_text(encoding="utf-8"))
    entry = next(entry for entry in changes if entry["title"] == "Dragon Egg")
    entry["title"] = "Golden dragon egg"
    path.write_text(json.dumps(changes), encoding="utf-8")
    return [("repriced without change", cycles[0], "Dragon Egg"),
            ("change without line", "", "Golden dragon egg")]


def plant_workbook_status(folder, cycles):
    path = folder / cycles[1]
    table = pd.read_excel(path)
    table.loc[table["name"] == "Storm Bow", "sign2"] = 2
    table.to_excel(path, index=False)
    return [("workbook", cycles[1], "Storm Bow")]


def plant_workbook_repriced(folder, cycles):
    path = folder / cycles[3]
    table = pd.read_excel(path)
    table.loc[table["name"] == "Unicorn Horn", ["sign2", "modified"]] = [0, 1]
    table.to_excel(path, index=False)
    return [("workbook", cycles[3], "Unicorn Horn")]


def plant_summary(folder, cycles):
    path = folder / reconcile.CONSOLE_NAME
    entries = reconcile.read_console(folder)
    summary = next(entry for entry in entries
                   if entry["cycle"] == cycles[0] and entry["line"][0] == reconcile.SUMMARY_TEXT)
    summary["line"][1] = "repriced 4, not found 1"
    path.write_text("".join(json.dumps(entry, ensure_ascii=False) + "\n" for entry in entries),
                    encoding="utf-8")
    return [("summary", cycles[0], "")]


def plant_chromedriver_left(folder, cycles):
    path = folder / reconcile.CYCLES_NAME
    entries = json.loads(path.read_text(encoding="utf-8"))
    entries[3]["resources"]["chromedrivers"] = 1
    path.write_text(json.dumps(entries), encoding="utf-8")
    return [("resources", cycles[3], "ChromeDriver")]


def plant_stale_draft(folder, cycles):
    edit_cycles(folder, lambda entries: entries[1]["resources"].update(drafts=1))
    return [("resources", cycles[1], "drafts")]


def edit_cycles(folder, edit):
    path = folder / reconcile.CYCLES_NAME
    entries = json.loads(path.read_text(encoding="utf-8"))
    edit(entries)
    path.write_text(json.dumps(entries), encoding="utf-8")


def mark_killed(folder, cycle):
    def edit(entries):
        entry = next(entry for entry in entries if entry["name"] == cycle)
        entry["error"] = "killed"
    edit_cycles(folder, edit)


def plant_workbook_behind(killed):
    """The result workbook of a cycle shows a row still to do that the
    history has an outcome for: as a kill between the two leaves it, or as a
    fault would."""
    def plant(folder, cycles):
        path = folder / cycles[1]
        table = pd.read_excel(path)
        table.loc[table["name"] == "Unicorn Horn", ["sign2", "modified"]] = [0, 0]
        table.to_excel(path, index=False)
        if killed:
            mark_killed(folder, cycles[1])
            return []
        return [("workbook", cycles[1], "Unicorn Horn")]
    plant.__name__ = f"plant_workbook_behind{'_in_a_killed_cycle' if killed else ''}"
    return plant


def plant_workbook_missing(killed):
    """A cycle with history lines has no result workbook: a kill before its
    first write leaves none."""
    def plant(folder, cycles):
        (folder / cycles[2]).unlink()
        if killed:
            mark_killed(folder, cycles[2])
            return []
        return [("workbook", cycles[2], "")]
    plant.__name__ = f"plant_workbook_missing{'_in_a_killed_cycle' if killed else ''}"
    return plant


def plant_resources_grown(kind, by):
    def plant(folder, cycles):
        path = folder / reconcile.CYCLES_NAME
        entries = json.loads(path.read_text(encoding="utf-8"))
        for entry in entries:
            entry["resources"][kind] = entries[0]["resources"][kind]
        for entry in entries[2:]:
            entry["resources"][kind] += by
        path.write_text(json.dumps(entries), encoding="utf-8")
        return [("resources", cycles[2], kind)] if by > reconcile.RESOURCE_MARGIN else []
    plant.__name__ = f"plant_{kind}_grown_by_{by}"
    return plant


@pytest.mark.browser
@pytest.mark.soak
@pytest.mark.parametrize("plant", [
    plant_false_line, plant_missing_line, plant_kill_after_the_confirm,
    plant_kill_before_the_click, plant_wrong_price, plant_wrong_listings,
    plant_unconfirmed_at_another_price, plant_listing_of_another_title, plant_workbook_status, plant_workbook_repriced,
    plant_summary, plant_chromedriver_left, plant_stale_draft,
    plant_workbook_behind(False), plant_workbook_behind(True),
    plant_workbook_missing(False), plant_workbook_missing(True),
    plant_resources_grown("descriptors", 3), plant_resources_grown("descriptors", 2),
    plant_resources_grown("threads", 3),
], ids=lambda plant: plant.__name__[len("plant_"):].replace("_", " "))
def test_a_record_planted_false_is_that_one_disagreement(clean_run, tmp_path, plant):
    folder = tmp_path / "records"
    shutil.copytree(clean_run[0], folder)
    expected = plant(folder, cycle_names(folder))
    assert sorted(found(folder)) == sorted(expected)


# ---------------------------------------------------------------------------
# The rules for changes sent before their confirm, without a run


def history_file(folder, lines):
    """A history of `lines`: (item, outcome, page, price), all of one cycle,
    each change on one listing."""
    path = folder / reconcile.HISTORY_NAME
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(["time", "cycle", "item", "outcome", "page", "listings", "low", "high",
                     "price", "detail", "was"])
    for item, outcome, page, price in lines:
        writer.writerow(["2031-05-06 07:01:30", "c", item, outcome, page, "1", "9.00", "11.00",
                         price, "", "10.00"])
    path.write_text(out.getvalue(), encoding="utf-8-sig")
    return path


def applied(*changes):
    """The marketplace's log of `changes`: (item, price), each on one listing."""
    return [{"change": number, "id": f"{item} {number}", "title": item, "price": price,
             "time": 0} for number, (item, price) in enumerate(changes)]


@pytest.mark.parametrize("lines, changes, expected", [
    # Sent, then seen through: the `repriced` line is the change's, once.
    ([("Egg", "sent", "1", "10.50"), ("Egg", "repriced", "1", "10.50")],
     [("Egg", "10.50")], []),
    # Killed after the confirm: the `sent` line says the change may be made.
    ([("Egg", "sent", "1", "10.50")], [("Egg", "10.50")], []),
    # Killed before the click went out: a `sent` line claims nothing.
    ([("Egg", "sent", "1", "10.50")], [], []),
    ([("Egg", "sent", "1", "10.50"), ("Egg", "unconfirmed", "1", "10.50")], [], []),
    # A settled `sent` line is no line of a change of its own: a second
    # change of that page has none.
    ([("Egg", "sent", "1", "10.50"), ("Egg", "repriced", "1", "10.50")],
     [("Egg", "10.50"), ("Egg", "10.50")], ["change without line"]),
    # ...nor does it excuse a `repriced` line the marketplace never took.
    ([("Egg", "sent", "1", "10.50"), ("Egg", "repriced", "1", "10.50")], [],
     ["repriced without change"]),
    # A line of another page settles nothing: page 2's change was killed.
    ([("Egg", "sent", "1", "10.50"), ("Egg", "repriced", "1", "10.50"),
      ("Egg", "sent", "2", "10.50")], [("Egg", "10.50"), ("Egg", "10.50")], []),
    ([], [("Egg", "10.50")], ["change without line"]),
], ids=["settled", "killed after the confirm", "killed before the click",
        "sent then unconfirmed", "settled line counts once", "settled line claims nothing",
        "other page unsettled", "no line"])
def test_a_sent_line_may_stand_for_a_change_but_claims_none(tmp_path, lines, changes, expected):
    history = reconcile.read_history(history_file(tmp_path, lines))

    found = reconcile.reconcile_changes(history, applied(*changes))

    assert [disagreement.kind for disagreement in found] == expected


# ---------------------------------------------------------------------------
# The short run with faults


@pytest.mark.browser
@pytest.mark.soak
def test_thirty_cycles_with_faults_at_random_reconcile(tmp_path):
    code, block, out = soak(tmp_path / "faults", "--cycles", "30", "--seed", "26")
    assert block["disagreements"] == [], out
    assert code == 0 and block["cycles"] == 30
    # The seed draws faults of many kinds, so that the run is no quiet one,
    # kills among them.
    assert len(block["faults"]) >= 8, block["faults"]
    assert block["faults"].get("killed", 0) >= 1, block["faults"]
    # No ChromeDriver outlived a pass, nor a killed korvantis; no draft stayed
    # beyond the pass that should have removed it.
    assert block["resources"]["chromedrivers"]["max"] == 0
    assert block["resources"]["drafts"]["max"] == 0

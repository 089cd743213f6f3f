"""The result workbook as the repricing pass writes it, over a scripted
listings page (no browser): text cells kept as text whichever Excel writer
pandas picks, a file held by another program moved into place again, the copy
in the temporary folder when the last write fails, no partial file left by a
failure or by an old killed process, the whole record that Ctrl+C or an exit
leaves at any moment of the pass, and the interrupt that still ends the pass
when the write it makes fails.
"""

import errno
import os
import stat
import tempfile
import zipfile
from pathlib import Path

import openpyxl
import pandas as pd
import pytest

import korvantis
from facts import (
    BAD_SIGN_TEXT,
    GET_RES_FINAL_WRITE_STEP,
    HISTORY_NAME,
    OFFLINE_LISTINGS_URL,
    SAVED_INSTEAD_TEXT,
    WRITE_FAILED_TEXT,
)
from helpers import DIRECTORY_IN_THE_WAY, module_entries, statuses
from stand_ins import (
    Console,
    Events,
    FixedRandom,
    RecordingClock,
    RecordingFrame,
    ScriptedDriver,
    listing_page,
    work_table,
)

# A file held by another program: moved again after this pause, 20 moves in all.
WHILE_HELD, MOVES_WHILE_HELD = 0.25, 20
# What Windows says of a file held open: access denied, or a sharing violation.
ACCESS_DENIED, SHARING_VIOLATION = 5, 32


class Pass:
    """get_res over a work table and a scripted page, writing beside a
    temporary folder of the test's own."""

    def __init__(self, monkeypatch, folder):
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", OFFLINE_LISTINGS_URL)
        self.events = Events()
        self.clock = RecordingClock(self.events)
        self.driver = ScriptedDriver(self.events)
        self.res_path = str(folder / "price20240101 00-00-00res.xlsx")
        self.partial = Path(self.res_path + ".partial.xlsx")
        self.temporary = folder / "temp"
        self.temporary.mkdir()
        self.copy = self.temporary / Path(self.res_path).name
        monkeypatch.setattr(tempfile, "tempdir", str(self.temporary))
        monkeypatch.setattr(korvantis, "time", self.clock, raising=False)
        monkeypatch.setattr(korvantis, "print", Console(self.events), raising=False)
        monkeypatch.setattr(korvantis, "random", FixedRandom(self.events), raising=False)

    def run(self, df):
        return korvantis.get_res(2, OFFLINE_LISTINGS_URL, "20190101", "20210909", df,
                                 df["name"].values, self.res_path, 0, OFFLINE_LISTINGS_URL,
                                 self.driver, ["tab"])

    def lines(self, text):
        return [line for line in self.events.printed()
                if isinstance(line, tuple) and line[0] == text]


@pytest.fixture
def run(monkeypatch, tmp_path):
    return Pass(monkeypatch, tmp_path)


# ---------------------------------------------------------------------------
# text stays text


TEXTS = ["=1+1", '=HYPERLINK("http://x","y")', "=", "http://example.com/a",
         "mailto:seller@example.com", "{=SUM(A1:A2)}", "Dragon Egg"]


def creator(path):
    with zipfile.ZipFile(path) as book:
        return book.read("docProps/core.xml").decode()


@pytest.mark.parametrize("engine", ["xlsxwriter", "openpyxl", "auto"])
def test_text_cells_are_written_as_the_text_they_are(run, engine):
    # A bad sign on every row: every row gets its status without a browser.
    df = work_table([(text, 10, "*", 0.1) for text in TEXTS], frame=pd.DataFrame)
    df.insert(1, "note", TEXTS[::-1])

    with pd.option_context("io.excel.xlsx.writer", engine):
        run.run(df)

    back = pd.read_excel(run.res_path)
    assert back["name"].tolist() == TEXTS and back["note"].tolist() == TEXTS[::-1]
    assert statuses(back) == [(3, 0)] * len(TEXTS)
    # Cell by cell: text, never a formula or a link.
    sheet = openpyxl.load_workbook(run.res_path).active
    for column in ("A", "B"):
        cells = sheet[column][1:]
        assert [cell.data_type for cell in cells] == ["s"] * len(TEXTS), column
        assert [cell.hyperlink for cell in cells] == [None] * len(TEXTS), column
    # The writer the option names (pandas' own choice for "auto": xlsxwriter,
    # installed with korvantis) wrote it; openpyxl signs its workbooks.
    assert ("openpyxl" in creator(run.res_path)) == (engine == "openpyxl")


# ---------------------------------------------------------------------------
# a file held by another program


class HeldResult:
    """Stands in for os.replace: moving onto the result workbook fails as on
    Windows while another program holds it, `times` times (None: always);
    `winerror` None is a refusal as POSIX says it."""

    def __init__(self, monkeypatch, res_path, times, winerror=SHARING_VIOLATION):
        self.real = os.replace
        self.res_path = res_path
        self.left = times
        self.winerror = winerror
        self.refused = 0
        monkeypatch.setattr(os, "replace", self)

    def __call__(self, source, target):
        if os.fspath(target) == self.res_path and self.left != 0:
            self.refused += 1
            if self.left is not None:
                self.left -= 1
            error = PermissionError(13, "The process cannot access the file", self.res_path)
            if self.winerror is not None:
                error.winerror = self.winerror
            raise error
        return self.real(source, target)


@pytest.mark.parametrize("held_for, winerror, refused, pauses, fails", [
    pytest.param(3, SHARING_VIOLATION, 3, 3, False, id="held a moment"),
    pytest.param(2, ACCESS_DENIED, 2, 2, False, id="held a moment, access denied"),
    pytest.param(MOVES_WHILE_HELD - 1, SHARING_VIOLATION, MOVES_WHILE_HELD - 1,
                 MOVES_WHILE_HELD - 1, False, id="let go at the last move"),
    pytest.param(None, SHARING_VIOLATION, MOVES_WHILE_HELD, MOVES_WHILE_HELD - 1, True,
                 id="held for good"),
    pytest.param(None, None, 1, 0, True, id="refused as POSIX refuses"),
])
def test_a_held_result_workbook_is_moved_again_for_a_few_seconds(run, monkeypatch, held_for,
                                                                 winerror, refused, pauses,
                                                                 fails):
    df = work_table([("Storm Bow", 5, "*", 0.1)], frame=pd.DataFrame)
    held = HeldResult(monkeypatch, run.res_path, held_for, winerror)

    if fails:
        with pytest.raises(PermissionError):
            run.run(df)
    else:
        run.run(df)

    # Two writes: the row's status and the last one; a holder that lets go
    # is gone before the last one.
    assert held.refused == refused + (refused if fails else 0)
    assert run.events.pauses() == [WHILE_HELD] * (pauses * (2 if fails else 1))
    failed = run.lines(WRITE_FAILED_TEXT)
    assert len(failed) == (2 if fails else 0)
    assert not run.partial.exists()
    if fails:
        # Both writes failed, each said once; the table went to the temporary folder.
        assert [line[1] for line in failed] == [run.res_path, run.res_path]
        assert failed[0][2].startswith("PermissionError: ")
        assert run.lines(SAVED_INSTEAD_TEXT) == [(SAVED_INSTEAD_TEXT, str(run.copy))]
        assert statuses(pd.read_excel(run.copy)) == [(3, 0)]
        assert not os.path.exists(run.res_path)
    else:
        assert statuses(pd.read_excel(run.res_path)) == [(3, 0)]
        assert not run.copy.exists()


# ---------------------------------------------------------------------------
# the last write fails


def test_a_failed_last_write_saves_the_table_in_the_temporary_folder(run):
    run.driver.results["Dragon Egg"] = [listing_page("Dragon Egg")]
    df = work_table([("Storm Bow", 5, "*", 0.1), ("Dragon Egg", 10, "+", 0.1),
                     ("Unicorn Horn", 5, "-", 0.2)], frame=RecordingFrame, events=run.events)
    # Every write to the result workbook fails; the copy is written.
    df.failing_writes = {1, 2, 3, 4}

    with pytest.raises(PermissionError) as caught:
        run.run(df)

    assert module_entries(caught.value)[-1] == ("korvantis.get_res", GET_RES_FINAL_WRITE_STEP)
    failed = run.lines(WRITE_FAILED_TEXT)
    assert [line[:2] for line in failed] == [(WRITE_FAILED_TEXT, run.res_path)] * 4
    denied = PermissionError(errno.EACCES, "Permission denied", os.fspath(run.partial))
    assert all(line[2] == f"PermissionError: {denied}"
               for line in failed)
    # Each failure is said right after the write it belongs to, the copy last.
    printed = run.events.printed()
    assert printed[printed.index(BAD_SIGN_TEXT) + 1] == failed[0]
    assert printed[-3:] == [0, failed[3], (SAVED_INSTEAD_TEXT, str(run.copy))]
    assert statuses(pd.read_excel(run.copy)) == [(3, 0), (0, 1), (2, 0)]
    assert not os.path.exists(run.res_path) and not run.partial.exists()
    # Other users share the temporary folder: the copy is its owner's alone.
    # POSIX shows that in the permission bits. Windows keeps none (st_mode
    # tells only whether the read-only attribute is set); there the access
    # list of the user's own temporary folder keeps others out, and the copy
    # need only stay writable for its owner.
    owner_only = 0o666 if os.name == "nt" else 0o600
    assert stat.S_IMODE(run.copy.stat().st_mode) == owner_only


@pytest.mark.skipif(os.name == "nt", reason="links in the temporary folder are a POSIX concern")
def test_a_link_planted_in_the_temporary_folder_is_not_followed(run, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("someone else's file")
    copy_partial = Path(str(run.copy) + ".partial.xlsx")
    copy_partial.symlink_to(victim)
    run.copy.symlink_to(victim)
    df = work_table([("Storm Bow", 5, "*", 0.1)], frame=RecordingFrame, events=run.events)
    df.failing_writes = {1, 2}

    with pytest.raises(PermissionError):
        run.run(df)

    assert victim.read_text() == "someone else's file"
    assert not run.copy.is_symlink() and not copy_partial.exists()
    assert stat.S_IMODE(run.copy.stat().st_mode) == 0o600
    assert statuses(pd.read_excel(run.copy)) == [(3, 0)]


# ---------------------------------------------------------------------------
# partial files


@pytest.mark.parametrize("in_the_way", [False, True], ids=["write succeeds", "write fails"])
def test_a_partial_file_left_by_a_killed_process_is_removed_by_the_next_write(run, in_the_way):
    run.partial.write_bytes(b"PK\x03\x04 half a workbook")
    if in_the_way:
        os.mkdir(run.res_path)
    df = work_table([("Storm Bow", 5, "*", 0.1)], frame=pd.DataFrame)

    if in_the_way:
        with pytest.raises(DIRECTORY_IN_THE_WAY):
            run.run(df)
    else:
        run.run(df)

    assert not run.partial.exists()
    written = run.copy if in_the_way else Path(run.res_path)
    assert statuses(pd.read_excel(written)) == [(3, 0)]


# ---------------------------------------------------------------------------
# Ctrl+C or an exit at any moment of the pass


ROWS = [("Dragon Egg", 10, "+-", 0.1), ("Storm Bow", 5, "*", 0.1), ("Unicorn Horn", 5, "-", 0.2),
        ("Phoenix Feather", 8, "+", 0.1)]


def script(driver):
    driver.results["Dragon Egg"] = [listing_page("Dragon Egg"), listing_page("Dragon Egg")]
    driver.results["Phoenix Feather"] = [listing_page("Phoenix Feathers")]


class Interrupting(RecordingFrame):
    """A work table whose write number `interrupt_at` is cut short by
    `interrupt` once its cells reached the writer, before the file is saved."""

    _metadata = RecordingFrame._metadata + ["interrupt_at", "interrupt"]

    def to_excel(self, *args, **kwargs):
        super().to_excel(*args, **kwargs)
        if self.writes == self.interrupt_at:
            raise self.interrupt()


def interrupted_pass(monkeypatch, folder, interrupt, pause=None, write=None):
    """One pass interrupted at its pause number `pause` or in its write
    number `write`; returns the run, the table and whether it was interrupted."""
    run = Pass(monkeypatch, folder)
    script(run.driver)
    df = work_table(ROWS, frame=Interrupting, events=run.events)
    df.interrupt_at, df.interrupt = write, interrupt

    def hook(seconds):
        if len(run.events.pauses()) == pause:
            raise interrupt()

    run.clock.hook = hook
    try:
        run.run(df)
    except interrupt:
        return run, df, True
    return run, df, False


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_anywhere_in_the_pass_leaves_every_status_set(monkeypatch, tmp_path,
                                                                   interrupt):
    (tmp_path / "whole").mkdir()
    whole, df, interrupted = interrupted_pass(monkeypatch, tmp_path / "whole", interrupt)
    assert not interrupted
    # Repriced on two pages, a bad sign, not found, no exact title.
    assert statuses(df) == [(0, 1), (3, 0), (2, 0), (1, 0)]
    pause_count = len(whole.events.pauses())
    write_count = len(whole.events.of("write"))
    assert write_count == len(ROWS) + 1

    moments = [{"pause": n} for n in range(1, pause_count + 1)]
    moments += [{"write": n} for n in range(1, write_count + 1)]
    for number, moment in enumerate(moments):
        folder = tmp_path / str(number)
        folder.mkdir()
        run, df, interrupted = interrupted_pass(monkeypatch, folder, interrupt, **moment)

        assert interrupted, moment
        # The last write holds the table as it was when the interrupt came.
        assert statuses(pd.read_excel(run.res_path)) == statuses(df), moment
        assert run.events.of("write")[-1] == ("write", tuple(statuses(df))), moment
        # Nothing half-written is left; the price history is a file of its own.
        left = sorted(path.name for path in folder.iterdir() if path.name != HISTORY_NAME)
        assert left == ["price20240101 00-00-00res.xlsx", "temp"], moment
        assert run.lines(WRITE_FAILED_TEXT) == [] and not run.copy.exists(), moment


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("copy_fails", [False, True], ids=["copy saved", "copy fails too"])
def test_an_interrupted_write_then_a_failing_write_still_ends_the_pass(run, interrupt, copy_fails):
    script(run.driver)
    df = work_table(ROWS, frame=Interrupting, events=run.events)
    # The second row's write is cut short; the write the interrupt then makes
    # fails, as does the copy in the temporary folder where a folder is in its way.
    df.interrupt_at, df.interrupt, df.failing_writes = 2, interrupt, {3}
    if copy_fails:
        run.copy.mkdir()

    with pytest.raises(interrupt) as caught:
        run.run(df)

    assert module_entries(caught.value)[-1][0] == "korvantis.get_res"
    assert statuses(df) == [(0, 1), (3, 0), (0, 0), (0, 0)]
    # The workbook holds the first write, the last one that succeeded.
    assert statuses(pd.read_excel(run.res_path)) == [(0, 1), (0, 0), (0, 0), (0, 0)]
    assert not run.partial.exists()
    # The failures are said, after the row's own line and before the pass ends.
    failed = run.lines(WRITE_FAILED_TEXT)
    assert [line[1] for line in failed] == [run.res_path] + ([str(run.copy)] if copy_fails else [])
    assert failed[0][2].startswith("PermissionError: ")
    saved = [] if copy_fails else [(SAVED_INSTEAD_TEXT, str(run.copy))]
    assert run.events.printed()[-3:] == [BAD_SIGN_TEXT, *failed, *saved]
    if not copy_fails:
        assert statuses(pd.read_excel(run.copy)) == statuses(df)

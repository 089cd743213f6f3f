"""A ChromeDriver that no longer matches the seller's Chrome, as after Chrome
updates itself: a real ChromeDriver 150 (PyPI's chromedriver-py, its Linux
binary) against the harness's Chromium, which is several majors newer.

Where korvantis is given no driver, a stale chromedriver.exe in the working
folder gives way to the driver Selenium Manager finds, offline, on the PATH
(SE_OFFLINE and SE_AVOID_STATS come from conftest, the cache folder is the
test's own); a stale driver named in the setting, a stale driver that
Selenium Manager takes from the PATH, or any stale driver where Selenium has
no Selenium Manager, ends the cycle with one line that names its file and
says what to do where that file came from.
"""

import importlib.util
import json
import os
import platform
import sys
import urllib.request

import pandas as pd
import pytest
import selenium

import korvantis
from facts import (
    CLEAR_SETTING_TEXT,
    CHROMEDRIVER,
    DELETE_FOUND_DRIVER_TEXT,
    PUT_MATCHING_DRIVER_TEXT,
    REJECTED_DRIVER_TEXT,
    REPLACED_DRIVER_TEXT,
    UPGRADE_SELENIUM_TEXT,
)
from helpers import module_entry_names, statuses, write_workbook
from stand_ins import Console, Events, RecordingClock

chromedriver_py = pytest.importorskip("chromedriver_py")
if not (sys.platform.startswith("linux") and platform.machine() == "x86_64"):
    pytest.skip("the stale ChromeDriver is taken for Linux on x86-64 only",
                allow_module_level=True)

STALE_DRIVER = chromedriver_py.binary_path
STALE_VERSION = "150"
SELENIUM_MAJOR = int(selenium.__version__.split(".")[0])
HAS_SELENIUM_MANAGER = importlib.util.find_spec(
    "selenium.webdriver.common.selenium_manager") is not None
PHOENIX = ("Phoenix Feather", 7, "-", 0.2)
REPRICED = (0, 1)


def browser_version(chromium):
    with urllib.request.urlopen(chromium.version_url, timeout=5) as answer:
        return json.load(answer)["Browser"].split("/")[1]


class Seller:
    """A seller's folder: the price workbook, the working folder korvantis
    runs in, and a folder on the PATH holding Debian's matching driver under
    the name Selenium Manager looks for."""

    def __init__(self, tmp_path, monkeypatch, market):
        self.monkeypatch = monkeypatch
        self.folder = tmp_path / "seller"
        self.folder.mkdir()
        self.book = write_workbook(self.folder / "price.xlsx", [PHOENIX])
        self.on_path = tmp_path / "bin"
        self.on_path.mkdir()
        self.matching = self.on_path / "chromedriver"
        self.matching.symlink_to(CHROMEDRIVER)
        monkeypatch.chdir(self.folder)
        monkeypatch.setenv("PATH", f"{self.on_path}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("SE_CACHE_PATH", str(tmp_path / "selenium-cache"))
        monkeypatch.setenv("KORVANTIS_LISTINGS_URL", market.listings_url)
        monkeypatch.delenv("KORVANTIS_CHROMEDRIVER", raising=False)
        self.started = []
        real_init = korvantis.init

        def init(*args):
            driver = real_init(*args)
            self.started.append(driver.service.path)
            return driver

        monkeypatch.setattr(korvantis, "init", init)

    def put_stale_driver_in_the_working_folder(self):
        stale = self.folder / "chromedriver.exe"
        stale.symlink_to(STALE_DRIVER)
        return stale

    def cycle(self, port):
        """One cycle; what it printed."""
        events = Events()
        self.monkeypatch.setattr(korvantis, "print", Console(events), raising=False)
        self.monkeypatch.setattr(korvantis, "time", RecordingClock(events, 0.02), raising=False)
        try:
            korvantis.main1(str(self.book), port)
        finally:
            self.printed = events.printed()
        return self.printed

    def results(self):
        return [statuses(pd.read_excel(path)) for path in sorted(self.folder.glob("*res.xlsx"))]


@pytest.fixture
def seller(tmp_path, monkeypatch, shop, chromedriver):
    return Seller(tmp_path, monkeypatch, shop())


@pytest.mark.skipif(not HAS_SELENIUM_MANAGER, reason="Selenium before 4.6 finds no driver")
def test_a_stale_driver_in_the_working_folder_gives_way_to_selenium_managers(seller, chromium):
    stale = seller.put_stale_driver_in_the_working_folder()
    said = (REJECTED_DRIVER_TEXT.format(STALE_VERSION, stale, browser_version(chromium))
            + REPLACED_DRIVER_TEXT.format(seller.matching))

    first = seller.cycle(chromium.port)
    second = seller.cycle(chromium.port)

    # The first cycle says it once and reprices with the driver from the PATH;
    # the next one goes there at once, without a word.
    assert [line for line in first if isinstance(line, str) and "ChromeDriver" in line] == [said]
    assert said not in second
    assert seller.started == [str(seller.matching)] * 2
    assert seller.results() == [[REPRICED], [REPRICED]]


@pytest.mark.parametrize("where", ["setting", "default name"])
def test_a_stale_driver_that_cannot_give_way_ends_the_cycle_in_one_line(seller, chromium,
                                                                        monkeypatch, where):
    if where == "default name":
        if HAS_SELENIUM_MANAGER:
            pytest.skip("Selenium Manager's driver takes its place")
        if SELENIUM_MAJOR == 3:
            # Selenium 3 starts the name as given: on POSIX from the PATH.
            (seller.on_path / "chromedriver.exe").symlink_to(STALE_DRIVER)
            given = "chromedriver.exe"
        else:
            given = seller.put_stale_driver_in_the_working_folder()
    else:
        monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", STALE_DRIVER)
        given = STALE_DRIVER
    version = browser_version(chromium)
    said = (REJECTED_DRIVER_TEXT.format(STALE_VERSION, given, version)
            + PUT_MATCHING_DRIVER_TEXT.format(version.split(".")[0])
            + (CLEAR_SETTING_TEXT if HAS_SELENIUM_MANAGER else UPGRADE_SELENIUM_TEXT))

    with pytest.raises(RuntimeError) as caught:
        seller.cycle(chromium.port)

    assert str(caught.value) == said
    # The line alone: no Selenium error chained under it, and marked as said
    # for the failed-cycle report.
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert caught.value.korvantis_said is True
    assert module_entry_names(caught.value) == [
        "korvantis.main1", "korvantis.start", "korvantis.init"]
    assert seller.started == [] and seller.results() == []


@pytest.mark.skipif(not HAS_SELENIUM_MANAGER, reason="Selenium before 4.6 finds no driver")
@pytest.mark.parametrize("also_in_folder", [False, True], ids=["alone", "and one in the folder"])
def test_a_stale_driver_that_selenium_manager_takes_from_the_path_is_named(seller, chromium,
                                                                           also_in_folder):
    # The setting is unset: the line names the file Selenium Manager took, and
    # never the setting, nor a folder's driver already set aside.
    seller.matching.unlink()
    seller.matching.symlink_to(STALE_DRIVER)
    if also_in_folder:
        seller.put_stale_driver_in_the_working_folder()
    version = browser_version(chromium)
    said = (REJECTED_DRIVER_TEXT.format(STALE_VERSION, seller.matching, version)
            + PUT_MATCHING_DRIVER_TEXT.format(version.split(".")[0]) + DELETE_FOUND_DRIVER_TEXT)

    with pytest.raises(RuntimeError) as caught:
        seller.cycle(chromium.port)

    assert str(caught.value) == said
    assert caught.value.korvantis_said is True and caught.value.korvantis_same_next_time is True
    assert seller.started == [] and seller.results() == []

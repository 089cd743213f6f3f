"""Shared fixtures: the local marketplace, a headless Chromium and Selenium.

``market``           the session's marketplace server (localmarket.server.MarketServer)
``shop``             resets ``market`` for a test; ``shop(listings=[...], page_size=3,
                     ready_delay=None, ...)`` reseeds it and returns the server
``chromium``         the session's headless Chromium (``.port`` is text)
``chromedriver``     facts.CHROMEDRIVER; the test is skipped when there is none, or
                     when on Windows it is no .exe
``attach_selenium``  factory: ``attach_selenium()`` returns a new attached Selenium session
``selenium_driver``  a Selenium session attached to ``chromium`` via debuggerAddress

Every test that drives a browser, ``chromium`` or one of its own
(``own_browser``), directly or through another fixture, is marked
``browser``, so ``-m "not browser"`` runs the suite without a browser.
"""

import os
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from facts import CHROMEDRIVER, DEFAULT_LISTINGS  # noqa: E402
from localmarket import chromium as lm_chromium  # noqa: E402
from localmarket import server as lm_server  # noqa: E402

# Selenium Manager, which finds the ChromeDriver when korvantis is given none,
# never reaches the network from a test: offline it takes a matching driver
# from the PATH or its cache, and it reports no statistics. Set for this
# process and every process it starts.
os.environ["SE_OFFLINE"] = "true"
os.environ["SE_AVOID_STATS"] = "true"

DEFAULT_PAGE_SIZE = 10


def make_seed(listings=None, page_size=DEFAULT_PAGE_SIZE):
    return {"page_size": page_size,
            "listings": [dict(item) for item in (DEFAULT_LISTINGS if listings is None else listings)]}


BROWSER_FIXTURES = {"chromium", "own_browser"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if BROWSER_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.browser)


@pytest.fixture(scope="session", autouse=True)
def temporary_folder(tmp_path_factory):
    """A temporary folder of the suite's own, for this process and the ones it
    starts: korvantis claims a browser's port with a file there (and saves a
    result it cannot write in place there), so the suite never meets a
    repricer running on the same machine, nor leaves anything behind."""
    folder = tmp_path_factory.mktemp("temporary")
    saved = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"] = tempfile.tempdir = str(folder)
    yield folder
    if saved[0] is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = saved[0]
    tempfile.tempdir = saved[1]


@pytest.fixture(scope="session")
def market():
    srv = lm_server.serve(make_seed())
    yield srv
    srv.stop()


@pytest.fixture
def shop(market):
    """Factory resetting the session marketplace; called once with defaults up front."""
    def reset(listings=None, page_size=None, **faults):
        market.reset(make_seed(listings), page_size=page_size, **faults)
        return market

    reset()
    return reset


@pytest.fixture(scope="session")
def chromium():
    if lm_chromium.find_chromium() is None:
        pytest.skip(f"no Chromium binary (install chromium or set {lm_chromium.ENV_BINARY})")
    with lm_chromium.Chromium() as browser:
        yield browser


@pytest.fixture
def own_browser():
    """A browser of the test's own, which it may kill."""
    if lm_chromium.find_chromium() is None:
        pytest.skip("no Chromium binary")
    browser = lm_chromium.Chromium().start()
    yield browser
    browser.stop()


def selenium_major():
    """The major version of the installed Selenium (0 when there is none)."""
    try:
        import selenium
    except ImportError:
        return 0
    return int(selenium.__version__.split(".")[0])


def backport_selenium4_inspection():
    """Under Selenium 3, gives sessions and elements the two read-only Selenium 4
    calls that tests use to look at what korvantis did: ``driver.timeouts`` and
    ``element.get_dom_attribute(name)``. Both send the same WebDriver requests
    as Selenium 4 (GET .../timeouts, GET .../element/{id}/attribute/{name}), so
    the browser tests check the same things under both versions.
    korvantis itself never uses either."""
    from types import SimpleNamespace

    from selenium.webdriver.remote.command import Command
    from selenium.webdriver.remote.webdriver import WebDriver
    from selenium.webdriver.remote.webelement import WebElement

    def timeouts(driver):
        commands = driver.command_executor._commands
        commands.setdefault("getTimeouts", ("GET", "/session/$sessionId/timeouts"))
        value = driver.execute("getTimeouts")["value"]
        return SimpleNamespace(implicit_wait=value["implicit"] / 1000,
                               page_load=value["pageLoad"] / 1000,
                               script=value["script"] / 1000)

    def get_dom_attribute(element, name):
        return element._execute(Command.GET_ELEMENT_ATTRIBUTE, {"name": name})["value"]

    if not hasattr(WebDriver, "timeouts"):
        WebDriver.timeouts = property(timeouts)
    if not hasattr(WebElement, "get_dom_attribute"):
        WebElement.get_dom_attribute = get_dom_attribute


if selenium_major() == 3:
    backport_selenium4_inspection()


def open_chrome(webdriver, options):
    """A Chrome session through CHROMEDRIVER: Selenium 4 takes the driver as a
    Service, Selenium 3 as its path (``executable_path``)."""
    if selenium_major() >= 4:
        from selenium.webdriver.chrome.service import Service

        return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    return webdriver.Chrome(executable_path=CHROMEDRIVER, options=options)


@pytest.fixture(scope="session")
def chromedriver():
    if not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"no chromedriver at {CHROMEDRIVER} (set KORVANTIS_CHROMEDRIVER)")
    if sys.platform == "win32" and not CHROMEDRIVER.lower().endswith(".exe"):
        pytest.skip(f"{CHROMEDRIVER} is no Windows program: no chromedriver.exe "
                    "(set KORVANTIS_CHROMEDRIVER)")
    return CHROMEDRIVER


@pytest.fixture(scope="session")
def attach_selenium(chromium, chromedriver):
    """Factory for Selenium sessions attached to the shared browser; callers quit them."""
    webdriver = pytest.importorskip("selenium.webdriver")

    def attach():
        opts = webdriver.ChromeOptions()
        opts.add_experimental_option("debuggerAddress", "127.0.0.1:" + chromium.port)
        driver = open_chrome(webdriver, opts)
        driver.implicitly_wait(0.3)
        return driver

    return attach


@pytest.fixture
def selenium_driver(attach_selenium):
    driver = attach_selenium()
    yield driver
    # On a session attached through debuggerAddress, quit() ends chromedriver
    # and detaches; the shared browser and its tab keep running (checked by a test).
    driver.quit()


@pytest.fixture
def marketplace(monkeypatch, shop, chromedriver):
    """The session marketplace, reset, as the listings page and ChromeDriver of
    korvantis; no alert, heartbeat or keep-going setting from outside reaches
    the test."""
    srv = shop()
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", srv.listings_url)
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", chromedriver)
    for name in ("KORVANTIS_NOTIFY", "KORVANTIS_NOTIFY_EVERY_CYCLE", "KORVANTIS_KEEP_GOING",
                 "KORVANTIS_HEARTBEAT"):
        monkeypatch.delenv(name, raising=False)
    return srv

"""Shared fixtures: the local marketplace, a headless Chromium and Selenium.

``market``           the session's marketplace server (localmarket.server.MarketServer)
``shop``             resets ``market`` for a test; ``shop(listings=[...], page_size=3,
                     ready_delay=None, ...)`` reseeds it and returns the server
``chromium``         the session's headless Chromium (``.port`` is text)
``attach_selenium``  factory: ``attach_selenium()`` returns a new attached Selenium session
``selenium_driver``  a Selenium session attached to ``chromium`` via debuggerAddress
"""

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from localmarket import chromium as lm_chromium  # noqa: E402
from localmarket import server as lm_server  # noqa: E402

CHROMEDRIVER = os.environ.get("KORVANTIS_CHROMEDRIVER", "/usr/bin/chromedriver")

DEFAULT_LISTINGS = [
    {"id": "a1", "title": "Dragon Egg", "price": 10.0},
    {"id": "a2", "title": "Golden dragon egg", "price": 25.0},
    {"id": "a3", "title": "Dragon Egg", "price": 12.5},
    {"id": "a4", "title": "Dragon Egg x2", "price": 18.0},
    {"id": "a5", "title": "Phoenix Feather", "price": 7.0},
    {"id": "a6", "title": "Shadow Blade", "price": 30.0},
]
DEFAULT_PAGE_SIZE = 10


def make_seed(listings=None, page_size=DEFAULT_PAGE_SIZE):
    return {"page_size": page_size,
            "listings": [dict(item) for item in (DEFAULT_LISTINGS if listings is None else listings)]}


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


@pytest.fixture(scope="session")
def attach_selenium(chromium):
    """Factory for Selenium sessions attached to the shared browser; callers quit them."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    if not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"no chromedriver at {CHROMEDRIVER} (set KORVANTIS_CHROMEDRIVER)")

    def attach():
        opts = webdriver.ChromeOptions()
        opts.add_experimental_option("debuggerAddress", "127.0.0.1:" + chromium.port)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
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

"""The local marketplace and the Chromium harness, driven by real headless
Chromium + chromedriver + Selenium the way the repricer drives the page."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from html import unescape
from pathlib import Path

import pytest

from facts import (
    BULK_BUTTON,
    CHECKBOX,
    CLICK_SCRIPT,
    CONFIRM_BUTTON,
    DEFAULT_LISTINGS,
    DIALOG,
    HIDDEN,
    ITEM_LIST_CHILDREN,
    NEW_PRICE_OPTION,
    NEXT_ITEM,
    PAGE_WORD,
    PRICE_FIELD,
    READY_MARKER,
    RESULT_MARKER,
    SEARCH_BOX,
    SHOWN,
    TITLE,
)
from localmarket import chromium as lm_chromium

ROOT = Path(__file__).resolve().parents[1]

# The pager's first item: the position of the result page shown.
PAGER_TEXT = '//ul[@class="pager"]/li[1]'

DRAGON_EGG_IDS = ["a1", "a2", "a3", "a4"]

# Seven eggs for paging with page_size 3: "red egg" fills exactly one page,
# "blue" needs two, "egg" three.
EGGS = ([{"id": f"e{i}", "title": f"Red Egg {i}", "price": float(i)} for i in (1, 2, 3)]
        + [{"id": f"e{i}", "title": f"Blue Egg {i}", "price": float(i)} for i in (4, 5, 6, 7)]
        + [{"id": "s1", "title": "Sword", "price": 1.0}])


# ---------------------------------------------------------------------------
# helpers


def poll(check, timeout=5.0, interval=0.05):
    """Call ``check`` until it returns truthy; return that value or the last one at timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


# Selenium is imported lazily (the HTTP-only tests run without it); "xpath" is By.XPATH.
def by_xpath(node, xpath):
    return node.find_element("xpath", xpath)


def all_by_xpath(node, xpath):
    return node.find_elements("xpath", xpath)


def style_of(driver, xpath):
    return by_xpath(driver, xpath).get_attribute("style")


def raw_style_of(driver, xpath):
    """The style attribute as serialised by the page, without Selenium's normalising."""
    return by_xpath(driver, xpath).get_dom_attribute("style")


def wait_ready(driver):
    assert poll(lambda: style_of(driver, READY_MARKER) == HIDDEN), "page never became ready"


def open_listings(driver, srv):
    driver.get(srv.listings_url)
    wait_ready(driver)


def navigate_by(driver, action):
    """Run ``action`` (which starts a navigation) and wait for the next page to be ready.

    The old window carries a flag a fresh document lacks.  Commands sent while
    the navigation is under way may fail with assorted errors (not only
    StaleElementReferenceException), so any WebDriver error means "not yet".
    """
    from selenium.common.exceptions import WebDriverException

    driver.execute_script("window.__leaving = true;")
    action()

    def arrived():
        try:
            return driver.execute_script(
                "return window.__leaving === undefined && document.readyState === 'complete';")
        except WebDriverException:
            return False

    assert poll(arrived), "no new page loaded"
    wait_ready(driver)


def search(driver, srv, text):
    """Load the listings page and search by typing text + Enter into the search box."""
    open_listings(driver, srv)
    box = by_xpath(driver, SEARCH_BOX)
    navigate_by(driver, lambda: box.send_keys(text + "\n"))


def entries(driver):
    """Listing entries: the item list's div children less the header and the two trailing rows."""
    return all_by_xpath(driver, ITEM_LIST_CHILDREN)[1:-2]


def entry_ids(driver):
    return [by_xpath(e, CHECKBOX).get_attribute("data-id") for e in entries(driver)]


def click_by_script(driver, xpath):
    driver.execute_script(CLICK_SCRIPT, by_xpath(driver, xpath))


def fill_dialog(driver, choose_new_price, price):
    from selenium.webdriver.common.keys import Keys

    click_by_script(driver, BULK_BUTTON)
    assert style_of(driver, DIALOG) == SHOWN
    if choose_new_price:
        radio = by_xpath(driver, NEW_PRICE_OPTION)
        radio.send_keys(Keys.SPACE)
        assert radio.is_selected()
    field = by_xpath(driver, PRICE_FIELD)
    assert field.get_attribute("value") == ""
    field.send_keys(price)
    click_by_script(driver, CONFIRM_BUTTON)


def tick(entry):
    from selenium.webdriver.common.keys import Keys

    box = by_xpath(entry, CHECKBOX)
    box.send_keys(Keys.SPACE)
    assert box.is_selected()
    return box.get_attribute("data-id")


def prices(srv):
    return {item["id"]: item["price"] for item in srv.state()["listings"]}


def http(srv, path, body=None):
    """GET (body None) or POST JSON; return (status, decoded body)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(srv.url + path, data=data,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            status, raw, ctype = resp.status, resp.read(), resp.headers["Content-Type"]
    except urllib.error.HTTPError as err:
        status, raw, ctype = err.code, err.read(), err.headers["Content-Type"]
    text = raw.decode("utf-8")
    return status, (json.loads(text) if ctype.startswith("application/json") else text)


def page_html(srv, **params):
    status, text = http(srv, "/zh/listings/onsale?" + urllib.parse.urlencode(params))
    assert status == 200
    return text


def ids_in(html):
    return re.findall(r'<input type="checkbox"[^>]*data-id="([^"]+)"', html)


def version_answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=2) as resp:
            return "Browser" in json.load(resp)
    except OSError:
        return False


def run_module(module, *args):
    """Start ``python -m module`` from the repo root with a plain, buffered stdout."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return subprocess.Popen([sys.executable, "-m", module, *args], cwd=ROOT, env=env,
                            stdout=subprocess.PIPE, text=True)


def first_line(proc, timeout=15.0):
    """The first line a child prints; fails if none arrives (e.g. it forgot to flush).
    A thread reads it: Windows cannot wait on a pipe with select, only on sockets."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(proc.stdout.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout).strip()
    except queue.Empty:
        pytest.fail(f"no output within {timeout} s")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# ---------------------------------------------------------------------------
# the repricer's path through the page


def test_bulk_reprice_through_the_page(shop, selenium_driver):
    driver = selenium_driver
    srv = shop(listings=DEFAULT_LISTINGS)
    search(driver, srv, "Dragon Egg")
    assert RESULT_MARKER in driver.page_source

    rows = entries(driver)
    raw_titles = [by_xpath(e, TITLE).get_attribute("textContent") for e in rows]
    assert all(t != t.strip() for t in raw_titles), "titles are rendered with surrounding whitespace"
    titles = [t.strip() for t in raw_titles]
    assert titles == ["Dragon Egg", "Golden dragon egg", "Dragon Egg", "Dragon Egg x2"]

    ticked = [tick(e) for e, title in zip(rows, titles) if title == "Dragon Egg"]
    assert ticked == ["a1", "a3"]

    fill_dialog(driver, choose_new_price=True, price="11.25")
    assert poll(lambda: style_of(driver, DIALOG) == HIDDEN), style_of(driver, DIALOG)
    assert raw_style_of(driver, DIALOG) == HIDDEN

    expected = {item["id"]: item["price"] for item in DEFAULT_LISTINGS}
    expected.update(a1=11.25, a3=11.25)
    state = srv.state()
    assert {i["id"]: i["price"] for i in state["listings"]} == expected
    assert [(h["ids"], h["price"]) for h in state["history"]] == [(["a1", "a3"], "11.25")]
    shown = {by_xpath(e, CHECKBOX).get_attribute("data-id"):
             e.find_element("css selector", ".price").text for e in entries(driver)}
    assert shown == {"a1": "¥11.25", "a2": "¥25.00", "a3": "¥11.25", "a4": "¥18.00"}

    # Reopening starts afresh: no option chosen, empty price field.
    click_by_script(driver, BULK_BUTTON)
    assert raw_style_of(driver, DIALOG) == SHOWN
    assert not by_xpath(driver, NEW_PRICE_OPTION).is_selected()
    assert by_xpath(driver, PRICE_FIELD).get_attribute("value") == ""


@pytest.mark.parametrize("query, ids", [
    ("Dragon Egg", DRAGON_EGG_IDS),
    ("  dragon   EGG ", DRAGON_EGG_IDS),
    ("egg dragon", DRAGON_EGG_IDS),
    ("x2", ["a4"]),
    ("feather PHOENIX", ["a5"]),
    ("Dragon Eggs", []),
    ("", [item["id"] for item in DEFAULT_LISTINGS]),
])
def test_search_needs_every_word_in_the_title(shop, query, ids):
    srv = shop(listings=DEFAULT_LISTINGS)
    assert ids_in(page_html(srv, q=query)) == ids


@pytest.mark.parametrize("query, faults, shown", [
    ("Dragon Egg", {}, 4),
    ("Unicorn Horn", {}, 0),
    ("Dragon Egg", {"search_empty": True}, 0),
])
def test_item_detail_only_with_results(shop, selenium_driver, query, faults, shown):
    srv = shop(listings=DEFAULT_LISTINGS, **faults)
    search(selenium_driver, srv, query)
    assert len(entries(selenium_driver)) == shown
    assert (RESULT_MARKER in selenium_driver.page_source) == (shown > 0)


# ---------------------------------------------------------------------------
# ready marker


@pytest.mark.parametrize("delay, window, ready", [
    (0, 3.0, True),
    (0.5, 3.0, True),
    (None, 1.0, False),
])
def test_ready_marker(shop, selenium_driver, delay, window, ready):
    srv = shop(listings=DEFAULT_LISTINGS, ready_delay=delay)
    start = time.monotonic()
    selenium_driver.get(srv.listings_url)
    hidden = poll(lambda: style_of(selenium_driver, READY_MARKER) == HIDDEN, timeout=window)
    elapsed = time.monotonic() - start
    assert hidden == ready
    if ready:
        assert elapsed >= (delay or 0)
        assert raw_style_of(selenium_driver, READY_MARKER) == HIDDEN
    else:
        assert style_of(selenium_driver, READY_MARKER) == SHOWN


@pytest.mark.parametrize("looks", [0, 3])
def test_ready_marker_after_a_number_of_looks(shop, selenium_driver, looks):
    # No clock hides the marker: only reads of its style do, and a load
    # counts them afresh.
    srv = shop(listings=DEFAULT_LISTINGS, ready_delay=None, ready_after_looks=looks)
    for load in (selenium_driver.get, lambda _: selenium_driver.refresh()):
        load(srv.listings_url)
        seen = [style_of(selenium_driver, READY_MARKER) for _ in range(looks + 2)]
        assert seen == [SHOWN] * looks + [HIDDEN] * 2
        assert raw_style_of(selenium_driver, READY_MARKER) == HIDDEN


# ---------------------------------------------------------------------------
# paging


def test_pager_walks_to_the_last_page(shop, selenium_driver):
    driver = selenium_driver
    srv = shop(listings=EGGS, page_size=3)
    search(driver, srv, "egg")
    seen = []
    for page in (1, 2, 3):
        assert PAGE_WORD in driver.page_source
        assert f"{page}/3" in by_xpath(driver, PAGER_TEXT).text
        seen += entry_ids(driver)
        item = by_xpath(driver, NEXT_ITEM)
        if page < 3:
            link = by_xpath(item, "./a")
            assert link.get_attribute("href").endswith(f"page={page + 1}")
            navigate_by(driver, link.click)
            assert driver.current_url.endswith(f"page={page + 1}")
    assert "</a>" not in item.get_attribute("innerHTML")
    assert seen == [f"e{i}" for i in range(1, 8)]


def test_single_page_result_has_no_pager(shop, selenium_driver):
    srv = shop(listings=EGGS, page_size=3)
    search(selenium_driver, srv, "red egg")
    assert entry_ids(selenium_driver) == ["e1", "e2", "e3"]
    assert PAGE_WORD not in selenium_driver.page_source


@pytest.mark.parametrize("query, page, ids, pager, next_page", [
    ("egg", "1", ["e1", "e2", "e3"], "1/3", 2),
    ("egg", "2", ["e4", "e5", "e6"], "2/3", 3),
    ("egg", "3", ["e7"], "3/3", None),
    ("egg", "9", ["e7"], "3/3", None),
    ("egg", "junk", ["e1", "e2", "e3"], "1/3", 2),
    ("blue", "2", ["e7"], "2/2", None),
    ("red egg", "1", ["e1", "e2", "e3"], None, None),
])
def test_paging_over_http(shop, query, page, ids, pager, next_page):
    srv = shop(listings=EGGS, page_size=3)
    html = page_html(srv, q=query, page=page)
    assert ids_in(html) == ids
    pagers = re.findall(r'<ul class="pager">(.*?)</ul>', html, re.S)
    if pager is None:
        assert pagers == [] and PAGE_WORD not in html
        return
    assert len(pagers) == 1 and html.count(PAGE_WORD) == pagers[0].count(PAGE_WORD)
    first, second = re.findall(r"<li[^>]*>(.*?)</li>", pagers[0], re.S)
    assert pager in first and PAGE_WORD in first
    links = [unescape(href) for href in re.findall(r'<a href="([^"]+)"', second)]
    if next_page is None:
        assert links == [] and "</a>" not in second
    else:
        (link,) = links
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(link).query) == {
            "q": [query], "page": [str(next_page)]}


# ---------------------------------------------------------------------------
# bulk change-price refusals


GOOD_CHANGE = {"mode": "new_price", "ids": ["a1"], "price": "9.5"}


@pytest.mark.parametrize("change", [
    {"mode": None},
    {"mode": "percent"},
    {"ids": []},
    {"ids": ["zz"]},
    {"ids": ["a1", "zz"]},
    {"price": "nan"},
    {"price": "0"},
    {"price": "abc"},
    {"price": "-3"},
    {"price": "inf"},
    {"price": ""},
], ids=lambda c: next(f"{k}={v}" for k, v in c.items()))
def test_bulk_price_refusals(shop, change):
    srv = shop(listings=DEFAULT_LISTINGS)
    before = srv.state()["listings"]
    status, body = http(srv, "/api/bulk-price", {**GOOD_CHANGE, **change})
    assert status == 400 and body["error"]
    after = srv.state()
    assert after["listings"] == before and after["history"] == [] and after["changes"] == []


def test_bulk_price_applies_to_exactly_the_given_ids(shop):
    srv = shop(listings=DEFAULT_LISTINGS)
    t0 = time.time()
    status, body = http(srv, "/api/bulk-price",
                        {"mode": "new_price", "ids": ["a2", "a5"], "price": " 12.50"})
    assert status == 200 and body["close"] is True
    expected = {item["id"]: item["price"] for item in DEFAULT_LISTINGS}
    expected.update(a2=12.5, a5=12.5)
    assert prices(srv) == expected
    (entry,) = srv.state()["history"]
    assert entry["ids"] == ["a2", "a5"] and entry["price"] == " 12.50"
    assert t0 <= entry["time"] <= time.time()


@pytest.mark.parametrize("tick_one, choose_new_price, price", [
    (True, False, "9"),
    (False, True, "9"),
    (True, True, "nan"),
])
def test_refused_change_keeps_dialog_open(shop, selenium_driver, tick_one, choose_new_price, price):
    driver = selenium_driver
    srv = shop(listings=DEFAULT_LISTINGS)
    open_listings(driver, srv)
    if tick_one:
        tick(entries(driver)[0])
    fill_dialog(driver, choose_new_price, price)
    error = driver.find_element("id", "bulk-price-error")
    assert poll(lambda: error.text), "no refusal shown"
    assert style_of(driver, DIALOG) == SHOWN
    assert prices(srv) == {item["id"]: item["price"] for item in DEFAULT_LISTINGS}
    assert srv.state()["history"] == []


def test_dialog_never_closes_but_price_applies(shop, selenium_driver):
    driver = selenium_driver
    srv = shop(listings=DEFAULT_LISTINGS, dialog_never_closes=True)
    open_listings(driver, srv)
    first = entries(driver)[0]
    assert tick(first) == "a1"
    fill_dialog(driver, choose_new_price=True, price="4.75")
    shown = first.find_element("css selector", ".price")
    assert poll(lambda: shown.text == "¥4.75"), shown.text
    assert style_of(driver, DIALOG) == SHOWN
    assert prices(srv)["a1"] == 4.75 and len(srv.state()["history"]) == 1


def test_a_refusal_with_reload_on_refusal_loads_the_page_again(shop, selenium_driver):
    driver = selenium_driver
    srv = shop(listings=DEFAULT_LISTINGS, reload_on_refusal=True)
    open_listings(driver, srv)
    tick(entries(driver)[0])
    loads = srv.state()["loads"]
    # No new-price option chosen: the marketplace refuses the change.
    fill_dialog(driver, choose_new_price=False, price="9")
    assert poll(lambda: srv.state()["loads"] == loads + 1), "the page was not loaded again"
    assert poll(lambda: style_of(driver, DIALOG) == HIDDEN)
    assert srv.state()["history"] == []


# ---------------------------------------------------------------------------
# the change log, a late answer, failing loads and listings that come and go


def test_the_change_log_keeps_every_listing_price_changed_in_order(shop):
    srv = shop(listings=DEFAULT_LISTINGS)
    t0 = time.time()
    assert http(srv, "/api/bulk-price", {"mode": "new_price", "ids": ["a1", "a3"], "price": "9.50"})[0] == 200
    assert http(srv, "/api/bulk-price", {**GOOD_CHANGE, "price": "zz"})[0] == 400
    srv.market.rename_listing("a3", "Dragon Egg v2")
    assert http(srv, "/api/bulk-price", {"mode": "new_price", "ids": ["a3"], "price": " 8"})[0] == 200
    changes = srv.state()["changes"]
    assert changes == srv.market.changes()
    assert [{key: entry[key] for key in ("seq", "change", "id", "title", "old", "new", "price")}
            for entry in changes] == [
        {"seq": 1, "change": 1, "id": "a1", "title": "Dragon Egg", "old": 10.0, "new": 9.5,
         "price": "9.50"},
        {"seq": 2, "change": 1, "id": "a3", "title": "Dragon Egg", "old": 12.5, "new": 9.5,
         "price": "9.50"},
        {"seq": 3, "change": 2, "id": "a3", "title": "Dragon Egg v2", "old": 9.5, "new": 8.0,
         "price": " 8"},
    ]
    assert t0 <= changes[0]["time"] <= changes[2]["time"] <= time.time()
    (renamed,) = srv.state()["renames"]
    assert {key: renamed[key] for key in ("id", "old", "new")} == {
        "id": "a3", "old": "Dragon Egg", "new": "Dragon Egg v2"}
    assert changes[1]["time"] <= renamed["time"] <= changes[2]["time"]
    state = srv.reset().state()
    assert state["changes"] == [] and state["renames"] == []


def test_a_late_answer_comes_after_the_change_is_applied(shop):
    srv = shop(listings=DEFAULT_LISTINGS, dialog_delay=1.5)
    answers = []
    post = threading.Thread(target=lambda: answers.append(http(srv, "/api/bulk-price", GOOD_CHANGE)))
    post.start()
    applied = poll(lambda: srv.state()["changes"])
    waiting = post.is_alive()
    post.join()
    assert applied and waiting
    assert answers[0][0] == 200 and answers[0][1]["close"] is True


@pytest.mark.parametrize("failing", [1, 3])
def test_failing_loads_answer_500_then_the_page_comes_back(shop, failing):
    srv = shop(listings=DEFAULT_LISTINGS, server_error_loads=failing)
    for _ in range(failing):
        status, text = http(srv, "/zh/listings/onsale?q=Dragon")
        assert status == 500 and "item-detail" not in text and "page-loading" not in text
    assert ids_in(page_html(srv, q="Dragon")) == DRAGON_EGG_IDS
    state = srv.state()
    assert state["loads"] == failing + 1 and state["faults"]["server_error_loads"] == 0


@pytest.mark.parametrize("change, query, shown", [
    (lambda m: m.add_listing({"id": "n1", "title": "Dragon Egg", "price": 3.0}),
     "Dragon Egg", ["a1", "a2", "a3", "a4", "n1"]),
    (lambda m: m.remove_listing("a3"), "Dragon Egg", ["a1", "a2", "a4"]),
    (lambda m: m.rename_listing("a3", "Phoenix Feather"), "Phoenix Feather", ["a3", "a5"]),
    (lambda m: m.rename_listing("a3", "Phoenix Feather"), "Dragon Egg", ["a1", "a2", "a4"]),
], ids=["added", "removed", "renamed: found by its new title", "renamed: gone from the old one"])
def test_listings_come_and_go_between_loads(shop, change, query, shown):
    srv = shop(listings=DEFAULT_LISTINGS)
    page_html(srv, q=query)
    assert change(srv.market) is not False
    assert ids_in(page_html(srv, q=query)) == shown


@pytest.mark.parametrize("change", [
    lambda m: m.add_listing({"id": "a1", "title": "Copy", "price": 1.0}),
    lambda m: m.add_listing({"id": "n1", "title": "No price"}),
], ids=["a taken id", "no price"])
def test_a_listing_added_is_checked_like_a_seeded_one(shop, change):
    srv = shop(listings=DEFAULT_LISTINGS)
    with pytest.raises(ValueError):
        change(srv.market)
    assert srv.state()["listings"] == DEFAULT_LISTINGS


def test_removing_or_renaming_an_unknown_listing_changes_nothing(shop):
    srv = shop(listings=DEFAULT_LISTINGS)
    assert srv.market.remove_listing("zz") is False
    assert srv.market.rename_listing("zz", "Dragon Egg") is False
    assert srv.state()["listings"] == DEFAULT_LISTINGS


@pytest.mark.parametrize("fault", [
    {"server_error_loads": -1}, {"server_error_loads": True}, {"server_error_loads": 1.5},
    {"dialog_delay": -0.5}, {"dialog_delay": float("nan")}, {"dialog_delay": "2"},
], ids=lambda fault: repr(fault))
def test_bad_values_of_the_new_faults_are_refused(shop, fault):
    srv = shop()
    with pytest.raises(ValueError):
        srv.set_faults(**fault)
    assert http(srv, "/api/faults", fault)[0] == 400
    state = srv.state()["faults"]
    assert (state["server_error_loads"], state["dialog_delay"]) == (0, 0.0)


# ---------------------------------------------------------------------------
# missing-element faults


FIRST_ENTRY = ITEM_LIST_CHILDREN + "[2]"
ELEMENTS = {
    "search_box": SEARCH_BOX,
    "title": FIRST_ENTRY + TITLE[1:],
    "checkbox": FIRST_ENTRY + CHECKBOX[1:],
    "bulk_button": BULK_BUTTON,
    "new_price": NEW_PRICE_OPTION,
    "price_field": PRICE_FIELD,
    "confirm": CONFIRM_BUTTON,
    "dialog": DIALOG,
    "ready_marker": READY_MARKER,
    "pager_link_item": NEXT_ITEM,
}
INSIDE_DIALOG = {"new_price", "price_field", "confirm"}


@pytest.mark.parametrize("name, count", [(name, 2) for name in ELEMENTS]
                         + [("confirm", -1), ("search_box", 1)])
def test_missing_element_for_count_renders(shop, selenium_driver, name, count):
    driver = selenium_driver
    driver.implicitly_wait(0)
    # page_size 2 over six listings: the pager and its next link are there.
    srv = shop(listings=DEFAULT_LISTINGS, page_size=2, missing={name: count})
    gone = {name} | (INSIDE_DIALOG if name == "dialog" else set())
    for render in (1, 2, 3):
        driver.get(srv.listings_url)
        present = {n for n, xpath in ELEMENTS.items() if all_by_xpath(driver, xpath)}
        absent_now = count == -1 or render <= count
        assert present == (set(ELEMENTS) - gone if absent_now else set(ELEMENTS)), render
    state = srv.state()
    assert state["loads"] == 3
    assert state["faults"]["missing"] == ({name: -1} if count == -1 else {})


def test_unknown_fault_names_are_refused(shop):
    srv = shop()
    with pytest.raises(ValueError):
        srv.set_faults(missing={"no_such_element": 1})
    with pytest.raises(ValueError):
        srv.set_faults(no_such_fault=True)
    status, _ = http(srv, "/api/faults", {"missing": {"no_such_element": 1}})
    assert status == 400
    assert srv.state()["faults"]["missing"] == {}


@pytest.mark.parametrize("fault, value", [
    ("sign_in_in_place", "yes"),
    ("listings_moved_to", "zh/listings/all"),   # no path
    ("listings_moved_to", "/zh/listings/onsale"),  # a redirect to itself
    ("listings_moved_to", "http://localhost:1/zh/listings/onsale"),  # the same path
    ("listings_moved_to", 5),
])
def test_the_listings_address_switches_refuse_bad_values(shop, fault, value):
    srv = shop()
    with pytest.raises(ValueError):
        srv.set_faults(**{fault: value})
    assert srv.state()["faults"][fault] in (False, None)


def test_reset_over_http(shop):
    srv = shop(listings=DEFAULT_LISTINGS)
    assert http(srv, "/api/bulk-price", GOOD_CHANGE)[0] == 200
    seed = {"listings": DEFAULT_LISTINGS[4:]}
    status, state = http(srv, "/api/reset", {"seed": seed, "page_size": 1, "ready_delay": None})
    assert status == 200
    assert state == srv.state()
    assert (state["listings"], state["history"], state["page_size"], state["faults"]["ready_delay"]) \
        == (DEFAULT_LISTINGS[4:], [], 1, None)
    status, _ = http(srv, "/api/reset", {"seed": "/etc/hostname"})
    assert status == 400 and srv.state()["listings"] == DEFAULT_LISTINGS[4:]


# ---------------------------------------------------------------------------
# harness and command lines


def test_quitting_attached_session_keeps_browser_and_tab(shop, chromium, attach_selenium):
    srv = shop()
    first = attach_selenium()
    first.get(srv.listings_url)
    first.quit()
    assert version_answers(chromium.port)
    second = attach_selenium()
    try:
        assert second.current_url == srv.listings_url
    finally:
        second.quit()


def test_server_cli_serves_its_seed(tmp_path):
    seed = tmp_path / "seed.json"
    seed.write_text(json.dumps({"page_size": 4, "listings": DEFAULT_LISTINGS[:3]}))
    proc = run_module("localmarket.server", "--seed", str(seed), "--page-size", "2")
    try:
        url = first_line(proc)
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/zh/listings/onsale", url), url
        base = url[: -len("/zh/listings/onsale")]
        with urllib.request.urlopen(base + "/api/state", timeout=5) as resp:
            state = json.load(resp)
        assert state["listings"] == DEFAULT_LISTINGS[:3] and state["page_size"] == 2
        req = urllib.request.Request(base + "/api/faults", data=b'{"search_empty": true}',
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as resp:
            assert json.load(resp)["search_empty"] is True
        with urllib.request.urlopen(url + "?q=Dragon", timeout=5) as resp:
            assert RESULT_MARKER not in resp.read().decode()
    finally:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(10)
    # Windows has no SIGTERM to send: send_signal ends the process outright,
    # with an exit code of its own, and nothing of the server runs to stop.
    assert rc == 0 or sys.platform == "win32"


def needs_chromium(test):
    """A test that starts a Chromium of its own: a browser test, skipped where
    there is no Chromium."""
    skipped = pytest.mark.skipif(lm_chromium.find_chromium() is None, reason="no Chromium binary")
    return pytest.mark.browser(skipped(test))


@pytest.fixture(params=["suite", "long"], ids=["suite's temporary folder", "long temporary folder"])
def any_temporary_folder(request, tmp_path, monkeypatch):
    """The suite's temporary folder, or one at a path far longer than a Unix
    socket address holds, as the temporary folder of this process and of the
    ones it starts."""
    if request.param == "long":
        folder = tmp_path / ("a-temporary-folder-with-a-long-path-" * 4)
        folder.mkdir()
        monkeypatch.setenv("TMPDIR", str(folder))
        monkeypatch.setattr(tempfile, "tempdir", str(folder))


@needs_chromium
def test_chromium_cli_prints_port_and_stops_on_sigterm(any_temporary_folder):
    proc = run_module("localmarket.chromium")
    try:
        port, pid = first_line(proc).split()
        assert version_answers(port)
        assert pid_alive(int(pid))
    finally:
        proc.send_signal(signal.SIGTERM)
        # Chromium takes seconds to end on a busy machine.
        try:
            rc = proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
    assert rc == 0
    assert not pid_alive(int(pid))
    assert not version_answers(port)


@needs_chromium
def test_chromium_stop_ends_browser_and_removes_profile(any_temporary_folder):
    with lm_chromium.start_chromium() as browser:
        assert version_answers(browser.port)
        workdir = browser.workdir
        assert os.path.isdir(browser.profile_dir)
    assert not pid_alive(browser.pid)
    assert not os.path.exists(workdir)


@pytest.mark.parametrize("script", [
    pytest.param("#!/bin/sh\necho 'cannot open display here' >&2\nexit 3\n",
                 marks=pytest.mark.skipif(sys.platform == "win32",
                                          reason="the stand-in browser is a POSIX shell script")),
    None,
])
def test_chromium_start_failure_is_reported(tmp_path, monkeypatch, script):
    binary = tmp_path / "fake-chromium"
    if script is not None:
        binary.write_text(script)
        binary.chmod(0o755)
    monkeypatch.setenv(lm_chromium.ENV_BINARY, str(binary))
    with pytest.raises(lm_chromium.ChromiumError) as info:
        lm_chromium.start_chromium(startup_timeout=5)
    expected = ["exited with code 3", "cannot open display here"] if script else [lm_chromium.ENV_BINARY]
    assert all(text in str(info.value) for text in expected), str(info.value)

"""Real repricing cycles against the local marketplace, start to finish.

Starts the local marketplace with a small shop, a headless Chromium with a
remote-debugging port, writes a price workbook, and runs korvantis.main() in a
child process whose three questions are answered on its standard input: a
dry run first, then the live cycles (one unless --live-cycles says more),
each in a child of its own. Each cycle runs with its real pauses; once its
finish line appears the child is interrupted (Ctrl+C). Then every listing's
price before and after is shown with the band it had to land in, the
statuses of the last result workbook, and where korvantis-report wrote the
page of the price history.

Exits 0 only when every listing that had to be repriced was repriced inside
its band, no other listing changed, and the report page was written.
"""

import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
# The demo's folder (--folder): the workbooks, the history and the report page.
RUN_DIR = ROOT / "demo-run"
FINISH_MARK = "Finish-----------------------共耗时"
# A cycle over this shop takes about two minutes with the real pauses.
CYCLE_TIMEOUT = 15 * 60
PAGE_SIZE = 4

# The shop: listings titled exactly like an item, near misses that the
# marketplace's search also shows, and listings no item is about.
LISTINGS = [
    ("d1", "Dragon Egg", 10.00),
    ("d2", "Golden Dragon Egg", 26.00),
    ("d3", "Dragon Egg", 10.50),
    ("d4", "Dragon Egg Shard", 3.00),
    ("d5", "Dragon Egg", 9.80),
    ("p1", "Phoenix Feather", 8.00),
    ("m1", "Mystic Sword", 25.00),
    ("m2", "Mystic Sword of Ages", 40.00),
    ("f1", "frost gem", 5.00),
    ("f2", "Frost Gem Bundle", 12.00),
    ("s1", "Storm Bow", 15.00),
    ("u1", "Sun Shield", 20.00),
]

# The price workbook, one row per outcome.
ITEMS = [
    # name, price, sign, floating, what should happen
    ("Dragon Egg", 10, "+-", 0.1, "repriced on two result pages"),
    ("Phoenix Feather", 8, "-", 0.2, "repriced on one page"),
    ("Mystic Sword", 25, "+", 0.1, "repriced, its near miss left alone"),
    ("Frost Gem", 5, "-+", 0.1, "only near-miss titles"),
    ("Shadow Cloak", 30, "+-", 0.1, "no listing at all"),
    ("Storm Bow", 15, "*", 0.1, "invalid sign"),
    ("Sun Shield", math.nan, "+-", 0.1, "empty price: bad band"),
]

STATUS_MEANING = {
    (0, 1): "repriced",
    (0, 0): "not reached",
    (1, 0): "no listing titled exactly like it",
    (2, 0): "the search showed nothing",
    (3, 0): "invalid sign",
    (4, 0): "invalid price band",
    (5, 0): "given up after three failed attempts",
}


def band(price, sign, floating):
    """The band a new price must land in, as the workbook's row selects it."""
    upper, lower = round(price * (1 + floating), 2), round(price * (1 - floating), 2)
    if sign == "-":
        return lower, price
    if sign == "+":
        return price, upper
    return lower, upper


def expected_bands():
    """Listing id -> band, for the listings that must be repriced."""
    bands = {}
    for name, price, sign, floating, _ in ITEMS:
        if sign not in ("-", "+", "+-", "-+") or not price > 0:
            continue
        for listing_id, title, _ in LISTINGS:
            if title == name:
                bands[listing_id] = band(price, sign, floating)
    return bands


def start_child(args, what):
    """Starts a helper process and returns it with the first line it prints."""
    child = subprocess.Popen(args, cwd=ROOT, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline().strip()
    if not line:
        raise SystemExit(f"the {what} did not start")
    return child, line


def stop_child(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def market_state(listings_url):
    state_url = listings_url.split("/zh/", 1)[0] + "/api/state"
    with urllib.request.urlopen(state_url, timeout=10) as response:
        return json.load(response)


def run_cycle(folder, price_path, chrome_port, listings_url, dry_run=False):
    """Runs korvantis.main() until its first cycle's finish line; True on success."""
    # SE_*: Selenium Manager, should it run, stays offline and reports nothing.
    env = dict(os.environ, PYTHONUNBUFFERED="1", SE_OFFLINE="true", SE_AVOID_STATS="true",
               KORVANTIS_LISTINGS_URL=listings_url,
               KORVANTIS_CHROMEDRIVER=shutil.which("chromedriver") or "/usr/bin/chromedriver",
               KORVANTIS_DRY_RUN="yes" if dry_run else "no")
    child = subprocess.Popen(
        [sys.executable, "-c", "import korvantis; korvantis.main()"], cwd=folder, env=env,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # The three answers: the workbook, an interval of 60 minutes, Chrome's port.
    child.stdin.write(f"{price_path}\n60\n{chrome_port}\n")
    child.stdin.close()
    timer = threading.Timer(CYCLE_TIMEOUT, child.kill)
    timer.start()
    finished = False
    try:
        for line in child.stdout:
            print("  | " + line, end="", flush=True)
            if FINISH_MARK in line:
                finished = True
                break
    finally:
        timer.cancel()
        if child.poll() is None:
            # main() runs until it is stopped: Ctrl+C, as an operator would.
            child.send_signal(signal.SIGINT)
            try:
                child.wait(20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    return finished


def show_prices(before, after, bands):
    """Prints every listing's price before and after; True when all is as it must be."""
    print(f"\n{'listing':<22}{'before':>8}{'after':>8}  {'band':<14}verdict")
    prices_after = {item["id"]: item["price"] for item in after["listings"]}
    # A draw may land on the old price: repriced means a bulk change named it.
    changed = {listing_id for change in after["history"] for listing_id in change["ids"]}
    all_right = True
    for item in before["listings"]:
        listing_id, old = item["id"], item["price"]
        new = prices_after[listing_id]
        if listing_id in bands:
            low, top = bands[listing_id]
            ok = listing_id in changed and low <= new <= top
            band_text = f"{low:.2f}-{top:.2f}"
            verdict = "repriced" if ok else "NOT REPRICED IN BAND"
        else:
            ok = listing_id not in changed and new == old
            band_text = "-"
            verdict = "untouched" if ok else "CHANGED BUT SHOULD NOT"
        all_right &= ok
        print(f"{item['title']:<22}{old:>8.2f}{new:>8.2f}  {band_text:<14}{verdict}")
    typed = [change["price"] for change in after["history"]]
    print(f"bulk changes typed: {', '.join(typed) or 'none'}")
    return all_right


def show_statuses(folder):
    results = sorted(folder.glob("*res.xlsx"))
    if not results:
        print("\nno result workbook was written")
        return False
    table = pd.read_excel(results[-1])
    print(f"\nresult workbook: {results[-1].name}")
    print(f"{'name':<18}{'sign':<6}{'sign2':>6}{'modified':>10}  outcome")
    expected = {name: what for name, *_, what in ITEMS}
    for row in table.itertuples():
        outcome = STATUS_MEANING.get((int(row.sign2), int(row.modified)), "?")
        print(f"{row.name:<18}{row.sign:<6}{int(row.sign2):>6}{int(row.modified):>10}  "
              f"{outcome} ({expected.get(row.name, '')})")
    return True


def make_report(folder):
    """Runs korvantis-report in the demo's folder; the page's path, or None."""
    done = subprocess.run([sys.executable, "-m", "korvantis_report"], cwd=folder,
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"\nkorvantis-report failed: {done.stderr.strip()}")
        return None
    return done.stdout.strip()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--live-cycles", type=int, default=1, metavar="N",
                        help="live cycles after the dry run (default 1)")
    parser.add_argument("--folder", type=Path, metavar="DIR",
                        help=f"a new or empty folder for the demo's files (default: {RUN_DIR.name}, "
                             "emptied first)")
    arguments = parser.parse_args(argv)
    live_cycles, folder = arguments.live_cycles, arguments.folder
    if folder is None:
        folder = RUN_DIR
        shutil.rmtree(folder, ignore_errors=True)
    elif folder.exists() and any(folder.iterdir()):
        parser.error(f"--folder: {folder} is not empty")
    folder = folder.resolve()
    folder.mkdir(parents=True, exist_ok=True)
    shop_path = folder / "shop.json"
    shop_path.write_text(json.dumps({
        "page_size": PAGE_SIZE,
        "listings": [{"id": i, "title": t, "price": p} for i, t, p in LISTINGS],
    }, ensure_ascii=False), encoding="utf-8")
    price_path = folder / "price.xlsx"
    pd.DataFrame([row[:4] for row in ITEMS], columns=["name", "price", "sign", "floating"]
                 ).to_excel(price_path, index=False)

    children = []
    try:
        market, listings_url = start_child(
            [sys.executable, "-m", "localmarket.server", "--seed", str(shop_path)], "marketplace")
        children.append(market)
        browser, browser_line = start_child([sys.executable, "-m", "localmarket.chromium"],
                                            "headless Chromium")
        children.append(browser)
        chrome_port = browser_line.split()[0]
        print(f"marketplace: {listings_url}\nChromium remote debugging on 127.0.0.1:{chrome_port}")
        print(f"price workbook: {price_path}\n")

        before = market_state(listings_url)
        print("a dry run first: it changes no price")
        finished = run_cycle(folder, price_path, chrome_port, listings_url, dry_run=True)
        for number in range(1, live_cycles + 1):
            if finished:
                print(f"\nlive cycle {number} of {live_cycles}")
                finished = run_cycle(folder, price_path, chrome_port, listings_url)
        after = market_state(listings_url)
        prices_right = show_prices(before, after, expected_bands())
        statuses_written = show_statuses(folder)
    finally:
        for child in reversed(children):
            stop_child(child)

    if not finished:
        print("\nthe cycle did not reach its finish line")
    report = make_report(folder)
    if report:
        print(f"\nreport page of the price history: {report}")
    ok = finished and prices_right and statuses_written and report is not None
    print("\ndemo " + ("passed: every listing that had to be repriced was" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""korvantis check: everything that can be known before the first cycle, one
line each, "ok" or what to do.

The settings, the answers and the price workbook are checked by korvantis
itself: main runs with the command line's answers and settings up to the
first pass, whose `start` is stood in for, so that every refusal is main's
own and the check sees the table, the result workbook's path, the listings
page and the driver exactly as the first cycle gets them. The browser is
then checked with the module's own steps: `init` attaches through the
ChromeDriver that the cycle would use, and a dry-run pass of `get_res` over
one row searches the listings page, which tells a signed-out browser or a
changed page as a cycle would.
"""

import numbers
import os
import platform
import re
import tempfile
import urllib.parse
import urllib.request
from contextlib import ExitStack
from pathlib import Path

import korvantis

from korvantis_cli import chrome, version
from korvantis_cli.exit_codes import CYCLE_FAILED, ENDED, REFUSED
from korvantis_cli.run import bound

OK, NOTE, FIX = "ok", "note", "fix"
# The directions a row's sign may give; any other sign marks the row 3.
SIGNS = ("-", "+", "+-", "-+")
# The least price the band may give.
LEAST_PRICE = 0.01
# How long a test ping may take, all told.
PING_TIMEOUT = 8
TEST_ALERT_TITLE = "korvantis: a test alert"
TEST_ALERT_BODY = "korvantis check --send-test: alerts reach you."
# Rows named in a line, at most; the rest are counted.
ROWS_SHOWN = 5


class Report:
    """Says one line per check and keeps the exit code: 0 while nothing needs
    fixing; 3 when a fix is needed that a restart never makes (a setting, the
    workbook, a folder); else 4, for what may pass next time (the browser,
    the site)."""

    def __init__(self):
        self.codes = []

    def say(self, mark, topic, text, code=None):
        print(f"{mark:<4} {topic}: {text}", flush=True)
        if mark == FIX:
            self.codes.append(code)

    def exit_code(self):
        if not self.codes:
            return ENDED
        return REFUSED if REFUSED in self.codes else CYCLE_FAILED


class FirstPass(BaseException):
    """The stand-in for `start` was called: main got as far as the first
    pass. Not an Exception, so that nothing on the way takes it for a failed
    cycle."""

    def __init__(self, arguments):
        super().__init__()
        self.arguments = arguments


def first_pass(module, workbook, every, port):
    """start's arguments as main's first cycle gives them, or the error with
    which main or the cycle refused the answers, the settings or the workbook."""
    answers = iter([workbook, every, port])

    def stand_in_start(*arguments):
        raise FirstPass(arguments)

    namespace = vars(module)
    with ExitStack() as stack:
        stack.enter_context(bound(namespace, "input", lambda question="": next(answers)))
        stack.enter_context(bound(namespace, "start", stand_in_start))
        try:
            module.main()
        except FirstPass as reached:
            return reached.arguments
    raise AssertionError("main returned before its first pass")


def one_line(error):
    """An error as one line: its type, then the first line of its text."""
    text = str(error).strip().splitlines()[0] if str(error).strip() else ""
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def bad_row(row):
    """Why the pass cannot reprice this row of the work table; None when it can."""
    name = row["name"]
    if not isinstance(name, str) or not name.strip():
        return "no name"
    if row["sign"] not in SIGNS:
        return f"sign {row['sign']!r} is none of {', '.join(SIGNS)}"
    low, high, price = row["price2"], row["price1"], row["price"]
    real = all(isinstance(value, numbers.Real) and not isinstance(value, bool)
               for value in (low, high, price))
    if not real or not (price > 0 and LEAST_PRICE <= low <= high < float("inf")):
        return "price and floating give no band of prices"
    return None


def check_rows(report, table):
    """Says which rows the pass will not reprice; returns the first row it
    will, or None."""
    judged = [(label, bad_row(row)) for label, row in table.iterrows()]
    bad = [(label, why) for label, why in judged if why is not None]
    report.say(OK, "workbook", f"{len(table)} rows with the columns name, price, sign and floating")
    if bad:
        # The workbook's row as the seller sees it: row 1 is the header.
        shown = "; ".join(f"row {label + 2}: {why}" for label, why in bad[:ROWS_SHOWN])
        more = f"; and {len(bad) - ROWS_SHOWN} more" if len(bad) > ROWS_SHOWN else ""
        rows = "1 row" if len(bad) == 1 else f"{len(bad)} rows"
        report.say(NOTE, "workbook", f"{rows} will not be repriced until fixed: {shown}{more}")
    return next((label for label, why in judged if why is None), None)


def writable(folder):
    """Whether a file can be made in `folder`: made there, then removed."""
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".korvantis-check-"):
            return True
    except OSError:
        return False


def check_folders(report, res_path):
    from korvantis_history import FILE_NAME, SETTING_OFF, history_setting

    results = Path(res_path).parent
    if writable(results):
        report.say(OK, "results", f'the result workbooks go to "{results}"')
    else:
        report.say(FIX, "results", f'korvantis cannot write in "{results}", where the result '
                                   "workbooks go: let your user write there, or move the price "
                                   "workbook to a folder of yours", REFUSED)
    setting = history_setting()
    if setting == SETTING_OFF:
        report.say(OK, "history", "off: no price history is kept")
        return
    history = results / FILE_NAME if setting is None else setting
    if history.is_file():
        ready = os.access(history, os.W_OK)
    else:
        ready = history.parent.is_dir() and writable(history.parent)
    if ready:
        report.say(OK, "history", f'the price history goes to "{history}"')
    else:
        report.say(FIX, "history", f'korvantis cannot write the price history "{history}": '
                                   "name a file in a folder of yours with --history, or "
                                   "--history off", REFUSED)


def driver_line(driver, named):
    """Which ChromeDriver drives which Chrome, from what the session says."""
    capabilities = driver.capabilities
    browser = capabilities.get("browserVersion") or capabilities.get("version", "?")
    driver_version = capabilities.get("chrome", {}).get("chromedriverVersion", "?").split(" ")[0]
    path = getattr(getattr(driver, "service", None), "path", None) or named
    same = browser.split(".")[0] == driver_version.split(".")[0]
    return same, f'ChromeDriver {driver_version} ("{path}") drives Chrome {browser}'


def stop_driver(driver):
    """Ends the ChromeDriver process that init started, as a pass does; the
    session and the seller's browser stay."""
    service = getattr(driver, "service", None)
    if service is not None:
        try:
            service.stop()
        except Exception:  # noqa: BLE001 - a driver that is gone is stopped
            pass


def check_listings_page(report, module, arguments, driver, row_label):
    """A dry-run pass over one row: the module's own page check and search."""
    pic_wait, s_date, e_date, table, _, res_path, a_list_num, domain, _, _ = arguments
    row = table.loc[[row_label]].copy()
    name = row.at[row_label, "name"]
    with tempfile.TemporaryDirectory(prefix="korvantis-check-") as scratch, ExitStack() as stack:
        for variable, value in (("KORVANTIS_DRY_RUN", "1"), ("KORVANTIS_HISTORY", "off")):
            stack.enter_context(bound(os.environ, variable, value))
        stack.enter_context(bound(vars(module), "print", lambda *values, **options: None))
        driver.implicitly_wait(0.3)
        try:
            module.get_res(pic_wait, domain, s_date, e_date, row, row["name"].values,
                           str(Path(scratch) / Path(res_path).name), a_list_num, domain, driver,
                           driver.window_handles)
        except Exception as error:  # noqa: BLE001 - every failure of the pass is one line
            report.say(FIX, "listings page", one_line(error), CYCLE_FAILED)
            return
    shown = "shows no listing" if row.at[row_label, "sign2"] == 2 else "shows listings"
    report.say(OK, "listings page", f'signed in at {domain}; the search for "{name}" {shown} '
                                    "(a dry run: nothing changed)")


def check_browser(report, module, arguments, row_label):
    port = arguments[9]
    try:
        running = chrome.browser_at(int(port))
    except chrome.NotChrome as taken:
        # Another program keeps the port however often korvantis starts.
        report.say(FIX, "Chrome", str(taken), REFUSED)
        return
    if running is None:
        report.say(FIX, "Chrome", f"no Chrome answers on 127.0.0.1:{port}: start it with  "
                                  f"korvantis chrome --port {port}", CYCLE_FAILED)
        return
    report.say(OK, "Chrome", f"{running} answers on 127.0.0.1:{port}")
    domain, driver_path = arguments[7], arguments[8]
    try:
        driver = module.init(domain, domain, driver_path, port)
    except Exception as error:  # noqa: BLE001 - init says what to do in one line
        report.say(FIX, "ChromeDriver", one_line(error), CYCLE_FAILED)
        return
    try:
        same, line = driver_line(driver, driver_path)
        report.say(OK if same else NOTE, "ChromeDriver", line)
        if row_label is None:
            report.say(NOTE, "listings page", "not searched: no row of the workbook can be "
                                              "repriced")
        else:
            check_listings_page(report, module, arguments, driver, row_label)
    finally:
        stop_driver(driver)


def masked(address):
    """An address with only its scheme and host shown: its path, user and
    query may hold the secret that lets anyone send to it."""
    parts = urllib.parse.urlsplit(address)
    host = parts.hostname or ""
    port = f":{parts.port}" if parts.port else ""
    return f"{parts.scheme}://{host}{port}/…"


def check_alerts(report, send_test):
    addresses = os.environ.get("KORVANTIS_NOTIFY", "").strip()
    if not addresses:
        report.say(NOTE, "alerts", "none: --notify URL sends them (an apprise address)")
        return
    import apprise

    sender = apprise.Apprise()
    if not sender.add([word for word in re.split(r"[\s,]+", addresses) if word]):
        report.say(FIX, "alerts", "apprise knows not every address of --notify "
                                  "(KORVANTIS_NOTIFY): see its list of services", REFUSED)
        return
    shown = ", ".join(service.url(privacy=True).partition("?")[0] for service in sender)
    if not send_test:
        report.say(OK, "alerts", f"to {shown} (--send-test sends one)")
    elif sender.notify(title=TEST_ALERT_TITLE, body=TEST_ALERT_BODY):
        report.say(OK, "alerts", f"a test alert went to {shown}")
    else:
        report.say(FIX, "alerts", f"the test alert did not reach every one of {shown}: "
                                  "check the addresses", CYCLE_FAILED)


def check_heartbeat(report, send_test):
    address = os.environ.get("KORVANTIS_HEARTBEAT", "").strip()
    if not address:
        report.say(NOTE, "heartbeat", "none: --heartbeat URL pings a monitor after every cycle")
        return
    if not send_test:
        report.say(OK, "heartbeat", f"pings {masked(address)} (--send-test sends one)")
        return
    try:
        with urllib.request.urlopen(address, timeout=PING_TIMEOUT) as answer:
            status = answer.status
    except (OSError, ValueError) as error:
        report.say(FIX, "heartbeat", f"the test ping to {masked(address)} failed "
                                     f"({type(error).__name__}): check the address", CYCLE_FAILED)
        return
    report.say(OK, "heartbeat", f"a test ping to {masked(address)} was answered {status}")


def run_checks(report, workbook, every, port, send_test):
    report.say(OK, "versions", f"Python {platform.python_version()}, korvantis {version()} "
                               f'("{korvantis.__file__}")')
    if not os.path.isfile(workbook):
        report.say(FIX, "workbook", f'there is no price workbook at "{workbook}"', REFUSED)
        return
    try:
        arguments = first_pass(korvantis, workbook, every, port)
    except Exception as error:  # noqa: BLE001 - main's refusal is the line
        report.say(FIX, "settings and workbook", one_line(error), REFUSED)
        return
    report.say(OK, "settings", "every value is one korvantis takes")
    row_label = check_rows(report, arguments[3])
    check_folders(report, arguments[5])
    check_browser(report, korvantis, arguments, row_label)
    check_alerts(report, send_test)
    check_heartbeat(report, send_test)


def check(workbook, every, port, settings, send_test):
    """Runs every check with the environment `settings` (name to value) set;
    returns the exit code: 0 only when the first cycle can start."""
    report = Report()
    with ExitStack() as stack:
        for name, value in settings.items():
            stack.enter_context(bound(os.environ, name, value))
        run_checks(report, workbook, every, port, send_test)
    code = report.exit_code()
    print("the first cycle can start" if code == ENDED else
          "fix the lines marked fix before the first cycle", flush=True)
    return code

"""korvantis: the repricer from the command line.

    korvantis chrome --port 9222                         # Chrome with its debugging port
    korvantis run price.xlsx --every 30 --port 9222 --keep-going
    python -m korvantis_cli ...                          # the same command

`run` answers korvantis.main's three questions with its arguments, so that a
scheduled task or a service manager can start it; `chrome` starts the
seller's Chrome for it and returns once the browser listens on its port.
The exit codes are in korvantis_cli.exit_codes and in the help.
"""

import argparse
from typing import NamedTuple, Optional

from korvantis_cli import chrome, exit_codes, version
from korvantis_cli.check import check
from korvantis_cli.errors import BUG_REPORT_HINT, SettingRefused, debug_setting, plain_line, tell
from korvantis_cli.run import run


class Setting(NamedTuple):
    """A setting of the run as an option of the command line: a scheduled
    task, a service or a launchd agent carries it there, where a shell's
    export never reaches. The option wins over the environment variable,
    which is set from it for the run."""
    option: str
    variable: str
    # What the option takes; None for a switch, which sets the variable to 1.
    metavar: Optional[str]
    help: str

    @property
    def dest(self):
        return self.option[2:].replace("-", "_")


RUN_SETTINGS = (
    Setting("--keep-going", "KORVANTIS_KEEP_GOING", None,
            "a failed scheduled cycle is reported and the next one runs"),
    Setting("--dry-run", "KORVANTIS_DRY_RUN", None, "compute the prices but change none"),
    Setting("--cycles", "KORVANTIS_CYCLES", "N",
            "end with exit code 0 after N cycles, for a trial (default: no end)"),
    Setting("--history", "KORVANTIS_HISTORY", "PATH|off",
            "the price history's file, or off for none (default: korvantis-history.csv "
            "beside the result workbook)"),
    Setting("--listings-url", "KORVANTIS_LISTINGS_URL", "URL",
            "your on-sale listings page (default: https://gameflip.com/zh/listings/onsale)"),
    Setting("--chromedriver", "KORVANTIS_CHROMEDRIVER", "PATH",
            "the ChromeDriver program (default: a chromedriver.exe in the working folder that "
            "your Chrome accepts, else the one Selenium finds)"),
    Setting("--notify", "KORVANTIS_NOTIFY", "URL",
            "the apprise addresses alerts go to, separated by commas (needs the notify extra)"),
    Setting("--notify-every-cycle", "KORVANTIS_NOTIFY_EVERY_CYCLE", None,
            "an alert after every cycle, not only when something went wrong"),
    Setting("--heartbeat", "KORVANTIS_HEARTBEAT", "URL",
            "an http:// or https:// address requested after every cycle, for a monitor that "
            "alerts you when the requests stop"),
    Setting("--debug", "KORVANTIS_DEBUG", None,
            "show an error's traceback before its line, for a bug report"),
)
EXIT_CODES_HELP = exit_codes.help_text()


def port_number(text):
    if text.isdigit() and 1 <= int(text) <= 65535:
        return int(text)
    raise argparse.ArgumentTypeError(f"the port must be a whole number from 1 to 65535, not {text!r}")


def cycle_count(text):
    if text.isdecimal() and int(text) >= 1:
        return text
    raise argparse.ArgumentTypeError(f"the number of cycles must be a whole number from 1, "
                                     f"not {text!r}")


def add_settings(command):
    """The settings as options of `command`, each with its variable in its help."""
    group = command.add_argument_group(
        "settings", "Each is also the environment variable in brackets; the option wins over "
                    "the variable.")
    for setting in RUN_SETTINGS:
        if setting.metavar is None:
            group.add_argument(setting.option, action="store_true",
                               help=f"{setting.help} ({setting.variable}=1)")
        else:
            group.add_argument(setting.option, metavar=setting.metavar,
                               type=cycle_count if setting.dest == "cycles" else str,
                               help=f"{setting.help} ({setting.variable})")


def chosen_settings(arguments):
    """The variables that the options given set for the run, with their values."""
    chosen = {}
    for setting in RUN_SETTINGS:
        value = getattr(arguments, setting.dest)
        if value is True:
            chosen[setting.variable] = "1"
        elif value:
            chosen[setting.variable] = value
    return chosen


def parser():
    commands = argparse.ArgumentParser(
        prog="korvantis", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Reprices your listings through your own Chrome, every N minutes.",
        epilog=EXIT_CODES_HELP)
    commands.add_argument("--version", action="version", version=f"korvantis {version()}")
    chosen = commands.add_subparsers(dest="command", metavar="COMMAND")
    chosen.required = True

    repricing = chosen.add_parser(
        "run", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXIT_CODES_HELP,
        help="reprice now and then every N minutes, until stopped",
        description="Runs korvantis with these answers to its three questions: a cycle at "
                    "once, then one every N minutes, until Ctrl+C, SIGTERM or the end of "
                    "--cycles.")
    repricing.add_argument("workbook", metavar="PRICE.xlsx", help="the price workbook")
    repricing.add_argument("--every", metavar="MINUTES", required=True,
                           help="minutes between cycles, from 1 to 525600")
    repricing.add_argument("--port", required=True,
                           help="the remote-debugging port your Chrome listens on")
    add_settings(repricing)

    checking = chosen.add_parser(
        "check", formatter_class=argparse.RawDescriptionHelpFormatter,
        help="check, before the first cycle, everything that can be known",
        description="Checks, one line each, what the first cycle of  korvantis run  with the "
                    "same workbook, port and settings needs: Python and korvantis, the settings, "
                    "the workbook's columns and rows, the result and history folders, Chrome at "
                    "the port, the ChromeDriver it takes, the listings page signed in (searched "
                    "for the first row in a dry run: nothing changes), the alerts and the "
                    "heartbeat. Exit code 0 only when the first cycle can start; 3 when a "
                    "setting, the workbook or a folder needs a fix; 4 when only the browser or "
                    "the site does.")
    checking.add_argument("workbook", metavar="PRICE.xlsx", help="the price workbook")
    checking.add_argument("--port", required=True,
                          help="the remote-debugging port your Chrome listens on")
    checking.add_argument("--every", metavar="MINUTES", default="30",
                          help="minutes between cycles, from 1 to 525600 (default: 30)")
    checking.add_argument("--send-test", action="store_true",
                          help="send one test alert and one heartbeat ping")
    add_settings(checking)

    browser = chosen.add_parser(
        "chrome", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXIT_CODES_HELP,
        help="start your Chrome with a debugging port and a profile of its own",
        description="Starts Chrome (or Chromium) with a remote-debugging port and a profile "
                    "folder of its own, and returns once it listens there; the browser keeps "
                    "running. A browser already listening on the port is left as it is.")
    browser.add_argument("--port", type=port_number, required=True,
                         help="the remote-debugging port, on 127.0.0.1")
    browser.add_argument("--profile", metavar="DIR",
                         help="the profile folder (default: chrome-profile in korvantis' "
                              "folder of your user data)")
    browser.add_argument("--chrome", metavar="PATH",
                         help="the browser's program (default: where Chrome's and Chromium's "
                              "installers put it)")
    browser.add_argument("--chrome-arg", metavar="FLAG", action="append", default=[],
                         dest="chrome_args",
                         help="one more flag for the browser, such as --chrome-arg=--headless=new "
                              "(repeatable)")
    add_debug(browser)
    return commands


def add_debug(command):
    command.add_argument("--debug", action="store_true",
                         help="show an error's traceback before its line, for a bug report "
                              "(KORVANTIS_DEBUG=1)")


def run_command(arguments, debug):
    return run(arguments.workbook, arguments.every, arguments.port, chosen_settings(arguments),
               debug)


def chrome_command(arguments, debug):
    command = "korvantis chrome"
    try:
        print(chrome.start(arguments.port, arguments.profile, arguments.chrome,
                           arguments.chrome_args), flush=True)
    except chrome.Refused as refusal:
        tell(command, refusal, debug)
        return exit_codes.REFUSED
    except chrome.BrowserFailed as failure:
        tell(command, failure, debug)
        return exit_codes.BROWSER_FAILED
    except chrome.Interrupted as interruption:
        tell(command, interruption, debug)
        return exit_codes.INTERRUPTED
    except KeyboardInterrupt:
        tell(command, "interrupted", debug)
        return exit_codes.INTERRUPTED
    except Exception as error:
        tell(command, plain_line(error) + BUG_REPORT_HINT.format(command=command), debug)
        return exit_codes.BROWSER_FAILED
    return exit_codes.ENDED


def check_command(arguments, debug):
    # Every check says what it met in a line of its own; --debug is taken, as
    # by the other commands, but has no traceback to add.
    del debug
    return check(arguments.workbook, arguments.every, arguments.port, chosen_settings(arguments),
                 arguments.send_test)


COMMANDS = {"run": run_command, "check": check_command, "chrome": chrome_command}


def main(argv=None):
    arguments = parser().parse_args(argv)
    try:
        debug = arguments.debug or debug_setting()
    except SettingRefused as refusal:
        tell(f"korvantis {arguments.command}", refusal, False)
        return exit_codes.REFUSED
    return COMMANDS[arguments.command](arguments, debug)

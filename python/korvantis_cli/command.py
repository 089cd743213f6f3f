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
import sys

from korvantis_cli import chrome, exit_codes
from korvantis_cli.errors import BUG_REPORT_HINT, SettingRefused, debug_setting, plain_line, tell
from korvantis_cli.run import run

# Each option of `run` and the setting it turns on for the run.
SETTING_OPTIONS = {"keep_going": "KORVANTIS_KEEP_GOING", "dry_run": "KORVANTIS_DRY_RUN"}
EXIT_CODES_HELP = exit_codes.help_text()


def version():
    """The installed distribution's version; a copy of the package that pip
    did not install has none."""
    from importlib import metadata

    try:
        return metadata.version("korvantis")
    except metadata.PackageNotFoundError:
        return "(version unknown: not installed with pip)"


def port_number(text):
    if text.isdigit() and 1 <= int(text) <= 65535:
        return int(text)
    raise argparse.ArgumentTypeError(f"the port must be a whole number from 1 to 65535, not {text!r}")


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
                    "once, then one every N minutes, until Ctrl+C or SIGTERM.")
    repricing.add_argument("workbook", metavar="PRICE.xlsx", help="the price workbook")
    repricing.add_argument("--every", metavar="MINUTES", required=True,
                           help="minutes between cycles, from 1 to 525600")
    repricing.add_argument("--port", required=True,
                           help="the remote-debugging port your Chrome listens on")
    repricing.add_argument("--keep-going", action="store_true",
                           help="a failed scheduled cycle is reported and the next one runs "
                                "(KORVANTIS_KEEP_GOING=1)")
    repricing.add_argument("--dry-run", action="store_true",
                           help="compute the prices but change none (KORVANTIS_DRY_RUN=1)")
    add_debug(repricing)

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
    settings = {name: "1" for option, name in SETTING_OPTIONS.items() if getattr(arguments, option)}
    return run(arguments.workbook, arguments.every, arguments.port, settings, debug)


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


COMMANDS = {"run": run_command, "chrome": chrome_command}


def main(argv=None):
    arguments = parser().parse_args(argv)
    try:
        debug = arguments.debug or debug_setting()
    except SettingRefused as refusal:
        tell(f"korvantis {arguments.command}", refusal, False)
        return exit_codes.REFUSED
    return COMMANDS[arguments.command](arguments, debug)

"""korvantis chrome: the seller's Chrome with a remote-debugging port and a
profile folder of its own, started so that it outlives the command.

Current Chrome opens no debugging port on its default profile, so the
browser always gets a folder of its own; signed in there once, it stays
signed in across restarts.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import platformdirs

HOST = "127.0.0.1"
# The folder, inside the user's data folder, that holds the default profile.
APP_NAME = "korvantis"
PROFILE_NAME = "chrome-profile"
# How long a starting browser may take to answer on its port: a cold start
# after logon, with the disk busy, takes several seconds.
STARTUP_TIMEOUT = 60.0
POLL_INTERVAL = 0.2
# A browser started for the seller, not for a test: no first-run wizard, no
# question about the default browser in the way of the listings page.
FIRST_RUN_FLAGS = ("--no-first-run", "--no-default-browser-check")
# Program names of Chrome and Chromium on the PATH of Linux and other Unix
# systems, and where Google's packages put Chrome outside it.
UNIX_NAMES = ("google-chrome", "google-chrome-stable", "chromium", "chromium-browser")
UNIX_FOLDERS = ("/opt/google/chrome/chrome", "/snap/bin/chromium")


class Refused(Exception):
    """The browser cannot be started as asked, said in one line."""


class BrowserFailed(Exception):
    """The browser was started but is not listening on its port."""


def installed_browsers(platform=None, environ=None, home=None):
    """Where Chrome's and Chromium's installers put the browser on this
    system, Chrome first."""
    platform = sys.platform if platform is None else platform
    environ = os.environ if environ is None else environ
    home = Path.home() if home is None else Path(home)
    if platform == "win32":
        # Installed for every user (64 and 32 bits), or for this user only.
        roots = [environ.get(name) for name in ("ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA")]
        return [Path(root, vendor, "Application", "chrome.exe")
                for vendor in (Path("Google", "Chrome"), Path("Chromium")) for root in roots if root]
    if platform == "darwin":
        bundles = ("Google Chrome.app/Contents/MacOS/Google Chrome",
                   "Chromium.app/Contents/MacOS/Chromium")
        return [folder / bundle for bundle in bundles
                for folder in (Path("/Applications"), home / "Applications")]
    on_path = [shutil.which(name, path=environ.get("PATH", os.defpath)) for name in UNIX_NAMES]
    return [Path(found) for found in on_path if found] + [Path(path) for path in UNIX_FOLDERS]


def is_program(path):
    return path.is_file() and os.access(path, os.X_OK)


def find_browser(named=None):
    """The browser to start: `named` when given, else the first installed one."""
    if named is not None:
        if not is_program(Path(named)):
            raise Refused(f'"{named}" is no program that can be started')
        return Path(named)
    candidates = installed_browsers()
    for candidate in candidates:
        if is_program(candidate):
            return candidate
    looked = ", ".join(f'"{candidate}"' for candidate in candidates)
    raise Refused(f"no Chrome or Chromium found (looked at {looked}): "
                  "name the browser's program with --chrome")


def default_profile():
    return Path(platformdirs.user_data_dir(APP_NAME, appauthor=False)) / PROFILE_NAME


def listening(port):
    """Whether a program accepts connections on the port."""
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def browser_at(port):
    """The name and version of the browser whose debugging port this is
    ("Chrome/131.0.6778.85"), or None when no browser answers there."""
    try:
        with urllib.request.urlopen(f"http://{HOST}:{port}/json/version", timeout=2) as answer:
            version = json.load(answer)
    except (OSError, ValueError, urllib.error.URLError):
        return None
    return version.get("Browser") if isinstance(version, dict) else None


def detached():
    """How to start a process that outlives the command and the console it
    was started from."""
    if sys.platform == "win32":
        return {"creationflags": subprocess.DETACHED_PROCESS | subprocess.CREATE_NEW_PROCESS_GROUP}
    return {"start_new_session": True}


def launch(browser, port, profile, extra_flags):
    profile.mkdir(parents=True, exist_ok=True)
    command = [str(browser), f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
               *FIRST_RUN_FLAGS, *extra_flags]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, close_fds=True, **detached())


def wait_until_listening(process, port):
    """The browser's version once it answers on its port."""
    deadline = time.monotonic() + STARTUP_TIMEOUT
    while True:
        version = browser_at(port)
        if version is not None:
            return version
        if process.poll() is not None:
            raise BrowserFailed(f"the browser ended with code {process.returncode} before it "
                                f"answered on {HOST}:{port}")
        if time.monotonic() > deadline:
            raise BrowserFailed(f"the browser did not answer on {HOST}:{port} within "
                                f"{STARTUP_TIMEOUT:g} s (process {process.pid}, still running)")
        time.sleep(POLL_INTERVAL)


def start(port, profile=None, browser=None, extra_flags=()):
    """Starts the browser on `port` unless one already listens there, and
    returns the line that says which browser listens."""
    if listening(port):
        running = browser_at(port)
        if running is None:
            raise Refused(f"the port {port} is taken by another program on {HOST}: "
                          "choose another port for Chrome and korvantis")
        return f"{running} is already listening on {HOST}:{port}"
    program = find_browser(browser)
    folder = Path(profile) if profile is not None else default_profile()
    process = launch(program, port, folder, extra_flags)
    version = wait_until_listening(process, port)
    return f"{version} is listening on {HOST}:{port} (process {process.pid}, profile \"{folder}\")"

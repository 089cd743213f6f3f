"""korvantis chrome: the seller's Chrome with a remote-debugging port and a
profile folder of its own, started so that it outlives the command.

Current Chrome opens no debugging port on its default profile, so the
browser always gets a folder of its own; signed in there once, it stays
signed in across restarts.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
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
# How long a program on the port may take to connect and to answer the
# version request; Chrome answers it in milliseconds.
ANSWER_TIMEOUT = 2.0
# The most of a version answer that is read: Chrome's is well under 1 KiB.
LONGEST_ANSWER = 64 * 1024
# How many of its last lines of output a browser that ended is quoted by.
LAST_LINES = 3
# Chromium's log line: [process:thread:time:LEVEL:source(line)] message.
LOG_LINE = re.compile(r"\[(\d+):(\d+):[^\]]*\]\s*(.*)")
# How long a browser stopped after Ctrl+C may take to end.
STOP_TIMEOUT = 5.0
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


class NotChrome(Refused):
    """Another program than Chrome holds the debugging port."""

    def __init__(self, port):
        super().__init__(f"the port {port} on {HOST} is taken by another program, not Chrome: "
                         "choose another port for Chrome and korvantis")


class NoAnswer(NotChrome):
    """A program accepts connections on the port but does not answer in time."""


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


def browser_at(port):
    """The name and version of the browser whose debugging port this is
    ("Chrome/131.0.6778.85"), or None when nothing listens there. Raises
    NotChrome when another program answers (a mail or SSH banner, a web
    server, a header line too long for HTTP), and NoAnswer when the program
    there says nothing in time."""
    connection = http.client.HTTPConnection(HOST, port, timeout=ANSWER_TIMEOUT)
    try:
        connection.request("GET", "/json/version")
        answer = connection.getresponse()
        body = answer.read(LONGEST_ANSWER)
    except ConnectionRefusedError:
        return None
    except socket.timeout:
        raise NoAnswer(port) from None
    except (OSError, http.client.HTTPException):
        raise NotChrome(port) from None
    finally:
        connection.close()
    try:
        version = json.loads(body)
    except ValueError:
        raise NotChrome(port) from None
    if answer.status != 200 or not isinstance(version, dict) or \
            not isinstance(version.get("Browser"), str):
        raise NotChrome(port)
    return version["Browser"]


def detached():
    """How to start a process that outlives the command and the console it
    was started from."""
    if sys.platform == "win32":
        return {"creationflags": subprocess.DETACHED_PROCESS | subprocess.CREATE_NEW_PROCESS_GROUP}
    return {"start_new_session": True}


def make_profile(profile):
    try:
        profile.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise Refused(f'the profile folder "{profile}" cannot be made ({error.strerror}): name '
                      "a folder with --profile that is a folder or can become one") from None


def launch(browser, port, profile, extra_flags, output):
    """Starts the browser, its output to the file `output`: a pipe would break
    once the command ends, and the browser outlives it."""
    command = [str(browser), f"--remote-debugging-port={port}", f"--user-data-dir={profile}",
               *FIRST_RUN_FLAGS, *extra_flags]
    try:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, close_fds=True, **detached())
    except OSError as error:
        raise Refused(f'"{browser}" cannot be started ({error.strerror}): name the browser\'s '
                      "program with --chrome") from None


def last_lines(output):
    """The last lines the browser wrote of itself, joined into one: Chromium
    says there why it ended (no display, a profile in use by another
    browser). Of its log lines, those of the browser's main thread (the
    first process that logs) count, without their prefix; the other threads
    and the helper processes it started add only their own ends."""
    output.seek(0)
    said, browser = [], None
    for line in output.read().decode("utf-8", "replace").splitlines():
        logged = LOG_LINE.match(line.strip())
        if logged is None:
            said.append(line.strip())
            continue
        process, thread, message = logged.groups()
        browser = browser or process
        if process == thread == browser:
            said.append(message)
    return " / ".join([line for line in said if line][-LAST_LINES:])


def ended(process, port, output):
    said = last_lines(output)
    reason = f"; it said: {said}" if said else ", and wrote nothing"
    return BrowserFailed(f"the browser ended with code {process.returncode} before it answered "
                         f"on {HOST}:{port}{reason}")


def wait_until_listening(process, port, output):
    """The browser's version once it answers on its port. A program that
    accepts connections but says nothing may be a browser still coming up;
    one that answers otherwise than Chrome holds the port."""
    deadline = time.monotonic() + STARTUP_TIMEOUT
    while True:
        try:
            version = browser_at(port)
        except NoAnswer:
            version = None
        if version is not None:
            return version
        if process.poll() is not None:
            raise ended(process, port, output)
        if time.monotonic() > deadline:
            raise BrowserFailed(f"the browser did not answer on {HOST}:{port} within "
                                f"{STARTUP_TIMEOUT:g} s (process {process.pid}, still running)")
        time.sleep(POLL_INTERVAL)


def stop(process):
    """Stops a browser started here, with the processes it started; whether
    it ended."""
    try:
        if sys.platform == "win32":
            process.terminate()
        else:
            os.killpg(process.pid, signal.SIGTERM)
        process.wait(STOP_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return process.poll() is not None
    return True


class Interrupted(Exception):
    """Ctrl+C while the browser came up; says what became of it."""


def start(port, profile=None, browser=None, extra_flags=()):
    """Starts the browser on `port` unless one already listens there, and
    returns the line that says which browser listens."""
    running = browser_at(port)
    if running is not None:
        return f"{running} is already listening on {HOST}:{port}"
    program = find_browser(browser)
    folder = Path(profile) if profile is not None else default_profile()
    make_profile(folder)
    with tempfile.TemporaryFile() as output:
        process = launch(program, port, folder, extra_flags, output)
        try:
            version = wait_until_listening(process, port, output)
        except KeyboardInterrupt:
            if stop(process):
                raise Interrupted(f"interrupted: the browser it started (process {process.pid}) "
                                  "was stopped") from None
            raise Interrupted(f"interrupted: the browser it started (process {process.pid}) "
                              "is left running; close its window") from None
        except NotChrome:
            stop(process)
            raise
    return f"{version} is listening on {HOST}:{port} (process {process.pid}, profile \"{folder}\")"

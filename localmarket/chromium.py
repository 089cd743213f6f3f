"""Headless Chromium with a remote-debugging port on 127.0.0.1.

Selenium attaches to it through ChromeDriver's ``debuggerAddress`` option,
the same way the repricer attaches to a seller's running Chrome::

    with Chromium() as browser:
        opts.add_experimental_option("debuggerAddress", "127.0.0.1:" + browser.port)

The browser gets a throw-away folder of its own under /tmp, whatever the
caller's temporary folder, for its profile and as its TMPDIR; the folder is
removed when the browser is stopped.  Stopping ends the browser by its process
id: SIGTERM, then SIGKILL after a timeout.

Command line: ``python -m localmarket.chromium`` prints "PORT PID" and keeps
the browser running until SIGTERM or SIGINT.

The binary is taken from ``$KORVANTIS_CHROMIUM`` or found on PATH as
chromium, chromium-browser, google-chrome or google-chrome-stable.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ENV_BINARY = "KORVANTIS_CHROMIUM"
CANDIDATES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")
HOST = "127.0.0.1"
# Chromium makes its SingletonSocket in a new folder under its TMPDIR and
# aborts ("Socket path too long") when the socket's path does not fit a Unix
# socket address, about a hundred bytes. A deep temporary folder (pytest's,
# say) does not fit, so the browser's own folder is made under this short one
# and becomes its TMPDIR.
SHORT_TEMPORARY_BASE = "/tmp"

FLAGS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--remote-debugging-address=" + HOST,
)


class ChromiumError(RuntimeError):
    """The browser could not be found or did not come up."""


def find_chromium():
    """Path of the browser binary, or None when there is none."""
    override = os.environ.get(ENV_BINARY)
    if override:
        return override if os.path.isfile(override) and os.access(override, os.X_OK) else None
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def _tail(path, limit=2000):
    try:
        with open(path, "rb") as fh:
            fh.seek(0, os.SEEK_END)
            size = fh.tell()
            fh.seek(max(0, size - limit))
            return fh.read().decode("utf-8", "replace")
    except OSError:
        return ""


class Chromium:
    """One headless Chromium process with its own temporary profile.

    ``port`` (text) and ``pid`` are set once :meth:`start` returns.  With
    ``port=None`` the browser picks a free port itself and reports it in its
    DevToolsActivePort file, so no other process can take it in between.
    """

    def __init__(self, binary=None, port=None, startup_timeout=30.0, extra_args=()):
        self.binary = binary
        self.requested_port = port
        self.startup_timeout = startup_timeout
        self.extra_args = tuple(extra_args)
        self.port = None
        self.pid = None
        self.proc = None
        self.workdir = None
        self.profile_dir = None
        self.stderr_path = None
        self._lock = threading.Lock()

    @property
    def debugger_address(self):
        return f"{HOST}:{self.port}"

    @property
    def version_url(self):
        return f"http://{HOST}:{self.port}/json/version"

    def start(self):
        if self.proc is not None:
            return self
        binary = self.binary or find_chromium()
        if binary is None:
            where = os.environ.get(ENV_BINARY)
            raise ChromiumError(
                f"{ENV_BINARY}={where!r} is not an executable file" if where else
                f"no Chromium found on PATH (tried {', '.join(CANDIDATES)}); set {ENV_BINARY}")
        self.workdir = tempfile.mkdtemp(prefix="korvantis-chromium-", dir=SHORT_TEMPORARY_BASE)
        self.profile_dir = os.path.join(self.workdir, "profile")
        os.mkdir(self.profile_dir)
        self.stderr_path = os.path.join(self.workdir, "stderr.log")
        port = 0 if self.requested_port is None else int(self.requested_port)
        cmd = [binary, *FLAGS,
               f"--remote-debugging-port={port}",
               f"--user-data-dir={self.profile_dir}",
               *self.extra_args, "about:blank"]
        try:
            with open(self.stderr_path, "wb") as err:
                # Own session: a Ctrl-C meant for the caller does not reach the
                # browser, which is ended by stop() instead.
                self.proc = subprocess.Popen(
                    cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=err, start_new_session=True,
                    env=dict(os.environ, TMPDIR=self.workdir))
        except OSError as exc:
            shutil.rmtree(self.workdir, ignore_errors=True)
            raise ChromiumError(f"cannot run {binary}: {exc}") from exc
        self.pid = self.proc.pid
        try:
            self._wait_ready(port)
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_ready(self, port):
        deadline = time.monotonic() + self.startup_timeout
        active_port_file = os.path.join(self.profile_dir, "DevToolsActivePort")
        while True:
            if self.proc.poll() is not None:
                raise ChromiumError(
                    f"Chromium exited with code {self.proc.returncode} before its debugging "
                    f"port answered; stderr tail:\n{_tail(self.stderr_path)}")
            if port == 0:
                port = self._read_active_port(active_port_file)
            if port:
                self.port = str(port)
                if self._answers():
                    return
            if time.monotonic() > deadline:
                raise ChromiumError(
                    f"Chromium's debugging port did not answer within {self.startup_timeout:g} s; "
                    f"stderr tail:\n{_tail(self.stderr_path)}")
            time.sleep(0.05)

    @staticmethod
    def _read_active_port(path):
        try:
            with open(path, encoding="ascii") as fh:
                first = fh.readline().strip()
            return int(first) if first.isdigit() and int(first) > 0 else 0
        except (OSError, ValueError):
            return 0

    def _answers(self):
        try:
            with urllib.request.urlopen(self.version_url, timeout=1) as resp:
                return "Browser" in json.load(resp)
        except (OSError, ValueError, urllib.error.URLError):
            return False

    def stop(self, timeout=10.0):
        """End the browser by its pid and remove its profile directory."""
        with self._lock:
            proc, self.proc = self.proc, None
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if self.workdir is not None:
                # Helper processes may still be writing for a moment.
                for _ in range(20):
                    shutil.rmtree(self.workdir, ignore_errors=True)
                    if not os.path.exists(self.workdir):
                        break
                    time.sleep(0.05)
                self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def start_chromium(binary=None, port=None, startup_timeout=30.0, extra_args=()):
    """Start a headless Chromium and return the running :class:`Chromium`."""
    return Chromium(binary, port, startup_timeout, extra_args).start()


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    if argv:
        print("usage: python -m localmarket.chromium", file=sys.stderr)
        return 2
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        browser = start_chromium()
    except ChromiumError as exc:
        print(exc, file=sys.stderr)
        return 1
    try:
        print(f"{browser.port} {browser.pid}", flush=True)
        while not stop.wait(0.5):
            if browser.proc is None or browser.proc.poll() is not None:
                print("Chromium exited", file=sys.stderr)
                return 1
    finally:
        browser.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

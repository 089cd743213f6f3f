"""Small tools the test files share: reading the module's traceback entries,
calling through the C API, objects followed by identity, and the workbooks."""

import csv
import ctypes
import hashlib
import json
import os
import shutil
import socket
import sys
import sysconfig
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import re

import pandas as pd

from facts import HISTORY_HEADER, PRICE_COLUMNS, SOURCE_FILE


# A history field that Excel would read as a formula is stored behind one
# apostrophe; so is one that already starts with apostrophes before such a
# character, so that the reader's rule gives every text back exactly.
ESCAPED_FIELD = re.compile(r"'+[=+\-@\t\r]")


def history_field(stored):
    """A history field as it was before it was stored: one leading apostrophe
    stripped when apostrophes and then =, +, -, @, a tab or a carriage return
    start it."""
    return stored[1:] if ESCAPED_FIELD.match(stored) else stored


def read_history(path):
    """The price history's lines as dicts of exact texts, after checking the
    file's frame: one byte-order mark and the header at the start, and one
    header in all."""
    raw = Path(path).read_bytes()
    assert raw.startswith(HISTORY_HEADER) and raw.count(b"\xef\xbb\xbf") == 1
    assert raw.count(HISTORY_HEADER[3:]) == 1
    with open(path, encoding="utf-8-sig", newline="") as file:
        return [{name: history_field(value) for name, value in entry.items()}
                for entry in csv.DictReader(file)]


def module_entries(error):
    """(name, line) of the module's own traceback entries of `error`, outermost first."""
    return [(frame.name, frame.lineno) for frame in traceback.extract_tb(error.__traceback__)
            if frame.filename == SOURCE_FILE]


def module_entry_names(error):
    """The names of the module's own traceback entries of `error`, outermost first."""
    return [name for name, _ in module_entries(error)]


# A vectorcall's arguments: the callable, the argument array, the number of
# positional arguments and the tuple of keyword names.
VECTORCALL_ARGUMENTS = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                        ctypes.py_object]
VECTORCALL = ctypes.PYFUNCTYPE(ctypes.py_object, *VECTORCALL_ARGUMENTS)


def vectorcall_slot(function):
    """The vectorcall entry of a built-in function, read from the object the
    way the interpreter finds it: at the offset its type records in
    tp_vectorcall_offset, the eighth word of the type object."""
    type_offset = 7 * ctypes.sizeof(ctypes.c_void_p)
    offset = ctypes.c_ssize_t.from_address(id(type(function)) + type_offset).value
    return VECTORCALL(ctypes.c_void_p.from_address(id(function) + offset).value)


def vectorcall(function, args, kwargs):
    """Calls `function` through the vectorcall protocol with `kwargs`' keys as
    keyword names: by PyObject_Vectorcall, or where the interpreter does not
    export it (3.8), by the function's own vectorcall entry."""
    try:
        api = ctypes.pythonapi.PyObject_Vectorcall
        api.restype = ctypes.py_object
        api.argtypes = VECTORCALL_ARGUMENTS
    except AttributeError:
        api = vectorcall_slot(function)
    values = [*args, *kwargs.values()]
    stack = (ctypes.py_object * max(len(values), 1))(*values)
    return api(function, stack, len(args), tuple(kwargs) if kwargs else None)


class Marker:
    """An argument whose identity (and reference count) a test follows through the calls."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


def project_version():
    """The version pyproject.toml gives the project."""
    pyproject = Path(__file__).resolve().parents[1] / "pyproject.toml"
    return re.search(r'^version = "(.+)"$', pyproject.read_text(), re.MULTILINE).group(1)


def console_script(name):
    """The program `name` installed for the interpreter running the tests: the
    one pip made in its scripts folder (bin in a venv, Scripts with an .exe on
    Windows), or the launcher NAME.cmd of the Windows bundle whose Python this
    is, beside the bundle's python folder; None when there is neither."""
    made = shutil.which(name, path=sysconfig.get_path("scripts"))
    launcher = Path(sys.executable).resolve().parents[1] / f"{name}.cmd"
    return made or (str(launcher) if launcher.is_file() else None)


def markers(*names):
    """A Marker for each name, by name."""
    return {name: Marker(name) for name in names}


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def write_workbook(path, table):
    """Writes `table` as the operator's price workbook and returns `path`: a
    mapping of column name to cells, or rows of (name, price, sign, floating)."""
    frame = pd.DataFrame(table) if isinstance(table, dict) else pd.DataFrame(
        table, columns=PRICE_COLUMNS)
    frame.to_excel(path, index=False)
    return path


def statuses(table):
    """The (sign2, modified) pair of each row of a work table or result workbook."""
    return list(zip(table["sign2"].tolist(), table["modified"].tolist()))


def free_port():
    """A port of 127.0.0.1 that nothing listens on just now, as text."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


class NeverBlockingAccept(ThreadingHTTPServer):
    """select may wake serve_forever for a connection that is gone by the
    time it accepts: a listening socket that never blocks sends it back to
    select, where it sees shutdown, rather than into an accept that waits for
    a client that never comes (seen: a test's teardown hung there for good).
    Each connection it accepts blocks as usual: on Windows an accepted socket
    would take on the listening one's mode, and its reads would fail at once."""

    def server_activate(self):
        super().server_activate()
        self.socket.setblocking(False)

    def get_request(self):
        connection, address = super().get_request()
        connection.setblocking(True)
        return connection, address


class LocalServer:
    """An HTTP server on 127.0.0.1 at `port` (0: any free one) in a thread of
    its own, answering with `handler` (a BaseHTTPRequestHandler class)."""

    def __init__(self, handler, port=0):
        self.server = NeverBlockingAccept(("127.0.0.1", port), handler)
        self.port = str(self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.thread.join()
        self.server.server_close()


class PortHolder:
    """A program other than Chrome on a port of 127.0.0.1 (named by `.port` as
    text): it writes `greeting` to every connection (nothing: it stays
    silent), reads nothing, and holds each connection until stopped."""

    def __init__(self, greeting=b""):
        self.greeting = greeting
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = str(self.listener.getsockname()[1])
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)
            try:
                connection.sendall(self.greeting)
            except OSError:
                pass

    def stop(self):
        self.listener.close()
        for connection in self.held:
            connection.close()
        self.thread.join(5)


# What programs other than Chrome answer on a port: a greeting that is no
# HTTP, a header line longer than HTTP clients read (64 KiB), a web server's
# page instead of Chrome's version, and silence.
NOT_CHROME_GREETINGS = {
    "ssh banner": b"SSH-2.0-OpenSSH_9.6p1 Debian-4\r\n",
    "mail banner": b"220 mail.example.com ESMTP Postfix\r\n",
    "header line over 64 KiB": b"HTTP/1.1 200 OK\r\nX-Padding: " + b"a" * (70 * 1024) + b"\r\n\r\n",
    "web page": b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>",
    "silence": b"",
}


class QuietHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DeadDebuggerEndpoint(LocalServer):
    """A debugging endpoint where no usable browser listens, on 127.0.0.1 at
    `port` (0: any free one, then named by `.port` as text): it answers every
    request as a browser that ChromeDriver cannot attach to, so an attach fails
    at once (where nothing answers, ChromeDriver keeps trying for a minute
    before it fails the same way)."""

    def __init__(self, port=0):
        class Handler(QuietHandler):
            def do_GET(self):  # noqa: N802 - the base class's name
                body = json.dumps({
                    "Browser": "Chrome/50.0.2661.0",
                    "Protocol-Version": "1.1",
                    "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/browser/gone",
                }).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler, port)


# Replacing a folder by a file fails: POSIX says the target is a directory;
# Windows refuses access to the folder (WinError 5) and raises PermissionError.
DIRECTORY_IN_THE_WAY = PermissionError if sys.platform == "win32" else IsADirectoryError


def replace_failure(source, target):
    """The text the module shows for replacing the folder `target` by a file
    at `source` ("IsADirectoryError: [Errno 21] Is a directory: ..." on POSIX),
    in this system's words: made by the same replace of a short-lived file."""
    Path(source).write_bytes(b"")
    try:
        os.replace(source, target)
    except DIRECTORY_IN_THE_WAY as error:
        return f"{type(error).__name__}: {error}"
    finally:
        os.remove(source)
    raise AssertionError(f"{target} replaced")


def browser_process(port):
    """The browser process listening with this debugging port, and its
    command line, from /proc; (None, []) when there is none."""
    for entry in Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"--remote-debugging-port={port}".encode() in words and not any(
                word.startswith(b"--type=") for word in words):
            return int(entry.name), [word.decode() for word in words if word]
    return None, []

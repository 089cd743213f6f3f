"""Small tools the test files share: reading the module's traceback entries,
calling through the C API, objects followed by identity, and the workbooks."""

import ctypes
import hashlib
import traceback
from pathlib import Path

import pandas as pd
import pytest

from facts import PRICE_COLUMNS, SOURCE_FILE


def module_entries(error):
    """(name, line) of the module's own traceback entries of `error`, outermost first."""
    return [(frame.name, frame.lineno) for frame in traceback.extract_tb(error.__traceback__)
            if frame.filename == SOURCE_FILE]


def module_entry_names(error):
    """The names of the module's own traceback entries of `error`, outermost first."""
    return [name for name, _ in module_entries(error)]


def vectorcall(function, args, kwargs):
    """Calls `function` through PyObject_Vectorcall with `kwargs`' keys as keyword
    names, which lets through names that a call from Python cannot give."""
    try:
        api = ctypes.pythonapi.PyObject_Vectorcall
    except AttributeError:
        pytest.skip("PyObject_Vectorcall is not exported by this interpreter")
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                    ctypes.py_object]
    values = [*args, *kwargs.values()]
    stack = (ctypes.py_object * max(len(values), 1))(*values)
    return api(function, stack, len(args), tuple(kwargs) if kwargs else None)


class Marker:
    """An argument whose identity (and reference count) a test follows through the calls."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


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

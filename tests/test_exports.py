"""The built module's dynamic symbol table: the interpreter finds the module
by its init function, and nothing else of the module is there for another
library to bind to (or to clash with: the standard library's typeinfo, say)."""

import shutil
import subprocess
import sys

import pytest

import korvantis

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF symbol table"),
    pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed"),
]


def defined_dynamic_symbols(path):
    """(type, name) of each symbol that the shared object at `path` defines
    in its dynamic symbol table."""
    listed = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                            text=True, check=True, timeout=60)
    return [tuple(line.split()[-2:]) for line in listed.stdout.splitlines() if line.strip()]


def test_the_init_function_is_the_only_symbol_the_module_defines():
    assert defined_dynamic_symbols(korvantis.__file__) == [("T", "PyInit_korvantis")]


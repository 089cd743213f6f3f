"""The built module's table of exported symbols: the interpreter finds the
module by its init function, and nothing else of the module is there for
another library to bind to (or to clash with: the standard library's
typeinfo, say). Linux: the dynamic symbol table of the shared object, read by
nm; Windows: the export table of the DLL, read by pefile. And on Windows, the
DLLs the module imports are all there on a clean Windows with python.org's
Python: a wheel that needs the C++ runtime carries it."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvantis


def defined_dynamic_symbols(path):
    """(type, name) of each symbol that the shared object at `path` defines
    in its dynamic symbol table."""
    listed = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                            text=True, check=True, timeout=60)
    return [tuple(line.split()[-2:]) for line in listed.stdout.splitlines() if line.strip()]


def read_dll(path, directory):
    """The DLL at `path` as pefile reads it, with the data directory named."""
    pefile = pytest.importorskip("pefile")
    dll = pefile.PE(path, fast_load=True)
    dll.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY[directory]])
    return dll


def exported_names(path):
    """The name of each symbol that the DLL at `path` exports (None for one
    exported by number only)."""
    with read_dll(path, "IMAGE_DIRECTORY_ENTRY_EXPORT") as dll:
        exports = getattr(dll, "DIRECTORY_ENTRY_EXPORT", None)
        return [symbol.name for symbol in exports.symbols] if exports else []


def imported_dlls(path):
    """The names of the DLLs that the DLL at `path` imports."""
    with read_dll(path, "IMAGE_DIRECTORY_ENTRY_IMPORT") as dll:
        return [entry.dll.decode() for entry in getattr(dll, "DIRECTORY_ENTRY_IMPORT", [])]


# What python.org's Python brings beside python.exe: its own DLL and the C
# runtime of MSVC, but not the C++ one (msvcp140.dll).
SHIPPED_WITH_PYTHON = re.compile(r"python3\d*\.dll|vcruntime140(_1)?\.dll", re.IGNORECASE)
# Visual C++ runtime DLLs: in the system folder only where some installer put them.
VISUAL_CPP_RUNTIME = re.compile(r"(msvcp|vcruntime|concrt|vcomp|vccorlib|vcamp)\d", re.IGNORECASE)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF symbol table")
def test_the_init_function_is_the_only_symbol_the_module_defines():
    assert defined_dynamic_symbols(korvantis.__file__) == [("T", "PyInit_korvantis")]


@pytest.mark.skipif(sys.platform != "win32", reason="reads the export table of a DLL")
def test_the_init_function_is_the_only_symbol_the_dll_exports():
    assert exported_names(korvantis.__file__) == [b"PyInit_korvantis"]


@pytest.mark.skipif(sys.platform != "win32", reason="reads the import table of a DLL")
def test_every_dll_the_module_imports_is_on_a_clean_windows():
    module = Path(korvantis.__file__)
    system = Path(os.environ["SystemRoot"], "System32")

    def found(name):
        if (module.parent / name).exists() or SHIPPED_WITH_PYTHON.fullmatch(name):
            return True  # carried by the wheel, or by python.org's Python
        if VISUAL_CPP_RUNTIME.match(name):
            return False
        # Part of Windows: an API set or a DLL of the system folder.
        return name.lower().startswith("api-ms-win-") or (system / name).exists()

    imported = imported_dlls(module)
    assert imported and [name for name in imported if not found(name)] == [], imported

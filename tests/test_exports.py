"""The built module's table of exported symbols: the interpreter finds the
module by its init function, and nothing else of the module is there for
another library to bind to (or to clash with: the standard library's
typeinfo, say). Linux: the dynamic symbol table of the shared object, read by
nm; Windows: the export table of the DLL, read by pefile."""

import shutil
import subprocess
import sys

import pytest

import korvantis


def defined_dynamic_symbols(path):
    """(type, name) of each symbol that the shared object at `path` defines
    in its dynamic symbol table."""
    listed = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                            text=True, check=True, timeout=60)
    return [tuple(line.split()[-2:]) for line in listed.stdout.splitlines() if line.strip()]


def exported_names(path):
    """The name of each symbol that the DLL at `path` exports (None for one
    exported by number only)."""
    pefile = pytest.importorskip("pefile")
    with pefile.PE(path, fast_load=True) as dll:
        dll.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
        exports = getattr(dll, "DIRECTORY_ENTRY_EXPORT", None)
        return [symbol.name for symbol in exports.symbols] if exports else []


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF symbol table")
def test_the_init_function_is_the_only_symbol_the_module_defines():
    assert defined_dynamic_symbols(korvantis.__file__) == [("T", "PyInit_korvantis")]


@pytest.mark.skipif(sys.platform != "win32", reason="reads the export table of a DLL")
def test_the_init_function_is_the_only_symbol_the_dll_exports():
    assert exported_names(korvantis.__file__) == [b"PyInit_korvantis"]

"""Makes and checks the Windows wheels of the module cross-built by MinGW-w64:

    windows_wheel.py make PYD TAG WHEEL_DIR   writes the wheel of the module
        PYD for the CPython tag TAG (cp311) into WHEEL_DIR, with the Python
        packages, the stub and the metadata a build by pip would give it
    windows_wheel.py check WHEEL              fails, naming them, when the
        module of the wheel imports a DLL other than its Python's, the C
        runtime's or one of Windows' own

Runs in the environment of the wheel tools (scikit-build-core, wheel, pefile).
"""

import os
import re
import sys
import tempfile
import tomllib
import zipfile
from pathlib import Path

import pefile
from scikit_build_core.build import prepare_metadata_for_build_wheel
from wheel.wheelfile import WheelFile

ROOT = Path(__file__).resolve().parents[1]

# The C runtime MinGW-w64 links against (msvcrt.dll, or the Universal C
# Runtime) and the DLLs of Windows itself, which every Windows has.
C_RUNTIME = re.compile(r"msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll", re.IGNORECASE)
WINDOWS_OWN = re.compile(
    r"(kernel32|user32|advapi32|ws2_32|shell32|ole32|oleaut32|bcrypt|ntdll|shlwapi|"
    r"secur32|crypt32|version|api-ms-win-core-[a-z0-9-]+)\.dll", re.IGNORECASE)


def project_settings():
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)


def packaged_files(settings):
    """(name in the wheel, path) of the stub and of each file of the Python
    packages the wheel carries."""
    yield "korvantis.pyi", ROOT / "korvantis.pyi"
    for package in settings["tool"]["scikit-build"]["wheel"]["packages"]:
        folder = ROOT / package
        for path in sorted(folder.rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                yield f"{folder.name}/{path.relative_to(folder).as_posix()}", path


def make(pyd, tag, wheel_dir):
    pyd, wheel_dir = Path(pyd).resolve(), Path(wheel_dir).resolve()
    settings = project_settings()
    name, version = settings["project"]["name"], settings["project"]["version"]
    wheel_path = wheel_dir / f"{name}-{version}-{tag}-{tag}-win_amd64.whl"
    os.chdir(ROOT)  # the build backend reads the project's settings from there
    with tempfile.TemporaryDirectory() as metadata_dir:
        dist_info = Path(metadata_dir) / prepare_metadata_for_build_wheel(metadata_dir)
        (dist_info / "WHEEL").write_text(
            "Wheel-Version: 1.0\nGenerator: korvantis windows_wheel.py\n"
            f"Root-Is-Purelib: false\nTag: {tag}-{tag}-win_amd64\n")
        with WheelFile(wheel_path, "w") as wheel:
            wheel.write(pyd, pyd.name)
            for arcname, path in packaged_files(settings):
                wheel.write(path, arcname)
            for path in sorted(dist_info.rglob("*")):
                if path.is_file() and path.name != "RECORD":
                    wheel.write(path, f"{dist_info.name}/{path.relative_to(dist_info).as_posix()}")
    print(wheel_path)


def imported_dlls(data):
    dll = pefile.PE(data=data, fast_load=True)
    dll.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [entry.dll.decode() for entry in getattr(dll, "DIRECTORY_ENTRY_IMPORT", [])]


def unexpected_imports(imported, python_dll):
    return [name for name in imported
            if name.lower() != python_dll and not C_RUNTIME.fullmatch(name)
            and not WINDOWS_OWN.fullmatch(name)]


def check(wheel_path):
    # The tag names the release: cp311 imports python311.dll.
    tag = Path(wheel_path).name.split("-")[2]
    python_dll = f"python{tag[2:]}.dll"
    with zipfile.ZipFile(wheel_path) as wheel:
        [module] = [name for name in wheel.namelist() if name.endswith(".pyd")]
        imported = imported_dlls(wheel.read(module))
    unexpected = unexpected_imports(imported, python_dll)
    if python_dll not in [name.lower() for name in imported] or unexpected:
        sys.exit(f"{Path(wheel_path).name}: {module} imports {', '.join(imported)}; "
                 f"only {python_dll}, the C runtime and Windows' own DLLs belong there")
    print(f"{Path(wheel_path).name}: {module} imports {', '.join(imported)}")


if __name__ == "__main__":
    commands = {"make": make, "check": check}
    commands[sys.argv[1]](*sys.argv[2:])

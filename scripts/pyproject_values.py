"""Prints values of the project's pyproject.toml for the shell scripts, one a
line:

    pyproject_values.py requirements EXTRA...  the dependencies and the
        requirements of the extras named; an extra's reference to another of
        the project's extras (korvantis[notify]) is left out, since every
        extra named is listed anyway
    pyproject_values.py build-requires NAME    the build requirements of the
        package NAME, each with its marker
    pyproject_values.py scripts                the console scripts, as
        "name = module:function"
    pyproject_values.py extras                 the names of the extras

Needs Python 3.11 or newer (tomllib).
"""

import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def requirements(settings, extras):
    project = settings["project"]
    found = list(project["dependencies"])
    for extra in extras:
        found += [requirement for requirement in project["optional-dependencies"][extra]
                  if not requirement.startswith(project["name"] + "[")]
    return found


def build_requires(settings, name):
    return [requirement for requirement in settings["build-system"]["requires"]
            if requirement.startswith(name)]


def console_scripts(settings):
    return [f"{name} = {target}" for name, target in settings["project"]["scripts"].items()]


def extras(settings):
    return list(settings["project"]["optional-dependencies"])


def main(command, *arguments):
    with open(PYPROJECT, "rb") as file:
        settings = tomllib.load(file)
    readers = {
        "requirements": lambda: requirements(settings, arguments),
        "build-requires": lambda: build_requires(settings, *arguments),
        "scripts": lambda: console_scripts(settings),
        "extras": lambda: extras(settings),
    }
    print("\n".join(readers[command]()))


if __name__ == "__main__":
    main(*sys.argv[1:])

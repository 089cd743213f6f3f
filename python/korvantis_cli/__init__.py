"""korvantis: the repricer started from a command line, by the seller or by
the system at logon, and the seller's Chrome started for it.

Run it as ``korvantis`` or ``python -m korvantis_cli``; see
``korvantis_cli.command`` for its commands and exit codes.
"""

from importlib import metadata


def version():
    """The installed distribution's version; a copy of the package that pip
    did not install has none."""
    try:
        return metadata.version("korvantis")
    except metadata.PackageNotFoundError:
        return "(version unknown: not installed with pip)"

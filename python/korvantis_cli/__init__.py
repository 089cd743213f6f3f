"""korvantis: the repricer started from a command line, by the seller or by
the system at logon, and the seller's Chrome started for it.

Run it as ``korvantis`` or ``python -m korvantis_cli``; see
``korvantis_cli.command`` for its commands and exit codes.
"""

"""korvantis-report: one self-contained HTML page about the price history.

Run it as ``korvantis-report`` or ``python -m korvantis_report``; see
``korvantis_report.command`` for its options.
"""

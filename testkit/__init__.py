"""What the tests, the scripts and the benchmarks share beside the local
marketplace: the ChromeDriver they start and a headless Chrome session of
their own (``testkit.browser``), price histories written without the module
(``testkit.histories``), the ChromeDriver processes alive
(``testkit.processes``), and the one stand-in for ``datetime``
(``testkit.clock``).

It lies at the project's root, beside ``localmarket``, so that tests/,
scripts/ and bench/ import it the same way; it is no part of the installed
project.
"""

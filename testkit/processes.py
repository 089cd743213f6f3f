"""The ChromeDriver processes alive on this machine, read from /proc (Linux
only): what the tests and the long run count to see that every pass stops the
driver it started."""

import os
from pathlib import Path


def chromedriver_processes(session=None, parent=None):
    """Live ChromeDriver processes, of a session or of a parent process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, ppid, _, sid = stat[stat.rindex(")") + 2:].split()[:4]
        if state == "Z" or not name.startswith("chromedriver"):
            continue
        if (session is None or int(sid) == session) and (parent is None or int(ppid) == parent):
            found.append(int(entry))
    return found

"""The commands of the README's quick start: every line of the shell blocks
under the heading "## Quick start", in order, each split into words as the
shell splits it, comments left out.

    quick_start.py WORD...   prints the command that starts with these words,
                             one word a line; fails when there is not one
"""

import re
import shlex
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def quick_start_section(readme):
    return re.search(r"^## Quick start\n(.*?)(?=^## )", readme, re.MULTILINE | re.DOTALL).group(1)


def quick_start_commands(readme):
    blocks = re.findall(r"^```sh\n(.*?)^```", quick_start_section(readme),
                        re.MULTILINE | re.DOTALL)
    return [words for block in blocks for words in
            (shlex.split(line, comments=True) for line in block.splitlines()) if words]


def command_starting(readme, start):
    [command] = [words for words in quick_start_commands(readme) if words[:len(start)] == start]
    return command


if __name__ == "__main__":
    print("\n".join(command_starting(README.read_text(encoding="utf-8"), sys.argv[1:])))

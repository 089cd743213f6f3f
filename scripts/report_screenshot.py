"""The README's pictures of the report page, made from the demo's own history.

    bash scripts/demo --live-cycles 3          # writes demo-run/korvantis-history.csv
    .venv/bin/python scripts/report_screenshot.py
    .venv/bin/python scripts/report_screenshot.py --sample --width 390 --output docs/report-390.png

Runs korvantis-report on the history (demo-run/korvantis-history.csv unless
a path is given; with --sample, a small history of its own that records the
prices before each change and an item on two result pages), opens the page in a headless Chromium through ChromeDriver
as a window --width pixels wide (a desktop's 1280 unless it says otherwise;
390 is a phone's), and saves the top of the page, down to the first items'
charts, as a PNG of at most 256 colours (docs/report.png unless --output says
otherwise).
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from testkit.browser import headless_chrome, lay_out_at  # noqa: E402
from testkit.histories import history_bytes, sample_lines  # noqa: E402

DEMO_HISTORY = Path("demo-run", "korvantis-history.csv")
WIDTH = 1280
# The picture stops here even when the page goes on.
MOST_HEIGHT = 2200


def make_page(history, page, folder=ROOT):
    """The page of `history`, named from `folder`."""
    subprocess.run([sys.executable, "-m", "korvantis_report", str(history), "-o", str(page)],
                   check=True, stdout=subprocess.DEVNULL, cwd=folder)


def screenshot(page, picture, width):
    driver = headless_chrome(width)
    try:
        lay_out_at(driver, width, 800)
        driver.get(page.as_uri())
        height = driver.execute_script("return document.documentElement.scrollHeight")
        lay_out_at(driver, width, min(height, MOST_HEIGHT))
        driver.set_window_size(max(width, 500), min(height, MOST_HEIGHT))
        driver.save_screenshot(str(picture))
    finally:
        driver.quit()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("history", nargs="?", type=Path,
                        help="the history (default: demo-run/korvantis-history.csv)")
    parser.add_argument("--output", type=Path, default=ROOT / "docs" / "report.png",
                        help="the picture (default: docs/report.png)")
    parser.add_argument("--sample", action="store_true",
                        help="picture a small history of its own instead")
    parser.add_argument("--width", type=int, default=WIDTH,
                        help=f"the window's width in pixels (default: {WIDTH})")
    arguments = parser.parse_args(argv)
    # The demo's history is named from the repository's folder, where the
    # report runs, so that the picture shows no path of this machine.
    history = arguments.history.resolve() if arguments.history else DEMO_HISTORY
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "report.html"
        if arguments.sample:
            # Named from its own folder: the picture shows no path of this machine.
            history = Path("korvantis-history.csv")
            (Path(folder) / history).write_bytes(history_bytes(list(sample_lines())))
            make_page(history, page, folder)
        else:
            make_page(history, page)
        shot = Path(folder) / "shot.png"
        screenshot(page, shot, arguments.width)
        with Image.open(shot) as picture:
            picture.convert("RGB").quantize(colors=256).save(arguments.output, optimize=True)
    print(f"{arguments.output}: {arguments.output.stat().st_size // 1024} KB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

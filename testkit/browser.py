"""The ChromeDriver that the tests, the demo's picture and the benchmarks
start, and a Selenium session of its own headless Chromium through it."""

import os

from localmarket.chromium import find_chromium

# KORVANTIS_CHROMEDRIVER when set, else the one Debian's chromium-driver installs.
CHROMEDRIVER = os.environ.get("KORVANTIS_CHROMEDRIVER", "/usr/bin/chromedriver")


def headless_chrome(width=1100, height=800):
    """A Selenium session of its own headless Chromium, started by ChromeDriver.
    Selenium Manager, should Selenium start it, neither downloads nor reports
    anything, as under the project's commands."""
    os.environ.update(SE_OFFLINE="true", SE_AVOID_STATS="true")
    import selenium
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = find_chromium()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     f"--window-size={width},{height}", "--hide-scrollbars"):
        options.add_argument(argument)
    if int(selenium.__version__.split(".")[0]) < 4:
        # Selenium 3 is given the driver's path and starts it itself.
        return webdriver.Chrome(executable_path=CHROMEDRIVER, options=options)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def lay_out_at(driver, width, height):
    """Lays pages out as in a window `width` by `height` CSS pixels, also
    narrower than the least window a headless Chromium opens (500 pixels):
    a phone's 390, for one. Screenshots then show that much."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

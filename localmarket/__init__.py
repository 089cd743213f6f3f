"""A small local marketplace and a headless Chromium harness.

``localmarket.server`` serves a seller's on-sale listings page with bulk
price changes and keeps listings, prices and a change history in memory.
``localmarket.chromium`` starts a headless Chromium with a remote-debugging
port that Selenium/ChromeDriver can attach to.

Both only ever listen on or talk to 127.0.0.1.
"""

"""Reprices a marketplace seller's on-sale listings through the seller's own signed-in Chrome."""

import datetime as datetime
import random as random
import time as time
from typing import Any

import pandas as pd
import schedule as schedule
from selenium import webdriver as webdriver
from selenium.webdriver.chrome.options import Options as Options
from selenium.webdriver.common.keys import Keys as Keys

def init(start_url: str, domain: Any, chromedriver_path: str, chrome_port: str) -> Any:
    """Attaches a WebDriver session to the Chrome at 127.0.0.1:chrome_port and opens start_url."""

def get_res(
    pic_wait: Any,
    start_url: Any,
    s_date: Any,
    e_date: Any,
    df: pd.DataFrame,
    key_words: Any,
    res_path: str,
    a_list_num: Any,
    domain: Any,
    driver: Any,
    handles: Any,
) -> None:
    """Runs one repricing pass over df, writing the result workbook to res_path."""

def start(
    pic_wait: Any,
    s_date: Any,
    e_date: Any,
    df: pd.DataFrame,
    key_words: Any,
    res_path: str,
    a_list_num: Any,
    domain: str,
    chromedriver_path: str,
    chrome_port: str,
) -> None:
    """Attaches to Chrome and runs one repricing pass between a begin and a finish line."""

def main1(file_path: str, chrome_port: str) -> None:
    """One repricing cycle over the price workbook at file_path."""

def main() -> None:
    """Asks for the price workbook, the interval and Chrome's port, then reprices every interval;
    returns only after the cycles that KORVANTIS_CYCLES asks for."""

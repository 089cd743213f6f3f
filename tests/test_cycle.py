"""One repricing cycle's set-up (`korvantis.main1`) and the price and result
workbooks, driven through the installed module.

`start` is replaced through the module namespace wherever the browser is not
the point; so are `pd`, `datetime` and `round` where a test needs to see or
steer what main1 does with them.

tests/data/price_libreoffice.xlsx was made with LibreOffice Calc 7.4 from
tests/data/price_libreoffice.csv, in tests/data:
    soffice --headless --infilter="CSV:44,34,76,1" --convert-to xlsx --outdir . price_libreoffice.csv
"""

import builtins
import datetime as dt
import math
import re
import shutil
import traceback
import warnings
from pathlib import Path

import openpyxl
import pandas as pd
import pytest

import korvantis
from facts import (
    DERIVED_COLUMNS,
    MAIN1_PRICE2_STEP,
    MAIN1_READ_STEP,
    MAIN1_START_STEP,
    PRICE_COLUMNS,
)
from helpers import module_entries, sha256, write_workbook
from harness import stand_in_datetime

DATA = Path(__file__).resolve().parent / "data"
DEFAULT_LISTINGS_URL = "https://gameflip.com/zh/listings/onsale"
DEFAULT_CHROMEDRIVER = "chromedriver.exe"


# ---------------------------------------------------------------------------
# helpers


def sheet_rows(path):
    """The cells of the first worksheet as an operator's spreadsheet shows them."""
    book = openpyxl.load_workbook(path)
    try:
        return [[cell.value for cell in row] for row in book.worksheets[0].iter_rows()]
    finally:
        book.close()


class StartRecorder:
    """Stand-in for `start`: keeps each call's arguments; optionally lets the
    pass's part be played (`then` gets the table and the result path) or raises."""

    def __init__(self, events=None):
        self.calls = []
        self.then = None
        self.error = None
        self.events = events

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.events is not None:
            self.events.append("start")
        if self.error is not None:
            raise self.error
        if self.then is not None:
            self.then(args[3], args[5])

    @property
    def table(self):
        assert len(self.calls) == 1
        return self.calls[0][0][3]


def write_result(df, res_path):
    """What the pass does with its table at the end: the whole of it to res_path."""
    df.to_excel(res_path, index=False)


class RecordingPandas:
    """Stand-in for `pd`: reads with the real pandas, keeps each table it hands
    out and every `apply` made on one; everything else is pandas itself."""

    def __init__(self, events=None):
        self.reads = []
        self.tables = []
        self.applies = []
        applies = self.applies

        class Frame(pd.DataFrame):
            @property
            def _constructor(self):
                return Frame

            def apply(self, func, *args, **kwargs):
                applies.append((func, args, kwargs))
                if events is not None:
                    events.append("apply")
                return super().apply(func, *args, **kwargs)

        self._frame = Frame
        self._events = events

    def read_excel(self, *args, **kwargs):
        self.reads.append((args, kwargs))
        if self._events is not None:
            self._events.append("read_excel")
        table = self._frame(pd.read_excel(*args, **kwargs))
        self.tables.append(table)
        return table

    def __getattr__(self, name):
        return getattr(pd, name)


@pytest.fixture
def start(monkeypatch):
    recorder = StartRecorder()
    monkeypatch.setattr(korvantis, "start", recorder)
    return recorder


@pytest.fixture
def default_settings(monkeypatch):
    monkeypatch.delenv("KORVANTIS_LISTINGS_URL", raising=False)
    monkeypatch.delenv("KORVANTIS_CHROMEDRIVER", raising=False)


ONE_ITEM = {"name": ["Dragon Egg"], "price": [10], "sign": ["-"], "floating": [0.1]}


# ---------------------------------------------------------------------------
# row formulas


NAN = float("nan")


@pytest.mark.parametrize("price, floating, price1, price2, kind", [
    pytest.param([10], [0.1], [11.0], [9.0], "f", id="10 by 0.1"),
    pytest.param([12], [0.15], [13.8], [10.2], "f", id="12 by 0.15"),
    pytest.param([100], [0], [100], [100], "i", id="int by int stays int"),
    pytest.param([None, 10], [0.1, 0.1], [NAN, 11.0], [NAN, 9.0], "f", id="empty price"),
    pytest.param([10, 12], [None, 0.15], [NAN, 13.8], [NAN, 10.2], "f", id="empty floating"),
])
def test_row_formulas_give_the_band(tmp_path, start, price, floating, price1, price2, kind):
    names = [f"item {i}" for i in range(len(price))]
    path = write_workbook(tmp_path / "price.xlsx", {
        "name": names, "price": price, "sign": ["+-"] * len(price), "floating": floating})

    assert korvantis.main1(str(path), "9222") is None

    df = start.table
    for column, expected in (("price1", price1), ("price2", price2)):
        assert df[column].dtype.kind == kind, (column, df[column].dtype)
        got = df[column].tolist()
        assert len(got) == len(expected)
        for value, want in zip(got, expected):
            if math.isnan(want):
                assert math.isnan(value), (column, got)
            else:
                assert value == want, (column, got)
                assert type(value) is (int if kind == "i" else float), (column, type(value))


def test_formulas_are_one_argument_lambdas_applied_row_wise(tmp_path, start, monkeypatch):
    fake_pd = RecordingPandas()
    monkeypatch.setattr(korvantis, "pd", fake_pd)
    path = write_workbook(tmp_path / "price.xlsx", ONE_ITEM)

    korvantis.main1(str(path), "9222")

    assert len(fake_pd.applies) == 2
    (upper, upper_args, upper_kw), (lower, lower_args, lower_kw) = fake_pd.applies
    assert upper is not lower
    for formula, args, kwargs in fake_pd.applies:
        assert (args, kwargs) == ((), {"axis": 1})
        assert formula.__qualname__ == "main1.<locals>.<lambda>"
        assert formula.__name__ == "<lambda>"
        with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
            formula({"price": 1, "floating": 0}, {})
        with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
            formula()

    # Any row-like mapping will do: the formulas reach values by column name.
    assert upper({"price": 12, "floating": 0.15}) == 13.8
    assert lower({"price": 12, "floating": 0.15}) == 10.2
    exact = upper({"price": 100, "floating": 0}), lower({"price": 100, "floating": 0})
    assert exact == (100, 100) and all(type(v) is int for v in exact)

    # Called on their own, each fails through its own entry.
    with pytest.raises(KeyError) as upper_fail:
        upper({"price": 10})
    assert module_entries(upper_fail.value) == [("korvantis.main1.lambda", 1)]
    with pytest.raises(KeyError) as lower_fail:
        lower({"floating": 0.1})
    assert module_entries(lower_fail.value) == [("korvantis.main1.lambda1", 1)]


def test_a_failure_only_in_the_price2_formula_is_lambda1(tmp_path, start, monkeypatch):
    class BelowPrice(ArithmeticError):
        pass

    def picky_round(value, digits):
        # The row's price is 10: only the lower end of the band lies below it.
        if value < 10:
            raise BelowPrice(value)
        return builtins.round(value, digits)

    monkeypatch.setattr(korvantis, "round", picky_round, raising=False)
    path = write_workbook(tmp_path / "price.xlsx", ONE_ITEM)

    with pytest.raises(BelowPrice) as failure:
        korvantis.main1(str(path), "9222")

    assert failure.value.args == (9.0,)
    assert module_entries(failure.value) == [
        ("korvantis.main1", MAIN1_PRICE2_STEP), ("korvantis.main1.lambda1", 1)]
    assert start.calls == []


# ---------------------------------------------------------------------------
# derived columns in the work table and the result workbook


@pytest.mark.parametrize("table, columns, expected_price1", [
    pytest.param(
        {"floating": [0.1, 0.15], "note": ["keep me", "对"], "name": ["a", "b"],
         "sign": ["-", "+"], "price": [10, 12]},
        ["floating", "note", "name", "sign", "price"] + DERIVED_COLUMNS, [11.0, 13.8],
        id="operator column order kept, derived appended"),
    pytest.param(
        {"name": ["a", "b"], "price1": [999, 999], "price": [10, 12], "sign": ["-", "+"],
         "floating": [0.1, 0.15]},
        ["name", "price1", "price", "sign", "floating", "price2", "sign2", "modified"],
        [11.0, 13.8], id="existing price1 keeps its place"),
    pytest.param(
        {"sign2": [1, 3], "name": ["a", "b"], "price": [10, 12], "modified": [1, 1],
         "sign": ["-", "+"], "floating": [0.1, 0.15]},
        ["sign2", "name", "price", "modified", "sign", "floating", "price1", "price2"],
        [11.0, 13.8], id="old statuses in place, reset"),
])
def test_derived_columns(tmp_path, start, table, columns, expected_price1):
    path = write_workbook(tmp_path / "price.xlsx", table)
    start.then = write_result

    korvantis.main1(str(path), "9222")

    df = start.table
    assert list(df.columns) == columns
    assert df["price1"].tolist() == expected_price1
    for status in ("sign2", "modified"):
        assert df[status].tolist() == [0, 0]
        assert df[status].dtype.kind == "i"
    for name, values in table.items():
        if name not in DERIVED_COLUMNS:
            assert df[name].tolist() == values, name

    rows = sheet_rows(start.calls[0][0][5])
    assert rows[0] == columns
    assert [row[columns.index("sign2")] for row in rows[1:]] == [0, 0]
    assert [row[columns.index("price1")] for row in rows[1:]] == expected_price1


def test_headers_only_workbook_gives_an_empty_table_with_the_derived_columns(tmp_path, start):
    path = write_workbook(tmp_path / "price.xlsx",
                          {"name": [], "price": [], "sign": [], "floating": []})

    korvantis.main1(str(path), "9222")

    df = start.table
    assert list(df.columns) == PRICE_COLUMNS + DERIVED_COLUMNS
    assert len(df) == 0
    assert list(start.calls[0][0][4]) == []


# ---------------------------------------------------------------------------
# what start receives


def test_start_receives_the_ten_cycle_arguments(tmp_path, start, monkeypatch, default_settings):
    fake_pd = RecordingPandas()
    monkeypatch.setattr(korvantis, "pd", fake_pd)
    path = write_workbook(tmp_path / "price.xlsx", {
        "name": ["Dragon Egg", "龙蛋 Ω"], "price": [10, 12], "sign": ["-", "+"],
        "floating": [0.1, 0.15]})
    port = "9222"

    before = dt.datetime.now().replace(microsecond=0)
    korvantis.main1(str(path), port)
    after = dt.datetime.now()

    assert fake_pd.reads == [((str(path),), {"dtype": {"price": object, "floating": object}})]
    held = fake_pd.tables[0]
    args, kwargs = start.calls[0]
    assert kwargs == {}
    assert len(args) == 10
    pic_wait, s_date, e_date, df, key_words, res_path, a_list_num, domain, driver, chrome_port = args
    assert (pic_wait, s_date, e_date, a_list_num) == (2, "20190101", "20210909", 0)
    assert type(pic_wait) is int and type(a_list_num) is int
    assert (domain, driver) == (DEFAULT_LISTINGS_URL, DEFAULT_CHROMEDRIVER)
    assert chrome_port is port

    # A copy of the finished table, not the table main1 built.
    assert df is not held
    assert list(df.columns) == PRICE_COLUMNS + DERIVED_COLUMNS
    pd.testing.assert_frame_equal(df, held)
    df.loc[0, "sign2"] = 2
    df.loc[1, "name"] = "changed"
    assert held["sign2"].tolist() == [0, 0]
    assert held["name"].tolist() == ["Dragon Egg", "龙蛋 Ω"]

    assert list(key_words) == ["Dragon Egg", "龙蛋 Ω"]

    # Named after the cycle's local start time, beside the price workbook.
    match = re.fullmatch(
        re.escape(str(tmp_path / "price")) + r"(\d{8} \d\d-\d\d-\d\d)res\.xlsx", res_path)
    assert match, res_path
    assert before <= dt.datetime.strptime(match.group(1), "%Y%m%d %H-%M-%S") <= after


def test_cycle_steps_in_order(tmp_path, monkeypatch):
    events = []
    monkeypatch.setattr(korvantis, "pd", RecordingPandas(events))
    monkeypatch.setattr(korvantis, "datetime",
                        stand_in_datetime(dt.datetime(2021, 3, 4, 5, 6, 7),
                                          on_now=lambda: events.append("now")))
    monkeypatch.setattr(korvantis, "start", StartRecorder(events))

    korvantis.main1(str(write_workbook(tmp_path / "price.xlsx", ONE_ITEM)), "9222")

    assert events == ["read_excel", "apply", "apply", "now", "start"]


@pytest.mark.parametrize("url, expected_url", [
    pytest.param(None, DEFAULT_LISTINGS_URL, id="url unset"),
    pytest.param("", DEFAULT_LISTINGS_URL, id="url empty"),
    pytest.param("http://127.0.0.1:8765/zh/listings/onsale",
                 "http://127.0.0.1:8765/zh/listings/onsale", id="url set"),
])
@pytest.mark.parametrize("driver, expected_driver", [
    pytest.param(None, DEFAULT_CHROMEDRIVER, id="driver unset"),
    pytest.param("", DEFAULT_CHROMEDRIVER, id="driver empty"),
    pytest.param("/opt/驱动/chromedriver", "/opt/驱动/chromedriver", id="driver set"),
])
def test_settings_from_environment(tmp_path, start, monkeypatch, url, expected_url, driver,
                                   expected_driver):
    for variable, value in (("KORVANTIS_LISTINGS_URL", url), ("KORVANTIS_CHROMEDRIVER", driver)):
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, value)

    korvantis.main1(str(write_workbook(tmp_path / "price.xlsx", ONE_ITEM)), "9222")

    args = start.calls[0][0]
    assert (args[7], args[8]) == (expected_url, expected_driver)


def test_settings_are_read_at_each_cycle(tmp_path, start, monkeypatch, default_settings):
    path = str(write_workbook(tmp_path / "price.xlsx", ONE_ITEM))

    korvantis.main1(path, "9222")
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", "http://127.0.0.1:1/zh/listings/onsale")
    monkeypatch.setenv("KORVANTIS_CHROMEDRIVER", "/usr/bin/chromedriver")
    korvantis.main1(path, "9222")
    monkeypatch.setenv("KORVANTIS_LISTINGS_URL", "")
    monkeypatch.delenv("KORVANTIS_CHROMEDRIVER")
    korvantis.main1(path, "9222")

    assert [call[0][7:9] for call in start.calls] == [
        (DEFAULT_LISTINGS_URL, DEFAULT_CHROMEDRIVER),
        ("http://127.0.0.1:1/zh/listings/onsale", "/usr/bin/chromedriver"),
        (DEFAULT_LISTINGS_URL, DEFAULT_CHROMEDRIVER),
    ]


# ---------------------------------------------------------------------------
# result workbook path


@pytest.mark.parametrize("name, relative, expected", [
    pytest.param("price.xlsx", False, "price20210304 05-06-07res.xlsx", id="absolute"),
    pytest.param("price.xlsx", True, "price20210304 05-06-07res.xlsx", id="relative"),
    pytest.param("price.xls", True, "pric20210304 05-06-07res.xlsx", id="xls loses five"),
    pytest.param("价格 表.xlsx", False, "价格 表20210304 05-06-07res.xlsx", id="unicode name"),
])
def test_result_path(tmp_path, start, monkeypatch, name, relative, expected):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(korvantis, "datetime",
                        stand_in_datetime(dt.datetime(2021, 3, 4, 5, 6, 7)))
    # An .xlsx workbook under whatever name: the reader goes by the content.
    write_workbook(tmp_path / name, ONE_ITEM)
    file_path = name if relative else str(tmp_path / name)

    korvantis.main1(file_path, "9222")

    res_path = start.calls[0][0][5]
    assert res_path == (expected if relative else str(tmp_path / expected))


def test_two_cycles_write_two_results_and_leave_the_price_workbook(tmp_path, start, monkeypatch):
    monkeypatch.setattr(korvantis, "datetime", stand_in_datetime(
        dt.datetime(2021, 3, 4, 23, 59, 58), dt.datetime(2021, 3, 4, 23, 59, 59)))
    start.then = write_result
    table = {"name": ["Dragon Egg", "龙蛋 Ω"], "price": [10, 12], "sign": ["-", "+"],
             "floating": [0.1, 0.15], "note": ["x", None]}
    path = write_workbook(tmp_path / "price.xlsx", table)
    digest = sha256(path)

    korvantis.main1(str(path), "9222")
    korvantis.main1(str(path), "9222")

    assert sha256(path) == digest
    results = [call[0][5] for call in start.calls]
    assert results == [str(tmp_path / "price20210304 23-59-58res.xlsx"),
                       str(tmp_path / "price20210304 23-59-59res.xlsx")]
    for (args, _), res_path in zip(start.calls, results):
        pd.testing.assert_frame_equal(pd.read_excel(res_path), args[3])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["price.xlsx"] + [Path(r).name for r in results])


# ---------------------------------------------------------------------------
# failures before the browser


def _missing(tmp_path):
    return tmp_path / "nowhere.xlsx"


def _text_file(tmp_path):
    path = tmp_path / "price.xlsx"
    path.write_text("name,price,sign,floating\na,10,-,0.1\n")
    return path


def _no_name_column(tmp_path):
    return write_workbook(tmp_path / "price.xlsx",
                          {"title": ["a"], "price": [10], "sign": ["-"], "floating": [0.1]})


@pytest.mark.parametrize("make, error, message, step", [
    pytest.param(_missing, FileNotFoundError, "nowhere.xlsx", MAIN1_READ_STEP, id="no such file"),
    pytest.param(_text_file, ValueError, "is not an .xlsx workbook: it is a text file", MAIN1_READ_STEP,
                 id="not a workbook"),
    pytest.param(_no_name_column, ValueError, "has no column name in", MAIN1_READ_STEP,
                 id="no name column"),
])
def test_failures_before_start(tmp_path, start, make, error, message, step):
    path = make(tmp_path)

    with pytest.raises(error, match=message) as failure:
        korvantis.main1(str(path), "9222")

    assert module_entries(failure.value) == [("korvantis.main1", step)]
    assert start.calls == []


def test_a_failure_in_start_passes_through_unchanged(tmp_path, start):
    start.error = ConnectionRefusedError(111, "Connection refused")

    with pytest.raises(ConnectionRefusedError) as failure:
        korvantis.main1(str(write_workbook(tmp_path / "price.xlsx", ONE_ITEM)), "9222")

    assert failure.value is start.error
    assert module_entries(failure.value) == [("korvantis.main1", MAIN1_START_STEP)]
    names = [frame.name for frame in traceback.extract_tb(failure.value.__traceback__)]
    assert names.index("korvantis.main1") < names.index("__call__")
    assert len(start.calls) == 1


# ---------------------------------------------------------------------------
# workbooks from elsewhere and pandas' own behaviour


def test_a_libreoffice_workbook_reads_like_the_pandas_one(tmp_path, start):
    made_by_calc = tmp_path / "calc.xlsx"
    shutil.copy(DATA / "price_libreoffice.xlsx", made_by_calc)
    made_by_pandas = write_workbook(tmp_path / "pandas.xlsx", {
        "name": ["Dragon Egg", "龙蛋 Ω", "Shadow Blade"],
        "price": [10, 12, 100],
        "sign": ["-", "+", "+-"],
        "floating": [0.1, 0.15, None],
        "note": ["first", None, "keep"],
    })

    korvantis.main1(str(made_by_calc), "9222")
    korvantis.main1(str(made_by_pandas), "9222")

    (calc_args, _), (pandas_args, _) = start.calls
    calc, ours = calc_args[3], pandas_args[3]
    pd.testing.assert_frame_equal(calc, ours)
    assert list(calc_args[4]) == list(pandas_args[4]) == ["Dragon Egg", "龙蛋 Ω", "Shadow Blade"]
    assert calc["price1"].tolist()[:2] == [11.0, 13.8]
    assert calc["price2"].tolist()[:2] == [9.0, 10.2]
    assert math.isnan(calc["price1"][2]) and math.isnan(calc["price2"][2])


def _string_inference_modes():
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pd.get_option("future.infer_string")
    except (KeyError, pd.errors.OptionError):
        return [pytest.param(None, id="pandas default")]
    return [pytest.param(True, id="str dtype"), pytest.param(False, id="object dtype")]


@pytest.fixture(params=_string_inference_modes())
def string_inference(request):
    """Runs the test with pandas' string inference on or off, as the parameter says."""
    if request.param is None:
        yield None
        return
    with warnings.catch_warnings():
        # The option is deprecated in pandas 3 and says so on every use.
        warnings.simplefilter("ignore")
        saved = pd.get_option("future.infer_string")
        pd.set_option("future.infer_string", request.param)
    try:
        yield request.param
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pd.set_option("future.infer_string", saved)


def test_result_workbook_round_trip(tmp_path, start, string_inference):
    path = write_workbook(tmp_path / "price.xlsx", {
        "name": ["Dragon Egg", "龙蛋 Ω", "Shadow Blade"],
        "price": [10, 12.5, 100],
        "sign": ["-", "+", "+-"],
        "floating": [0.1, 0.2, 0.0],
        "note": ["first", None, "keep"],
    })
    digest = sha256(path)

    def play_the_pass(df, res_path):
        # As the pass does: statuses set on its own table, then the whole of it written.
        df.loc[1, "modified"] = 1
        df.loc[2, "sign2"] = 2
        write_result(df, res_path)

    start.then = play_the_pass

    korvantis.main1(str(path), "9222")

    assert sha256(path) == digest
    price_rows = sheet_rows(path)
    result_rows = sheet_rows(start.calls[0][0][5])
    assert result_rows == [
        ["name", "price", "sign", "floating", "note"] + DERIVED_COLUMNS,
        ["Dragon Egg", 10, "-", 0.1, "first", 11.0, 9.0, 0, 0],
        ["龙蛋 Ω", 12.5, "+", 0.2, None, 15.0, 10.0, 0, 1],
        ["Shadow Blade", 100, "+-", 0, "keep", 100, 100, 2, 0],
    ]
    # The operator's own cells come back as the same values of the same types.
    assert [row[:5] for row in result_rows] == price_rows
    for result_row, price_row in zip(result_rows, price_rows):
        assert [type(v) for v in result_row[:5]] == [type(v) for v in price_row]

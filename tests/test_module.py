"""The module frame: calling rules of the five functions, the namespace the
import leaves, name lookup at call time, traceback entries, and importing
again, failing and from a second interpreter."""

import builtins
import datetime
import importlib.machinery
import json
import os
import random
import subprocess
import sys
import textwrap
import time
import traceback
import types

import pandas
import pytest
import schedule
import selenium.webdriver
import selenium.webdriver.chrome.options
import selenium.webdriver.common.keys

import korvantis
from facts import PARAMETERS, PATH_QUESTION, SOURCE_FILE
from helpers import module_entries, module_entry_names, vectorcall

# Whether a `**` call refuses keyword names that are not texts before the
# called function runs.
INTERPRETER_REFUSES_NONTEXT_KEYWORDS = sys.version_info >= (3, 9)

# The functions themselves, kept before any test rebinds their names.
FUNCTIONS = {name: getattr(korvantis, name) for name in PARAMETERS}

# Everything a function body could reach in the namespace or the built-ins.
REACHABLE_NAMES = ("datetime", "random", "time", "schedule", "Options", "webdriver", "pd", "Keys",
                   "init", "get_res", "start", "main1", "main",
                   "input", "print", "int", "round", "format")


def entries(excinfo):
    """(name, file, line) of each traceback entry, outermost first."""
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(excinfo.tb)]


def run_python(code, cwd, *flags, stdin=subprocess.DEVNULL):
    """Runs `code` in a fresh interpreter of this environment."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          stdin=stdin, capture_output=True, timeout=120)


class Tripwire:
    """Stands in for any collaborator and records every use of itself."""

    def __init__(self, log, name):
        self._log = log
        self._name = name

    def __getattr__(self, attribute):
        self._log.append(f"{self._name}.{attribute}")
        return Tripwire(self._log, f"{self._name}.{attribute}")

    def __call__(self, *args, **kwargs):
        self._log.append(f"{self._name}()")
        return Tripwire(self._log, f"{self._name}()")


@pytest.fixture
def tripwires(monkeypatch):
    """Binds a tripwire under every name a body could reach; returns the log."""
    log = []
    for name in REACHABLE_NAMES:
        monkeypatch.setattr(korvantis, name, Tripwire(log, name), raising=False)
    return log


@pytest.fixture
def price_table():
    return pandas.DataFrame({"name": ["Dragon Egg", "Shadow Blade"], "price": [10.0, 30.0],
                             "sign": ["-", "+"], "floating": [0.1, 0.2]})


@pytest.fixture
def workbook_reader(monkeypatch, price_table):
    """Binds a `pd` whose read_excel records the path and returns the table."""
    paths = []

    def read_excel(path, **options):
        paths.append(path)
        return price_table.copy()

    monkeypatch.setattr(korvantis, "pd", types.SimpleNamespace(read_excel=read_excel))
    return paths


@pytest.fixture
def recorded_start(monkeypatch):
    """Binds a `start` that records its positional and keyword arguments."""
    calls = []

    def start(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(korvantis, "start", start)
    return calls


class Stop(Exception):
    """Raised by stand-ins to end a function at a known point."""


def positional(function, count):
    return tuple(f"{function}-{i}" for i in range(count))


def keywords(function, *names):
    return {name: f"{function}-{name}" for name in names}


# Route "python": an ordinary call. Route "vectorcall": the call made through
# the C API with a keyword-name tuple, which lets through keyword names that a
# Python-level call cannot produce.
CALLING_RULES = [
    # More positional arguments than parameters; decided before any keyword.
    pytest.param("start", positional("start", 11), {}, "python",
                 "start() takes exactly 10 positional arguments (11 given)", id="start-11"),
    pytest.param("start", positional("start", 11), {"port": 1}, "python",
                 "start() takes exactly 10 positional arguments (11 given)", id="start-11-and-kw"),
    pytest.param("get_res", positional("get_res", 12), {}, "python",
                 "get_res() takes exactly 11 positional arguments (12 given)", id="get_res-12"),
    pytest.param("main1", positional("main1", 3), {}, "python",
                 "main1() takes exactly 2 positional arguments (3 given)", id="main1-3"),
    pytest.param("init", positional("init", 5), {}, "python",
                 "init() takes exactly 4 positional arguments (5 given)", id="init-5"),
    # A missing parameter: the count of parameters in front of the first one missing.
    pytest.param("get_res", positional("get_res", 10), {}, "python",
                 "get_res() takes exactly 11 positional arguments (10 given)", id="get_res-10"),
    pytest.param("get_res", {}, keywords("get_res", *PARAMETERS["get_res"][:10]), "python",
                 "get_res() takes exactly 11 positional arguments (10 given)",
                 id="get_res-10-keywords"),
    pytest.param("start", positional("start", 9), {}, "python",
                 "start() takes exactly 10 positional arguments (9 given)", id="start-9"),
    pytest.param("main1", ("a",), {}, "python",
                 "main1() takes exactly 2 positional arguments (1 given)", id="main1-1"),
    pytest.param("main1", (), {}, "python",
                 "main1() takes exactly 2 positional arguments (0 given)", id="main1-0"),
    pytest.param("main1", (), {"chrome_port": "9222"}, "python",
                 "main1() takes exactly 2 positional arguments (0 given)",
                 id="main1-only-chrome_port"),
    pytest.param("init", ("u", "d"), {"chrome_port": "9222"}, "python",
                 "init() takes exactly 4 positional arguments (2 given)", id="init-2-and-port"),
    pytest.param("init", (), keywords("init", "domain", "chromedriver_path", "chrome_port"),
                 "python", "init() takes exactly 4 positional arguments (0 given)",
                 id="init-keywords-without-first"),
    pytest.param("init", ("u",), {"chromedriver_path": "c", "chrome_port": "p", "start_url": "u"},
                 "python", "init() takes exactly 4 positional arguments (1 given)",
                 id="init-gap-in-the-middle"),
    # ... reported even when unexpected keywords are present too.
    pytest.param("main1", ("a",), {"port": "9222"}, "python",
                 "main1() takes exactly 2 positional arguments (1 given)",
                 id="main1-missing-beats-unexpected"),
    pytest.param("init", ("u", "d"), {"chrome_port": "p", "file_path": "x"}, "python",
                 "init() takes exactly 4 positional arguments (2 given)",
                 id="init-missing-beats-unexpected"),
    # Keywords left over once the parameters are bound: the first decides.
    pytest.param("main1", ("a",), {"file_path": "x", "chrome_port": "z"}, "python",
                 "main1() got multiple values for keyword argument 'file_path'",
                 id="main1-multiple-values"),
    pytest.param("start", positional("start", 10), {"chrome_port": "z"}, "python",
                 "start() got multiple values for keyword argument 'chrome_port'",
                 id="start-multiple-values-last"),
    pytest.param("main1", (), {"file_path": "a", "chrome_port": "b", "port": 9222}, "python",
                 "main1() got an unexpected keyword argument 'port'", id="main1-unexpected"),
    pytest.param("main1", ("a", "b"), {"port": 1, "file_path": "x"}, "python",
                 "main1() got an unexpected keyword argument 'port'",
                 id="main1-unexpected-first"),
    pytest.param("main1", ("a", "b"), {"file_path": "x", "port": 1}, "python",
                 "main1() got multiple values for keyword argument 'file_path'",
                 id="main1-multiple-first"),
    pytest.param("get_res", (), {**keywords("get_res", *PARAMETERS["get_res"]), "driverr": 1},
                 "python", "get_res() got an unexpected keyword argument 'driverr'",
                 id="get_res-unexpected"),
    # Keyword names that are not texts: from 3.9 on the interpreter refuses
    # them in a `**` call itself, so its own text reaches the caller and the
    # function never runs (no entry of the module's); 3.8 hands them to the
    # function, whose own rules refuse them as they do through the C API.
    pytest.param("main1", ("a", "b"), {1: 2}, "python",
                 "keywords must be strings" if INTERPRETER_REFUSES_NONTEXT_KEYWORDS
                 else "main1() keywords must be strings",
                 id="main1-nontext-key-by-interpreter"),
    pytest.param("main", (), {1: 2}, "python",
                 "keywords must be strings" if INTERPRETER_REFUSES_NONTEXT_KEYWORDS
                 else "main() takes no keyword arguments",
                 id="main-nontext-key-by-interpreter"),
    # Through the C API they reach the function's own rules.
    pytest.param("main1", ("a", "b"), {1: 2}, "vectorcall", "main1() keywords must be strings",
                 id="main1-nontext-key"),
    pytest.param("main1", ("a",), {"chrome_port": "b", 1: 2}, "vectorcall",
                 "main1() keywords must be strings", id="main1-nontext-key-after-bound"),
    pytest.param("main1", ("a",), {1: 2}, "vectorcall",
                 "main1() takes exactly 2 positional arguments (1 given)",
                 id="main1-missing-beats-nontext-key"),
    pytest.param("main1", ("a", "b"), {"port": 1, 2: 3}, "vectorcall",
                 "main1() got an unexpected keyword argument 'port'",
                 id="main1-unexpected-before-nontext"),
    pytest.param("main1", ("a", "b"), {2: 3, "port": 1}, "vectorcall",
                 "main1() keywords must be strings", id="main1-nontext-before-unexpected"),
    pytest.param("main", (), {1: 2}, "vectorcall", "main() takes no keyword arguments",
                 id="main-nontext-key"),
    # main: keywords are refused first, then any positional argument.
    pytest.param("main", (1,), {"a": 2}, "python", "main() takes no keyword arguments",
                 id="main-keyword-first"),
    pytest.param("main", (), {"a": 2}, "python", "main() takes no keyword arguments",
                 id="main-keyword"),
    pytest.param("main", (1,), {}, "python", "main() takes no arguments (1 given)", id="main-1"),
    pytest.param("main", (1, 2), {}, "python", "main() takes no arguments (2 given)",
                 id="main-2"),
]


@pytest.mark.parametrize("name, args, kwargs, route, message", CALLING_RULES)
def test_bad_call_is_refused_with_interpreter_text_and_no_side_effect(tripwires, name, args,
                                                                      kwargs, route, message):
    # The tripwire fixture rebound the name; call the module's own function.
    function = FUNCTIONS[name]
    with pytest.raises(TypeError) as excinfo:
        if route == "python":
            function(*args, **kwargs)
        else:
            vectorcall(function, args, kwargs)
    assert str(excinfo.value) == message
    own = module_entry_names(excinfo.value)
    if message.startswith(f"{name}()"):
        assert own == [f"korvantis.{name}"]
    else:
        assert own == []
    assert tripwires == []


@pytest.mark.parametrize("args, kwargs", [
    pytest.param(("/tmp/p.xlsx", "9222"), {}, id="positional"),
    pytest.param((), {"file_path": "/tmp/p.xlsx", "chrome_port": "9222"}, id="keywords"),
    pytest.param((), {"chrome_port": "9222", "file_path": "/tmp/p.xlsx"}, id="keywords-reversed"),
    pytest.param(("/tmp/p.xlsx",), {"chrome_port": "9222"}, id="mixed"),
])
def test_main1_binds_positional_and_keyword_arguments_alike(workbook_reader, recorded_start,
                                                            args, kwargs):
    assert korvantis.main1(*args, **kwargs) is None
    assert workbook_reader == ["/tmp/p.xlsx"]
    [(start_args, start_kwargs)] = recorded_start
    assert len(start_args) == 10 and start_kwargs == {}
    assert start_args[9] == "9222"
    assert start_args[5].startswith("/tmp/p")


def test_start_binds_keywords_given_in_any_order(monkeypatch):
    # start hands its arguments on to init and get_res: shuffled keywords must
    # land on the right parameters.
    values = {name: object() for name in PARAMETERS["start"]}
    driver = types.SimpleNamespace(implicitly_wait=lambda seconds: None, window_handles=["h"])
    got = {}

    def init(*args):
        got["init"] = args
        return driver

    def get_res(*args):
        got["get_res"] = args

    monkeypatch.setattr(korvantis, "init", init)
    monkeypatch.setattr(korvantis, "get_res", get_res)
    monkeypatch.setattr(korvantis, "print", lambda value: None, raising=False)
    monkeypatch.setattr(korvantis, "time", types.SimpleNamespace(sleep=lambda seconds: None))

    korvantis.start(**dict(reversed(list(values.items()))))

    v = values
    assert got["init"] == (v["domain"], v["domain"], v["chromedriver_path"], v["chrome_port"])
    assert got["get_res"] == (v["pic_wait"], v["domain"], v["s_date"], v["e_date"], v["df"],
                              v["key_words"], v["res_path"], v["a_list_num"], v["domain"],
                              driver, ["h"])


# ----------------------------------------------------------------- namespace

BOUND_NAMES = ["datetime", "random", "time", "schedule", "Options", "webdriver", "pd", "Keys",
               "init", "get_res", "start", "main1", "main"]


def test_import_binds_names_in_order_after_the_module_attributes(tmp_path):
    result = run_python("import json, korvantis; print(json.dumps(list(vars(korvantis))))",
                        tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    names = json.loads(result.stdout)
    dunders = [name for name in names if name.startswith("__")]
    assert names == dunders + BOUND_NAMES
    assert {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
            "__builtins__"} <= set(dunders)
    assert "__path__" not in dunders


@pytest.mark.parametrize("name, expected", [
    ("datetime", datetime),
    ("random", random),
    ("time", time),
    ("schedule", schedule),
    ("Options", selenium.webdriver.chrome.options.Options),
    ("webdriver", selenium.webdriver),
    ("pd", pandas),
    ("Keys", selenium.webdriver.common.keys.Keys),
    ("__builtins__", builtins),
])
def test_names_are_bound_to_the_packages(name, expected):
    assert getattr(korvantis, name) is expected


def test_module_attributes_match_what_the_import_system_found():
    found = korvantis.__spec__
    assert korvantis.__name__ == "korvantis"
    assert korvantis.__doc__ is None
    assert korvantis.__file__ == found.origin
    assert korvantis.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert os.path.isfile(korvantis.__file__)
    assert korvantis.__loader__ is found.loader
    assert korvantis.__package__ == ""


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_functions_report_their_own_names(name):
    function = FUNCTIONS[name]
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "korvantis"
    assert function.__doc__ is None
    assert function.__self__ is korvantis


def test_import_prints_nothing_and_reads_no_input(tmp_path):
    result = run_python("import korvantis", tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


# --------------------------------------------------------------- name lookup

def test_main1_calls_whatever_start_is_bound_to_at_the_call(workbook_reader, recorded_start,
                                                            monkeypatch):
    korvantis.main1("/tmp/p.xlsx", "9222")
    assert len(recorded_start) == 1

    later = []
    monkeypatch.setattr(korvantis, "start", lambda *args: later.append(args))
    korvantis.main1("/tmp/p.xlsx", "9333")
    assert len(recorded_start) == 1
    assert len(later) == 1 and later[0][9] == "9333"


class hidden_name:
    """Removes `name` from the namespace for a while, then puts it back in its
    place so that the namespace's order is as before."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        namespace = vars(korvantis)
        self.saved = list(namespace.items())
        del namespace[self.name]

    def __exit__(self, *exc):
        namespace = vars(korvantis)
        namespace[self.name] = dict(self.saved)[self.name]
        names = [key for key, _ in self.saved]
        for key in names[names.index(self.name):]:
            if key in namespace:
                namespace[key] = namespace.pop(key)
        assert list(namespace.items()) == self.saved


@pytest.mark.parametrize("name", ["pd", "start"])
def test_a_missing_name_raises_name_error_at_the_call(workbook_reader, name):
    with hidden_name(name), pytest.raises(NameError) as excinfo:
        korvantis.main1("/tmp/p.xlsx", "9222")
    assert str(excinfo.value) == f"name '{name}' is not defined"
    assert module_entry_names(excinfo.value) == ["korvantis.main1"]


@pytest.fixture
def stopping_inputs():
    """Two recording stand-ins for `input` that end `main` at its first question."""
    calls = {"namespace": [], "builtins": []}

    def make(where):
        def ask(prompt):
            calls[where].append(prompt)
            raise Stop
        return ask

    return calls, make


@pytest.mark.parametrize("where, used", [
    ("namespace", "namespace"),
    ("builtins", "builtins"),
    ("both", "namespace"),
])
def test_namespace_shadows_builtins(monkeypatch, stopping_inputs, where, used):
    calls, make = stopping_inputs
    if where in ("builtins", "both"):
        monkeypatch.setattr(builtins, "input", make("builtins"))
    if where in ("namespace", "both"):
        monkeypatch.setattr(korvantis, "input", make("namespace"), raising=False)
    with pytest.raises(Stop):
        korvantis.main()
    assert calls[used] == [PATH_QUESTION]
    assert sum(len(prompts) for prompts in calls.values()) == 1


def test_builtins_are_the_module_s_own_not_the_caller_s(monkeypatch, stopping_inputs):
    # A caller running under other built-ins does not change what the
    # functions find once the namespace has no such name.
    calls, make = stopping_inputs
    monkeypatch.setattr(builtins, "input", make("builtins"))
    with pytest.raises(Stop):
        exec("main()", {"__builtins__": {}, "main": korvantis.main})
    assert calls["builtins"] == [PATH_QUESTION]


# --------------------------------------------------------- traceback entries

def test_failure_in_a_replacement_start_leaves_main1_entry(workbook_reader, monkeypatch):
    def failing_start(*args):
        raise Stop("start failed")

    monkeypatch.setattr(korvantis, "start", failing_start)
    with pytest.raises(Stop, match="start failed") as excinfo:
        korvantis.main1("/tmp/p.xlsx", "9222")
    names = [(name, file) for name, file, _ in entries(excinfo)]
    assert names[-2:] == [("korvantis.main1", SOURCE_FILE),
                          ("failing_start", __file__)]


def test_failing_first_cycle_leaves_main_then_main1_entries(monkeypatch):
    answers = iter(["/tmp/p.xlsx", "5", "9222"])
    monkeypatch.setattr(korvantis, "input", lambda prompt: next(answers), raising=False)

    # An error of the reader's own (a file it cannot open is said anew, in
    # one line, by main1).
    def read_excel(path, **options):
        raise RuntimeError(path)

    monkeypatch.setattr(korvantis, "pd", types.SimpleNamespace(read_excel=read_excel))
    monkeypatch.setattr(korvantis, "schedule", Tripwire([], "schedule"))
    with pytest.raises(RuntimeError) as excinfo:
        korvantis.main()
    names = [name for name, _, _ in entries(excinfo)]
    assert names[-3:] == ["korvantis.main", "korvantis.main1", "read_excel"]
    assert [file for _, file, _ in entries(excinfo)[-3:-1]] == [SOURCE_FILE, SOURCE_FILE]


def test_entry_line_tells_the_failing_step_apart(monkeypatch, price_table):
    def main1_entry(call):
        with pytest.raises(Exception) as excinfo:
            call()
        [(name, line)] = module_entries(excinfo.value)
        assert name == "korvantis.main1"
        return line

    binding = main1_entry(lambda: korvantis.main1("/tmp/p.xlsx"))

    def read_excel(path, **options):
        raise Stop("read")

    monkeypatch.setattr(korvantis, "pd", types.SimpleNamespace(read_excel=read_excel))
    reading = main1_entry(lambda: korvantis.main1("/tmp/p.xlsx", "9222"))

    def start(*args):
        raise Stop("start")

    monkeypatch.setattr(korvantis, "pd", types.SimpleNamespace(read_excel=lambda path, **options: price_table))
    monkeypatch.setattr(korvantis, "start", start)
    starting = main1_entry(lambda: korvantis.main1("/tmp/p.xlsx", "9222"))

    assert len({binding, reading, starting}) == 3


# ------------------------------------------------------------------ importing

def test_second_import_gives_the_same_module_without_importing_packages(tmp_path):
    result = run_python("""
        import builtins, sys
        imported = []
        real_import = builtins.__import__

        def counting_import(name, *args, **kwargs):
            imported.append(name)
            return real_import(name, *args, **kwargs)

        builtins.__import__ = counting_import
        import korvantis
        first = korvantis
        functions = [first.init, first.get_res, first.start, first.main1, first.main]
        first.sentinel = "kept"
        print(sorted({"datetime", "time", "random", "schedule", "pandas"} & set(imported)))

        del sys.modules["korvantis"]
        del sys.modules["schedule"]
        imported.clear()
        import korvantis
        print(korvantis is first)
        print(korvantis.sentinel)
        print(imported)
        print("schedule" in sys.modules)
        print(all(f is getattr(korvantis, f.__name__) for f in functions))
    """, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines() == [
        "['datetime', 'pandas', 'random', 'schedule', 'time']",  # the counter sees imports
        "True", "kept", "['korvantis']", "False", "True"]


@pytest.mark.parametrize("hide, error", [
    pytest.param('sys.modules["schedule"] = None',
                 "ModuleNotFoundError | import of schedule halted; None in sys.modules",
                 id="missing-package"),
    pytest.param('import selenium.webdriver, selenium.webdriver.common.keys\n'
                 'saved = sys.modules["selenium.webdriver.common.keys"]\n'
                 'sys.modules["selenium.webdriver.common.keys"] = '
                 'types.ModuleType("selenium.webdriver.common.keys")',
                 "ImportError | cannot import name Keys", id="missing-attribute"),
])
def test_failed_import_reports_init_entry_and_can_be_retried(tmp_path, hide, error):
    restore = ('del sys.modules["schedule"]' if "schedule" in hide
               else 'sys.modules["selenium.webdriver.common.keys"] = saved')
    result = run_python(f"""
import sys, traceback, types
{hide}
try:
    import korvantis
except ImportError as error:
    print(type(error).__name__, "|", error)
    print([(f.name, f.filename) for f in traceback.extract_tb(error.__traceback__)][-1])
    print("korvantis" in sys.modules)
else:
    raise SystemExit("the import did not fail")
{restore}
import korvantis, schedule
from selenium.webdriver.common.keys import Keys
print(korvantis.schedule is schedule, korvantis.Keys is Keys, callable(korvantis.main))
""", tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0] == error
    assert lines[1:] == [f"('init korvantis', '{SOURCE_FILE}')", "False", "True True True"]


def test_failed_import_entry_line_tells_the_failing_step_apart(tmp_path):
    result = run_python("""
        import sys, traceback, types
        lines = []
        for name in ("schedule", "pandas"):
            sys.modules[name] = None
            try:
                import korvantis
            except ImportError as error:
                lines.append(traceback.extract_tb(error.__traceback__)[-1].lineno)
            del sys.modules[name]
        print(lines)
    """, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    schedule_line, pandas_line = json.loads(result.stdout)
    assert schedule_line != pandas_line


def subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name)
        except ImportError:
            continue
    return None


@pytest.mark.skipif(subinterpreters() is None,
                    reason="this interpreter offers no _interpreters/_xxsubinterpreters module")
def test_second_interpreter_of_the_process_is_refused(tmp_path):
    # From 3.12 an interpreter with a GIL of its own refuses, before the
    # module's create step runs, every module that does not declare itself
    # fit for one: the second interpreter shares the GIL, as every one did
    # before 3.12, so that the module's own refusal is what is tested.
    result = run_python("""
        import sys
        try:
            import _interpreters as interpreters
            shared_gil = {"config": "legacy"}
        except ImportError:
            import _xxsubinterpreters as interpreters
            shared_gil = {"isolated": False} if sys.version_info >= (3, 12) else {}
        import korvantis
        interpreter = interpreters.create(**shared_gil)
        try:
            # Older versions raise the failure; newer ones return a summary.
            outcome = interpreters.run_string(interpreter, "import korvantis")
        except Exception as error:
            outcome = error
        finally:
            interpreters.destroy(interpreter)
        print(getattr(outcome, "formatted", outcome))
        print(callable(korvantis.main))
    """, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    refusal, still_usable = result.stdout.decode().splitlines()
    assert refusal.endswith("Interpreter change detected - this module can only be loaded into "
                            "one interpreter per process.")
    assert "ImportError" in refusal
    assert still_usable == "True"

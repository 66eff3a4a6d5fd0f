"""The module frame: module attributes and docstrings, start-up under the thread-count
environment variables, teardown through finalize() or the exit hook, what stays usable after
it, and the refusal to load in a sub-interpreter.

Teardown is process-wide and cannot be undone, so everything that finalises the runtime or
depends on how it was started runs in a fresh interpreter of its own."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _pnm

# Phrases each docstring must keep: what it is about, not its whole wording.
MODULE_DOC_PHRASES = ["signed-distance field", "negative inside the solid and positive in",
                      "(Nz, Ny, Nx) in C order", "z, y, x", "float32", "porenet"]
FINALIZE_DOC_PHRASES = ["Kokkos", "interpreter exit", "again does nothing", "stay valid",
                        "RuntimeError"]
EXTRACTION_FUNCTIONS = ["extract_pores", "segment_volume", "extract_topology",
                        "extract_pore_network", "extract_network_flow",
                        "extract_network_geometry"]

# Shared by the child interpreters: a small random SDF (pore space and solid, no ties) and
# a call of every extraction function on it.
PRELUDE = """
import gc, json, os, sys
import numpy as np
import _pnm

sdf = np.random.default_rng(7).standard_normal((5, 6, 7)).astype(np.float32)
field = np.zeros(sdf.shape)
CALLS = {
    "extract_pores": lambda: _pnm.extract_pores(sdf, [0, 0, 0], [1, 1, 1]),
    "segment_volume": lambda: _pnm.segment_volume(sdf, [1, 1, 1]),
    "extract_topology": lambda: _pnm.extract_topology(labels),
    "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1]),
    "extract_network_flow": lambda: _pnm.extract_network_flow(
        sdf, [0, 0, 0], [1, 1, 1], field, field, field, field),
    "extract_network_geometry": lambda: _pnm.extract_network_geometry(
        sdf, [0, 0, 0], [1, 1, 1]),
}
"""


def run_python(code, **env):
    """Runs code in a fresh interpreter that finds this _pnm. Keyword arguments set (a str)
    or remove (None) environment variables; neither thread-count variable is inherited."""
    child_env = dict(os.environ)
    for name in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"):
        child_env.pop(name, None)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # Silences the threading library's advice about thread binding, so stderr shows only
    # what the module and the teardown print.
    child_env["OMP_PROC_BIND"] = "false"
    for name, value in env.items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=300)


def report_of(proc):
    """The JSON object that a child printed on its last line of output."""
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- Module attributes -------------------------------------------------------------------

def test_module_attributes():
    assert _pnm.execution_space == "OpenMP"
    assert _pnm.__doc__.startswith("Pore networks from signed-distance fields")
    assert all(phrase in _pnm.__doc__ for phrase in MODULE_DOC_PHRASES)
    # The binding library puts the signature line before the docstring.
    assert _pnm.finalize.__doc__.startswith("finalize() -> None\n\nTear the module's runtime")
    assert all(phrase in _pnm.finalize.__doc__ for phrase in FINALIZE_DOC_PHRASES)


# --- Teardown ----------------------------------------------------------------------------

AFTER_FINALIZE = PRELUDE + """
labels = CALLS["segment_volume"]()
pairs = CALLS["extract_topology"]()
pores, net_labels, net_pairs = CALLS["extract_pore_network"]()
flow = CALLS["extract_network_flow"]() if hasattr(_pnm, "extract_network_flow") else {}
net = CALLS["extract_network_geometry"]() if hasattr(_pnm, "extract_network_geometry") else {}
row = labels[2]  # a view that must keep the label memory alive on its own


def plain(value):
    if isinstance(value, list):  # of Pore
        return [[p.x, p.y, p.z, p.radius] for p in value]
    return value.tolist()


def snapshot():
    return {"labels": labels.tolist(), "pairs": pairs.tolist(), "net_labels": net_labels.tolist(),
            "net_pairs": net_pairs.tolist(), "radii": [p.radius for p in pores],
            "slice": labels[1:4, ::2, -3:].tolist(),
            "flow": {key: plain(value) for key, value in flow.items()},
            "net": {key: plain(value) for key, value in net.items()}}


before = snapshot()
row_before = row.tolist()
returned = [_pnm.finalize(), _pnm.finalize()]

errors = {}
for name, call in CALLS.items():
    if hasattr(_pnm, name):
        try:
            call()
            errors[name] = None
        except Exception as e:
            errors[name] = [type(e).__name__, str(e)]

after = snapshot()
del labels, pairs, pores, net_labels, net_pairs, flow, net
gc.collect()
row_after = row.tolist()
del row
gc.collect()
print(json.dumps({"returned": returned, "errors": errors, "before": before, "after": after,
                  "row_before": row_before, "row_after": row_after}))
"""


@pytest.fixture(scope="module")
def after_finalize():
    return run_python(AFTER_FINALIZE)


def test_finalize_twice_returns_none_and_exit_is_clean(after_finalize):
    report = report_of(after_finalize)
    assert report["returned"] == [None, None]
    assert after_finalize.stderr == ""


@pytest.mark.parametrize("name", EXTRACTION_FUNCTIONS)
def test_extraction_after_finalize_raises(after_finalize, name):
    if not hasattr(_pnm, name):
        pytest.skip(f"_pnm.{name} is not built yet")
    kind, message = report_of(after_finalize)["errors"][name]
    assert kind == "RuntimeError"
    assert "finalized" in message


def test_results_stay_usable_after_finalize(after_finalize):
    report = report_of(after_finalize)
    before, after = report["before"], report["after"]
    assert np.asarray(before["labels"]).shape == (5, 6, 7) and before["pairs"] and before["radii"]
    if hasattr(_pnm, "extract_network_flow"):
        assert before["flow"]["throat_flow"]
    if hasattr(_pnm, "extract_network_geometry"):
        assert before["net"]["throat_radius"] and before["net"]["pore_box_faces"]
    # Label, pair, pore and flow results read and slice the same as before the teardown.
    assert after == before
    # A view outlives its base array, whose memory it shares.
    assert report["row_after"] == report["row_before"] == before["labels"][2]


@pytest.mark.parametrize("code", [
    pytest.param(PRELUDE + """
labels = CALLS["segment_volume"]()
pairs = CALLS["extract_topology"]()
""", id="results-alive-at-exit"),
    pytest.param(PRELUDE + """
labels = CALLS["segment_volume"]()
_pnm.finalize()
""", id="finalize-then-exit-with-results-alive"),
])
def test_exit_is_clean(code):
    proc = run_python(code)
    assert (proc.returncode, proc.stderr) == (0, "")


def test_exit_hook_tears_down_even_if_finalize_is_rebound():
    proc = run_python(PRELUDE + """
import atexit
_pnm.finalize = lambda: None
atexit._run_exitfuncs()
try:
    CALLS["segment_volume"]()
    outcome = None
except RuntimeError as e:
    outcome = str(e)
print(json.dumps({"outcome": outcome}))
""")
    outcome = report_of(proc)["outcome"]
    assert outcome is not None and "finalized" in outcome
    assert proc.stderr == ""


def test_import_error_when_atexit_cannot_be_imported():
    proc = run_python("""
import json, sys
sys.modules["atexit"] = None
try:
    import _pnm
    outcome = None
except ImportError as e:
    outcome = [str(e), type(e.__cause__).__name__]
print(json.dumps(outcome))
""")
    assert report_of(proc) == ["Encountered an error while initializing the extension.",
                               "ModuleNotFoundError"]


# --- Start-up under the thread-count variables ---------------------------------------------

THREAD_PROBE = """
import os
before = len(os.listdir("/proc/self/task"))
import _pnm
started = len(os.listdir("/proc/self/task")) - before
""" + PRELUDE + """
labels = CALLS["segment_volume"]()
print(json.dumps({"started": started, "labels": labels.tolist()}))
"""


@pytest.fixture(scope="module")
def default_start():
    """Threads that importing the module starts with neither variable set, and its result."""
    return report_of(run_python(THREAD_PROBE))


@pytest.mark.parametrize("env", [
    {"OMP_NUM_THREADS": "1"},
    {"KOKKOS_NUM_THREADS": ""},
    {"OMP_NUM_THREADS": ""},
], ids=lambda env: "{}={!r}".format(*next(iter(env.items()))))
def test_thread_count_environment(default_start, env):
    proc = run_python(THREAD_PROBE, **env)
    report = report_of(proc)
    # The result does not depend on the number of threads.
    assert report["labels"] == default_start["labels"]
    if env.get("OMP_NUM_THREADS") == "1":
        # The user's choice is kept: the module's driver thread runs every kernel alone,
        # with no OpenMP worker next to it.
        assert report["started"] == 1
    else:
        # An empty variable is no choice: the module sizes the runtime as if it were unset.
        assert report["started"] == default_start["started"]


# --- A quiet import ------------------------------------------------------------------------

QUIET_PROBE = """
import ctypes, json, os
import _pnm
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print(json.dumps({name: getenv(name.encode()) and getenv(name.encode()).decode()
                  for name in ("OMP_PROC_BIND", "OMP_PLACES")}))
"""


@pytest.mark.parametrize("env, seen", [
    ({"OMP_PROC_BIND": None, "OMP_PLACES": None}, {"OMP_PROC_BIND": None, "OMP_PLACES": None}),
    ({"OMP_PROC_BIND": "spread", "OMP_PLACES": "threads"},
     {"OMP_PROC_BIND": "spread", "OMP_PLACES": "threads"}),
], ids=["unset", "pinned"])
def test_import_prints_nothing_and_leaves_the_environment_as_it_was(env, seen):
    proc = run_python(QUIET_PROBE, **env)
    assert (proc.stdout.strip(), proc.stderr) == (json.dumps(seen), "")


def test_other_runtime_warnings_still_show():
    # More threads than CPUs: the runtime's own warning is not silenced with the note.
    proc = run_python("import _pnm", OMP_PROC_BIND=None,
                      KOKKOS_NUM_THREADS=str(len(os.sched_getaffinity(0)) + 1))
    assert proc.returncode == 0 and "oversubscribing" in proc.stderr
    assert "OMP_PROC_BIND environment variable not set" not in proc.stderr


# --- Sub-interpreters --------------------------------------------------------------------

def _subinterpreters_module():
    for name in ("_interpreters", "_xxsubinterpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    return None


@pytest.mark.skipif(_subinterpreters_module() is None,
                    reason="needs a Python with a sub-interpreter module")
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
def test_sub_interpreter_import_fails_and_leaves_the_main_interpreter_working(tmp_path,
                                                                              main_first):
    # A sub-interpreter that tried the import is destroyed; the main interpreter, whether it
    # imported the module before or only afterwards, still runs kernels.
    outcome_file = tmp_path / "outcome.txt"
    inner = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[p for p in sys.path if p]!r}
        try:
            import _pnm
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        with open({str(outcome_file)!r}, "w") as f:
            f.write(outcome)
        """)
    proc = run_python(f"""
import numpy as np
if {main_first!r}:
    import _pnm
import {_subinterpreters_module()} as interpreters
interp = interpreters.create()
interpreters.run_string(interp, {inner!r})
interpreters.destroy(interp)
import _pnm
z, y, x = np.indices((9, 9, 9)) - 4.0
print(_pnm.extract_pores(3.0 - np.sqrt(x**2 + y**2 + z**2), [0, 0, 0], [1, 1, 1]))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[Pore(x=4, y=4, z=4, radius=3)]"
    outcome = outcome_file.read_text()
    assert outcome.startswith("ImportError: ") and "interpreter" in outcome, outcome


# --- Docstrings --------------------------------------------------------------------------

# Every documented object, with the numpydoc sections its docstring has.
DOCUMENTED = {
    "extract_pores": ("Parameters", "Returns", "Examples"),
    "segment_volume": ("Parameters", "Returns", "Examples"),
    "extract_topology": ("Parameters", "Returns", "Examples"),
    "extract_pore_network": ("Parameters", "Returns", "Examples"),
    "extract_network_flow": ("Parameters", "Returns", "Raises", "Examples"),
    "extract_network_geometry": ("Parameters", "Returns", "Raises", "Examples"),
    "sdf_from_image": ("Parameters", "Returns", "Raises", "Examples"),
    "Pore": ("Parameters", "Examples"),
    "SDFReader.read_vti": ("Parameters", "Returns", "Raises", "Examples"),
}


def documented(name):
    obj = _pnm
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj.__doc__


@pytest.mark.parametrize("name", list(DOCUMENTED))
def test_docstrings_have_their_sections_and_their_examples_run(name):
    import doctest

    doc = documented(name)
    for section in DOCUMENTED[name]:
        assert f"\n{section}\n{'-' * len(section)}\n" in doc, section
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0
    assert ("Examples" not in DOCUMENTED[name]) or runner.tries > 0


def test_docstrings_refer_only_to_this_project():
    """No docstring points at files, guides or programs that are not part of it."""
    docs = [_pnm.__doc__, _pnm.finalize.__doc__, _pnm.SDFReader.__doc__]
    docs += [documented(name) for name in DOCUMENTED]
    docs += [getattr(_pnm.Pore, field).__doc__ for field in ("x", "y", "z", "radius")]
    for doc in docs:
        for outside in (".md", "flow/data", "get_uf", "IBM", "set_solid",
                        "cutcell", "flow's"):
            assert outside not in doc, (outside, doc[:60])

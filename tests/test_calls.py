"""Calls inside real Python programs: a process forked after import (os.fork, a
multiprocessing pool) runs every function; Ctrl-C stops a running call within seconds and
leaves the module working, without leaking; other threads run while a call does, and
threads that call at once get the results of calls made one at a time.

Every case runs in a child interpreter with two OpenMP threads and a timeout, so that a hang
fails its test instead of stopping the suite."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import run_python

# Shared by the children: a small field and every extraction function run on it, as plain
# lists.
PRELUDE = """
import json, os, signal, sys, threading, time
import numpy as np
import _pnm
from conftest import smooth_random_field, sphere_packing, ticks_during

small = smooth_random_field((14, 15, 16), seed=5)
field = np.random.default_rng(6).standard_normal(small.shape)


def pore_rows(pores):
    return [[p.x, p.y, p.z, p.radius] for p in pores]


def results(_=None):
    labels = _pnm.segment_volume(small, (1, 1, 1))
    pores, net_labels, net_pairs = _pnm.extract_pore_network(small, (0, 0, 0), (1, 1, 1))
    flow = _pnm.extract_network_flow(small, (0, 0, 0), (1, 1, 1), field, field, field, field)
    return {"pores": pore_rows(_pnm.extract_pores(small, (0, 0, 0), (1, 1, 1))),
            "labels": labels.tolist(), "pairs": _pnm.extract_topology(labels).tolist(),
            "net": [pore_rows(pores), net_labels.tolist(), net_pairs.tolist()],
            "flow": [pore_rows(flow["pores"])] + [flow[key].tolist() for key in flow
                                                    if key != "pores"],
            "sdf_from_image": _pnm.sdf_from_image(small > 0, (1, 1, 1)).tolist()}


def packing(copies):
    # A periodic fcc packing of copies**3 cells of 40 voxels: (40 * copies)**3 voxels.
    return np.tile(sphere_packing("fcc", 40, 0.33), (copies, copies, copies))
"""


def child(code, timeout=300):
    return json.loads(run_python(PRELUDE + textwrap.dedent(code), threads=2,
                                 timeout=timeout).strip().splitlines()[-1])


# --- fork ----------------------------------------------------------------------------------

FORK = """
if CALL_FIRST:
    before = results()
if MODE == "os.fork":
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with os.fdopen(write_end, "w") as out:
            json.dump(results(), out)
        sys.exit(0)  # a normal exit: the child's own teardown runs too
    os.close(write_end)
    with os.fdopen(read_end) as inp:
        children = [json.load(inp)]
    children_exit = os.waitpid(pid, 0)[1]
else:
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(2) as pool:
        children = pool.map(results, range(4))
    children_exit = 0
after = results()
print(json.dumps({"same": all(c == after for c in children) and
                          (not CALL_FIRST or before == after),
                  "children": len(children), "exit": children_exit}))
"""


@pytest.mark.parametrize("mode", ["os.fork", "pool"])
@pytest.mark.parametrize("call_first", [False, True], ids=["after-import", "after-a-call"])
def test_forked_children_run_every_function(mode, call_first):
    report = child(f"MODE, CALL_FIRST = {mode!r}, {call_first}\n" + FORK, timeout=120)
    assert report == {"same": True, "children": 1 if mode == "os.fork" else 4, "exit": 0}


def test_fork_while_another_thread_runs_a_call():
    # The fork waits for the running call, so the child inherits no lock held mid-kernel.
    report = child("""
        before = results()
        big = packing(4)
        outcome = []
        worker = threading.Thread(
            target=lambda: outcome.append(_pnm.segment_volume(big, (1, 1, 1)).max()))
        worker.start()
        time.sleep(0.5)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if results() == before else 1)
        children_exit = os.waitpid(pid, 0)[1]
        worker.join()
        print(json.dumps({"exit": children_exit, "worker": int(outcome[0]),
                          "after": results() == before}))
    """, timeout=180)
    assert report["exit"] == 0 and report["after"] and report["worker"] > 0


# --- Ctrl-C --------------------------------------------------------------------------------

INTERRUPTS = """
import ctypes
big = packing(10)
mid = packing(5)
mid_fields = [np.zeros(mid.shape) for _ in range(4)]
want = results()


def rss_mib():
    # Resident size once the C allocator has returned the free memory it can.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 20


print("ready", flush=True)
try:
    _pnm.segment_volume(big, (1, 1, 1))
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)

# Each call interrupted by this process itself, at a different point; each time, the
# seconds from the signal to the KeyboardInterrupt.
baseline = rss_mib()
# The delays stay well below the calls' own times (about a second each on two cores).
calls = [
    (0.6, lambda: _pnm.segment_volume(big, (1, 1, 1))),
    (0.4, lambda: _pnm.extract_pore_network(big, (0, 0, 0), (1, 1, 1))),
    (0.3, lambda: _pnm.extract_network_flow(mid, (0, 0, 0), (1, 1, 1), *mid_fields)),
    (0.2, lambda: _pnm.segment_volume(big, (1, 1, 1))),
]
latencies = []
for delay, run in calls:
    sent = []
    timer = threading.Timer(delay, lambda: (sent.append(time.monotonic()),
                                            os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        run()
        latencies.append(None)
    except KeyboardInterrupt:
        latencies.append(time.monotonic() - sent[0])
    timer.join()
print(json.dumps({"latencies": latencies, "growth_mib": rss_mib() - baseline,
                  "after": results() == want}))
"""


def test_ctrl_c_stops_a_call_and_the_module_keeps_working():
    env = dict(os.environ, OMP_NUM_THREADS="2",
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    env.pop("KOKKOS_NUM_THREADS", None)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + INTERRUPTS], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def next_line(timeout):
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        return proc.stdout.readline().strip() if ready else "(nothing)"

    try:
        assert next_line(120) == "ready"
        time.sleep(0.5)  # well into the 400**3 call
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        assert next_line(30) == "interrupted"
        # Generous for a loaded machine: the call stops at the end of its running kernel.
        assert time.monotonic() - sent < 10
        report = json.loads(next_line(240))
    finally:
        proc.kill()
        stderr = proc.communicate()[1]
    assert report["after"], stderr
    for latency in report["latencies"]:
        assert latency is not None and latency < 10, report
    # Four interrupted calls on 256 MiB grids leave no View behind.
    assert report["growth_mib"] < 64, report


# --- threads -------------------------------------------------------------------------------

def test_other_threads_run_during_a_call_and_concurrent_calls_match_serial_ones():
    report = child("""
        big = packing(5)
        _, timing = ticks_during(lambda: _pnm.segment_volume(big, (1, 1, 1)))

        other = smooth_random_field((20, 21, 22), seed=7)

        def other_results():
            return [_pnm.segment_volume(other, (1, 1, 1)).tolist(),
                    pore_rows(_pnm.extract_pores(other, (0, 0, 0), (1, 1, 1)))]

        serial = [results(), other_results()]
        concurrent = [None] * 6
        threads = [threading.Thread(target=lambda i=i: concurrent.__setitem__(
                       i, (results, other_results)[i % 2]())) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps(dict(timing, same=concurrent == serial * 3)))
    """)
    assert report["same"]
    # Holding the interpreter for the whole call would leave one gap as long as the call.
    assert report["ticks"] >= 10 and report["max_gap"] < 0.5 * report["duration"], report

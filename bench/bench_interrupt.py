"""How soon Ctrl-C stops a call, against the length of the call it stops.

    python3 bench/bench_interrupt.py [--size 400] [--threads 2] [--cache DIR]

On the periodic sphere packing of bench/packing.py (its SDF cached in --cache), a fresh child
with --threads OpenMP threads times each function once, then calls it again several times,
each time sending itself SIGINT at another point of the call (10%, 30%, 50%, 70% and 90% of
its length). The latency is the time from the signal to the KeyboardInterrupt. The script
prints the longest latency of each function and its ratio to the whole call: a call stops at
the end of its running kernel, so the latency is bounded by the longest kernel, not by the
call.
"""

import argparse
import json
import os
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "examples"))
from bench_targets import COMMON, run_child  # noqa: E402
from packing import packing_sdf_path  # noqa: E402

CHILD = COMMON + """
import os, signal, threading
sdf = np.load(sys.argv[1])
image = sdf > 0
u, v, w, p, (ox, oy, oz) = flow_fields(sdf)
calls = {
    "sdf_from_image": lambda: _pnm.sdf_from_image(image),
    "segment_volume": lambda: _pnm.segment_volume(sdf, h),
    "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, o, h),
    "extract_network_flow": lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p,
                                                              ox, oy, oz),
}
r = {}
for name, call in calls.items():
    whole = best(call, 1)
    latencies = []
    for fraction in (0.1, 0.3, 0.5, 0.7, 0.9):
        sent = []
        timer = threading.Timer(fraction * whole, lambda: (
            sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        finished = False
        try:
            call()
            # The call ended first: a signal already on its way lands here, not in the next call.
            finished = True
            timer.cancel()
            timer.join()
            time.sleep(0.1)
        except KeyboardInterrupt:
            if not finished:
                latencies.append(time.perf_counter() - sent[0])
        timer.join()
    r[name] = {"whole": whole, "latencies": latencies}
r["load"] = os.getloadavg()[0]
print(json.dumps(r))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=400)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "pnm-bench"))
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    path = packing_sdf_path(args.cache, args.size)
    r = run_child(CHILD, args.threads, path)
    print(f"{args.size}^3 packing, {args.threads} threads, load average {r.pop('load'):.1f}")
    print(f"{'function':24s} {'call':>8s} {'interrupted':>12s} {'longest latency':>16s} "
          f"{'latency / call':>15s}")
    for name, m in r.items():
        longest = max(m["latencies"], default=float("nan"))
        print(f"{name:24s} {m['whole']:7.2f}s {len(m['latencies']):8d} of 5 {longest:15.2f}s "
              f"{longest / m['whole']:15.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs relay_codec_bench and prints each codec figure (messages per second, CPU time) as a share
of OpenSSL's own AES-256-GCM on the same size in the same run; goal: at least 0.5.

Usage: bench/relay_codec_ratios.py [path to relay_codec_bench] [extra benchmark flags...]
Exits with status 1 when a goal is missed.
"""

import json
import subprocess
import sys

GOAL = 0.5


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build-bench-rel/bench/relay_codec_bench"
    flags = ["--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
             "--benchmark_min_time=0.2", "--benchmark_format=json"] + sys.argv[2:]
    out = subprocess.run([program] + flags, check=True, capture_output=True, text=True).stdout
    medians = {b["run_name"]: b for b in json.loads(out)["benchmarks"]
               if b.get("aggregate_name") == "median"}
    missed = False
    print(f"{'measure':28} {'codec/s':>12} {'OpenSSL/s':>12} {'share':>6}  goal")
    for op in ("Seal", "Open"):
        for size in (136, 16384):
            codec = medians[f"BM_Codec{op}/{size}"]
            limit = medians[f"BM_OpenSsl{op}/{size}"]
            share = limit["cpu_time"] / codec["cpu_time"]
            missed |= share < GOAL
            print(f"{op.lower() + ' ' + str(size) + ' bytes':28} {1e9 / codec['cpu_time']:12,.0f} "
                  f"{1e9 / limit['cpu_time']:12,.0f} {share:6.2f}  >= {GOAL} {'met' if share >= GOAL else 'MISSED'}")
    for name in ("BM_CodecOpenWithStateEncode/136", "BM_CodecOpenWithStateEncode/16384",
                 "BM_SaveFullState/real_time"):
        if name in medians:
            b = medians[name]
            time = b["real_time"] if "real_time" in name else b["cpu_time"]
            print(f"{name:40} {time / 1000:10.1f} us  (state {b.get('stateBytes', 0):,.0f} bytes)")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

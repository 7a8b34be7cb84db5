#!/usr/bin/python3
"""Builds a Release build with benchmarks and measures the agent's core against baselines
taken in the same run, printing each figure as a ratio with its goal:

  - stdio "ping" round trips per second against stdio_echo (goal: at least 0.8 of it);
  - readTree of 10,000 files against a plain list + stat + read loop (goal: at most 1.3x);
  - openFile then saveFile of a 1 MB text against read + SHA-256 + atomic write (at most 1.5x);
  - resident memory of an idle --stdio agent with three workspaces (goal: under 8 MiB).

Usage: bench/run_spine_bench.py [--build-dir DIR] [--no-build] [--rounds N] [--pings N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ["wendloft-agent", "spine_bench", "stdio_echo", "stdio_ping_client"]


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DWENDLOFT_BUILD_BENCH=ON",
                        "-DWENDLOFT_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "-j2", *TARGETS], check=True, stdout=subprocess.DEVNULL)


def google_benchmarks(bench_dir, repetitions):
    """Median real and CPU time (ms) of every benchmark in spine_bench."""
    out = subprocess.run(
        [os.path.join(bench_dir, "spine_bench"), "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")[0]
            medians[name] = (b["real_time"], b["cpu_time"])
    return medians


def ping_rate(bench_dir, pings, argv):
    out = subprocess.run([os.path.join(bench_dir, "stdio_ping_client"), str(pings), *argv],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["perSecond"]


def ping_rates(bench_dir, agent, rounds, pings):
    """Alternating rounds so that both programs see the same machine load."""
    echo, served = [], []
    for _ in range(rounds):
        echo.append(ping_rate(bench_dir, pings, [os.path.join(bench_dir, "stdio_echo")]))
        served.append(ping_rate(bench_dir, pings, [agent, "--stdio"]))
    return statistics.median(served), statistics.median(echo)


def memory_kib(argv, env=None):
    """VmRSS and VmHWM (KiB) of a stdio server idle after answering one ping."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        proc.stdin.write(b'{"type":"request","requestId":"m","operation":"ping"}\n')
        proc.stdin.flush()
        if not proc.stdout.readline():
            raise RuntimeError(f"{argv[0]} did not answer")
        time.sleep(0.5)
        fields = {}
        with open(f"/proc/{proc.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
        return fields["VmRSS"], fields["VmHWM"]
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench-rel"))
    parser.add_argument("--no-build", action="store_true", help="use the build dir as it is")
    parser.add_argument("--rounds", type=int, default=7, help="alternating ping rounds")
    parser.add_argument("--pings", type=int, default=5000, help="round trips per ping round")
    parser.add_argument("--repetitions", type=int, default=5, help="Google Benchmark repetitions")
    args = parser.parse_args()

    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)
    bench_dir = os.path.join(build_dir, "bench")
    agent = os.path.join(build_dir, "agent", "wendloft-agent")

    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"machine: {os.cpu_count()} cores, load average {load} at start")

    medians = google_benchmarks(bench_dir, args.repetitions)
    agent_pings, echo_pings = ping_rates(bench_dir, agent, args.rounds, args.pings)
    with tempfile.TemporaryDirectory() as tmp:
        roots = []
        for name in ("one", "two", "three"):
            roots += ["--workspace", os.path.join(tmp, name)]
            os.mkdir(os.path.join(tmp, name))
        env = dict(os.environ, HOME=tmp)
        agent_rss, agent_hwm = memory_kib([agent, "--stdio", *roots], env)
        echo_rss, _ = memory_kib([os.path.join(bench_dir, "stdio_echo")])

    rows = []

    def timing(label, name, baseline, goal):
        (real, cpu), (base_real, base_cpu) = medians[name], medians[baseline]
        ratio = real / base_real
        rows.append((label, f"{real:.2f} ms", f"{base_real:.2f} ms", f"{ratio:.2f}x",
                     f"<= {goal}x", ratio <= goal, f"cpu {cpu:.2f}/{base_cpu:.2f} ms = {cpu / base_cpu:.2f}x"))

    rows.append(("stdio ping round trips/s", f"{agent_pings:,.0f}", f"{echo_pings:,.0f}",
                 f"{agent_pings / echo_pings:.2f}", ">= 0.8", agent_pings / echo_pings >= 0.8,
                 f"median of {args.rounds} rounds of {args.pings}"))
    timing("readTree, 10,000 files", "BM_ReadTree_Agent", "BM_ReadTree_PlainLoop", 1.3)
    timing("openFile + saveFile, 1 MB", "BM_OpenSave_Agent", "BM_OpenSave_Plain", 1.5)
    floor_real, floor_cpu = medians["BM_OpenSave_PlainWithVersionChecks"]
    base_real, base_cpu = medians["BM_OpenSave_Plain"]
    open_save_floor = (f"plain code with the version checks' reads and digests: "
                       f"{floor_real:.2f} ms ({floor_real / base_real:.2f}x the plain code), "
                       f"cpu {floor_cpu:.2f} ms ({floor_cpu / base_cpu:.2f}x)")
    rows.append(("idle RSS, 3 workspaces", f"{agent_rss / 1024:.2f} MiB", f"{echo_rss / 1024:.2f} MiB",
                 f"{agent_rss / echo_rss:.2f}x", "< 8 MiB", agent_rss < 8 * 1024,
                 f"VmHWM {agent_hwm / 1024:.2f} MiB"))

    header = ("measure", "agent", "baseline", "ratio", "goal", "met", "notes")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        cells = [("yes" if c else "NO") if isinstance(c, bool) else str(c) for c in row]
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip())
    print(f"openFile + saveFile floor: {open_save_floor}")
    for name in ("BM_ReadTree_Dispatch", "BM_OpenSave_Dispatch"):
        real, cpu = medians[name]
        print(f"through the dispatcher (request text to response line): {name}: "
              f"{real:.2f} ms real, {cpu:.2f} ms cpu")
    return 0 if all(r[5] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Terminal benchmarks against a running agent over its WebSocket.

1. Throughput: `cat` of a 64 MiB text file in a terminal, timed from the input that starts it
   to the event carrying the marker printed after it, against terminal_pty_bench (the same
   command read straight from a pseudo-terminal). Goal: at least 0.7 of the baseline.
2. Keystroke echo: one character typed with terminalInput until the event carrying its echo
   arrives. Goal: median within 2 ms of the 30 ms coalescing delay.
3. Idle CPU: ten open terminals doing nothing; the agent's CPU time from /proc over 10 s.

Usage: bench/terminal_bench.py --agent BUILD/agent/wendloft-agent --baseline BUILD/bench/terminal_pty_bench
(Debian's /usr/bin/python3 with python3-websockets; a Release build.)
"""
import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

FILE_SIZE = 64 << 20
FLUSH_DELAY_MS = 30.0


def make_file(path):
    if os.path.exists(path) and os.path.getsize(path) == FILE_SIZE:
        return
    line = (b"0123456789abcdefghijklmnopqrstuvwxyz" * 3)[:99] + b"\n"
    with open(path, "wb") as f:
        written = 0
        while written < FILE_SIZE:
            chunk = line * min(10000, (FILE_SIZE - written) // len(line) + 1)
            chunk = chunk[:FILE_SIZE - written]
            f.write(chunk)
            written += len(chunk)


def baseline_rate(binary, path):
    out = subprocess.run([binary, "--benchmark_format=json"], capture_output=True, text=True,
                         env=dict(os.environ, WL_TERMINAL_BENCH_FILE=path), check=True).stdout
    bench = json.loads(out)["benchmarks"][0]  # one cat, like one agent round
    seconds = bench["real_time"] / 1000.0  # milliseconds per cat
    return FILE_SIZE / seconds


class Agent:
    def __init__(self, binary, workspace):
        self.proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", "--token", "bench",
                                      "--workspace", workspace],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            m = re.match(r"WebSocket endpoint: ws://(.+)/ws$", line.strip())
            if m:
                self.address = m.group(1)
            if line.startswith("Using host token"):
                break
        self.url = f"ws://{self.address}/ws"

    def connect(self):
        return websockets.connect(self.url, extra_headers={"Authorization": "Bearer bench"},
                                  max_size=None, max_queue=None)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def request(op, payload, rid):
    return json.dumps({"type": "request", "requestId": rid, "operation": op, "payload": payload})


async def open_terminal(conn, tid):
    await conn.send(request("terminalOpen", {"workspaceId": "ws_1", "terminalId": tid,
                                             "shell": "/bin/sh"}, "open-" + tid))
    await until(conn, lambda text: '"requestId":"open-' + tid + '"' in text)
    # Let the prompt arrive before measuring.
    await drain(conn, 0.3)


async def until(conn, predicate):
    while True:
        text = await conn.recv()
        if predicate(text):
            return text


async def drain(conn, seconds):
    try:
        while True:
            await asyncio.wait_for(conn.recv(), seconds)
    except asyncio.TimeoutError:
        pass


async def throughput(agent, path, rounds):
    rates = []
    async with agent.connect() as conn:
        await open_terminal(conn, "cat")  # the same terminal again on later calls
        for i in range(rounds):
            marker = f"DONE-{i}-$((6*7))"
            expect = f"DONE-{i}-42"
            start = time.monotonic()
            await conn.send(request("terminalInput", {"terminalId": "cat",
                                                      "data": f"cat {path}; echo {marker}\n"}, f"in{i}"))
            await until(conn, lambda text: expect in text and "terminalEvent" in text)
            rates.append(FILE_SIZE / (time.monotonic() - start))
            await drain(conn, 0.3)
    return rates


async def echo_latency(agent, count):
    delays = []
    async with agent.connect() as conn:
        await open_terminal(conn, "keys")
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(count):
            ch = letters[i % len(letters)]
            start = time.monotonic()
            await conn.send(request("terminalInput", {"terminalId": "keys", "data": ch}, f"k{i}"))
            await until(conn, lambda text: "terminalEvent" in text and f'"data":"{ch}"' in text)
            delays.append((time.monotonic() - start) * 1000)
            await asyncio.sleep(0.05)
        await conn.send(request("terminalInput", {"terminalId": "keys", "data": "\x15"}, "kill-line"))
    return delays


async def idle_cpu(agent, seconds):
    async with agent.connect() as conn:
        for i in range(10):
            await open_terminal(conn, f"idle{i}")
        await asyncio.sleep(1)
        before = agent.cpu_seconds()
        await asyncio.sleep(seconds)
        return (agent.cpu_seconds() - before) / seconds * 100


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--baseline", required=True, help="terminal_pty_bench program")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--keys", type=int, default=60)
    ap.add_argument("--throughput-only", action="store_true", help="skip the echo and idle runs")
    ap.add_argument("--file", default=os.path.join(tempfile.gettempdir(), "wl-terminal-bench.txt"))
    args = ap.parse_args()

    make_file(args.file)
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as ws:
        agent = Agent(args.agent, ws)
        try:
            # Baseline and agent alternate, one cat each per round, so that a change in the
            # machine's load hits both alike.
            rates, bases = [], []
            for _ in range(args.rounds):
                bases.append(baseline_rate(args.baseline, args.file))
                rates += asyncio.run(throughput(agent, args.file, 1))
            base = statistics.median(bases)
            if not args.throughput_only:
                delays = asyncio.run(echo_latency(agent, args.keys))
        finally:
            agent.close()
        if not args.throughput_only:
            agent = Agent(args.agent, ws)
            try:
                cpu = asyncio.run(idle_cpu(agent, 10))
            finally:
                agent.close()

    rate = statistics.median(rates)
    mib = 1 << 20
    print(f"load average {load_before:.1f} at start, {os.getloadavg()[0]:.1f} at the end, "
          f"{os.cpu_count()} cores")
    print(f"cat 64 MiB: agent {rate / mib:.0f} MiB/s (median of {len(rates)}), "
          f"pty baseline {base / mib:.0f} MiB/s, ratio {rate / base:.2f} (goal >= 0.7); "
          f"rounds: agent {[round(r / mib) for r in rates]}, baseline {[round(b / mib) for b in bases]}")
    ok = rate / base >= 0.7
    if not args.throughput_only:
        median_delay = statistics.median(delays)
        print(f"keystroke echo: median {median_delay:.1f} ms, p90 "
              f"{statistics.quantiles(delays, n=10)[-1]:.1f} ms over {len(delays)} "
              f"(goal: median <= {FLUSH_DELAY_MS + 2:.0f} ms)")
        print(f"ten idle terminals: {cpu:.2f} % of one core over 10 s")
        ok = ok and median_delay <= FLUSH_DELAY_MS + 2
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

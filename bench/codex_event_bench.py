#!/usr/bin/python3
"""Codex event fan-out: how long a line written by a Codex child takes to reach a WebSocket
client as a "codexEvent", and whether 10,000 notifications per second all arrive, in order.

A stand-in `codex` (Python, first on PATH) answers "bench/emit" and then writes `count`
notifications, each stamped with CLOCK_MONOTONIC, `interval_us` apart (0: as fast as it can).
Baseline measured in the same run: the same stand-in read directly through its pipe by this
process, so the figure that matters is the agent's extra latency and the ratio to the pipe.

    WENDLOFT_AGENT=build-bench-rel/agent/wendloft-agent bench/codex_event_bench.py
Goals: median latency under 1 ms; 10,000 notifications in one second with none lost or reordered.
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

COMPRESSION = os.environ.get("BENCH_WS_COMPRESSION", "deflate") or None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import NetworkAgent, default_agent  # noqa: E402

STAND_IN = r'''#!/usr/bin/python3
import json, sys, time
out = sys.stdout
def emit(count, interval_ns):
    start = time.monotonic_ns()
    for i in range(count):
        if interval_ns:
            due = start + i * interval_ns
            while time.monotonic_ns() < due:
                pass
        out.write('{"method":"bench/tick","params":{"seq":%d,"t":%d}}\n' % (i, time.monotonic_ns()))
        out.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    p = msg.get("params") or {}
    out.write(json.dumps({"id": msg["id"], "result": {}}) + "\n"); out.flush()
    if msg["method"] == "bench/emit":
        emit(p["count"], p["interval_us"] * 1000)
'''


def stats_ms(latencies_ns):
    s = sorted(latencies_ns)
    return {"median_ms": statistics.median(s) / 1e6, "p99_ms": s[int(len(s) * 0.99) - 1] / 1e6,
            "max_ms": s[-1] / 1e6}


def check_order(seqs, count):
    lost = count - len(seqs)
    reordered = sum(1 for a, b in zip(seqs, seqs[1:]) if b != a + 1)
    return lost, reordered


def pipe_baseline(script, count, interval_us):
    proc = subprocess.Popen([script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    proc.stdin.write(json.dumps({"id": "1", "method": "bench/emit",
                                 "params": {"count": count, "interval_us": interval_us}}) + "\n")
    proc.stdin.flush()
    proc.stdout.readline()
    lat, seqs = [], []
    first = last = None
    for _ in range(count):
        msg = json.loads(proc.stdout.readline())
        now = time.monotonic_ns()
        first = first or now
        last = now
        lat.append(now - msg["params"]["t"])
        seqs.append(msg["params"]["seq"])
    proc.kill()
    proc.wait()
    return lat, seqs, (last - first) / 1e9


async def through_agent(agent, count, interval_us):
    async with websockets.connect(f"ws://{agent.address}/ws", extra_headers={"Authorization": "Bearer bench"},
                                  max_size=None, compression=COMPRESSION) as conn:
        await conn.send(json.dumps({"type": "request", "requestId": "1", "operation": "codexRequest",
                                    "payload": {"method": "bench/emit",
                                                "params": {"count": count, "interval_us": interval_us}}}))
        lat, seqs = [], []
        first = last = None
        while len(seqs) < count:
            try:
                text = await asyncio.wait_for(conn.recv(), 10)
            except asyncio.TimeoutError:
                break
            now = time.monotonic_ns()
            msg = json.loads(text)
            if msg.get("type") != "codexEvent":
                continue
            params = msg["message"]["params"]
            first = first or now
            last = now
            lat.append(now - params["t"])
            seqs.append(params["seq"])
        return lat, seqs, ((last or 0) - (first or 0)) / 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=default_agent())
    parser.add_argument("--latency-events", type=int, default=2000)
    parser.add_argument("--rate-events", type=int, default=10000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "codex")
        with open(script, "w") as f:
            f.write(STAND_IN)
        os.chmod(script, 0o755)
        agent = NetworkAgent(args.agent, folder)
        try:
            asyncio.run(through_agent(agent, 200, 500))  # warm up: child started, handshake done
            rows = []
            for name, count, interval in (("latency, 1 per ms", args.latency_events, 1000),
                                          ("rate, 10,000 per s", args.rate_events, 100),
                                          ("burst, as fast as written", args.rate_events, 0)):
                base_lat, base_seqs, base_span = pipe_baseline(script, count, interval)
                lat, seqs, span = asyncio.run(through_agent(agent, count, interval))
                lost, reordered = check_order(seqs, count)
                a, b = stats_ms(lat), stats_ms(base_lat)
                rows.append({"what": name, "events": count, "lost": lost, "reordered": reordered,
                             "agent": a, "pipe": b,
                             "agent_rate_per_s": round(len(seqs) / span) if span > 0 else None,
                             "pipe_rate_per_s": round(len(base_seqs) / base_span) if base_span > 0 else None,
                             "median_ratio": round(a["median_ms"] / b["median_ms"], 2) if b["median_ms"] else None})
        finally:
            agent.close()
    for r in rows:
        print(json.dumps(r))
    latency = rows[0]
    ok = latency["agent"]["median_ms"] < 1.0 and all(r["lost"] == 0 and r["reordered"] == 0 for r in rows)
    ok = ok and rows[1]["agent_rate_per_s"] is not None and rows[1]["agent_rate_per_s"] >= 9000
    print("goals met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Agent CPU time per request through the relay (version 2, encrypted) against the same
requests over a direct WebSocket, in the same run and the same agent process.

A stand-in relay (websockets) plays the relay and the iPad (its own codec from
tests/e2e/test_relay_codec_interop.py); the local client sends the same requests to /ws.
Requests go one at a time, each waiting for its answer. The agent's CPU time (all threads,
from /proc/<pid>/task/*/schedstat) is read before and after each phase; phases alternate and
the medians are compared. Goal: relay at most 1.5 times the direct WebSocket.

    bench/relay_bench.py --agent build-rel/agent/wendloft-agent [--requests 500] [--rounds 21]
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import websockets

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from relay_support import HOST_TOKEN, Ipad, TestRelay  # noqa: E402

def cpu_seconds(pid):
    """CPU time of every thread of the process, in nanoseconds' resolution (the clock ticks
    of /proc/<pid>/stat are too coarse for a few thousand requests). No thread of the agent
    ends while the benchmark runs, so none of its time is lost from the sum."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def request(operation, request_id):
    return json.dumps({"type": "request", "requestId": request_id, "operation": operation})


async def relay_phase(conn, ipad, count, operation, start):
    for n in range(start, start + count):
        await conn.send(ipad.frame(request(operation, f"r{n}")))
        while True:
            frame = json.loads(await conn.recv_text())
            if frame["type"] == "data" and ipad.open(frame["body"]).get("requestId") == f"r{n}":
                break


async def direct_phase(ws, count, operation):
    for n in range(count):
        await ws.send(request(operation, f"d{n}"))
        await ws.recv()


async def main(args):
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp) / "home"
        work = Path(tmp) / "ws"
        home.mkdir()
        work.mkdir()
        async with TestRelay() as relay:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
            state = [] if args.no_state else ["--relay-codec-state", str(Path(tmp) / "codec.json")]
            proc = subprocess.Popen(
                [args.agent, "--addr", "127.0.0.1:0", "--token", HOST_TOKEN, "--workspace",
                 str(work), "--relay-url", relay.url("/relay/v2"), "--relay-session", "bench",
                 *state],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            try:
                address = None
                while address is None:
                    line = proc.stdout.readline()
                    if not line:
                        raise RuntimeError("agent exited")
                    if line.startswith("WebSocket endpoint: ws://"):
                        address = line.strip().split("ws://", 1)[1]
                conn = await relay.next_connection()
                await conn.recv()  # resume
                ipad = Ipad(session="bench")
                async with websockets.connect(
                        f"ws://{address}", extra_headers={"Authorization": "Bearer " + HOST_TOKEN},
                        max_size=None) as ws:
                    await relay_phase(conn, ipad, 100, args.operation, 0)
                    await direct_phase(ws, 100, args.operation)
                    relay_costs, direct_costs = [], []
                    sent = 100
                    for _ in range(args.rounds):
                        before = cpu_seconds(proc.pid)
                        await relay_phase(conn, ipad, args.requests, args.operation, sent)
                        sent += args.requests
                        middle = cpu_seconds(proc.pid)
                        await direct_phase(ws, args.requests, args.operation)
                        after = cpu_seconds(proc.pid)
                        relay_costs.append((middle - before) / args.requests * 1e6)
                        direct_costs.append((after - middle) / args.requests * 1e6)
            finally:
                proc.kill()
                proc.wait()
    relay_us = statistics.median(relay_costs)
    direct_us = statistics.median(direct_costs)
    ratio = relay_us / direct_us if direct_us else float("inf")
    print(json.dumps({"operation": args.operation, "requests": args.requests,
                      "rounds": args.rounds, "codecState": not args.no_state,
                      "relayMicrosPerRequest": round(relay_us, 1),
                      "directMicrosPerRequest": round(direct_us, 1),
                      "ratio": round(ratio, 2), "goal": 1.5}))
    return 0 if ratio <= 1.5 else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--operation", default="listWorkspaces")
    parser.add_argument("--no-state", action="store_true", help="run without a codec state file")
    sys.exit(asyncio.run(main(parser.parse_args())))

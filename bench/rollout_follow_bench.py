#!/usr/bin/python3
"""Following Codex rollout files: what it costs the agent to follow many idle threads, and how
long a line appended to a rollout file takes to reach a WebSocket client.

1. Idle cost: `threads` rollout files (50 by default), each with a turn still running in the
   desktop app, are opened by a client (thread/read), which then reads them again every 30 s as
   a client that keeps them open would. The agent's CPU time (user + system, from /proc) over
   `seconds` (60 by default) is reported as a share of one core. Baseline in the same run: the
   same agent for the same time with no thread followed. Goal: under 1% of one core.
2. Latency: one followed thread; `lines` records (200 by default) are appended one at a time at
   random moments, each naming the time it was written; the client notes when its notification
   arrives. Goal: 99th percentile under 800 ms (the 700 ms polling interval plus delivery).

    WENDLOFT_AGENT=build-bench-rel/agent/wendloft-agent bench/rollout_follow_bench.py
"""
import argparse
import asyncio
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import NetworkAgent, default_agent  # noqa: E402

REREAD_SECONDS = 30


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_rollout(root, thread_id):
    folder = os.path.join(root, "sessions", "2026", "12", "15")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"rollout-2026-12-15T10-00-00-{thread_id}.jsonl")
    with open(path, "w") as f:
        f.write(json.dumps({"type": "session_meta", "payload": {"id": thread_id, "cwd": root,
                                                                "originator": "Codex Desktop"}}) + "\n")
        f.write(json.dumps({"type": "event_msg", "payload": {"type": "task_started", "turn_id": "u1"}}) + "\n")
    return path


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.counter = 0

    async def thread_read(self, thread_id):
        self.counter += 1
        await self.conn.send(json.dumps({"type": "request", "requestId": f"r{self.counter}",
                                         "operation": "codexRequest",
                                         "payload": {"method": "thread/read", "params": {"threadId": thread_id}}}))


async def drain(conn, until):
    """Reads (and drops) messages until the loop time `until`."""
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            await asyncio.wait_for(conn.recv(), max(0.01, until - loop.time()))
        except asyncio.TimeoutError:
            pass


async def measure_cpu(agent, thread_ids, seconds):
    async with websockets.connect(f"ws://{agent.address}/ws", extra_headers={"Authorization": "Bearer bench"},
                                  max_size=None) as conn:
        client = Client(conn)
        loop = asyncio.get_running_loop()
        for t in thread_ids:
            await client.thread_read(t)
        await drain(conn, loop.time() + 3)  # the bootstraps are done
        start_cpu, start = cpu_seconds(agent.proc.pid), loop.time()
        end = start + seconds
        next_read = start + REREAD_SECONDS
        while loop.time() < end:
            await drain(conn, min(end, next_read))
            if loop.time() >= next_read:
                for t in thread_ids:
                    await client.thread_read(t)
                next_read += REREAD_SECONDS
        return (cpu_seconds(agent.proc.pid) - start_cpu) / (loop.time() - start)


async def measure_latency(agent, path, thread_id, lines):
    async with websockets.connect(f"ws://{agent.address}/ws", extra_headers={"Authorization": "Bearer bench"},
                                  max_size=None) as conn:
        client = Client(conn)
        await client.thread_read(thread_id)
        latencies = []
        pending = {}
        loop = asyncio.get_running_loop()

        async def reader():
            while len(latencies) < lines:
                msg = json.loads(await conn.recv())
                if msg.get("type") != "codexEvent":
                    continue
                text = (msg["message"].get("params") or {}).get("message", "")
                if text in pending:
                    latencies.append(time.monotonic() - pending.pop(text))

        task = asyncio.ensure_future(reader())
        await asyncio.sleep(2)  # found and bootstrapped
        for i in range(lines):
            await asyncio.sleep(random.uniform(0.05, 0.6))
            text = f"line {i}"
            record = {"type": "event_msg", "payload": {"type": "agent_message", "message": text}}
            pending[text] = time.monotonic()
            with open(path, "a") as f:
                f.write(json.dumps(record) + "\n")
        await asyncio.wait_for(task, 10)
        return sorted(latencies)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--lines", type=int, default=200)
    args = parser.parse_args()
    agent_path = default_agent()
    root = tempfile.mkdtemp(prefix="wl-rollout-bench-")
    try:
        thread_ids = [f"0000bench-{i:04d}" for i in range(args.threads)]
        paths = [write_rollout(root, t) for t in thread_ids]
        env = dict(os.environ, CODEX_HOME=root, TMPDIR=root)
        baseline_agent = NetworkAgent(agent_path, root, env)
        try:
            baseline = asyncio.run(measure_cpu(baseline_agent, [], args.seconds))
        finally:
            baseline_agent.close()
        agent = NetworkAgent(agent_path, root, env)
        try:
            following = asyncio.run(measure_cpu(agent, thread_ids, args.seconds))
            latencies = asyncio.run(measure_latency(agent, paths[0], thread_ids[0], args.lines))
        finally:
            agent.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    p50 = statistics.median(latencies)
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"following {args.threads} idle threads for {args.seconds:.0f} s: "
          f"{following * 100:.3f}% of one core (baseline, nothing followed: {baseline * 100:.3f}%)")
    print(f"appended line to client, {len(latencies)} lines: p50 {p50 * 1000:.0f} ms, "
          f"p99 {p99 * 1000:.0f} ms, max {latencies[-1] * 1000:.0f} ms")
    ok = following < 0.01 and p99 < 0.8
    print("goals met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

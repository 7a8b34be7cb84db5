#!/usr/bin/env python3
"""Soaks the agent with many WebSocket sessions, each keeping requests in flight (ping, listings,
trees, open, save, search, a missing file, terminal input and snapshots), with a terminal that
prints and a watch on a folder it writes to, and checks every answer arrives exactly once and in
order, and that the agent's memory and descriptors come back to their idle level afterwards.

Usage: tools/soak.py [--agent build-rel/agent/wendloft-agent] [--sessions 64] [--in-flight 16]
                     [--seconds 300] [--warmup 3] [--rss-slack-mib 4]

"Idle" is measured twice: right after start-up, and after a short warm-up round with the same
sessions (the first sessions build what the agent keeps for its life: thread stacks, the
allocator's arenas, caches). The run fails when an answer is lost, repeated, out of order or
wrong, when the descriptors are not back at the idle count, or when resident memory ends more
than the slack above the warmed-up idle level.
"""
import argparse
import asyncio
import os
import resource
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from soak_support import Sampler, fd_count, prepare_workspace, rss_kib, soak, wait_for_idle  # noqa: E402

TOKEN = "soak"


def start_agent(path, workspace):
    proc = subprocess.Popen([path, "--addr", "127.0.0.1:0", "--workspace", workspace, "--token", TOKEN],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in proc.stdout:
        if line.startswith("WebSocket endpoint: ws://"):
            port = int(line.strip().rsplit(":", 1)[1].split("/")[0])
        if line.startswith("Using host token"):
            break
    return proc, port


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def agent_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, idle_fds):
    """Lets the sessions' teardown finish and the allocator return what it returns."""
    fds = wait_for_idle(pid, idle_fds)
    time.sleep(3)
    return rss_kib(pid), min(fds, fd_count(pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(REPO, "build-rel", "agent", "wendloft-agent"))
    parser.add_argument("--sessions", type=int, default=64)
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--warmup", type=float, default=3)
    parser.add_argument("--rss-slack-mib", type=float, default=4)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        ws = os.path.join(tmp, "ws")
        os.mkdir(ws)
        prepare_workspace(ws, args.sessions)
        proc, port = start_agent(os.path.abspath(args.agent), ws)
        pid = proc.pid
        try:
            time.sleep(1)
            start_rss, start_fds = rss_kib(pid), fd_count(pid)
            warm = asyncio.run(soak(port, TOKEN, args.sessions, args.in_flight, args.warmup))
            idle_rss, idle_fds = settle(pid, start_fds)
            sampler = Sampler(pid)
            started = time.monotonic()
            cpu_before = resource.getrusage(resource.RUSAGE_SELF)
            agent_before = agent_cpu_seconds(pid)
            sessions = asyncio.run(soak(port, TOKEN, args.sessions, args.in_flight, args.seconds))
            elapsed = time.monotonic() - started
            cpu_after = resource.getrusage(resource.RUSAGE_SELF)
            agent_used = agent_cpu_seconds(pid) - agent_before
            sampler.stop()
            after_rss, after_fds = settle(pid, idle_fds)
        finally:
            proc.kill()
            proc.wait()

    faults = [f for s in warm + sessions for f in s.faults]
    answered = sum(s.answered for s in sessions)
    # The rate over the time requests were being sent; setting up and the final waits aside.
    sending = max(s.ended for s in sessions if s.ended) - started
    events = sum(s.watch_events for s in sessions)
    print(f"{args.sessions} sessions x {args.in_flight} in flight for {args.seconds:g} s "
          f"(wall {elapsed:.1f} s)")
    print(f"answers: {answered} ({answered / sending:.0f}/s while sending), all exactly once and in order: "
          f"{'yes' if not faults else 'NO'}; watch events seen: {events}; terminal output chunks: "
          f"{sum(len(s.terminal_text) for s in sessions)}")
    client_used = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    print(f"CPU: client {client_used / elapsed:.0%} of a core, agent {agent_used / elapsed:.0%} of a core")
    print(f"RSS MiB: start {start_rss / 1024:.1f}, idle after warm-up {idle_rss / 1024:.1f}, "
          f"peak {sampler.peak_rss / 1024:.1f}, after {after_rss / 1024:.1f}")
    print(f"descriptors: start {start_fds}, idle after warm-up {idle_fds}, peak {sampler.peak_fds}, "
          f"after {after_fds}")
    by_operation = {}
    for s in sessions:
        for operation, values in s.latencies.items():
            by_operation.setdefault(operation, []).extend(values)
    print("round trip ms with 16 in flight (p50 / p99): " + ", ".join(
        f"{op} {percentile(v, 0.5) * 1000:.1f} / {percentile(v, 0.99) * 1000:.1f}"
        for op, v in sorted(by_operation.items())))
    failed = False
    for f in faults[:40]:
        print("FAULT:", f)
        failed = True
    if after_fds > idle_fds:
        print(f"FAIL: {after_fds - idle_fds} descriptors more than idle")
        failed = True
    if after_rss > idle_rss + args.rss_slack_mib * 1024:
        print(f"FAIL: resident memory {(after_rss - idle_rss) / 1024:.1f} MiB above idle")
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

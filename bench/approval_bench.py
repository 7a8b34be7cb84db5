#!/usr/bin/python3
"""Claude Code tool approval round trip: from starting the agent's pre-tool hook
(`wendloft-agent agent-approval-hook`, what Claude Code runs before each tool) to its decision
printed, with a WebSocket client that answers every approval request at once.

Baseline in the same run: the same hook process without an approval socket, which denies at
once ("approval channel unavailable"): process start-up and exit alone.

    WENDLOFT_AGENT=build-bench-rel/agent/wendloft-agent bench/approval_bench.py
Goal: median round trip under 20 ms.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import NetworkAgent, default_agent  # noqa: E402

HOOK_INPUT = json.dumps({"session_id": "bench-session", "tool_name": "Bash", "cwd": "/tmp",
                         "tool_input": {"command": "true", "description": "benchmark"}})


def run_hook(agent, socket_path):
    env = dict(os.environ)
    env.pop("VANTREL_APPROVAL_SOCKET", None)
    if socket_path:
        env["VANTREL_APPROVAL_SOCKET"] = socket_path
    start = time.perf_counter()
    out = subprocess.run([agent, "agent-approval-hook"], input=HOOK_INPUT, capture_output=True, text=True,
                         env=env, timeout=30).stdout
    elapsed = time.perf_counter() - start
    return elapsed, json.loads(out)["hookSpecificOutput"]


async def answer_approvals(conn, answered):
    async for text in conn:
        msg = json.loads(text)
        if msg.get("type") != "codexEvent":
            continue
        request = msg["message"]
        if str(request.get("id", "")).startswith("claude-approval-"):
            await conn.send(json.dumps({"type": "request", "requestId": "r", "operation": "codexReply",
                                        "payload": {"id": request["id"], "result": {"decision": "accept"}}}))
            answered.append(request["id"])


def stats(times):
    ms = sorted(t * 1000 for t in times)
    return statistics.median(ms), ms[int(len(ms) * 0.9) - 1], ms[-1]


async def measure(agent_path, agent, socket_path, runs):
    async with websockets.connect(f"ws://{agent.address}/ws", extra_headers={"Authorization": "Bearer bench"}) as conn:
        answered = []
        task = asyncio.ensure_future(answer_approvals(conn, answered))
        loop = asyncio.get_running_loop()
        through, alone = [], []
        for _ in range(runs):
            t, decision = await loop.run_in_executor(None, run_hook, agent_path, socket_path)
            if decision["permissionDecision"] != "allow":
                raise RuntimeError("hook was not allowed: %s" % decision)
            through.append(t)
            t, decision = await loop.run_in_executor(None, run_hook, agent_path, None)
            if decision["permissionDecisionReason"] != "approval channel unavailable":
                raise RuntimeError("unexpected baseline decision: %s" % decision)
            alone.append(t)
        task.cancel()
        if len(answered) != runs:
            raise RuntimeError("%d approvals answered for %d hooks" % (len(answered), runs))
        return through, alone


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=default_agent())
    parser.add_argument("--runs", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="wl-approval-") as folder:
        # A short cache folder keeps the socket path within the 108 bytes a Unix socket allows.
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(folder, "c"))
        agent = NetworkAgent(args.agent, folder, env=env)
        try:
            socket_path = os.path.join(folder, "c", "wendloft", "approvals",
                                       "wendloft-approval-%d.sock" % agent.proc.pid)
            through, alone = asyncio.run(measure(args.agent, agent, socket_path, args.runs))
        finally:
            agent.close()
    print("%-44s %10s %10s %10s" % ("hook start to decision (%d runs)" % args.runs, "median ms", "p90 ms", "max ms"))
    print("%-44s %10.2f %10.2f %10.2f" % (("through the agent, client answers at once",) + stats(through)))
    print("%-44s %10.2f %10.2f %10.2f" % (("hook alone, no approval socket",) + stats(alone)))


if __name__ == "__main__":
    main()

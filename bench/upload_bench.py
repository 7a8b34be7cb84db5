#!/usr/bin/python3
"""Attachment upload throughput: a 10 MiB file sent to the agent in 512 KiB Base64 chunks over a
loopback WebSocket (start, 20 chunks each waiting for its answer, finish with the SHA-256
check), against a plain loop that writes the same bytes in the same pieces (open for appending,
write, close) and then hashes the file, measured in the same run. Rounds alternate between the
two; the medians are compared. Goal: the agent reaches at least 0.5 of the plain loop's rate.

    WENDLOFT_AGENT=build-release/agent/wendloft-agent bench/upload_bench.py [--rounds 7]
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import websockets

from bench_agent import NetworkAgent, default_agent

SIZE = 10 * 1024 * 1024
CHUNK = 512 * 1024
GOAL = 0.5


async def agent_upload(conn, data, digest, counter):
    """One whole upload; returns its wall time in seconds (client encoding included)."""

    async def call(operation, payload):
        counter[0] += 1
        await conn.send(json.dumps({"type": "request", "requestId": str(counter[0]),
                                    "operation": operation, "payload": payload}))
        answer = json.loads(await conn.recv())
        if not answer.get("ok"):
            raise RuntimeError("%s failed: %s" % (operation, answer.get("error")))
        return answer["payload"]

    start = time.perf_counter()
    upload_id = (await call("attachment/upload/start", {
        "threadId": "bench", "filename": "payload.bin", "contentType": "application/octet-stream",
        "byteCount": len(data), "sha256": digest}))["uploadId"]
    for offset in range(0, len(data), CHUNK):
        piece = base64.b64encode(data[offset:offset + CHUNK]).decode("ascii")
        await call("attachment/upload/chunk", {"uploadId": upload_id, "offset": offset, "data": piece})
    done = await call("attachment/upload/finish", {"uploadId": upload_id})
    elapsed = time.perf_counter() - start
    if done["sha256"] != digest or os.path.getsize(done["path"]) != len(data):
        raise RuntimeError("upload came out wrong")
    shutil.rmtree(os.path.dirname(done["path"]))
    return elapsed


def plain_upload(folder, data, digest):
    """The same bytes written in the same pieces, then hashed from the file."""
    path = os.path.join(folder, "plain.bin")
    start = time.perf_counter()
    for offset in range(0, len(data), CHUNK):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.write(fd, data[offset:offset + CHUNK])
        os.close(fd)
    with open(path, "rb") as f:
        ok = hashlib.sha256(f.read()).hexdigest() == digest
    elapsed = time.perf_counter() - start
    os.remove(path)
    if not ok:
        raise RuntimeError("plain loop came out wrong")
    return elapsed


async def run(agent_path, rounds):
    home = tempfile.mkdtemp(prefix="wl-upload-bench-")
    data = os.urandom(SIZE)
    digest = hashlib.sha256(data).hexdigest()
    env = dict(os.environ, HOME=home)
    agent = NetworkAgent(agent_path, home, env=env)
    agent_times, plain_times = [], []
    try:
        url = "ws://%s/ws" % agent.address
        async with websockets.connect(url, extra_headers={"Authorization": "Bearer bench"},
                                      max_size=None, compression=None) as conn:
            counter = [0]
            await agent_upload(conn, data, digest, counter)  # warm-up
            plain_upload(home, data, digest)
            for _ in range(rounds):
                agent_times.append(await agent_upload(conn, data, digest, counter))
                plain_times.append(plain_upload(home, data, digest))
    finally:
        agent.close()
        shutil.rmtree(home, ignore_errors=True)
    return agent_times, plain_times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=default_agent())
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    agent_times, plain_times = asyncio.run(run(args.agent, args.rounds))
    mib = SIZE / (1024 * 1024)
    agent_rate = mib / statistics.median(agent_times)
    plain_rate = mib / statistics.median(plain_times)
    ratio = agent_rate / plain_rate
    print("%-44s %10s %10s" % ("10 MiB in 512 KiB chunks", "median ms", "MiB/s"))
    print("%-44s %10.1f %10.1f" % ("agent over a loopback WebSocket", statistics.median(agent_times) * 1000, agent_rate))
    print("%-44s %10.1f %10.1f" % ("plain loop: append per chunk, then SHA-256", statistics.median(plain_times) * 1000, plain_rate))
    print("ratio %.2f (goal >= %.1f); agent rounds %s ms" % (ratio, GOAL, " ".join("%.0f" % (t * 1000) for t in agent_times)))
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Watch benchmarks against a running agent over stdio.

1. Burst: 1,000 files created at once in a natively watched tree must give one "watchEvent";
   reports the median delay from the last change to that event (goal: under 200 ms).
2. Polling: a 10,000-file tree with more folders than the native limit is polled; reports the
   agent's CPU time per polling tick, read from /proc while the tree is idle.

Usage: bench/watch_bench.py PATH-TO-wendloft-agent [rounds]
"""

import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

POLL_INTERVAL = 1.5


class Agent:
    def __init__(self, binary, workspace):
        self.proc = subprocess.Popen([binary, "--stdio", "--workspace", workspace],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.messages.put((time.monotonic(), json.loads(line)))

    def request(self, operation, payload):
        msg = {"type": "request", "requestId": operation, "operation": operation,
               "payload": payload}
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        _, answer = self.messages.get(timeout=10)
        assert answer.get("ok"), answer

    def events_within(self, seconds):
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            try:
                out.append(self.messages.get(timeout=left))
            except queue.Empty:
                return out

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def burst(binary, rounds):
    delays, counts = [], []
    with tempfile.TemporaryDirectory() as ws:
        os.makedirs(os.path.join(ws, "src"))
        agent = Agent(binary, ws)
        agent.request("watchSubscribe", {"workspaceId": "ws_1", "path": "src"})
        time.sleep(0.5)
        for r in range(rounds):
            if r > 0:  # keep the tree at 1,000 files: remove the previous round's
                shutil.rmtree(os.path.join(ws, "src", f"round{r - 1}"))
            folder = os.path.join(ws, "src", f"round{r}")
            os.makedirs(folder)
            agent.events_within(0.5)  # drain the deletions; the empty folder is no news
            for i in range(1000):
                with open(os.path.join(folder, f"f{i}.txt"), "w") as f:
                    f.write("x")
            last_change = time.monotonic()
            got = agent.events_within(1.0)
            counts.append(len(got))
            if got:
                delays.append((got[0][0] - last_change) * 1000)
                assert len(got[0][1]["events"]) == 1000, len(got[0][1]["events"])
        agent.close()
    return delays, counts


def polling(binary, ticks):
    with tempfile.TemporaryDirectory() as ws:
        for d in range(100):  # 100 folders of 100 files: above the 64-folder native limit
            folder = os.path.join(ws, f"d{d:03}")
            os.makedirs(folder)
            for i in range(100):
                with open(os.path.join(folder, f"f{i}.txt"), "w") as f:
                    f.write("x")
        agent = Agent(binary, ws)
        agent.request("watchSubscribe", {"workspaceId": "ws_1", "path": "."})
        time.sleep(POLL_INTERVAL)  # past the initial snapshot
        start = agent.cpu_seconds()
        time.sleep(POLL_INTERVAL * ticks)
        used = agent.cpu_seconds() - start
        agent.close()
    return used / ticks


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10
    delays, counts = burst(binary, rounds)
    print(f"burst of 1000 files: events per burst {counts}")
    if delays:
        print(f"  delay from last change to event: median {statistics.median(delays):.1f} ms, "
              f"min {min(delays):.1f} ms, max {max(delays):.1f} ms (goal: median < 200 ms)")
    per_tick = polling(binary, 10)
    print(f"polling tick over 10,000 files in 100 folders: {per_tick * 1000:.1f} ms CPU per tick")


if __name__ == "__main__":
    main()

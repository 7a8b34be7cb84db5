"""Shared helpers of the Python benchmarks: a wendloft-agent driven over --stdio or serving a
loopback WebSocket, and timing."""

import json
import os
import re
import statistics
import subprocess
import time


def default_agent():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("WENDLOFT_AGENT",
                          os.path.join(here, "..", "build-release", "agent", "wendloft-agent"))


class StdioAgent:
    """One agent process answering one JSON request per line."""

    def __init__(self, agent, workspace, env=None):
        self.proc = subprocess.Popen([agent, "--stdio", "--workspace", workspace],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True)
        self.counter = 0

    def request(self, operation, payload):
        self.counter += 1
        message = {"type": "request", "requestId": str(self.counter),
                   "operation": operation, "payload": payload}
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError("%s failed: %s" % (operation, answer.get("error")))
        return answer["payload"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class NetworkAgent:
    """An agent on an ephemeral loopback port with the token "bench"; `folder` is its workspace
    and comes first on its PATH (for stand-in tools)."""

    def __init__(self, agent, folder, env=None):
        env = dict(env or os.environ)
        env["PATH"] = folder + ":" + env.get("PATH", "/usr/bin:/bin")
        self.proc = subprocess.Popen([agent, "--addr", "127.0.0.1:0", "--workspace", folder, "--token", "bench"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("agent exited")
            m = re.match(r"WebSocket endpoint: ws://(.+)/ws$", line.strip())
            if m:
                self.address = m.group(1)
                break

    def close(self):
        self.proc.kill()
        self.proc.wait()


def median_seconds(fn, runs):
    """Runs fn once to warm caches, then `runs` times; the median wall time in seconds."""
    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_quiet(argv, cwd, ok_codes=(0, 1)):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode not in ok_codes:
        raise RuntimeError("%s exited with %d" % (argv, r.returncode))
    return r.stdout


def report(rows):
    """rows: (what, agent seconds, baseline name, baseline seconds)."""
    print("%-34s %12s %26s %12s %8s" % ("measure", "agent (ms)", "baseline", "base (ms)", "ratio"))
    for what, agent_s, base_name, base_s in rows:
        print("%-34s %12.1f %26s %12.1f %8.2f" % (what, agent_s * 1000, base_name, base_s * 1000,
                                                  agent_s / base_s))

#!/usr/bin/python3
"""Start-up costs people feel: `wendloft-agent doctor` with every tool present, and the agent's
time from exec to listening.

doctor: a PATH holding the real git and rg and a stand-in for every other program the doctor
asks (codex, claude, ngrok, every language server); the stand-ins of the Node.js programs
(codex, claude, typescript-language-server, bash-language-server) are Node.js scripts, so each
costs a real Node.js start-up like the programs they stand for. Goal: median under 1 s.

Listening: from starting `wendloft-agent --addr 127.0.0.1:0` to reading its "WebSocket
endpoint" line (printed once the listener is bound), against starting and reaping `true` in the
same run. Goal: median under 50 ms.

    WENDLOFT_AGENT=build-release/agent/wendloft-agent bench/doctor_bench.py [--rounds 9]
Exits with status 1 when a goal is missed.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import default_agent  # noqa: E402

NODE_TOOLS = ["codex", "claude", "typescript-language-server", "bash-language-server"]
SHELL_TOOLS = ["ngrok", "sourcekit-lsp", "gopls", "rust-analyzer", "pyright-langserver",
               "vscode-json-language-server", "vscode-html-language-server",
               "vscode-css-language-server", "yaml-language-server"]
DOCTOR_GOAL = 1.0
LISTEN_GOAL = 0.050


def make_tool_path(folder):
    for name in ["git", "rg", "dbus-send"]:
        found = shutil.which(name)
        if found:
            os.symlink(found, os.path.join(folder, name))
    node = shutil.which("node")
    for name in NODE_TOOLS + SHELL_TOOLS:
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            if node and name in NODE_TOOLS:
                f.write(f"#!{node}\nconsole.log('{name} 1.0.0');\n")
            else:
                f.write(f"#!/bin/sh\necho '{name} 1.0.0'\n")
        os.chmod(path, 0o755)


def time_doctor(agent, env):
    start = time.perf_counter()
    result = subprocess.run([agent, "doctor", "--json", "--addr", "127.0.0.1:0"],
                            capture_output=True, env=env, timeout=30)
    elapsed = time.perf_counter() - start
    report = json.loads(result.stdout)
    return elapsed, report


def time_listening(agent, env):
    start = time.perf_counter()
    proc = subprocess.Popen([agent, "--addr", "127.0.0.1:0", "--token", "bench"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError("agent exited before listening")
            if line.startswith("WebSocket endpoint: "):
                return time.perf_counter() - start
    finally:
        proc.kill()
        proc.wait()


def time_true(env):
    start = time.perf_counter()
    subprocess.run(["true"], env=env)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    agent = default_agent()
    with tempfile.TemporaryDirectory() as tmp:
        tools = os.path.join(tmp, "bin")
        home = os.path.join(tmp, "home")
        os.mkdir(tools)
        os.mkdir(home)
        make_tool_path(tools)
        env = {"PATH": tools, "HOME": home}
        listen_env = {"PATH": "/usr/bin:/bin", "HOME": home}

        doctor_times, listen_times, true_times = [], [], []
        time_doctor(agent, env)  # untimed: page cache
        for _ in range(args.rounds):
            elapsed, report = time_doctor(agent, env)
            missing = [c["name"] for c in report["checks"]
                       if c["kind"] in ("tool", "languageServer") and c["status"] != "ok"]
            if missing:
                raise SystemExit(f"tools not all present: {missing}")
            doctor_times.append(elapsed)
            listen_times.append(time_listening(agent, listen_env))
            true_times.append(time_true(listen_env))

    doctor_median = statistics.median(doctor_times)
    listen_median = statistics.median(listen_times)
    true_median = statistics.median(true_times)
    print(f"{'measure':<34}{'median':>10}{'goal':>10}")
    print(f"{'doctor, every tool present':<34}{doctor_median * 1000:>8.0f}ms{'< 1000ms':>10}")
    print(f"{'exec to listening':<34}{listen_median * 1000:>8.1f}ms{'< 50ms':>10}")
    print(f"{'exec and reap true (baseline)':<34}{true_median * 1000:>8.1f}ms")
    print(f"listening / true: {listen_median / true_median:.1f}x")
    ok = doctor_median < DOCTOR_GOAL and listen_median < LISTEN_GOAL
    print("goals met" if ok else "goal missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Starts many children of mixed kinds through one agent (terminal shells, git, rg, Claude
stand-in turns, a language-server stand-in killed and started again), then kills the agent with
SIGKILL, and prints what it found: descriptors the children were started with beyond 0, 1 and
2, the agent's own descriptors before and after, zombies, and what outlived the agent and for
how long. Linux only; run it against a Release agent.

Usage: tools/spawn-soak.py [--agent build-rel/agent/wendloft-agent] [--spawns 10000]
                           [--minutes 30]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
E2E = os.path.join(REPO, "tests", "e2e")
sys.path.insert(0, E2E)

from agent_client import AgentClient, StdioTransport  # noqa: E402
from hygiene_support import (become_subreaper, family, kill_all, make_probes,  # noqa: E402
                             processes, reap_adopted, still_running, wait_until, zombie_children)

LANGUAGE = {"workspaceId": "ws_1", "path": "main.go", "language": "go", "text": "package main\n"}


class Soak:
    def __init__(self, agent_path, tmp):
        self.bin = os.path.join(tmp, "bin")
        self.ws = os.path.join(tmp, "ws")
        # Short: the approval socket lives under it.
        self.home = tempfile.mkdtemp(prefix="wls-", dir="/tmp")
        make_probes(self.bin, {
            "sh": ["/bin/sh"], "git": [shutil.which("git")], "rg": [shutil.which("rg")],
            "claude": ["/usr/bin/python3", os.path.join(E2E, "fake_claude.py")],
            "gopls": ["/usr/bin/python3", os.path.join(E2E, "fake_lsp.py")],
        })
        os.mkdir(self.ws)
        git_env = dict(os.environ, HOME=self.home, GIT_CONFIG_NOSYSTEM="1")
        subprocess.run(["git", "init", "-q", self.ws], check=True, env=git_env)
        with open(os.path.join(self.ws, "main.go"), "w") as f:
            f.write("package main\n// find me\n")
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "HOME": self.home, "GIT_CONFIG_NOSYSTEM": "1",
               "ANTHROPIC_API_KEY": "dummy", "XDG_CACHE_HOME": os.path.join(self.home, ".cache")}
        self.client = AgentClient(StdioTransport([agent_path, "--stdio", "--workspace", self.ws],
                                                 env=env), timeout=60)
        self.pid = self.client.transport.proc.pid
        self.terminals = 0
        self.thread = None
        self.seen = []
        self.read_up_to = 0

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def terminal(self):
        # Half end by the shell's own exit, half by the client's close once the shell runs.
        self.terminals += 1
        tid = f"t{self.terminals}"
        shells = self.count("sh")
        self.client.call("terminalOpen", {"workspaceId": "ws_1", "terminalId": tid,
                                          "shell": os.path.join(self.bin, "sh")})
        if self.terminals % 2:
            self.client.call("terminalInput", {"terminalId": tid, "data": "exit\n"})
            wait_until(lambda: self.client.call("terminalSnapshot", {"terminalId": tid})["status"]
                       != "running", 10, step=0.005)
        else:
            wait_until(lambda: self.count("sh") > shells, 10, step=0.005)
            self.client.call("terminalClose", {"terminalId": tid})

    def records(self):
        """Every probe's record so far, read on from where the last call stopped."""
        path = os.path.join(self.bin, "probes.jsonl")
        if os.path.exists(path):
            with open(path) as f:
                f.seek(self.read_up_to)
                text = f.read()
            complete = text[:text.rfind("\n") + 1]
            self.read_up_to += len(complete.encode())
            self.seen.extend(json.loads(line) for line in complete.splitlines() if line)
        return self.seen

    def count(self, name):
        return sum(1 for r in self.records() if r["name"] == name)

    def git(self):
        self.client.call("gitStatus", {"workspaceId": "ws_1"})

    def rg(self):
        self.client.call("search", {"workspaceId": "ws_1", "query": "find me"})

    def claude(self):
        if self.thread is None:
            answer = self.ask("thread/start", {"cwd": self.ws})
            self.thread = answer["message"]["result"]["thread"]["id"]
        self.wait_claude_idle()
        self.ask("turn/start", {"threadId": self.thread, "input": [{"type": "text", "text": "hi"}]})
        self.wait_claude_idle()

    def ask(self, method, params=None):
        payload = {"harness": "claude", "method": method}
        if params is not None:
            payload["params"] = params
        return self.client.call("codexRequest", payload)

    def wait_claude_idle(self):
        while True:
            if self.ask("codex/status")["message"].get("running") is False:
                return
            time.sleep(0.01)

    def language_server(self):
        # Ends the running stand-in (as a crash would) so that the next request starts another.
        servers = [r["pid"] for r in self.records() if r["name"] == "gopls"]
        if servers and os.path.exists(f"/proc/{servers[-1]}"):
            os.kill(servers[-1], signal.SIGKILL)
        for _ in range(50):
            if self.client.send("diagnostics", LANGUAGE).get("ok"):
                return
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent",
                        default=os.path.join(REPO, "build-rel", "agent", "wendloft-agent"))
    parser.add_argument("--spawns", type=int, default=10000)
    parser.add_argument("--minutes", type=float, default=30, help="stop early after this long")
    args = parser.parse_args()
    become_subreaper()
    with tempfile.TemporaryDirectory() as tmp:
        soak = Soak(os.path.abspath(args.agent), tmp)
        try:
            report = run(soak, args)
        finally:
            soak.close()
    for line in report:
        print(line)


def run(soak, args):
    kinds = [soak.terminal, soak.git, soak.rg, soak.claude, soak.language_server]
    for kind in kinds:  # warm-up: what the agent keeps open for good (watchers, servers) opens now
        kind()
    fds_before = soak.fd_count()
    start = time.monotonic()
    worst_zombies = 0
    rounds = 0
    while True:
        spawned = len(soak.records())
        if spawned >= args.spawns or time.monotonic() - start > args.minutes * 60:
            break
        for kind in kinds:
            kind()
        rounds += 1
        if rounds % 20 == 0:
            # A zombie that stays is one nobody reaps; one that is about to be reaped goes soon.
            wait_until(lambda: not zombie_children(soak.pid), 5)
            worst_zombies = max(worst_zombies, len(zombie_children(soak.pid)))
            rate = spawned / (time.monotonic() - start)
            print(f"{spawned} spawns, {rate:.1f}/s", file=sys.stderr)
    elapsed = time.monotonic() - start
    soak.client.call("terminalList")
    wait_until(lambda: soak.fd_count() <= fds_before and not zombie_children(soak.pid), 10)
    fds_after = soak.fd_count()
    zombies = zombie_children(soak.pid)
    records = soak.records()
    leaked = [r for r in records if r["fds"]]
    by_kind = {}
    for r in records:
        by_kind[r["name"]] = by_kind.get(r["name"], 0) + 1

    # Something left running for the kill: a terminal with a job deaf to SIGHUP and SIGTERM.
    soak.client.call("terminalOpen", {"workspaceId": "ws_1", "terminalId": "last",
                                      "shell": os.path.join(soak.bin, "sh")})
    soak.client.call("terminalInput", {"terminalId": "last",
                                       "data": "(trap '' HUP TERM; exec sleep 600) &\n"})
    wait_until(lambda: len(family(soak.pid)) >= 4, 10)
    left = [p.key for p in family(soak.pid).values()]
    table = processes()
    names = sorted(open(f"/proc/{k[0]}/comm").read().strip() for k in left if k[0] in table)
    killed_at = time.monotonic()
    soak.client.transport.proc.send_signal(signal.SIGKILL)
    soak.client.transport.proc.wait()
    cleared = None
    at_two_seconds = None
    while time.monotonic() - killed_at < 10:
        reap_adopted()
        running = still_running(left)
        if at_two_seconds is None and time.monotonic() - killed_at >= 2:
            at_two_seconds = running
        if not running:
            cleared = time.monotonic() - killed_at
            break
        time.sleep(0.005)
    if at_two_seconds is None:
        at_two_seconds = []
    kill_all(left)
    reap_adopted()
    return [
        f"spawns: {len(records)} in {elapsed:.0f} s ({len(records) / elapsed:.1f}/s): "
        + json.dumps(by_kind, sort_keys=True),
        f"children started with a descriptor beyond 0, 1, 2: {len(leaked)} {leaked[:3]}",
        f"agent descriptors: {fds_before} after warm-up, {fds_after} at the end",
        f"zombies: at most {worst_zombies} left after a check, {len(zombies)} at the end",
        f"at the kill: {len(left)} descendants {names}",
        f"still running 2 s after kill -9: {len(at_two_seconds)}; all gone after "
        + (f"{cleared * 1000:.0f} ms" if cleared is not None else "more than 10 s"),
    ]


if __name__ == "__main__":
    main()

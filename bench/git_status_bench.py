#!/usr/bin/python3
"""Git status benchmark: the agent's `gitStatus` (and the "git/status" method, which also
counts ahead/behind and diff totals) on a repository with 5,000 changed files, against
`git status --porcelain=v1 -b` run directly. Medians of several runs with warm caches.

usage: bench/git_status_bench.py [--agent PATH] [--repo DIR] [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import StdioAgent, default_agent, median_seconds, report, run_quiet  # noqa: E402

CHANGED = 5_000
MARKER = ".git/wl-bench-complete"


def git(repo, *args, env):
    subprocess.run(["git", "-C", repo, *args], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def generate(repo, env):
    if os.path.exists(os.path.join(repo, MARKER)):
        return
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(repo)
    git(repo, "init", "-q", env=env)
    for i in range(CHANGED):
        folder = os.path.join(repo, "dir%02d" % (i % 50))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%04d.txt" % i), "w") as f:
            f.write("line one of %d\nline two\n" % i)
    git(repo, "add", "-A", env=env)
    git(repo, "commit", "-q", "-m", "base", env=env)
    for i in range(CHANGED):
        with open(os.path.join(repo, "dir%02d" % (i % 50), "file%04d.txt" % i), "a") as f:
            f.write("changed\n")
    open(os.path.join(repo, MARKER), "w").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=default_agent())
    ap.add_argument("--repo", default="/tmp/wl-git-status-bench")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, GIT_CONFIG_GLOBAL=os.path.join(home, ".gitconfig"),
                   GIT_CONFIG_NOSYSTEM="1")
        with open(env["GIT_CONFIG_GLOBAL"], "w") as f:
            f.write("[user]\n\tname = Bench\n\temail = bench@example.com\n")
        generate(args.repo, env)
        agent = StdioAgent(args.agent, args.repo, env=env)
        try:
            files = agent.request("gitStatus", {"workspaceId": "ws_1"})["files"]
            print("repository %s: %d changed files reported" % (args.repo, len(files or [])))
            short = median_seconds(lambda: agent.request("gitStatus", {"workspaceId": "ws_1"}), args.runs)
            detailed = median_seconds(lambda: agent.request(
                "gitRequest", {"workspaceId": "ws_1", "method": "git/status"}), args.runs)
            direct = median_seconds(lambda: run_quiet(
                ["git", "-C", args.repo, "status", "--porcelain=v1", "-b"], args.repo, (0,)), args.runs)
        finally:
            agent.close()
    report([("gitStatus", short, "git status --porcelain", direct),
            ("gitRequest git/status", detailed, "git status --porcelain", direct)])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Kills the agent with SIGKILL at random moments during saves of a 900 KB file, many times, and
prints what it found: torn files (neither the old nor the new version, or the mode lost),
temporary files the kills left in the folder (complete or not) and those still there once one
more agent has started.

Usage: tools/save-kill-soak.py [--agent build-release/agent/wendloft-agent] [--kills 1000]
"""
import argparse
import os
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from save_kill import kill_during_saves  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(REPO, "build-release", "agent",
                                                        "wendloft-agent"))
    parser.add_argument("--kills", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        workspace = os.path.join(tmp, "ws")
        home = os.path.join(tmp, "home")
        os.mkdir(workspace)
        os.mkdir(home)
        outcome = kill_during_saves(os.path.abspath(args.agent), workspace, home, args.kills,
                                    seed=args.seed)
    partial = [s for s in outcome.strays if not s[2]]
    print(f"kills: {outcome.kills}, new version in place after {outcome.saved}")
    print(f"torn files: {len(outcome.torn)} {outcome.torn[:5]}")
    print(f"temporary files left: {len(outcome.strays)} ({len(partial)} incomplete) "
          f"{outcome.strays[:5]}")
    print(f"still there after the next start: {len(outcome.left)} {outcome.left[:5]}")
    sys.exit(1 if outcome.torn or partial or outcome.left else 0)


if __name__ == "__main__":
    main()

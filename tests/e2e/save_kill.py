"""Kills the agent with SIGKILL at random moments while it saves a large file, and looks at what
is on disk after each kill: the file must be byte for byte the old or the new version with its
mode kept, and whatever temporary file a kill left behind must be a complete new version (the
data is written into an unnamed file and only named once complete) that the next agent to start
removes.

Used by tests/e2e/test_save_kill.py (a short run) and tools/save-kill-soak.py (a long one)."""
import json
import os
import random
import signal
import subprocess
import time
from dataclasses import dataclass, field

NAME = "big.txt"
MODE = 0o754


@dataclass
class Outcome:
    kills: int = 0
    saved: int = 0  # kills after which the new version was in place
    torn: list = field(default_factory=list)  # (round, what was wrong)
    strays: list = field(default_factory=list)  # (round, name, complete)
    left: list = field(default_factory=list)  # names still there once an agent has started


def versions(size=900_000):
    """Two texts of the same size and line count under the editable limits, differing all over,
    so a torn mix of the two is never mistaken for either."""
    line = 60
    a = "".join(f"{i:08d} old {'a' * (line - 14)}\n" for i in range(size // line))
    b = "".join(f"{i:08d} new {'b' * (line - 14)}\n" for i in range(size // line))
    return a, b


def _start(agent_path, workspace, home):
    return subprocess.Popen([agent_path, "--stdio", "--workspace", str(workspace)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env={"HOME": str(home),
                                                            "PATH": "/usr/bin:/bin"})


def _request(proc, request_id, operation, payload):
    request = {"type": "request", "requestId": request_id, "operation": operation,
               "payload": payload}
    proc.stdin.write((json.dumps(request) + "\n").encode())
    proc.stdin.flush()


def _save(proc, text):
    _request(proc, "s", "saveFile", {"workspaceId": "ws_1", "path": NAME, "text": text})


def time_of_one_save(agent_path, workspace, home, text):
    """Seconds from starting the agent to the answer of one save: kills are spread over one and
    a half times this, so that they land before, during and after the write."""
    started = time.monotonic()
    proc = _start(agent_path, workspace, home)
    _save(proc, text)
    answer = json.loads(proc.stdout.readline())
    elapsed = time.monotonic() - started
    proc.stdin.close()
    proc.wait()
    if not answer.get("ok"):
        raise RuntimeError(f"save failed: {answer}")
    return elapsed


def kill_during_saves(agent_path, workspace, home, rounds, seed=None):
    rng = random.Random(seed)
    old, new = versions()
    target = os.path.join(workspace, NAME)
    max_delay = 1.5 * time_of_one_save(agent_path, workspace, home, old)
    os.chmod(target, MODE)
    outcome = Outcome()
    current, other = old, new
    # One delay from each of `rounds` equal slices of the range, in random order: every moment
    # of the save is covered however few the rounds.
    slices = list(range(rounds))
    rng.shuffle(slices)
    for round_, slice_ in enumerate(slices):
        proc = _start(agent_path, workspace, home)
        _save(proc, other)
        time.sleep(max_delay * (slice_ + rng.random()) / rounds)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        outcome.kills += 1
        with open(target, "rb") as f:
            on_disk = f.read().decode()
        mode = os.stat(target).st_mode & 0o7777
        if on_disk == other:
            outcome.saved += 1
            current, other = other, current
        elif on_disk != current:
            outcome.torn.append((round_, f"neither version ({len(on_disk)} bytes)"))
            with open(target, "w") as f:
                f.write(current)
        if mode != MODE:
            outcome.torn.append((round_, f"mode {mode:o}"))
            os.chmod(target, MODE)
        # A stray stays until an agent gets far enough to remove it, which the next one killed
        # early may not: each is counted once.
        seen = {name for _, name, _ in outcome.strays}
        for name in os.listdir(workspace):
            if name == NAME or name in seen:
                continue
            with open(os.path.join(workspace, name), "rb") as f:
                complete = f.read().decode(errors="replace") in (old, new)
            outcome.strays.append((round_, name, complete))
    # One more agent, left to answer: whatever the kills left must be gone once it serves.
    proc = _start(agent_path, workspace, home)
    _request(proc, "p", "ping", {})
    proc.stdout.readline()
    proc.stdin.close()
    proc.wait()
    outcome.left = sorted(name for name in os.listdir(workspace) if name != NAME)
    return outcome

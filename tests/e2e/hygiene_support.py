"""What the child-hygiene test and tools/spawn-soak.py share: probe programs that note the
descriptors they were started with before they exec the real program, a view of the process
table from /proc, and becoming the subreaper that inherits whatever the agent leaves behind.

Linux only (it reads /proc)."""

import ctypes
import json
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36

# A probe runs in place of a program: it writes the descriptors above 2 it holds before it has
# opened anything itself, one JSON line to probes.jsonl beside it, then execs the real program
# under the same pid. Descriptors are read one by one: listing /proc/self/fd would open one.
PROBE = """#!/usr/bin/python3 -I
import json, os, sys
held = {}
for fd in range(3, 1024):
    try:
        held[fd] = os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        pass
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, "targets.json")) as f:
    target = json.load(f)[name]
with open(os.path.join(here, "probes.jsonl"), "a") as f:
    f.write(json.dumps({"name": name, "pid": os.getpid(), "fds": held}) + "\\n")
os.execv(target[0], target + sys.argv[1:])
"""


def make_probes(folder, targets):
    """Puts a probe named after each key of `targets` (name -> argv prefix of the real program)
    into `folder`, which then goes first on the agent's PATH."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "targets.json"), "w") as f:
        json.dump(targets, f)
    for name in targets:
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(PROBE)
        os.chmod(path, 0o755)


def probe_records(folder):
    path = os.path.join(folder, "probes.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Proc:
    __slots__ = ("pid", "state", "ppid", "pgrp", "session", "start")

    def __init__(self, pid, fields):
        self.pid = pid
        self.state = fields[0]
        self.ppid, self.pgrp, self.session = int(fields[1]), int(fields[2]), int(fields[3])
        self.start = int(fields[19])  # with the pid, names a process even after pid reuse

    @property
    def key(self):
        return (self.pid, self.start)

    @property
    def running(self):
        return self.state not in ("Z", "X")


def processes():
    """pid -> Proc for every process visible now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        table[int(name)] = Proc(int(name), text[text.rindex(")") + 2:].split())
    return table


def family(root, table=None):
    """The processes the agent `root` is answerable for: its descendants, and everything in
    their process groups and sessions (a terminal's jobs run in groups of their own)."""
    table = table or processes()
    kids = {}
    for p in table.values():
        kids.setdefault(p.ppid, []).append(p)
    found, todo = {}, [root]
    while todo:
        for child in kids.get(todo.pop(), []):
            if child.pid not in found:
                found[child.pid] = child
                todo.append(child.pid)
    top = table.get(root)
    groups = {p.pgrp for p in found.values()} - ({top.pgrp} if top else set())
    sessions = {p.session for p in found.values()} - ({top.session} if top else set())
    for p in table.values():
        if p.pid != root and (p.pgrp in groups or p.session in sessions):
            found.setdefault(p.pid, p)
    return found


def zombie_children(root):
    return sorted(p.pid for p in processes().values() if p.ppid == root and p.state == "Z")


def still_running(keys):
    """Those of the (pid, start) keys that name a process that has not ended."""
    table = processes()
    return sorted(k for k in keys if k[0] in table and table[k[0]].key == k and table[k[0]].running)


def become_subreaper(on=True):
    """Orphans of our descendants come to us instead of to init, which may never reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_adopted():
    """Reaps every ended child of ours that no Popen waits for (the adopted orphans)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def shared_links(pid, agent_pid):
    """Descriptors above 2 of process `pid` that are the agent's own pipes, sockets, event
    objects or terminals: {fd: link}. Regular files are left out, as both may open one."""
    mine = {}
    for fd in os.listdir(f"/proc/{agent_pid}/fd"):
        try:
            mine[os.readlink(f"/proc/{agent_pid}/fd/{fd}")] = fd
        except OSError:
            pass
    shared = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= 2:
            continue
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        special = link.startswith(("pipe:", "socket:", "anon_inode:", "/dev/pts/", "/dev/ptmx"))
        if special and link in mine:
            shared[int(fd)] = link
    return shared


def wait_until(predicate, timeout, step=0.02):
    """Polls until predicate() holds or `timeout` seconds pass; returns predicate's last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def kill_all(keys):
    for pid, _ in still_running(keys):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass

"""Many WebSocket sessions, each keeping a number of mixed requests in flight, with a terminal that
prints and a watch on a folder the session writes to. Every answer must arrive exactly once and
in the order its requests were sent (a local session is one stream); the agent's resident memory
and descriptors are sampled before, during and after."""
import asyncio
import json
import os
import threading
import time

import websockets

from ws_support import fd_count, rss_kib

TERMINAL_COMMAND = "printf 'mark-%s\\n' {n}\n"


def prepare_workspace(root, sessions):
    """The files the soak reads, searches and writes: a shared text, a small tree, and a folder
    per session that its saves (and so its watch) touch."""
    with open(os.path.join(root, "shared.txt"), "w") as f:
        f.write("".join(f"line {i} of the shared text, needle here\n" for i in range(2000)))
    os.makedirs(os.path.join(root, "tree", "sub"), exist_ok=True)
    for i in range(30):
        with open(os.path.join(root, "tree", "sub" if i % 2 else "", f"file{i}.txt"), "w") as f:
            f.write(f"file {i}\nneedle {i}\n")
    for s in range(sessions):
        os.makedirs(os.path.join(root, f"s{s}"), exist_ok=True)
        with open(os.path.join(root, f"s{s}", "own.txt"), "w") as f:
            f.write("start\n")


def mixed_request(session, n):
    """The n-th request of a session: (operation, payload, whether it must succeed)."""
    kind = n % 16
    if kind in (0, 8):
        return "ping", None, True
    if kind == 1:
        return "listWorkspaces", None, True
    if kind in (2, 10):
        return "readTree", {"workspaceId": "ws_1", "path": "tree"}, True
    if kind in (3, 11):
        return "openFile", {"workspaceId": "ws_1", "path": "shared.txt"}, True
    if kind in (4, 12):
        return "saveFile", {"workspaceId": "ws_1", "path": f"s{session}/own.txt",
                            "text": f"revision {n}\n" * 20}, True
    if kind == 5:
        return "search", {"workspaceId": "ws_1", "query": "needle", "path": "tree", "limit": 20}, True
    if kind in (6, 14):
        return "terminalInput", {"terminalId": f"soak-{session}",
                                 "data": TERMINAL_COMMAND.format(n=n)}, True
    if kind == 7:
        return "openFile", {"workspaceId": "ws_1", "path": "missing.txt"}, False
    if kind == 9:
        return "hostInfo", None, True
    if kind == 13:
        return "terminalSnapshot", {"terminalId": f"soak-{session}"}, True
    return "readTree", {"workspaceId": "ws_1", "path": f"s{session}"}, True


class Session:
    def __init__(self, index, in_flight):
        self.index = index
        self.in_flight = in_flight
        self.sent = 0
        self.answered = 0
        self.faults = []
        self.expect = {}  # request id -> must succeed
        self.sent_at = {}  # request id -> (operation, monotonic time sent)
        self.latencies = {}  # operation -> round trips in seconds
        self.order = []  # ids in the order sent, not yet answered
        self.terminal_text = []
        self.watch_events = 0
        self.last_mark = None
        self.ended = None  # when the last request was sent
        self.room = asyncio.Event()
        self.room.set()
        self.drained = asyncio.Event()

    def fault(self, text):
        if len(self.faults) < 20:
            self.faults.append(f"session {self.index}: {text}")


async def _read(conn, s):
    async for text in conn:
        msg = json.loads(text)
        kind = msg.get("type")
        if kind == "terminalEvent":
            event = msg["event"]
            if event.get("terminalId") == f"soak-{s.index}":
                s.terminal_text.append(event.get("data", ""))
            continue
        if kind == "watchEvent":
            if any(e["path"].startswith(f"s{s.index}/") for e in msg.get("events", [])):
                s.watch_events += 1
            continue
        rid = msg.get("requestId")
        if rid not in s.expect:
            s.fault(f"answer to an unknown or already answered request {rid!r}")
            continue
        if not s.order or s.order[0] != rid:
            s.fault(f"answer {rid!r} out of order; next expected {s.order[0] if s.order else None!r}")
            s.order.remove(rid)
        else:
            s.order.pop(0)
        must_succeed = s.expect.pop(rid)
        if rid in s.sent_at:
            operation, sent = s.sent_at.pop(rid)
            s.latencies.setdefault(operation, []).append(time.monotonic() - sent)
        if msg.get("ok") is not must_succeed:
            s.fault(f"answer {rid!r}: ok is {msg.get('ok')!r}: {text[:200]}")
        s.answered += 1
        if len(s.expect) < s.in_flight:
            s.room.set()
        if not s.expect:
            s.drained.set()


async def _call(conn, s, operation, payload):
    rid = f"setup-{operation}"
    s.expect[rid] = True
    s.order.append(rid)
    s.drained.clear()
    env = {"type": "request", "requestId": rid, "operation": operation}
    if payload is not None:
        env["payload"] = payload
    await conn.send(json.dumps(env))
    await asyncio.wait_for(s.drained.wait(), 30)


async def run_session(url, token, s, stop_at):
    headers = {"Authorization": "Bearer " + token} if token else {}
    async with websockets.connect(url, extra_headers=headers, max_size=None, open_timeout=30,
                                  ping_interval=20, ping_timeout=60) as conn:
        reader = asyncio.ensure_future(_read(conn, s))
        try:
            await _call(conn, s, "watchSubscribe", {"workspaceId": "ws_1", "path": f"s{s.index}"})
            await _call(conn, s, "terminalOpen", {"workspaceId": "ws_1", "terminalId": f"soak-{s.index}",
                                                  "shell": "/bin/sh"})
            while time.monotonic() < stop_at:
                await s.room.wait()
                operation, payload, must_succeed = mixed_request(s.index, s.sent)
                rid = str(s.sent)
                if operation == "terminalInput":
                    s.last_mark = s.sent
                s.sent += 1
                s.expect[rid] = must_succeed
                s.order.append(rid)
                s.drained.clear()
                if len(s.expect) >= s.in_flight:
                    s.room.clear()
                env = {"type": "request", "requestId": rid, "operation": operation}
                if payload is not None:
                    env["payload"] = payload
                s.sent_at[rid] = (operation, time.monotonic())
                await conn.send(json.dumps(env))
            s.ended = time.monotonic()
            try:
                await asyncio.wait_for(s.drained.wait(), 60)
            except asyncio.TimeoutError:
                s.fault(f"{len(s.expect)} answers never came: {sorted(s.expect)[:5]}")
            if s.last_mark is not None:
                # The last command's output follows its answer; give it a moment to arrive.
                mark = f"mark-{s.last_mark}\r\n"
                for _ in range(100):
                    if mark in "".join(s.terminal_text):
                        break
                    await asyncio.sleep(0.1)
                else:
                    s.fault(f"terminal output {mark!r} never came")
            if s.sent > 4:
                # At least one save has been answered; its change reaches the watch after the
                # watcher's debounce (or poll) interval.
                for _ in range(100):
                    if s.watch_events:
                        break
                    await asyncio.sleep(0.1)
                else:
                    s.fault("no watch event for the folder it wrote to")
            await _call(conn, s, "terminalClose", {"terminalId": f"soak-{s.index}"})
        finally:
            reader.cancel()


class Sampler:
    """Samples the agent's resident memory and descriptors every 100 ms in a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_rss = 0
        self.peak_fds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            try:
                self.peak_rss = max(self.peak_rss, rss_kib(self.pid))
                self.peak_fds = max(self.peak_fds, fd_count(self.pid))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()


async def soak(port, token, sessions, in_flight, seconds):
    """Runs the sessions side by side for `seconds`; returns them (with their faults)."""
    url = f"ws://127.0.0.1:{port}/ws"
    stop_at = time.monotonic() + seconds
    all_sessions = [Session(i, in_flight) for i in range(sessions)]
    outcomes = await asyncio.gather(*(run_session(url, token, s, stop_at) for s in all_sessions),
                                    return_exceptions=True)
    for s, outcome in zip(all_sessions, outcomes):
        if isinstance(outcome, BaseException):
            s.fault(f"ended with {outcome!r}")
    return all_sessions


def wait_for_idle(pid, idle_fds, timeout=15):
    """Waits until the agent holds no more descriptors than when it was idle; returns the count."""
    deadline = time.monotonic() + timeout
    while True:
        count = fd_count(pid)
        if count <= idle_fds or time.monotonic() > deadline:
            return count
        time.sleep(0.2)

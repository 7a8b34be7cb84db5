#!/usr/bin/env python3
"""Turns four hostile clients loose on the agent, one after another, while a good client pings,
and prints the good client's latency, the agent's memory and how soon each hostile one was cut.

The hostile clients: one that asks for large answers and terminal output and never reads; one
that does the same and reads one byte a second; 10,000 connections opened and never upgraded
(then a fresh good client connects while they are held); a request whose headers grow to 1 MiB.
Then all four at once. The good client runs in its own process and sends one "ping" every 10 ms
on its own WebSocket.

Usage: tools/hostile-clients.py [--agent build-rel/agent/wendloft-agent] [--connections 10000]
Exit status 1 when the good client's median round trip in any phase is 5 ms or more, when it
lost an answer, or when a hostile client was not cut off.
"""
import argparse
import asyncio
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from ws_support import fd_count, rss_kib  # noqa: E402

TOKEN = "hostile-clients"


async def good_client(port):
    """Pings every 10 ms until stdin closes; prints "<monotonic time> <round trip ms>" per ping,
    or "<time> lost" when the connection fails."""
    import websockets
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: stop.done() or stop.set_result(None))
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None,
                                  extra_headers={"Authorization": "Bearer " + TOKEN}) as conn:
        n = 0
        while not stop.done():
            n += 1
            rid = f"g{n}"
            started = time.monotonic()
            await conn.send(json.dumps({"type": "request", "requestId": rid, "operation": "ping"}))
            try:
                while True:
                    msg = json.loads(await asyncio.wait_for(conn.recv(), 10))
                    if msg.get("requestId") == rid:
                        break
            except Exception:  # noqa: BLE001 - any failure is a lost answer, reported as such
                print(f"{started:.4f} lost", flush=True)
                return
            print(f"{started:.4f} {(time.monotonic() - started) * 1000:.3f}", flush=True)
            await asyncio.sleep(0.01)


class Agent:
    def __init__(self, path, workspace):
        # The agent gets the descriptor limit the shell would give it; it raises its own.
        self.proc = subprocess.Popen(
            [path, "--addr", "127.0.0.1:0", "--workspace", workspace, "--token", TOKEN],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("WebSocket endpoint: ws://"):
                self.port = int(line.strip().rsplit(":", 1)[1].split("/")[0])
            if line.startswith("Using host token"):
                break
        self.pid = self.proc.pid
        self.samples = []  # (time, rss KiB)
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def _sample(self):
        while not self._stop.wait(0.05):
            try:
                self.samples.append((time.monotonic(), rss_kib(self.pid)))
            except OSError:
                return

    def peak_rss(self, start, end):
        inside = [kib for t, kib in self.samples if start <= t <= end]
        return max(inside) if inside else rss_kib(self.pid)

    def close(self):
        self._stop.set()
        self.proc.kill()
        self.proc.wait()


def never_reads(agent, read_a_byte_a_second, terminal="hostile"):
    """A client with a 4 KiB receive buffer asks for forty 1 MB files and a terminal that keeps
    printing, then never reads (or reads one byte a second). Seconds until the agent let go."""
    from hostile_support import RawClient, wait_until_dropped
    client = RawClient(agent.port, TOKEN, receive_buffer=4096)
    client.send("terminalOpen", {"workspaceId": "ws_1", "terminalId": terminal, "shell": "/bin/sh"}, "t")
    client.send("terminalInput", {"terminalId": terminal,
                                  "data": "while :; do head -c 2000 big.txt; sleep 0.02; done\n"}, "i")
    for i in range(40):
        client.send("openFile", {"workspaceId": "ws_1", "path": "big.txt"}, str(i))
    stop = threading.Event()
    if read_a_byte_a_second:
        def trickle():
            while not stop.wait(1):
                try:
                    if not client.sock.recv(1):
                        return
                except OSError:
                    return
        threading.Thread(target=trickle, daemon=True).start()
    dropped = wait_until_dropped(agent.pid, agent.port, [client.local_port], 60)
    stop.set()
    client.close()
    return dropped


def close_terminal(agent, terminal="hostile"):
    from hostile_support import RawClient
    client = RawClient(agent.port, TOKEN)
    client.send("terminalClose", {"terminalId": terminal}, "c")
    time.sleep(0.5)
    client.close()


def unupgraded(agent, count):
    """Opens `count` connections that never send a byte, then connects a good client beside
    them. Returns (seconds to open them, the fresh client's connect-and-ping ms, seconds until
    the agent had closed every one, connections refused while opening)."""
    import websockets
    from hostile_support import wait_all_closed
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    refused = 0
    started = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", agent.port))
        except BlockingIOError:
            pass
        except OSError:
            refused += 1
            s.close()
            continue
        sel.register(s, selectors.EVENT_READ)
    open_seconds = time.monotonic() - started

    async def fresh_ping():
        t0 = time.monotonic()
        async with websockets.connect(f"ws://127.0.0.1:{agent.port}/ws", open_timeout=30,
                                      extra_headers={"Authorization": "Bearer " + TOKEN}) as conn:
            await conn.send(json.dumps({"type": "request", "requestId": "f", "operation": "ping"}))
            await asyncio.wait_for(conn.recv(), 30)
        return (time.monotonic() - t0) * 1000
    fresh_ms = asyncio.run(fresh_ping())

    all_closed = wait_all_closed(sel, 120, since=started)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return open_seconds, fresh_ms, all_closed, refused


def huge_headers(agent, total):
    """Sends a request whose headers grow to `total` bytes, 4 KiB at a time. Returns (bytes the
    agent took before refusing, its status line or "closed", seconds)."""
    s = socket.create_connection(("127.0.0.1", agent.port))
    s.settimeout(5)
    started = time.monotonic()
    sent = 0
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\n")
    line = b"X-Filler: " + b"a" * 4084 + b"\r\n"
    status = "closed"
    try:
        while sent < total:
            s.sendall(line)
            sent += len(line)
            time.sleep(0.001)
    except OSError:
        pass
    try:
        head = s.recv(200)
        if head:
            status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError:
        pass
    s.close()
    return sent, status, time.monotonic() - started


def all_at_once(agent, connections, header_bytes):
    """The four side by side; returns their outcomes in the order of the phases above."""
    outcomes = [None] * 4
    jobs = [lambda: never_reads(agent, False, "hostile-1"), lambda: never_reads(agent, True, "hostile-2"),
            lambda: unupgraded(agent, connections), lambda: huge_headers(agent, header_bytes)]

    def run(i):
        outcomes[i] = jobs[i]()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    close_terminal(agent, "hostile-1")
    close_terminal(agent, "hostile-2")
    return outcomes


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else float("nan")


def describe(kind, outcome, args, failures, phase_name):
    """One hostile client's outcome as text; what fails the run goes into `failures`."""
    if kind in ("never reads", "reads 1 byte/s"):
        if outcome is None:
            failures.append(f"{phase_name}: {kind} not cut off")
            return f"{kind}: NOT cut off in 60 s"
        return f"{kind}: cut off after {outcome:.1f} s"
    if kind.endswith("never upgraded"):
        opened, fresh_ms, all_closed, refused = outcome
        if all_closed is None:
            failures.append(f"{phase_name}: connections not closed")
        return (f"opened in {opened:.1f} s ({refused} refused); a fresh client connected and pinged "
                f"in {fresh_ms:.1f} ms; all closed by the agent after "
                + (f"{all_closed:.1f} s" if all_closed is not None else "NOT within 120 s"))
    if kind.startswith("1 MiB"):
        sent, status, secs = outcome
        if sent >= args.header_bytes and status == "closed":
            failures.append(f"{phase_name}: all {sent} bytes taken")
        return f"{status!r} after {sent} bytes sent, {secs:.2f} s"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(REPO, "build-rel", "agent", "wendloft-agent"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--header-bytes", type=int, default=1 << 20)
    parser.add_argument("--good-client", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.good_client:
        asyncio.run(good_client(args.good_client))
        return

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        ws = os.path.join(tmp, "ws")
        os.mkdir(ws)
        with open(os.path.join(ws, "big.txt"), "w") as f:
            f.write(("x" * 99 + "\n") * 10000)
        agent = Agent(os.path.abspath(args.agent), ws)
        try:
            with open(f"/proc/{agent.pid}/limits") as f:
                limit = next(l for l in f if l.startswith("Max open files")).split()[3:5]
            print(f"agent descriptor limit (soft, hard): {limit[0]}, {limit[1]}")
            good = subprocess.Popen([sys.executable, __file__, "--good-client", str(agent.port)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            time.sleep(2)
            idle_rss, idle_fds = rss_kib(agent.pid), fd_count(agent.pid)
            phases = []

            def phase(name, action):
                start = time.monotonic()
                outcome = action()
                # Long enough for the good client's figures to mean something.
                time.sleep(max(0.0, start + 2 - time.monotonic()))
                end = time.monotonic()
                phases.append((name, start, end, outcome))
                time.sleep(1)

            phase("quiet", lambda: time.sleep(5))
            phase("never reads", lambda: never_reads(agent, False))
            close_terminal(agent)
            phase("reads 1 byte/s", lambda: never_reads(agent, True))
            close_terminal(agent)
            phase(f"{args.connections} never upgraded", lambda: unupgraded(agent, args.connections))
            phase("1 MiB of headers", lambda: huge_headers(agent, args.header_bytes))
            phase("all four at once", lambda: all_at_once(agent, args.connections, args.header_bytes))
            time.sleep(3)
            after_rss, after_fds = rss_kib(agent.pid), fd_count(agent.pid)
            good.stdin.close()
            samples = [line.split() for line in good.stdout]
            good.wait()

            lost = [float(t) for t, v in samples if v == "lost"]
            pings = [(float(t), float(v)) for t, v in samples if v != "lost"]
            print(f"agent idle: RSS {idle_rss / 1024:.1f} MiB, {idle_fds} descriptors")
            print(f"{'phase':<26} {'pings':>6} {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7} "
                  f"{'peak RSS MiB':>12}  hostile client")
            for name, start, end, outcome in phases:
                inside = [ms for t, ms in pings if start <= t <= end]
                p50, p99 = percentile(inside, 0.5), percentile(inside, 0.99)
                if not inside or p50 >= 5:
                    failures.append(f"{name}: good client p50 {p50:.2f} ms over {len(inside)} pings")
                if name == "all four at once":
                    told = "; ".join(describe(kind, o, args, failures, name)
                                     for kind, o in zip(("never reads", "reads 1 byte/s", "never upgraded",
                                                         "1 MiB of headers"), outcome))
                else:
                    told = describe(name, outcome, args, failures, name)
                print(f"{name:<26} {len(inside):>6} {p50:>7.2f} {p99:>7.2f} {max(inside, default=0):>7.2f} "
                      f"{agent.peak_rss(start, end) / 1024:>12.1f}  {told}")
            print(f"agent after: RSS {after_rss / 1024:.1f} MiB, {after_fds} descriptors")
            if lost:
                failures.append(f"good client lost its connection at {lost[0]:.1f}")
        finally:
            agent.close()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

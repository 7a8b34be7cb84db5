"""Clients that stop reading, read a byte a second, connect and never upgrade, or send endless
headers: each is cut off, and a good client beside it keeps getting its answers."""
import asyncio
import resource
import select
import selectors
import socket
import threading
import time

import pytest

from hostile_support import RawClient, agent_holds, wait_all_closed
from ws_support import NetworkAgent, answer_to, request, run

# Generous bounds that only catch a client that is never cut off; the write deadline is 10 s.
CUT_OFF_WITHIN = 45


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "big.txt").write_text(("y" * 99 + "\n") * 10000)  # 1 MB
    return ws


@pytest.fixture
def agent(workspace):
    a = NetworkAgent(workspace)
    yield a
    a.close()


def ask_for_answers(client, workspace, count=40):
    for i in range(count):
        client.send("openFile", {"workspaceId": "ws_1", "path": "big.txt"}, f"big-{i}")


def ask_for_terminal_output(client, workspace):
    client.send("terminalOpen", {"workspaceId": "ws_1", "terminalId": "flood", "shell": "/bin/sh"}, "open")
    client.send("terminalInput", {"terminalId": "flood",
                                  "data": "while :; do head -c 20000 big.txt; sleep 0.02; done\n"}, "in")


def ask_for_watch_events(client, workspace):
    """Watch events trickle (some kilobytes a second) and would take minutes to fill the socket's
    buffers alone; a few large answers fill them first, and the events pile up behind."""
    client.send("watchSubscribe", {"workspaceId": "ws_1", "path": ""}, "watch")
    ask_for_answers(client, workspace, count=6)
    stop = threading.Event()

    def touch():
        n = 0
        while not stop.wait(0.005):
            n += 1
            (workspace / f"touched-{n % 500}.txt").write_text(str(n))
    threading.Thread(target=touch, daemon=True).start()
    return stop


def trickle(client, stop):
    """Reads one byte a second until stopped or the connection ends."""
    while not stop.wait(1):
        try:
            if not client.sock.recv(1):
                return
        except OSError:
            return


async def ping_until(agent, done, pause=0.05):
    """A good client: pings until `done()` holds, each answer within a liveness bound."""
    answered = 0
    async with agent.connect() as conn:
        while not done():
            msg = await answer_to(conn, "ping", request_id=f"good-{answered}", timeout=5)
            assert msg["ok"] is True, msg
            answered += 1
            await asyncio.sleep(pause)
    return answered


LOADS = {"answers": ask_for_answers, "terminal output": ask_for_terminal_output,
         "watch events": ask_for_watch_events}


@pytest.mark.parametrize("asks_for", list(LOADS))
@pytest.mark.parametrize("reads", ["never", "one byte a second"])
def test_a_client_that_does_not_keep_up_is_cut_off_while_others_are_served(agent, workspace, asks_for, reads):
    hostile = RawClient(agent.port, agent.token, receive_buffer=4096)
    stop = LOADS[asks_for](hostile, workspace) or threading.Event()
    if reads == "one byte a second":
        threading.Thread(target=trickle, args=(hostile, stop), daemon=True).start()
    started = time.monotonic()
    try:
        def dropped():
            gone = not agent_holds(agent.pid(), agent.port, [hostile.local_port])
            assert gone or time.monotonic() - started < CUT_OFF_WITHIN, "the hostile client was never cut off"
            return gone
        assert run(ping_until(agent, dropped)) > 0
    finally:
        stop.set()
        hostile.close()

    async def still_serving():
        async with agent.connect() as conn:
            return await answer_to(conn, "ping", request_id="after")
    answer = run(still_serving())
    assert answer["ok"] is True, answer


def open_idle_connections(port, count):
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ)
    return sel


def test_connections_never_upgraded_neither_lock_out_good_clients_nor_stay(workspace):
    """The agent starts with the shell's low soft limit and raises it to the hard one. More idle
    connections than it has descriptors for: the oldest are cut to make room, so a good client
    still gets in at once, and the rest are cut after a bounded time."""
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024))

    agent = NetworkAgent(workspace, preexec_fn=low_limit)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        with open(f"/proc/{agent.pid()}/limits") as f:
            limits = next(line for line in f if line.startswith("Max open files")).split()
        assert limits[3:5] == ["1024", "1024"]

        idle = open_idle_connections(agent.port, 1500)
        time.sleep(0.5)

        async def good():
            async with agent.connect() as conn:
                return await request(conn, "ping", timeout=5)
        assert run(asyncio.wait_for(good(), 8))["ok"] is True
        assert wait_all_closed(idle, 40) is not None
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        agent.close()


@pytest.mark.parametrize("header", [
    b"X-Filler: " + b"a" * 4084 + b"\r\n",   # many header lines
    b"a" * 4096,                             # one header line that never ends
])
def test_endless_headers_are_refused_early(agent, header):
    s = socket.create_connection(("127.0.0.1", agent.port))
    s.settimeout(10)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Start: ")
    sent, answer = 0, b""
    try:
        while sent < 1 << 20:
            s.sendall(header)
            sent += len(header)
            readable, _, _ = select.select([s], [], [], 0.005)
            if readable:
                answer = s.recv(200)
                break
    except OSError:
        pass
    s.close()
    assert answer.startswith(b"HTTP/1.1 431 "), (sent, answer)
    # Refused once its 16 KiB limit was passed, long before a megabyte.
    assert sent < 256 * 1024

    async def still_serving():
        async with agent.connect() as conn:
            return await answer_to(conn, "ping", request_id="after")
    answer = run(still_serving())
    assert answer["ok"] is True, answer

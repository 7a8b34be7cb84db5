"""The WebSocket listener as the iPad uses it: health, authentication, origin, ordering, limits
and misbehaving clients."""
import asyncio
import json
import os
import resource
import socket
import subprocess
import time
import urllib.request

import pytest
import websockets

from ws_support import AGENT, NetworkAgent, envelope, fd_count, request, run


@pytest.fixture
def agent(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "big.txt").write_text("x" * 4_000_000)
    a = NetworkAgent(ws)
    yield a
    a.close()


def http_get(agent, path, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{agent.port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.headers.get("Content-Type"), resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def test_health_needs_no_token_and_other_paths_are_404(agent):
    status, ctype, body = http_get(agent, "/healthz")
    assert status == 200 and ctype == "application/json" and body.endswith("\n")
    doc = json.loads(body)
    assert list(doc) == ["agentBuild", "capabilities", "ok", "protocolVersion", "tunnel"]
    assert doc["ok"] is True and doc["protocolVersion"] == 1 and doc["tunnel"] == {"state": "disabled"}
    assert http_get(agent, "/healthz/")[0] == 404
    assert http_get(agent, "/")[0] == 404
    assert http_get(agent, "/ws")[0] == 401


@pytest.mark.parametrize("headers,query,accepted", [
    ({"Authorization": "Bearer secret"}, None, True),
    ({}, "secret", True),
    ({"Authorization": "bearer secret"}, None, False),
    ({"Authorization": "Bearer wrong"}, None, False),
    ({}, "wrong", False),
    ({}, None, False),
    ({"Authorization": "Bearer secret", "Origin": "null"}, None, False),
    ({"Authorization": "Bearer secret", "Origin": "http://evil.example"}, None, False),
])
def test_upgrade_authentication_and_origin(agent, headers, query, accepted):
    async def attempt():
        async with agent.connect(headers=headers, url=agent.url(token=query)) as conn:
            return (await request(conn, "ping"))["ok"]
    if accepted:
        assert run(attempt()) is True
    else:
        with pytest.raises(websockets.exceptions.InvalidStatusCode):
            run(attempt())


def test_matching_origin_is_accepted(agent):
    async def go():
        async with agent.connect(headers={"Authorization": "Bearer secret",
                                          "Origin": f"http://127.0.0.1:{agent.port}"}) as conn:
            return await request(conn, "hostInfo")
    assert run(go())["ok"] is True


def test_no_token_configured_accepts_anyone(tmp_path):
    a = NetworkAgent(tmp_path, token=None)
    try:
        async def go():
            async with a.connect(headers={}) as conn:
                return await request(conn, "ping")
        assert run(go())["ok"] is True
        assert any("Auth disabled" in line for line in a.banner)
    finally:
        a.close()


def test_requests_are_answered_in_order_one_message_each(agent):
    # Slow requests (a 4 MB file) between quick ones (ping, hostInfo, a hello): a quick answer
    # must never overtake the slow one sent before it.
    def message(i):
        if i % 5 == 0:
            return envelope("openFile", {"workspaceId": "ws_1", "path": "big.txt"}, str(i))
        if i % 5 == 3:
            return json.dumps({"type": "clientHello", "requestId": str(i), "payload": {"supportedProtocolVersions": [1]}})
        return envelope("ping" if i % 2 else "hostInfo", request_id=str(i))

    async def go():
        async with agent.connect() as conn:
            for i in range(50):
                await conn.send(message(i))
            answers = [await asyncio.wait_for(conn.recv(), 30) for _ in range(50)]
            return answers
    answers = run(go())
    assert [json.loads(a)["requestId"] for a in answers] == [str(i) for i in range(50)]
    assert all(json.loads(a)["ok"] is True for a in answers), [a[:200] for a in answers if '"ok":true' not in a]
    assert all(a.endswith("\n") and a.count("\n") == 1 for a in answers)


def test_bad_messages_are_answered_and_the_session_goes_on(agent):
    async def go():
        async with agent.connect() as conn:
            await conn.send("not json")
            bad = json.loads(await conn.recv())
            await conn.send(envelope("ping").encode())  # a binary frame holding JSON
            binary = json.loads(await conn.recv())
            await conn.send(json.dumps({"type": "bogus", "requestId": "t"}))
            unknown = json.loads(await conn.recv())
            return bad, binary, unknown
    bad, binary, unknown = run(go())
    assert bad["error"]["code"] == "invalid_json" and "requestId" not in bad
    assert binary["ok"] is True
    assert unknown["error"]["code"] == "unknown_message_type" and unknown["requestId"] == "t"


def test_lone_surrogate_escapes_read_as_replacement_characters(agent):
    # A half of a surrogate pair alone is valid JSON: it reads as U+FFFD and the session goes on.
    async def go():
        async with agent.connect() as conn:
            lone = await request(conn, "ping", request_id="lone \ud800 \udc00")
            saved = await request(conn, "saveFile", {"workspaceId": "ws_1", "path": "s.txt",
                                                     "text": "x\ud83dy\ud83d\ude00"}, "save")
            opened = await request(conn, "openFile", {"workspaceId": "ws_1", "path": "s.txt"}, "open")
            return lone, saved, opened
    lone, saved, opened = run(go())
    assert lone["ok"] is True and lone["requestId"] == "lone \ufffd \ufffd"
    assert saved["ok"] is True and saved["requestId"] == "save"
    assert opened["payload"]["text"] == "x\ufffdy\U0001F600"


def test_message_size_limit(agent):
    limit = 16 * 1024 * 1024
    def padded(size):
        head = '{"type":"request","requestId":"big","operation":"ping","payload":"'
        return head + "x" * (size - len(head) - 2) + '"}'
    async def go():
        async with agent.connect() as conn:
            await conn.send(padded(limit))
            answer = json.loads(await asyncio.wait_for(conn.recv(), 20))
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                await conn.send(padded(limit + 1))
                await asyncio.wait_for(conn.recv(), 20)
            return answer, closed.value
    answer, closed = run(go())
    assert answer["ok"] is True
    assert closed.rcvd is None or closed.rcvd.code == 1009


def test_a_client_that_never_reads_holds_up_nobody(agent):
    async def go():
        stalled = await websockets.connect(agent.url(), extra_headers={"Authorization": "Bearer secret"},
                                           max_size=None, max_queue=1, read_limit=2**10)
        # Ask for many large answers and never read them.
        for i in range(40):
            await stalled.send(envelope("openFile", {"workspaceId": "ws_1", "path": "big.txt"}, str(i)))
        await asyncio.sleep(0.5)
        async with agent.connect() as other:
            for i in range(20):
                answer = await request(other, "ping", request_id=str(i), timeout=5)
                assert answer["ok"] is True
        stalled.transport.abort()
    run(go())


def test_many_connect_disconnect_cycles_leak_nothing(agent):
    async def cycle(n):
        for _ in range(n):
            async with agent.connect() as conn:
                await request(conn, "ping")
    run(cycle(20))
    fds_before = fd_count(agent.pid())
    run(cycle(1000))
    # Session teardown finishes on its own thread; give it a moment.
    for _ in range(50):
        if fd_count(agent.pid()) <= fds_before:
            break
        asyncio.run(asyncio.sleep(0.1))
    assert fd_count(agent.pid()) <= fds_before
    async def still_serving():
        async with agent.connect() as conn:
            return await request(conn, "ping")
    assert run(still_serving())["ok"] is True


def test_read_deadline_moves_only_with_pings(agent):
    """A client that sends requests but never pings is dropped 75 s after connecting; one that
    pings stays. (Slow by nature: about 80 seconds.)"""
    async def silent():
        started = asyncio.get_running_loop().time()
        async with agent.connect(ping_interval=None) as conn:
            try:
                while True:
                    await request(conn, "ping", timeout=15)
                    await asyncio.sleep(5)
            except websockets.exceptions.ConnectionClosed:
                return asyncio.get_running_loop().time() - started

    async def pinging():
        async with agent.connect(ping_interval=20, ping_timeout=20) as conn:
            await asyncio.sleep(82)
            return (await request(conn, "ping"))["ok"]

    async def both():
        return await asyncio.gather(silent(), pinging())

    dropped_after, still_ok = run(both())
    assert 74 <= dropped_after <= 81
    assert still_ok is True


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def built_with_ubsan():
    linked = subprocess.run(["readelf", "-d", AGENT], capture_output=True, text=True).stdout
    return "libubsan" in linked


@pytest.mark.skipif(built_with_ubsan(), reason="the undefined-behaviour sanitizer checks a "
                    "polymorphic type through a descriptor of its own and, with none left, "
                    "reports good objects as bad and ends the agent; tools/test.sh runs this "
                    "test against the ThreadSanitizer agent")
def test_running_out_of_descriptors_neither_spins_nor_stops_the_listener(tmp_path):
    """Connections opened and never upgraded until the agent has no descriptor left: the
    listener waits between tries instead of failing the same accept in a loop, says so once,
    and takes connections again once descriptors are free."""
    ws = tmp_path / "ws"
    ws.mkdir()
    agent = NetworkAgent(ws)
    pid = agent.pid()
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (fd_count(pid) + 8, hard))
    idle = [socket.create_connection(("127.0.0.1", agent.port)) for _ in range(40)]
    try:
        time.sleep(0.5)
        before = cpu_seconds(pid)
        time.sleep(3)
        # A failing accept retried at once keeps a core busy: seconds of CPU, not a few ticks.
        assert cpu_seconds(pid) - before < 0.5
    finally:
        for s in idle:
            s.close()
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))

    async def ping():
        async with agent.connect() as conn:
            return await request(conn, "ping")
    try:
        assert run(ping())["ok"] is True
    finally:
        agent.close()
    log = agent.proc.stderr.read()
    assert log.count("accept: Too many open files; trying again every 100 ms") == 1, log
    assert "accept: taking connections again" in log

"""The agent's relay connection against a stand-in relay, with the test as the iPad.

Requests sealed by the iPad's own codec reach the agent's dispatcher through the relay and
their answers come back sealed, on their streams, numbered and acknowledged; reconnections
resume where they left off; whatever the relay sends, nothing is dispatched twice or out of
order, the agent redials with back-off, and its local listener keeps serving.
"""

import asyncio
import base64
import json
import random

import pytest
import websockets

from relay_support import (RELAY_TOKEN, SESSION, AgentFrames, Ipad, TestRelay, start_agent,
                           tls_files)
from ws_support import request as local_request
from ws_support import run


@pytest.fixture
def agents(agent_env, workspace):
    started = []

    def make(relay_url, **kwargs):
        started.append(start_agent(agent_env, workspace, relay_url, **kwargs))
        return started[-1]

    yield make
    for agent in started:
        if agent.proc.poll() is None:
            agent.close()


def stderr_of(agent):
    agent.close()
    return agent.proc.stderr.read()


async def local_ok(agent, operation="ping"):
    async with agent.connect() as conn:
        answer = await local_request(conn, operation)
    assert answer["ok"] is True, answer
    return answer["payload"]


async def ask(frames, ipad, operation, payload=None, stream="control", seq=None):
    request_id, text = ipad.request(operation, payload)
    await frames.conn.send(ipad.frame(text, stream=stream, seq=seq))
    return await frames.answer(request_id)


def test_v2_requests_answers_and_events_on_their_streams(agents, workspace):
    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"))
            conn = await relay.next_connection()
            assert conn.path == "/relay/v2/sess%2F1"
            assert conn.headers["X-Role"] == "mac"
            assert conn.headers["Authorization"] == "Bearer " + RELAY_TOKEN

            resume = await conn.recv()
            assert resume["type"] == "resume" and resume["stream"] == "control"
            assert resume["version"] == 2 and resume["sessionId"] == SESSION
            assert resume["role"] == "mac" and len(resume["connectionId"]) == 24
            assert "resumeFrom" not in resume  # nothing accepted yet

            ipad = Ipad()
            frames = AgentFrames(conn, ipad)
            info = await ask(frames, ipad, "hostInfo")
            assert info["ok"] is True
            payload = info["payload"]
            assert (payload["relayMode"], payload["relaySessionId"], payload["relayVersion"]) == (
                "privateRelay", SESSION, "elixirV2")
            assert frames.last_ack("control") == 1
            assert all(f["connectionId"] == resume["connectionId"] for f in frames.acks)

            # A terminal: its answer on "control", its output on "terminal".
            opened = await ask(frames, ipad, "terminalOpen",
                               {"workspaceId": "ws_1", "shell": "/bin/sh"}, stream="terminal")
            tid = opened["payload"]["terminalId"]
            await ask(frames, ipad, "terminalInput", {"terminalId": tid, "data": "echo re''lay\n"},
                      stream="terminal")
            await frames.pump_until(lambda: any(
                m.get("type") == "terminalEvent" and "relay" in m["event"].get("data", "")
                for _, _, m in frames.data))
            assert frames.last_ack("terminal") == 2

            # A watch: its event goes out on "watch" to this session.
            (workspace / "src").mkdir()
            await ask(frames, ipad, "watchSubscribe", {"workspaceId": "ws_1", "path": "src"},
                      stream="watch")
            await asyncio.sleep(0.3)
            (workspace / "src" / "new.txt").write_text("x")
            await frames.pump_until(lambda: any(m.get("type") == "watchEvent"
                                                for _, _, m in frames.data))

            for stream, seq, message in frames.data:
                kind = message.get("type")
                want = {"response": "control", "terminalEvent": "terminal",
                        "watchEvent": "watch"}[kind]
                assert stream == want, (stream, message)
            for stream in {s for s, _, _ in frames.data}:
                numbers = [n for s, n, _ in frames.data if s == stream]
                assert numbers == list(range(1, len(numbers) + 1)), (stream, numbers)
            await local_ok(agent)

    run(go())


def test_v2_ordering_repeats_gaps_and_skips(agents):
    """Each step sends one request (or a resumeGap) and says whether it is answered and what
    the acknowledgement of its stream then says."""
    steps = [
        # (stream sent, seq, delivered, ack stream, ack number)
        ("control", 2, False, "control", 0),  # a gap on a new stream
        ("control", 1, True, "control", 1),
        ("control", 1, False, "control", 1),  # a repeat after delivery
        (None, 2, True, "control", 2),  # no stream is "control"
        ("control", 0, True, None, None),  # unnumbered: delivered, not acknowledged
        ("control", 0, True, None, None),  # ... each time it arrives
        ("editor", 1, True, "editor", 1),
        ("resumeGap", 5, None, None, None),  # on "editor": 5 is next
        ("editor", 2, False, "editor", 4),
        ("editor", 5, True, "editor", 5),
        ("resumeGap", 3, None, None, None),  # lower than last: nothing changes
        ("editor", 4, False, "editor", 5),
        ("editor", 6, True, "editor", 6),
    ]

    async def go():
        async with TestRelay() as relay:
            agents(relay.url("/relay/v2/"))
            conn = await relay.next_connection()
            await conn.recv()  # resume
            ipad = Ipad()
            frames = AgentFrames(conn, ipad)
            for stream, seq, delivered, ack_stream, ack in steps:
                if stream == "resumeGap":
                    await conn.send({"version": 2, "sessionId": SESSION, "stream": "editor",
                                     "type": "resumeGap", "from": 1, "to": seq})
                    continue
                request_id, text = ipad.request("ping")
                acks_before = len(frames.acks)
                await conn.send(ipad.frame(text, stream=stream, seq=seq))
                # A ping sent unnumbered after it marks that the agent has read the step.
                mark_id, mark = ipad.request("ping")
                await conn.send(ipad.frame(mark, stream="control", seq=0))
                await frames.answer(mark_id)
                if ack_stream is not None:
                    await frames.pump_until(lambda: len(frames.acks) > acks_before)
                    last = frames.acks[-1]
                    assert last["stream"] == ack_stream and last["ack"] == {ack_stream: ack}, (
                        stream, seq, last)
                else:
                    assert len(frames.acks) == acks_before
                if delivered:
                    await frames.answer(request_id)
                else:
                    await asyncio.sleep(0.1)
                    assert request_id not in frames.answers, (stream, seq)

    run(go())


def test_reconnection_resumes_streams_and_counters(agents, tmp_path):
    state_path = tmp_path / "state" / "codec.json"

    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"), extra=["--relay-codec-state", str(state_path)])
            conn = await relay.next_connection()
            first = await conn.recv()
            assert state_path.exists()  # written as soon as the relay task starts
            assert (state_path.stat().st_mode & 0o777) == 0o600
            ipad = Ipad()
            frames = AgentFrames(conn, ipad)
            for stream in ("control", "control", "editor"):
                assert (await ask(frames, ipad, "ping", stream=stream))["ok"] is True
            await frames.pump_until(lambda: len(frames.acks) == 3)
            sent_before = [seq for s, seq, _ in frames.data if s == "control"]

            started = asyncio.get_running_loop().time()
            await conn.close()
            conn2 = await relay.next_connection()
            waited = asyncio.get_running_loop().time() - started
            assert 0.3 < waited < 5, waited  # about 0.5 s after a lost connection
            resume = await conn2.recv()
            assert resume["type"] == "resume"
            assert resume["resumeFrom"] == {"control": 2, "editor": 1}
            assert resume["connectionId"] != first["connectionId"]

            frames2 = AgentFrames(conn2, ipad)
            assert (await ask(frames2, ipad, "ping"))["ok"] is True
            control = [seq for s, seq, _ in frames2.data if s == "control"]
            assert control == [sent_before[-1] + 1]
            await asyncio.sleep(0.3)
            state = json.loads(state_path.read_text())
            assert list(state)[:3] == ["send", "recv", "keySchedule"]
            assert state["recv"] == 4 and state["keySchedule"] == "secure-relay-v3-directional"
            await local_ok(agent)

    run(go())


def test_v1_bare_envelopes(agents):
    async def go():
        async with TestRelay() as relay:
            agents(relay.url("/ws"))
            conn = await relay.next_connection()
            assert conn.path == "/relay/sess%2F1"
            ipad = Ipad()
            frames = AgentFrames(conn, ipad, version=1)
            for operation in ("ping", "hostInfo"):
                request_id, text = ipad.request(operation)
                await conn.send(ipad.codec.seal(text))
                answer = await frames.answer(request_id)
                assert answer["ok"] is True
            assert answer["payload"]["relayVersion"] == "goV1"
            # A garbled envelope is dropped; the connection goes on.
            bad = ipad.codec.seal(ipad.request("ping")[1])
            bad["body"] = bad["body"][:-2] + ("AA" if bad["body"][-2:] != "AA" else "BB")
            await conn.send(bad)
            assert (await frames.answer((await _send_v1(conn, ipad, "ping"))))["ok"] is True
            assert not conn.ended.is_set()

    run(go())


async def _send_v1(conn, ipad, operation):
    request_id, text = ipad.request(operation)
    await conn.send(ipad.codec.seal(text))
    return request_id


def test_a_restarted_ipad_is_recovered_and_replays_are_not(agents):
    started = []

    async def go():
        async with TestRelay() as relay:
            started.append(agents(relay.url("/relay/v2")))
            conn = await relay.next_connection()
            await conn.recv()
            ipad = Ipad()
            frames = AgentFrames(conn, ipad)
            for _ in range(3):
                await ask(frames, ipad, "ping")
            replayed = ipad.frame(ipad.request("ping")[1])
            await conn.send(replayed)
            await frames.pump_until(lambda: len(frames.answers) == 4)

            # The relay replays an old envelope under a fresh sequence number: refused.
            replay = dict(replayed, seq=ipad.seq["control"] + 1)
            ipad.seq["control"] += 1
            await conn.send(replay)
            await frames.pump_until(lambda: frames.last_ack() == replay["seq"])

            # A restarted iPad counts from 0 again under the same keys: accepted.
            restarted = Ipad()
            restarted.seq, restarted.ids = ipad.seq, ipad.ids
            answer = await ask(frames, restarted, "ping")
            assert answer["ok"] is True
            assert len(frames.answers) == 5

    run(go())
    assert "replayed secure envelope" in stderr_of(started[0])


def _flip(text, index):
    """The Base64 text with one bit changed in the byte it encodes at `index`."""
    from test_relay_codec_interop import b64, unb64
    raw = bytearray(unb64(text))
    raw[index] ^= 0x10
    return b64(bytes(raw))


def _flipped(ipad, field, index):
    def make():
        frame = ipad.frame(ipad.request("ping")[1])
        frame["body"][field] = _flip(frame["body"][field], index)
        return frame
    return make


P256_GENERATOR = base64.urlsafe_b64encode(bytes.fromhex(
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")).decode().rstrip("=")


def test_bad_frames_are_skipped_or_end_the_connection(agents):
    """Each case sends one bad frame, then a good request: frames that decode but cannot be
    opened are acknowledged and skipped; frames that do not decode end the connection and the
    agent dials again. Either way the next request is answered once, in order."""

    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"))
            ipad = Ipad()
            conn = await relay.next_connection()
            await conn.recv()
            frames = AgentFrames(conn, ipad)
            skipped = {
                "flipped body bit": _flipped(ipad, "body", 3),
                "flipped tag bit": _flipped(ipad, "body", -1),
                "flipped nonce prefix bit": _flipped(ipad, "nonce", 0),
                "flipped nonce counter bit": _flipped(ipad, "nonce", 11),
                "unknown envelope type": lambda: dict(ipad.frame("{}"), body={
                    "type": "secure9", "nonce": "AAAAAAAAAAAAAAAA", "body": "AAAA"}),
                "nonce of the wrong size": lambda: dict(ipad.frame("{}"), body={
                    "type": "secure3", "nonce": "AAAA", "body": "AAAAAAAAAAAAAAAAAAAAAAAA"}),
                "body not Base64": lambda: dict(ipad.frame("{}"), body={
                    "type": "secure3", "nonce": "!!!!", "body": "~~~~"}),
            }
            ignored = {
                "unknown frame type": {"version": 2, "sessionId": SESSION, "type": "hello"},
                "ack from the peer": {"version": 2, "sessionId": SESSION, "type": "ack",
                                      "ack": {"control": 99}},
                "resume from the peer": {"version": 2, "sessionId": SESSION, "type": "resume",
                                         "resumeFrom": {"control": 99}},
                "empty key share": {"version": 2, "sessionId": SESSION, "type": "keyShare"},
                # The curve's generator: a valid point, which leaves the keys as they are.
                "valid P-256 key share": {"version": 2, "sessionId": SESSION, "type": "keyShare",
                                          "keyShare": P256_GENERATOR},
            }
            fatal = {
                "not JSON": "garbage\n",
                "truncated frame": json.dumps(ipad.frame("{}", seq=0))[:40],
                "JSON but not an object": "[1,2,3]",
                "negative sequence number": {"version": 2, "type": "data", "seq": -1},
                "body not an envelope": {"version": 2, "type": "data", "seq": 0, "body": 5},
                "key share not a point": {"version": 2, "type": "keyShare", "keyShare": "AAAA"},
                "binary garbage": b"\xff\x00\xfe",
                "stream name too long": ipad.frame("{}", stream="s" * 129, seq=0),
                "over 16 MiB": "x" * (16 * 1024 * 1024 + 1),
            }
            for name, make in skipped.items():
                frame = make()
                await conn.send(frame)
                await frames.pump_until(lambda: frames.last_ack() == frame["seq"])
                assert (await ask(frames, ipad, "ping"))["ok"] is True, name
            for name, frame in ignored.items():
                await conn.send(frame)
                assert (await ask(frames, ipad, "ping"))["ok"] is True, name
            for name, frame in fatal.items():
                try:
                    await conn.send(frame) if isinstance(frame, dict) else await conn.ws.send(frame)
                except websockets.ConnectionClosed:
                    pass  # the agent closed before it was all sent (the frame is too big)
                await asyncio.wait_for(conn.ended.wait(), 10)
                conn = await relay.next_connection()
                resume = await conn.recv()
                assert resume["resumeFrom"]["control"] == ipad.seq["control"], name
                frames = AgentFrames(conn, ipad)
                assert (await ask(frames, ipad, "ping"))["ok"] is True, name
            await local_ok(agent)
            return agent

    agent = run(go())
    log = stderr_of(agent)
    assert "relay v2 dropped undecryptable frame stream=control seq=1: " in log
    assert "relay v2 dropped undecryptable frame stream=control seq=7: " in log


def test_a_relay_dropping_mid_frame_or_stalling_is_redialled(agents):
    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"))
            ipad = Ipad()
            conn = await relay.next_connection()
            await conn.recv()
            # Half of a 256-byte text frame, then the TCP connection ends.
            conn.ws.transport.write(b"\x81\x7e\x01\x00" + b"{" * 100)
            conn.drop()
            conn = await relay.next_connection()
            await conn.recv()
            frames = AgentFrames(conn, ipad)
            assert (await ask(frames, ipad, "ping"))["ok"] is True

        # A relay that accepts the connection and then says nothing: the handshake runs out of
        # time and the agent dials again, serving its local listener all the while.
        accepted = []

        async def silent(reader, writer):
            accepted.append(asyncio.get_running_loop().time())
            await asyncio.sleep(60)

        server = await asyncio.start_server(silent, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        agent2 = agents(f"ws://127.0.0.1:{port}/relay/v2")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 25
        while len(accepted) < 2 and loop.time() < deadline:
            await local_ok(agent2)
            await asyncio.sleep(0.5)
        assert len(accepted) >= 2
        assert accepted[1] - accepted[0] >= 10
        server.close()
        await local_ok(agent)

    run(go())


@pytest.mark.parametrize("status", [401, 403])
def test_a_refused_handshake_ends_the_relay_task(agents, status):
    async def go():
        async with TestRelay(refuse_with=status) as relay:
            agent = agents(relay.url("/relay/v2"))
            await asyncio.sleep(2)
            assert len(relay.handshakes) == 1
            info = await local_ok(agent, "hostInfo")
            assert info["relayMode"] == "privateRelay" and info["relayVersion"] == "elixirV2"
            return agent

    log = stderr_of(run(go()))
    assert f"relay stopped: relay dial rejected (status {status}): " in log


def test_other_dial_failures_back_off(agents):
    async def go():
        async with TestRelay(refuse_with=500) as relay:
            agent = agents(relay.url("/relay"))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 15
            while len(relay.handshakes) < 4 and loop.time() < deadline:
                await asyncio.sleep(0.2)
            times = [t for t, _, _ in relay.handshakes]
            gaps = [b - a for a, b in zip(times, times[1:])]
            assert len(gaps) >= 3, gaps
            # About 0.5, 1 and 2 seconds, each with up to 20% jitter either way.
            for gap, nominal in zip(gaps, (0.5, 1, 2)):
                assert nominal * 0.75 <= gap <= nominal * 1.2 + 0.5, gaps
            await local_ok(agent)

    run(go())


def test_random_closes_under_load_dispatch_everything_once_in_order(agents, home_dir):
    """The test plays a relay that drops connections at random points and, like a real relay,
    sends again whatever the agent has not acknowledged. Each request creates a folder, so a
    second dispatch would fail; every folder appears, no answer comes twice, and the answers
    of each stream come in the order of their requests."""
    rng = random.Random(7)
    total = 150

    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"))
            ipad = Ipad()
            sent = {"control": [], "editor": []}  # frames in sequence order
            created = []  # (stream, frame) in the order sealed
            answers = []
            for n in range(total):
                stream = "editor" if n % 2 else "control"
                if stream == "editor":
                    _, text = ipad.request("projectCreateDirectory",
                                           {"parentPath": str(home_dir), "name": f"d{n}"},
                                           request_id=f"e{n}")
                else:
                    _, text = ipad.request("ping", request_id=f"c{n}")
                sent[stream].append(ipad.frame(text, stream=stream))
                created.append((stream, sent[stream][-1]))

            while True:
                conn = await relay.next_connection()
                resume = await conn.recv()
                done = resume.get("resumeFrom", {})
                if all(done.get(s, 0) == len(f) for s, f in sent.items()):
                    break
                frames = AgentFrames(conn, ipad)
                # Resent in the order sealed: the codec's window is one counter for all streams.
                pending = [f for s, f in created if f["seq"] > done.get(s, 0)]
                cut = rng.randrange(1, len(pending) + 1)
                for frame in pending[:cut]:
                    await conn.send(frame)
                try:
                    await frames.pump_until(lambda: len(frames.acks) >= cut // 2, timeout=5)
                except (ConnectionError, AssertionError):
                    pass
                answers.extend(frames.answers.values())
                if rng.random() < 0.5:
                    conn.drop()
                else:
                    await conn.close()
            ids = [a["requestId"] for a in answers]
            assert len(ids) == len(set(ids))
            for prefix in "ce":
                numbers = [int(i[1:]) for i in ids if i[0] == prefix]
                assert numbers == sorted(numbers)
            assert all(a["ok"] is True for a in answers), [a for a in answers if not a["ok"]]
            await local_ok(agent)

    run(go())
    assert sorted(p.name for p in home_dir.iterdir() if p.name.startswith("d")) == sorted(
        f"d{n}" for n in range(1, total, 2))


@pytest.mark.parametrize("certified, dialled, connects", [
    ("localhost", "localhost", True),
    ("127.0.0.1", "127.0.0.1", True),
    ("other.example", "localhost", False),  # the name is checked, not only the signature
])
def test_wss_verifies_the_relay_certificate(agents, tmp_path, certified, dialled, connects):
    import ssl

    ca, cert, key = tls_files(tmp_path, [certified])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server_names = []
    context.sni_callback = lambda sock, server_name, ctx: server_names.append(server_name)

    async def go():
        async with TestRelay(ssl=context) as relay:
            agent = agents(relay.url("/relay/v2", host=dialled), SSL_CERT_FILE=ca)
            if not connects:
                await asyncio.sleep(2)
                assert relay.connections.empty()
                await local_ok(agent)
                return agent
            conn = await relay.next_connection()
            await conn.recv()
            ipad = Ipad()
            assert (await ask(AgentFrames(conn, ipad), ipad, "ping"))["ok"] is True
            assert server_names[-1] == (None if certified == "127.0.0.1" else dialled)
            return agent

    agent = run(go())
    if not connects:
        assert "relay dial failed: " in stderr_of(agent)


def test_a_relay_url_without_session_is_logged_once_and_the_agent_serves_on(agents):
    async def go():
        agent = agents("ws://127.0.0.1:9/relay/v2", session="")
        info = await local_ok(agent, "hostInfo")
        assert not {"relayMode", "relaySessionId", "relayVersion"} & set(info)
        await asyncio.sleep(0.5)
        return agent

    log = stderr_of(run(go()))
    assert log.count("relay-session is required when relay-url is set") == 1


def test_the_relay_cannot_make_up_streams_without_end(agents):
    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"))
            ipad = Ipad()
            conn = await relay.next_connection()
            await conn.recv()
            frames = AgentFrames(conn, ipad)
            for n in range(63):  # with "control", 64 streams
                assert (await ask(frames, ipad, "ping", stream=f"s{n}"))["ok"] is True
            assert (await ask(frames, ipad, "ping"))["ok"] is True
            await conn.send(ipad.frame(ipad.request("ping")[1], stream="one-too-many"))
            await asyncio.wait_for(conn.ended.wait(), 10)
            conn = await relay.next_connection()
            resume = await conn.recv()
            assert len(resume["resumeFrom"]) == 64
            await local_ok(agent)

    run(go())


def test_the_relay_is_dialled_through_the_http_proxy(agents):
    """The relay's host name is never resolved by the agent: the proxy gets it in CONNECT and
    (being the test) sends the tunnel to the stand-in relay."""
    connects = []

    async def go():
        async with TestRelay() as relay:
            async def proxy(reader, writer):
                head = await reader.readuntil(b"\r\n\r\n")
                connects.append(head.decode())
                upstream_reader, upstream_writer = await asyncio.open_connection(
                    "127.0.0.1", relay.port)
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

                async def pipe(src, dst):
                    try:
                        while data := await src.read(65536):
                            dst.write(data)
                            await dst.drain()
                    finally:
                        dst.close()

                await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer),
                                     return_exceptions=True)

            server = await asyncio.start_server(proxy, "127.0.0.1", 0)
            proxy_port = server.sockets[0].getsockname()[1]
            agent = agents(f"ws://relay.invalid:{relay.port}/relay/v2",
                           HTTP_PROXY=f"http://user:pass@127.0.0.1:{proxy_port}",
                           NO_PROXY="example.org")
            conn = await relay.next_connection()
            await conn.recv()
            ipad = Ipad()
            assert (await ask(AgentFrames(conn, ipad), ipad, "ping"))["ok"] is True
            assert conn.headers["Host"] == f"relay.invalid:{relay.port}"
            server.close()
            await local_ok(agent)

    run(go())
    head = connects[0].split("\r\n")
    assert head[0] == f"CONNECT relay.invalid:{head[1].split(':')[-1]} HTTP/1.1"
    assert "Proxy-Authorization: Basic dXNlcjpwYXNz" in head


def test_relay_sessions_must_prove_a_paired_device(agents):
    import time

    from test_pairing_stdio import Device

    async def go():
        async with TestRelay() as relay:
            agent = agents(relay.url("/relay/v2"), VANTREL_PAIRING_NONCE="nonce-1")
            ipad, device = Ipad(), Device("ipad-1")
            conn = await relay.next_connection()
            await conn.recv()
            frames = AgentFrames(conn, ipad)
            # No device yet: nothing is restricted; pairing proves this session.
            assert (await ask(frames, ipad, "listWorkspaces"))["ok"] is True
            await local_ok(agent, "listWorkspaces")
            paired = await ask(frames, ipad, "pairDevice", {
                "deviceId": device.id, "name": "iPad", "publicKey": device.spki(),
                "pairingNonce": "nonce-1"})
            assert paired["ok"] is True, paired
            assert (await ask(frames, ipad, "listWorkspaces"))["ok"] is True

            # Each connection starts unproven.
            await conn.close()
            conn = await relay.next_connection()
            await conn.recv()
            frames = AgentFrames(conn, ipad)
            refused = await ask(frames, ipad, "listWorkspaces", stream="editor")
            assert refused["error"]["code"] == "device_auth_required"
            for operation in ("ping", "hostInfo"):
                assert (await ask(frames, ipad, operation))["ok"] is True
            now = str(int(time.time()))
            proof = await ask(frames, ipad, "deviceAuth", {
                "deviceId": device.id, "timestamp": now,
                "signature": device.proof(now, "/relay-device-auth")})
            assert proof["ok"] is True, proof
            assert (await ask(frames, ipad, "listWorkspaces", stream="editor"))["ok"] is True

    run(go())


def test_codex_events_and_replies_travel_on_the_codex_stream(agents, tmp_path, workspace):
    """A Codex thread started from the iPad through the relay: its events and Codex's own
    request come back sealed on the "codex" stream, and the reply reaches Codex."""
    from codex_support import write_executable
    from test_codex_standin import STAND_IN

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(str(bin_dir / "codex"), STAND_IN)

    async def go():
        async with TestRelay() as relay:
            agents(relay.url("/relay/v2"), PATH=f"{bin_dir}:/usr/bin:/bin")
            conn = await relay.next_connection()
            await conn.recv()
            ipad = Ipad()
            frames = AgentFrames(conn, ipad)
            started = await ask(frames, ipad, "codexRequest",
                                {"method": "thread/start", "params": {"cwd": str(workspace)}},
                                stream="codex")
            assert started["ok"] is True, started
            await frames.pump_until(lambda: any(
                m.get("type") == "codexEvent" and m["message"].get("id") == 0
                for m in frames.events))
            replied = await ask(frames, ipad, "codexReply",
                                {"id": 0, "result": {"decision": "accept"}}, stream="codex")
            assert replied["payload"] == {"message": {"ok": True}}
            events = [(s, m) for s, _, m in frames.data if m.get("type") == "codexEvent"]
            assert {m["message"].get("method") for _, m in events} >= {"thread/started"}
            assert all(s == "codex" for s, _ in events), events

    run(go())
    lines = [json.loads(line) for line in (bin_dir / "received.jsonl").read_text().splitlines()]
    assert {"id": 0, "result": {"decision": "accept"}} in lines

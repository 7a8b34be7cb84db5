"""Requests that wait for the client's answer (Codex's own requests, Claude Code tool approvals)
reach a client that connects late, and come again after a relay reconnection, unchanged and in
their order; the first answer reaches the coding agent and only once, a second one is refused,
and the other clients are told with "serverRequest/resolved"."""
import asyncio
import json
import os
import subprocess

import pytest

from claude_support import ShortHome
from codex_support import AgentSocket, write_executable
from relay_support import AgentFrames, Ipad, TestRelay, start_agent
from ws_support import NetworkAgent, run

# Asks two questions when a thread starts; like Codex, announces each answered one.
CODEX_STAND_IN = r'''#!/usr/bin/python3
import json, os, sys
log = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "received.jsonl"), "a")
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    log.write(line); log.flush()
    msg = json.loads(line)
    if "method" not in msg:
        if "id" in msg:
            send({"method": "serverRequest/resolved", "params": {"threadId": "t1", "requestId": msg["id"]}})
        continue
    if "id" not in msg:
        continue
    send({"id": msg["id"], "result": {"thread": {"id": "t1"}} if msg["method"] == "thread/start" else {}})
    if msg["method"] == "thread/start":
        send({"method": "item/commandExecution/requestApproval", "id": 0,
              "params": {"threadId": "t1", "command": "make <&>"}})
        send({"method": "item/fileChange/requestApproval", "id": 1, "params": {"threadId": "t1"}})
'''

HELLO = {"appVersion": "1", "supportedProtocolVersions": [1], "deviceId": "d"}


def is_request(message):
    return "id" in message and "method" in message


def resolved(request_id):
    return lambda m: (m.get("method") == "serverRequest/resolved"
                      and m["params"]["requestId"] == request_id)


async def settle(client):
    """Answers are written after everything queued before them: a ping's answer means every
    event sent so far has arrived."""
    assert (await client.call("ping", None))["ok"] is True


async def say_hello(conn, client):
    await conn.send(json.dumps({"type": "clientHello", "requestId": "hello", "payload": HELLO}))
    loop = asyncio.get_running_loop()
    end = loop.time() + 30
    while "hello" not in client.answers:
        await client._read_one(max(0.1, end - loop.time()))
    assert client.answers.pop("hello")["ok"] is True


@pytest.fixture
def codex_agent(tmp_path, workspace):
    (tmp_path / "bin").mkdir()
    write_executable(str(tmp_path / "bin" / "codex"), CODEX_STAND_IN)
    agent = NetworkAgent(workspace, env={"PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin"})
    yield agent, tmp_path / "bin" / "received.jsonl"
    agent.close()


def test_a_late_client_gets_codex_requests_and_one_answer_reaches_codex(codex_agent, workspace):
    agent, received = codex_agent

    async def go():
        async with agent.connect() as first_conn:
            first = AgentSocket(first_conn)
            started = await first.codex("thread/start", {"cwd": str(workspace)})
            assert started["ok"] is True, started
            await first.wait_event(lambda m: m.get("id") == 1)
            asked = [e for e in first.events if is_request(e["message"])]

            async with agent.connect() as late_conn:
                late = AgentSocket(late_conn)
                await settle(late)
                assert late.events == []  # nothing before its hello
                await say_hello(late_conn, late)
                await settle(late)
                # The same envelopes, byte for byte as decoded, in the order first sent.
                assert late.events == asked
                await say_hello(late_conn, late)  # a second hello on this connection repeats nothing
                await settle(late)
                assert late.events == asked

                reply = await late.call("codexReply", {"id": 1, "result": {"decision": "accept"}})
                assert reply["ok"] is True, reply
                await first.wait_event(resolved(1))
                again = await first.call("codexReply", {"id": 1, "result": {"decision": "decline"}})
                assert again["ok"] is False
                assert again["error"]["code"] == "not_found"
                assert again["error"]["message"] == "request 1 was already answered"
                reply = await first.call("codexReply", {"id": 0, "result": {"decision": "accept"}})
                assert reply["ok"] is True, reply
                await late.wait_event(resolved(0))

            async with agent.connect() as later_conn:
                later = AgentSocket(later_conn)
                await say_hello(later_conn, later)
                await settle(later)
                assert not any(is_request(e["message"]) for e in later.events), later.events

    run(go())
    answers = [json.loads(line) for line in received.read_text().splitlines()]
    answers = [m for m in answers if "method" not in m]
    assert answers == [{"id": 1, "result": {"decision": "accept"}},
                       {"id": 0, "result": {"decision": "accept"}}]


@pytest.fixture
def short_home():
    home = ShortHome()
    yield home.path
    home.close()


def ask_hook(agent_path, agent, cache):
    """Claude Code's pre-tool hook asking the running agent's broker; the decision comes on the
    hook's standard output once a client has answered."""
    socket_path = os.path.join(cache, "wendloft", "approvals",
                               f"wendloft-approval-{agent.pid()}.sock")
    question = {"session_id": "S", "tool_name": "Bash", "tool_input": {"command": "make"},
                "cwd": "/w"}
    env = {"PATH": "/usr/bin:/bin", "VANTREL_APPROVAL_SOCKET": socket_path}
    hook = subprocess.Popen([agent_path, "agent-approval-hook"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    hook.stdin.write(json.dumps(question).encode())
    hook.stdin.close()
    return hook


def hook_decision(hook):
    out = hook.stdout.read()
    assert hook.wait(timeout=30) == 0
    return json.loads(out)["hookSpecificOutput"]


def test_two_clients_answer_one_claude_approval(agent_path, workspace, short_home):
    cache = os.path.join(short_home, ".cache")
    agent = NetworkAgent(workspace, env={"HOME": short_home, "XDG_CACHE_HOME": cache})

    async def go():
        async with agent.connect() as conn_a, agent.connect() as conn_b:
            a, b = AgentSocket(conn_a), AgentSocket(conn_b)
            await settle(a)
            await settle(b)
            hook = ask_hook(agent_path, agent, cache)
            _, ask = await a.wait_event(is_request)
            await b.wait_event(is_request)
            assert ask["id"].startswith("claude-approval-")
            assert a.events[0]["harness"] == "claude"

            answers = await asyncio.gather(
                a.call("codexReply", {"id": ask["id"], "result": {"decision": "accept"}}),
                b.call("codexReply", {"id": ask["id"], "result": {"decision": "decline"}}))
            won = [x["ok"] for x in answers]
            assert sorted(won) == [False, True], answers
            lost = answers[won.index(False)]
            assert lost["error"] == {"code": "not_found", "retryable": False,
                                     "message": f"request {ask['id']} was already answered"}
            decision = await asyncio.get_running_loop().run_in_executor(None, hook_decision, hook)
            assert decision["permissionDecision"] == ("allow" if won[0] else "deny")
            for client in (a, b):
                _, done = await client.wait_event(resolved(ask["id"]))
                assert done["params"]["threadId"] == "S"
            assert [e["harness"] for e in a.events] == ["claude", "claude"]

    try:
        run(go())
    finally:
        agent.close()


def test_relay_reconnection_brings_the_waiting_approval_again(agent_env, agent_path, workspace,
                                                               short_home):
    cache = os.path.join(short_home, ".cache")

    def requests_in(frames):
        return [e["message"] for e in frames.events
                if e.get("type") == "codexEvent" and is_request(e["message"])]

    async def go():
        async with TestRelay() as relay:
            agent = start_agent(agent_env, workspace, relay.url("/relay/v2"),
                                HOME=short_home, XDG_CACHE_HOME=cache)
            try:
                ipad = Ipad()
                conn = await relay.next_connection()
                frames = AgentFrames(conn, ipad)
                hook = ask_hook(agent_path, agent, cache)
                await frames.pump_until(lambda: requests_in(frames))
                ask = requests_in(frames)[0]

                # The relay connection drops: whatever the iPad missed meanwhile, the new
                # connection is sent what still waits, before any hello.
                conn.drop()
                conn2 = await relay.next_connection()
                frames2 = AgentFrames(conn2, ipad)
                await frames2.pump_until(lambda: requests_in(frames2))
                assert requests_in(frames2) == [ask]

                # The iPad's own reconnection to the relay is invisible here: its hello is.
                hello_text = json.dumps({"type": "clientHello", "requestId": "h", "payload": HELLO})
                await conn2.send(ipad.frame(hello_text))
                await frames2.answer("h")
                await frames2.pump_until(lambda: len(requests_in(frames2)) == 2)
                assert requests_in(frames2) == [ask, ask]

                request_id, text = ipad.request(
                    "codexReply", {"id": ask["id"], "result": {"decision": "accept"}})
                await conn2.send(ipad.frame(text))
                assert (await frames2.answer(request_id))["ok"] is True
                decision = await asyncio.get_running_loop().run_in_executor(
                    None, hook_decision, hook)
                assert decision["permissionDecision"] == "allow"
                await frames2.pump_until(lambda: any(
                    resolved(ask["id"])(e["message"]) for e in frames2.events
                    if e.get("type") == "codexEvent"))
            finally:
                agent.close()

    run(go())

"""Codex traffic over a WebSocket with a scripted stand-in `codex` (runs everywhere, unlike the
real-tool tests): events and Codex's own requests reach the client, the client's reply reaches
Codex, working folders outside the workspaces are refused before anything is started."""
import json
import os

import pytest

from codex_support import AgentSocket, write_executable
from ws_support import NetworkAgent, run

STAND_IN = r'''#!/usr/bin/python3
import json, os, sys
log = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "received.jsonl"), "a")
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    log.write(line); log.flush()
    msg = json.loads(line)
    if "id" not in msg or "method" not in msg:
        continue
    if msg["method"] == "thread/start":
        send({"id": msg["id"], "result": {"thread": {"id": "t1"}, "cwd": msg["params"]["cwd"]}})
        send({"method": "thread/started", "params": {"thread": {"id": "t1"}}})
        send({"method": "item/commandExecution/requestApproval", "id": 0, "params": {"command": "ls <&>"}})
    else:
        send({"id": msg["id"], "result": {}})
'''


@pytest.fixture
def agent(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (tmp_path / "bin").mkdir()
    write_executable(str(tmp_path / "bin" / "codex"), STAND_IN)
    a = NetworkAgent(ws, env={"PATH": f"{tmp_path / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    yield a, ws, tmp_path / "bin" / "received.jsonl"
    a.close()


def test_events_requests_and_replies_over_a_socket(agent):
    a, ws, received = agent

    async def go():
        async with a.connect() as conn, a.connect() as other:
            client = AgentSocket(conn)
            watcher = AgentSocket(other)
            assert (await watcher.call("ping", None))["ok"] is True  # registered before the events
            link = ws.parent / "link"
            link.symlink_to(ws)
            answer = await client.codex("thread/start", {"cwd": str(link) + "/new"})
            assert answer["ok"] is True, answer
            assert answer["payload"]["message"]["result"]["cwd"] == str(ws.resolve()) + "/new"
            _, ask = await client.wait_event(lambda m: m.get("id") == 0)
            assert ask["params"]["command"] == "ls <&>"
            # Every socket session gets the events, without a harness.
            await watcher.wait_event(lambda m: m.get("method") == "thread/started")
            assert all("harness" not in e for e in watcher.events)
            reply = await client.call("codexReply", {"id": 0, "result": {"decision": "accept"}})
            assert reply["payload"] == {"message": {"ok": True}}
            refused = await client.codex("turn/start", {"cwd": "/etc", "threadId": "t1"})
            assert refused["ok"] is False and refused["error"]["code"] == "path_not_allowed"
            assert refused["error"]["details"] == {"path": "/etc"}
            status = await client.codex("codex/status")
            assert status["payload"]["message"]["ready"] is True

    run(go())
    lines = [json.loads(line) for line in received.read_text().splitlines()]
    assert [m.get("method") for m in lines[:2]] == ["initialize", "initialized"]
    assert {"id": 0, "result": {"decision": "accept"}} in lines
    assert not any(m.get("method") == "turn/start" for m in lines)

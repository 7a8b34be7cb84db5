"""The agent driving the real Codex app-server (version pinned in peers/install.sh), offline:
the tests run inside a network namespace that has only a loopback interface, with a fake
Responses API server for the model. Turn events reach the WebSocket client as "codexEvent"; an
approval request does too, and the client's "codexReply" decides whether the command runs."""
import asyncio
import os

import pytest

from codex_support import AgentSocket, FakeModelServer, codex_home, codex_wrapper, ensure_real_codex
from loopback_netns import only_in_namespace, rerun_in_loopback_namespace
from ws_support import NetworkAgent, run


def test_real_codex_in_a_loopback_namespace():
    """Runs this file's tests again inside `unshare -n` (outside it, only this one runs)."""
    if ensure_real_codex() is None:
        pytest.skip("the pinned @openai/codex could not be installed (npm registry unreachable?)")
    rerun_in_loopback_namespace(__file__, 3)


@pytest.fixture
def codex_agent(tmp_path):
    only_in_namespace()
    real = ensure_real_codex()
    model = FakeModelServer(tmp_path / "model.log")
    ws = tmp_path / "ws"
    ws.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    env = {
        "PATH": codex_wrapper(str(tmp_path / "bin"), real) + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "CODEX_HOME": codex_home(str(tmp_path / "codex-home"), model.port),
    }
    agent = NetworkAgent(ws, env=env)
    yield agent, ws
    agent.close()
    model.close()


async def start_thread(client, ws):
    answer = await client.codex("thread/start", {"cwd": str(ws)})
    assert answer["ok"] is True, answer
    return answer["payload"]["message"]["result"]["thread"]["id"]


def turn_completed(thread_id):
    return lambda m: m.get("method") == "turn/completed" and m.get("params", {}).get("threadId") == thread_id


def test_text_turn_events_reach_the_client(codex_agent):
    agent, ws = codex_agent

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            thread_id = await start_thread(client, ws)
            answer = await client.codex("turn/start", {"threadId": thread_id,
                                                       "input": [{"type": "text", "text": "Say hello"}]})
            assert answer["ok"] is True, answer
            await client.wait_event(turn_completed(thread_id))
            messages = [e["message"] for e in client.events]
            assert all("harness" not in e for e in client.events)
            methods = [m.get("method") for m in messages]
            assert "turn/started" in methods
            deltas = "".join(m["params"]["delta"] for m in messages if m.get("method") == "item/agentMessage/delta")
            assert deltas == "Hello from the fake model."
            status = await client.codex("codex/status")
            assert status["payload"]["message"]["running"] is True
            assert status["payload"]["message"]["ready"] is True

    run(go())


@pytest.mark.parametrize("decision,runs", [("accept", True), ("decline", False)])
def test_command_approval_decided_by_codex_reply(codex_agent, decision, runs):
    agent, ws = codex_agent
    marker = ws / "ran.txt"

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            thread_id = await start_thread(client, ws)
            answer = await client.codex("turn/start", {"threadId": thread_id, "input": [
                {"type": "text", "text": f"RUN: touch {marker}"}]})
            assert answer["ok"] is True, answer
            _, ask = await client.wait_event(lambda m: m.get("method") == "item/commandExecution/requestApproval")
            assert "touch" in str(ask["params"].get("command"))
            assert not marker.exists()
            reply = await client.call("codexReply", {"id": ask["id"], "result": {"decision": decision}})
            assert reply["ok"] is True and reply["payload"] == {"message": {"ok": True}}, reply
            await client.wait_event(lambda m: m.get("method") == "serverRequest/resolved")
            await client.wait_event(turn_completed(thread_id))

    run(go())
    assert marker.exists() is runs

"""The agent driving the real Claude Code (version pinned in peers/install.sh), offline: the tests
run inside a network namespace that has only a loopback interface, with a fake Messages API
server for the model. Requests carry the "claude" harness; turn events and the pre-tool hook's
approval requests reach the WebSocket client as "codexEvent" with harness "claude", and the
client's "codexReply" decides whether Claude's Bash command runs."""
import json
import os
import re

import pytest

from claude_support import (FAKE_DESCRIPTION, FAKE_TEXT, ClaudeSocket, ShortHome, claude_bin, claude_env,
                            ensure_real_claude, fake_final_text, fake_messages_server, session_folder,
                            turn_text)
from loopback_netns import only_in_namespace, rerun_in_loopback_namespace
from ws_support import NetworkAgent, run

APPROVAL = "item/commandExecution/requestApproval"


def test_real_claude_in_a_loopback_namespace():
    """Runs this file's tests again inside `unshare -n` (outside it, only this one runs)."""
    if ensure_real_claude() is None:
        pytest.skip("the pinned @anthropic-ai/claude-code could not be installed (npm registry unreachable?)")
    rerun_in_loopback_namespace(__file__, 5)


class ClaudeRig:
    """The agent, its workspace and home, and the fake model's request log."""

    def __init__(self, tmp_path, real):
        self.model_log = tmp_path / "model.log"
        self.model = fake_messages_server(self.model_log)
        self.ws = tmp_path / "ws"
        self.ws.mkdir()
        self.home = ShortHome()
        self.env = claude_env(claude_bin(str(tmp_path / "bin"), real), self.home.path, self.model.port)
        try:
            self.agent = NetworkAgent(self.ws, env=self.env)
        except BaseException:
            self.model.close()
            self.home.close()
            raise

    def restart_agent(self):
        self.agent.close()
        self.agent = NetworkAgent(self.ws, env=self.env)

    def model_requests(self):
        lines = self.model_log.read_text().splitlines() if self.model_log.exists() else []
        return [json.loads(line) for line in lines]

    def close(self):
        self.agent.close()
        self.model.close()
        self.home.close()


@pytest.fixture
def rig(tmp_path):
    only_in_namespace()
    rig = ClaudeRig(tmp_path, ensure_real_claude())
    yield rig
    rig.close()


def events_of(client, method, thread_id, start=0, end=None):
    return [m for m in client.messages(start, end)
            if m.get("method") == method and m.get("params", {}).get("threadId") == thread_id]


def test_text_turn_streams_deltas_and_completes(rig):
    async def go():
        async with rig.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread = await client.start_thread(rig.ws)
            assert thread["source"] == "claude" and thread["title"] == "Claude"
            assert thread["cwd"] == str(rig.ws)
            thread_id = thread["id"]
            assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", thread_id)
            await client.start_turn(thread_id, "Say hello")
            end, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last
            assert all(e.get("harness") == "claude" for e in client.events)
            messages = client.messages(0, end + 1)
            started = events_of(client, "turn/started", thread_id)
            assert len(started) == 1 and started[0]["params"]["turnId"] == last["params"]["turnId"]
            assert turn_text(messages) == FAKE_TEXT
            status = await client.claude("codex/status")
            assert status["payload"]["message"]["ready"] is True
            assert status["payload"]["message"]["threads"] == 1

    run(go())


@pytest.mark.parametrize("decision,runs", [("accept", True), ("decline", False)])
def test_bash_approval_decided_by_codex_reply(rig, decision, runs):
    marker = rig.ws / "ran.txt"

    async def go():
        async with rig.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(rig.ws))["id"]
            await client.start_turn(thread_id, f"RUN: touch {marker}")
            index, ask = await client.wait_event(lambda m: m.get("method") == APPROVAL)
            assert client.events[index]["harness"] == "claude"
            assert ask["id"].startswith("claude-approval-")
            params = ask["params"]
            assert params["threadId"] == thread_id
            assert params["toolName"] == "Bash" and params["permissionSource"] == "claudeHook"
            assert params["command"] == f"touch {marker}"
            assert params["reason"] == FAKE_DESCRIPTION
            assert params["cwd"] == str(rig.ws)
            assert not marker.exists()
            reply = await client.call("codexReply", {"id": ask["id"], "result": {"decision": decision}})
            assert reply["ok"] is True and reply["payload"] == {"message": {"ok": True}}, reply
            end, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last
            messages = client.messages(0, end + 1)
            call = [m for m in messages if m.get("method") == "item/commandExecution/outputDelta"]
            assert call and call[0]["params"]["text"] == f"$ touch {marker}"
            assert any(m.get("method") == "item/completed" and m["params"]["itemId"] == call[0]["params"]["itemId"]
                       for m in messages)
            # The model heard whether the tool ran.
            assert turn_text(messages) == fake_final_text(is_error=not runs)

    run(go())
    assert marker.exists() is runs


def test_accept_for_session_is_not_asked_again_in_the_next_turn(rig):
    first, second = rig.ws / "first.txt", rig.ws / "second.txt"

    async def go():
        async with rig.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(rig.ws))["id"]
            await client.start_turn(thread_id, f"RUN: touch {first}")
            _, ask = await client.wait_event(lambda m: m.get("method") == APPROVAL)
            reply = await client.call("codexReply", {"id": ask["id"], "result": {"decision": "acceptForSession"}})
            assert reply["payload"] == {"message": {"ok": True}}, reply
            end, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last
            assert first.exists()

            await client.wait_idle()
            await client.start_turn(thread_id, f"RUN: touch {second}")
            end2, last2 = await client.turn_end(thread_id, start=end + 1)
            assert last2["method"] == "turn/completed", last2
            second_turn = client.messages(end + 1, end2 + 1)
            assert not [m for m in second_turn if m.get("method", "").endswith("requestApproval")]
            assert turn_text(second_turn) == fake_final_text(is_error=False)

    run(go())
    assert second.exists()
    # The second turn resumed the same Claude session: the model saw the first turn's words.
    second_turn = [json.dumps(r["body"].get("messages")) for r in rig.model_requests()
                   if r["body"] and f"RUN: touch {second}" in json.dumps(r["body"].get("messages"))]
    assert second_turn and all(f"RUN: touch {first}" in m for m in second_turn)


def test_history_is_read_back_from_the_session_file(rig):
    async def go():
        async with rig.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(rig.ws))["id"]
            await client.start_turn(thread_id, "Say hello")
            _, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last
            return thread_id

    thread_id = run(go())
    assert os.path.exists(os.path.join(session_folder(rig.home.path, rig.ws), thread_id + ".jsonl"))
    # A fresh agent knows the thread only from Claude Code's session file.
    rig.restart_agent()

    async def read_back():
        async with rig.agent.connect() as conn:
            client = ClaudeSocket(conn)
            listed = await client.claude("thread/list", {})
            threads = listed["payload"]["message"]["result"]["threads"]
            mine = [t for t in threads if t["id"] == thread_id]
            assert len(mine) == 1, threads
            assert mine[0]["source"] == "claude" and mine[0]["cwd"] == str(rig.ws)
            assert mine[0]["preview"] == "Say hello"

            read = await client.claude("thread/read", {"threadId": thread_id})
            result = read["payload"]["message"]["result"]
            assert result["thread"]["id"] == thread_id and result["thread"]["cwd"] == str(rig.ws)
            chats = [(m["role"], m["text"]) for m in result["messages"] if m["kind"] == "chat"]
            assert chats == [("user", "Say hello"), ("assistant", FAKE_TEXT)]

            page = await client.claude("thread/turns/list", {"threadId": thread_id, "limit": 1})
            items = page["payload"]["message"]["result"]["items"]
            assert [(i["role"], i["text"]) for i in items] == [("assistant", FAKE_TEXT)]
            assert page["payload"]["message"]["result"]["nextCursor"] == "1"

    run(read_back())

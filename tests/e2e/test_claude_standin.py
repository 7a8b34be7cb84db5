"""Claude Code traffic over a WebSocket with the scripted stand-in fake_claude.py as `claude`
(runs everywhere, unlike the real-tool tests): the command line and environment of each turn,
turns that die or print rubbish, tools the bridge refuses, questions put to the user, and the
pre-tool hook going through the agent's approval broker."""
import asyncio
import json
import os
import time

import pytest

from claude_support import HERE, ClaudeSocket, ShortHome, claude_bin, claude_env, turn_text
from ws_support import NetworkAgent, run

STAND_IN_TEXT = "Hello from the stand-in."
TOOL_ID = "toolu_standin_1"


class StandIn:
    def __init__(self, tmp_path):
        self.ws = tmp_path / "ws"
        self.ws.mkdir()
        self.log = tmp_path / "claude.log"
        self.home = ShortHome()
        env = claude_env(claude_bin(str(tmp_path / "bin"), os.path.join(HERE, "fake_claude.py")), self.home.path)
        env["FAKE_CLAUDE_LOG"] = str(self.log)
        try:
            self.agent = NetworkAgent(self.ws, env=env)
        except BaseException:
            self.home.close()
            raise

    def entries(self, kind=None):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [e for e in map(json.loads, lines) if kind is None or e["kind"] == kind]

    def stdin_of(self, pid):
        return [json.loads(e["line"]) for e in self.entries("stdin") if e["pid"] == pid]

    def close(self):
        self.agent.close()
        self.home.close()


@pytest.fixture
def standin(tmp_path):
    s = StandIn(tmp_path)
    yield s
    s.close()


async def one_turn(client, ws, text, **params):
    """Starts a thread and a turn; returns the thread id, the turn's messages and its last one."""
    thread_id = (await client.start_thread(ws))["id"]
    start = len(client.events)
    await client.start_turn(thread_id, text, **params)
    end, last = await client.turn_end(thread_id, start=start)
    return thread_id, client.messages(start, end + 1), last


def user_line(text):
    return {"type": "user", "message": {"role": "user", "content": [{"type": "text", "text": text}]}}


async def async_wait_for(predicate, timeout=30):
    end = time.time() + timeout
    while time.time() < end and not predicate():
        await asyncio.sleep(0.1)
    return predicate()


def wait_for(predicate, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def test_turn_command_line_environment_and_input(standin):
    ws = str(standin.ws)

    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(ws, model="claude-opus-4-7"))["id"]
            for params in ({"effort": "high"}, {"effort": "HIGH", "approvalPolicy": "never"}):
                await client.wait_idle()
                start = len(client.events)
                await client.start_turn(thread_id, "Say hello", **params)
                end, last = await client.turn_end(thread_id, start=start)
                assert last["method"] == "turn/completed", last
                assert turn_text(client.messages(start, end + 1)) == STAND_IN_TEXT
            # turn/completed comes with the result, before the stand-in sees its input close.
            await client.wait_idle()
            return thread_id

    thread_id = run(go())
    first, second = standin.entries("start")
    common = ["-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
              "--include-partial-messages", "--model", "claude-opus-4-7"]
    settings = first["argv"][-1]
    assert first["argv"] == common + ["--effort", "high", "--add-dir", ws, "--session-id", thread_id,
                                      "--permission-mode", "default", "--settings", settings]
    hook = json.loads(settings)["hooks"]["PreToolUse"][0]["hooks"][0]
    assert hook["type"] == "command" and hook["command"].endswith("' agent-approval-hook")
    # The second turn resumes the session; "never" asks for no approvals, so no hook either, and an
    # effort in other letter case is not passed on.
    assert second["argv"] == common + ["--add-dir", ws, "--resume", thread_id, "--permission-mode", "bypassPermissions"]
    for start in (first, second):
        assert start["cwd"] == ws
        assert start["socket"] and os.path.exists(start["socket"])
        assert standin.stdin_of(start["pid"]) == [user_line("Say hello")]
    assert len(standin.entries("stdin closed")) == 2


def test_process_dying_mid_turn_fails_the_turn_and_the_thread_goes_on(standin):
    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id, messages, last = await one_turn(client, standin.ws, "DIE")
            assert last["method"] == "turn/failed", last
            assert last["params"]["text"].startswith("Claude Code exited with error: "), last
            assert turn_text(messages) == "partial"
            assert not [m for m in messages if m.get("method") == "turn/completed"]
            await client.wait_idle()
            start = len(client.events)
            await client.start_turn(thread_id, "Say hello")
            _, again = await client.turn_end(thread_id, start=start)
            assert again["method"] == "turn/completed", again

    run(go())


def test_lines_that_are_not_records_are_skipped(standin):
    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            _, messages, last = await one_turn(client, standin.ws, "GARBAGE")
            assert last["method"] == "turn/completed", last
            assert turn_text(messages) == "y" * 200000 + "Still here."

    run(go())


def test_a_line_over_the_limit_fails_the_turn_without_leaving_claude_blocked(standin):
    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            _, _, last = await one_turn(client, standin.ws, "HUGE")
            assert last["method"] == "turn/failed", last

    run(go())
    pid = standin.entries("start")[0]["pid"]

    def ended():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    assert wait_for(ended, timeout=10), "the stand-in is still running: blocked on its output?"


@pytest.mark.parametrize("tool,reason", [
    ("Task", "Wendloft does not expose Claude task management tools yet."),
    ("Frobnicate", "This Claude tool is not in Wendloft's compatibility map yet, so the bridge returned a "
                   "controlled error instead of leaving the turn blocked."),
], ids=["Task", "unlisted"])
def test_unsupported_tool_gets_an_error_tool_result(standin, tool, reason):
    text = f"Wendloft does not support Claude tool {tool} yet. {reason}"

    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id, messages, last = await one_turn(client, standin.ws, f"TOOL: {tool}")
            assert last["method"] == "turn/completed", last
            outputs = [m["params"] for m in messages if m.get("method") == "item/toolCall/outputDelta"]
            assert [(p["itemId"], p["text"]) for p in outputs] == [(TOOL_ID, tool), (TOOL_ID, text)]
            assert all(p["threadId"] == thread_id and "path" not in p for p in outputs)
            assert any(m.get("method") == "item/completed" and m["params"]["itemId"] == TOOL_ID for m in messages)

    run(go())
    pid = standin.entries("start")[0]["pid"]
    assert standin.stdin_of(pid)[1:] == [{"type": "user", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": TOOL_ID, "content": text, "is_error": True}]}}]


@pytest.mark.parametrize("result,content,is_error", [
    ({"input": "blue"}, "blue", False),
    ({"answers": {"Favourite colour?": "blue"}}, {"Favourite colour?": "blue"}, False),
    ({}, "No input was provided.", True),
], ids=["input", "answers", "empty"])
def test_ask_user_question_reaches_the_client_and_its_answer_reaches_claude(standin, result, content, is_error):
    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(standin.ws))["id"]
            await client.start_turn(thread_id, "ASK")
            index, ask = await client.wait_event(lambda m: m.get("method") == "item/tool/requestUserInput")
            assert client.events[index]["harness"] == "claude"
            assert ask["id"] == f"claude-user-input:{thread_id}:{TOOL_ID}"
            params = ask["params"]
            assert params["threadId"] == thread_id and params["itemId"] == TOOL_ID and params["turnId"]
            assert params["permissionSource"] == "claudeTool"
            assert params["prompt"] == "Claude needs input to continue.\n\n1. Favourite colour?\n- blue: like the sea"
            reply = await client.call("codexReply", {"id": ask["id"], "result": result})
            assert reply["ok"] is True and reply["payload"] == {"message": {"ok": True}}, reply
            _, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last
            # The answered question is withdrawn from every client, and a second answer refused
            # before it could reach Claude (whose input is closed by now anyway).
            await client.wait_event(lambda m: m.get("method") == "serverRequest/resolved"
                                    and m["params"] == {"requestId": ask["id"], "threadId": thread_id})
            assert await async_wait_for(lambda: standin.entries("stdin closed"))
            late = await client.call("codexReply", {"id": ask["id"], "result": result})
            assert late["ok"] is False, late
            assert late["error"]["code"] == "not_found", late
            assert late["error"]["message"] == f"request {ask['id']} was already answered", late

    run(go())
    pid = standin.entries("start")[0]["pid"]
    (block,) = standin.stdin_of(pid)[1]["message"]["content"]
    written = block["content"] if isinstance(content, str) else json.loads(block["content"])
    assert (block["type"], block["tool_use_id"], written, block["is_error"]) == \
        ("tool_result", TOOL_ID, content, is_error)


@pytest.mark.parametrize("decision,allowed,reason", [
    ("ACCEPT", "allow", "approved"),
    ("decline", "deny", "declined"),
])
def test_pre_tool_hook_asks_the_client_through_the_broker(standin, decision, allowed, reason):
    target = standin.ws / "notes.txt"

    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(standin.ws))["id"]
            await client.start_turn(thread_id, "HOOK: Read " + json.dumps({"file_path": f" {target} "}))
            index, ask = await client.wait_event(lambda m: m.get("method", "").endswith("requestApproval"))
            assert client.events[index]["harness"] == "claude"
            assert ask["method"] == "item/fileRead/requestApproval"
            assert ask["id"].startswith("claude-approval-")
            assert ask["params"] == {"threadId": thread_id, "toolName": "Read", "permissionSource": "claudeHook",
                                     "cwd": str(standin.ws), "path": str(target),
                                     "reason": "Claude wants to use Read"}
            reply = await client.call("codexReply", {"id": ask["id"], "result": {"decision": decision}})
            assert reply["payload"] == {"message": {"ok": True}}, reply
            _, last = await client.turn_end(thread_id)
            assert last["method"] == "turn/completed", last

    run(go())
    (hook,) = standin.entries("hook")
    assert hook["status"] == 0
    assert json.loads(hook["stdout"]) == {"hookSpecificOutput": {
        "hookEventName": "PreToolUse", "permissionDecision": allowed, "permissionDecisionReason": reason}}


def test_an_unanswered_question_waits_for_a_late_client_until_its_turn_ends(standin):
    hello = json.dumps({"type": "clientHello", "requestId": "hello",
                        "payload": {"supportedProtocolVersions": [1]}})

    async def hello_and_settle(conn, client):
        await conn.send(hello)
        assert (await client.call("ping", None))["ok"] is True  # the replay is queued before it

    async def go():
        async with standin.agent.connect() as conn:
            client = ClaudeSocket(conn)
            thread_id = (await client.start_thread(standin.ws))["id"]
            await client.start_turn(thread_id, "ASK")
            _, ask = await client.wait_event(lambda m: m.get("method") == "item/tool/requestUserInput")
            async with standin.agent.connect() as late_conn:
                late = ClaudeSocket(late_conn)
                await hello_and_settle(late_conn, late)
                assert late.messages() == [ask]
                # The turn ends unanswered: the question is withdrawn from everyone.
                stopped = await client.claude("turn/interrupt", {"threadId": thread_id})
                assert stopped["ok"] is True, stopped
                for c in (client, late):
                    await c.wait_event(lambda m: m.get("method") == "serverRequest/resolved"
                                       and m["params"] == {"requestId": ask["id"], "threadId": thread_id})
                # The turn's own end follows the withdrawal; a client that connects before it is
                # sent would see it live.
                await client.wait_event(lambda m: m.get("method") in ("turn/completed", "turn/failed"))
            async with standin.agent.connect() as later_conn:
                later = ClaudeSocket(later_conn)
                await hello_and_settle(later_conn, later)
                assert later.messages() == []
                refused = await later.call("codexReply", {"id": ask["id"], "result": {"input": "blue"}})
                assert refused["ok"] is False and refused["error"]["code"] == "not_found", refused

    run(go())

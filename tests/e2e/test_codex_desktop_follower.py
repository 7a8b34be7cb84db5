"""The desktop action follower against a stand-in for the Codex desktop app's IPC socket: pending
desktop requests reach every client marked "desktopIPCApproval", answers go back to the desktop
as IPC requests, requests that disappear are withdrawn, and bad frames, a silent or vanishing
desktop and a socket folder others may write to are handled without a crash or a leak."""
import asyncio
import os
import shutil
import struct
import tempfile
import time

import pytest

from codex_support import AgentSocket, write_executable
from fake_codex_desktop import FakeCodexDesktop, frame
from ws_support import NetworkAgent, rss_kib, run

# A `codex` stand-in: thread/read answers a thread whose turns hold the requests the test put in
# the thread id ("seeded-..."), and fails for ids starting with "nostate".
CODEX_STAND_IN = r'''#!/usr/bin/python3
import json, sys
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg or "method" not in msg:
        continue
    tid = (msg.get("params") or {}).get("threadId", "")
    if msg["method"] in ("thread/read", "thread/resume"):
        if tid.startswith("nostate"):
            send({"id": msg["id"], "error": {"code": -32600, "message": "no such thread"}})
            continue
        items = []
        if tid.startswith("seeded"):
            items = [{"approvalRequest": {"id": 41, "method": "item/fileChange/requestApproval",
                                          "params": {"reason": "seeded"}}}]
        send({"id": msg["id"], "result": {"thread": {"id": tid, "turns": [{"items": items}]}}})
    else:
        send({"id": msg["id"], "result": {}})
'''

COMMAND = "item/commandExecution/requestApproval"
QUESTION = "item/tool/requestUserInput"


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


async def settled_counts(pid, expected, limit=5.0):
    """The thread and descriptor counts once they equal `expected`, or as last seen after
    `limit` seconds (a connection attempt ends on its own thread, shortly after the answer)."""
    end = time.time() + limit
    seen = counts(pid)
    while seen != expected and time.time() < end:
        await asyncio.sleep(0.05)
        seen = counts(pid)
    return seen


@pytest.fixture
def setup(tmp_path, request):
    # A short folder: socket paths are limited to about 100 bytes.
    short = tempfile.mkdtemp(prefix="wl-ipc-", dir="/tmp")
    mode = getattr(request, "param", 0o700)
    desktop = FakeCodexDesktop(short, folder_mode=mode)
    ws = tmp_path / "ws"
    ws.mkdir()
    (tmp_path / "bin").mkdir()
    write_executable(str(tmp_path / "bin" / "codex"), CODEX_STAND_IN)
    agent = NetworkAgent(ws, env={"TMPDIR": short,
                                  "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin",
                                  "CODEX_HOME": str(tmp_path / "codex-home")})
    yield agent, desktop
    agent.close()
    desktop.close()
    shutil.rmtree(short, ignore_errors=True)


async def open_thread(client, desktop, thread_id):
    answer = await client.codex("thread/read", {"threadId": thread_id})
    return answer


async def connected(desktop):
    init = None
    while init is None:  # skips the ends of earlier connections
        init = desktop.next_message(where=lambda m: m.get("method") == "initialize")
    assert init["sourceClientId"] == "initializing-client"
    assert init["version"] == 1 and init["params"] == {"clientType": "vantrel-host"}
    return init


async def barrier(desktop, request_id):
    """Returns once the agent has handled everything the desktop sent before: a discovery
    request is answered on the same reading thread, in order."""
    desktop.send({"type": "client-discovery-request", "requestId": request_id})
    skipped = []

    def is_answer(m):
        if m.get("type") == "client-discovery-response":
            return True
        skipped.append(m)
        return False

    answer = desktop.next_message(where=is_answer)
    assert answer == {"type": "client-discovery-response", "requestId": request_id,
                      "response": {"canHandle": False}}
    return skipped


def shown(client, key):
    return [e["message"] for e in client.events if e["message"].get("id") == key]


def resolved(client, key):
    return [e["message"] for e in client.events
            if e["message"].get("method") == "serverRequest/resolved"
            and e["message"]["params"]["requestId"] == key]


def test_desktop_requests_are_shown_answered_and_withdrawn(setup):
    agent, desktop = setup

    async def go():
        async with agent.connect() as c1, agent.connect() as c2:
            client, other = AgentSocket(c1), AgentSocket(c2)
            assert (await other.call("ping", None))["ok"] is True
            assert (await open_thread(client, desktop, "th1"))["ok"] is True
            await connected(desktop)
            desktop.broadcast_change("th1", {"type": "snapshot", "conversationState": {"requests": [
                {"id": 12, "method": COMMAND, "params": {"command": "ls"}},
                {"id": "q1", "method": QUESTION, "params": {"questions": []}},
                {"id": 3, "method": "item/fileChange/requestApproval", "completed": True},
                {"id": 4, "method": "item/other/thing"},
            ]}})
            _, ask = await client.wait_event(lambda m: m.get("id") == "12")
            assert ask == {"id": "12", "method": COMMAND, "params": {
                "command": "ls", "threadId": "th1", "approvalSource": "desktopIPCApproval"}}
            await client.wait_event(lambda m: m.get("id") == "q1")
            await other.wait_event(lambda m: m.get("id") == "q1")  # every client sees them
            assert all("harness" not in e for e in other.events)

            bad = await client.call("codexReply", {"id": 12, "result": {"decision": "approve"}})
            assert bad["ok"] is False and bad["error"]["message"] == "invalid desktop Codex approval response"
            desktop.reply_mode = "error"
            refused = await client.call("codexReply", {"id": "12", "result": {"decision": "accept"}})
            assert refused["ok"] is False and refused["error"]["message"] == "the desktop refused"
            desktop.next_message(where=lambda m: m.get("method") == "thread-follower-command-approval-decision")
            desktop.reply_mode = "ok"
            ok = await client.call("codexReply", {"id": 12, "result": {"decision": "accept"}})
            assert ok["ok"] is True, ok
            sent = desktop.next_message(where=lambda m: m.get("method") == "thread-follower-command-approval-decision")
            assert sent["params"] == {"conversationId": "th1", "requestId": "12", "decision": "accept"}
            assert sent["sourceClientId"] == "desktop-client-7" and sent["version"] == 1
            await client.wait_event(lambda m: m.get("method") == "serverRequest/resolved")
            assert resolved(client, "12")[0]["params"] == {"requestId": "12", "threadId": "th1"}
            # Answered once: a second reply is no longer the desktop's and goes on to Codex.
            await client.call("codexReply", {"id": 12, "result": {"decision": "accept"}})
            assert await barrier(desktop, "b0") == []

            ok = await client.call("codexReply", {"id": "q1", "result": {"input": "  yes  "}})
            assert ok["ok"] is True, ok
            sent = desktop.next_message(where=lambda m: m.get("method") == "thread-follower-submit-user-input")
            assert sent["params"] == {"conversationId": "th1", "requestId": "q1",
                                      "response": {"answers": {"input": "yes"}}}

            # A request added by a patch is shown once; answered on the Mac, it is withdrawn.
            desktop.broadcast_change("th1", {"type": "patches", "patches": [
                {"op": "add", "path": ["requests", 4], "value": {"id": 20, "method": COMMAND, "params": {}}}]})
            await client.wait_event(lambda m: m.get("id") == "20")
            desktop.broadcast_change("th1", {"type": "patches", "patches": [
                {"op": "replace", "path": ["requests", 4, "params"], "value": {"command": "x"}}]})
            desktop.broadcast_change("th1", {"type": "patches", "patches": [
                {"op": "remove", "path": ["requests", 4]}]})
            await client.wait_event(lambda m: m.get("method") == "serverRequest/resolved"
                                    and m["params"]["requestId"] == "20")
            await barrier(desktop, "b1")
            assert len(shown(client, "20")) == 1 and len(resolved(client, "20")) == 1
            assert len(shown(client, "12")) == 1

            # A thread/read answer seeds the state and its requests are shown.
            await open_thread(client, desktop, "seeded-1")
            _, seeded = await client.wait_event(lambda m: m.get("id") == "41")
            assert seeded["params"] == {"reason": "seeded", "threadId": "seeded-1",
                                        "approvalSource": "desktopIPCApproval"}

    run(go())


def test_patches_without_a_baseline_wait_for_a_snapshot(setup):
    agent, desktop = setup

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            answer = await open_thread(client, desktop, "nostate-1")
            assert answer["ok"] is False  # Codex knows no such thread: no state is seeded
            await connected(desktop)
            desktop.broadcast_change("nostate-1", {"type": "patches", "patches": [
                {"op": "add", "path": ["turns"], "value": []}]})
            desktop.broadcast_change("nostate-1", {"type": "patches", "patches": [
                {"op": "add", "path": ["requests", 0], "value": {"id": 30, "method": COMMAND}}]})
            # Changes for threads no client opened are ignored.
            desktop.broadcast_change("other-thread", {"type": "snapshot", "conversationState": {
                "requests": [{"id": 31, "method": COMMAND}]}})
            await barrier(desktop, "b1")
            assert shown(client, "30") == [] and shown(client, "31") == []
            desktop.broadcast_change("nostate-1", {"type": "SNAPSHOT", "conversation_state": {
                "requests": [{"id": 32, "method": COMMAND, "params": {"threadId": "kept"}}]}})
            _, ask = await client.wait_event(lambda m: m.get("id") == "32")
            assert ask["params"] == {"threadId": "kept", "approvalSource": "desktopIPCApproval"}
            await barrier(desktop, "b2")
            assert shown(client, "30") == []

    run(go())


def test_bad_frames_and_a_silent_or_vanishing_desktop(setup):
    agent, desktop = setup
    pid = agent.pid()

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            await open_thread(client, desktop, "th1")
            await connected(desktop)
            connected_counts = counts(pid)
            desktop.broadcast_change("th1", {"type": "snapshot", "conversationState": {"requests": [
                {"id": 12, "method": COMMAND}]}})
            await client.wait_event(lambda m: m.get("id") == "12")

            # Frames the agent skips; the connection stays up.
            desktop.send_raw(frame(b"not json"))
            desktop.send_raw(frame(b"[1,2,3]"))
            desktop.send({"type": "mystery"})
            desktop.send({"type": "response", "requestId": "nobody-waits", "result": {}})
            desktop.send({"type": "response"})
            desktop.send({"type": "broadcast", "method": "something-else", "params": {}})
            desktop.send({"type": "broadcast", "method": "thread-stream-state-changed", "params": "x"})
            await barrier(desktop, "b1")

            # A desktop that never answers: the reply fails after the time limit and stays pending.
            desktop.reply_mode = "silent"
            timed_out = await client.call("codexReply", {"id": 12, "result": {"decision": "decline"}})
            assert timed_out["ok"] is False
            assert timed_out["error"]["message"] == "desktop IPC request timed out: thread-follower-command-approval-decision"
            desktop.next_message(where=lambda m: m.get("method") == "thread-follower-command-approval-decision")

            # The connection closing under a waiting reply fails it at once.
            pending = asyncio.ensure_future(client.call("codexReply", {"id": 12, "result": {"decision": "decline"}}))
            await asyncio.get_running_loop().run_in_executor(None, lambda: desktop.next_message(
                where=lambda m: m.get("method") == "thread-follower-command-approval-decision"))
            desktop.close_connection()
            closed = await pending
            assert closed["ok"] is False and closed["error"]["message"] == "desktop IPC connection closed"
            idle_counts = (connected_counts[0] - 1, connected_counts[1] - 1)
            assert await settled_counts(pid, idle_counts) == idle_counts

            # Frames of length 0 or above the limit end the connection; the next use reconnects (reading
            # a thread Codex does not know, which leaves the states as they are).
            for bad in (struct.pack("<I", 0), struct.pack("<I", 0xFFFFFFFF), struct.pack("<I", (1 << 28) + 1)):
                desktop.reply_mode = "ok"
                await open_thread(client, desktop, "nostate-reconnect")
                await connected(desktop)
                desktop.send_raw(bad + b"{}")
                assert desktop.next_message(where=lambda m: False if m else True) is None
                assert await settled_counts(pid, idle_counts) == idle_counts

            # A length announcing 256 MiB claims memory only for the bytes that arrive.
            await open_thread(client, desktop, "nostate-reconnect")
            await connected(desktop)
            before = rss_kib(pid)
            desktop.send_raw(struct.pack("<I", 1 << 28) + b"{" * 1000)
            await asyncio.sleep(0.5)
            assert rss_kib(pid) - before < 64 * 1024
            desktop.close_connection()
            assert await settled_counts(pid, idle_counts) == idle_counts

            # With the desktop app gone, replies fail plainly and the request stays pending.
            desktop.server.close()
            os.unlink(desktop.path)
            gone = await client.call("codexReply", {"id": 12, "result": {"decision": "decline"}})
            assert gone["ok"] is False and gone["error"]["message"] == "desktop IPC is not connected"
            assert await settled_counts(pid, idle_counts) == idle_counts
        assert agent.proc.poll() is None

    run(go())


@pytest.mark.parametrize("setup", [0o777], indirect=True)
def test_a_socket_folder_others_may_write_to_is_not_used(setup):
    agent, desktop = setup

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            await open_thread(client, desktop, "th1")
            await asyncio.sleep(1.0)
            assert desktop.connections == 0

    run(go())
    agent.close()
    assert "is writable by others" in agent.proc.stderr.read()

"""The rollout mirror on rollout files the real Codex CLI wrote (version pinned in
peers/install.sh): `codex exec` runs a turn offline against the fake Responses server (the model
asks for a shell command, then answers), inside a loopback-only network namespace. A client that
reads the thread sees the running turn replayed and then what is appended, each message once, also
the records Codex appends when the thread is resumed; hand-written lines add the edge cases."""
import asyncio
import glob
import json
import os
import subprocess
import time

import pytest

from codex_support import AgentSocket, FakeModelServer, codex_home, ensure_real_codex
from loopback_netns import only_in_namespace, rerun_in_loopback_namespace
from ws_support import NetworkAgent, run

COMMAND = "echo hello-from-rollout"


def test_real_rollouts_in_a_loopback_namespace():
    """Runs this file's tests again inside `unshare -n` (outside it, only this one runs)."""
    if ensure_real_codex() is None:
        pytest.skip("the pinned @openai/codex could not be installed (npm registry unreachable?)")
    rerun_in_loopback_namespace(__file__, 3)


class RealCodex:
    """`codex exec` runs against the fake model server, writing rollouts under CODEX_HOME."""

    def __init__(self, tmp_path):
        self.binary = ensure_real_codex()
        self.model = FakeModelServer(tmp_path / "model.log")
        self.home = codex_home(str(tmp_path / "codex-home"), self.model.port)
        with open(os.path.join(self.home, "config.toml"), "a") as f:
            f.write("\n[analytics]\nenabled = false\n")  # else each run waits for an upload
        self.ws = tmp_path / "ws"
        self.ws.mkdir()
        self.user_home = tmp_path / "home"
        self.user_home.mkdir()

    def exec(self, prompt, resume=None, originator=None):
        env = dict(os.environ, CODEX_HOME=self.home, HOME=str(self.user_home))
        if originator:
            env["CODEX_INTERNAL_ORIGINATOR_OVERRIDE"] = originator
        offline = ["--disable", "plugins", "--disable", "remote_plugin", "--skip-git-repo-check"]
        if resume:
            argv = [self.binary, "exec", "resume", *offline, "--dangerously-bypass-approvals-and-sandbox",
                    resume, prompt]
        else:
            argv = [self.binary, "exec", *offline, "-s", "danger-full-access", "-C", str(self.ws), prompt]
        result = subprocess.run(argv, env=env, cwd=str(self.ws), capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr[-3000:]

    def rollouts(self):
        return sorted(glob.glob(os.path.join(self.home, "sessions", "**", "rollout-*.jsonl"), recursive=True),
                      key=os.path.getmtime)

    def close(self):
        self.model.close()


def thread_id_of(path):
    with open(path) as f:
        return json.loads(f.readline())["payload"]["id"]


def records(path):
    with open(path, "rb") as f:
        return [line for line in f.read().split(b"\n") if line]


def record_type(line):
    r = json.loads(line)
    return r["type"], r.get("payload", {}).get("type")


@pytest.fixture
def real(tmp_path):
    only_in_namespace()
    codex = RealCodex(tmp_path)
    codex.exec(f"RUN: {COMMAND}")
    agent = NetworkAgent(codex.ws, env={"CODEX_HOME": codex.home, "PATH": "/usr/bin:/bin"})
    yield codex, agent
    agent.close()
    codex.close()


def of_thread(client, thread_id):
    return [e["message"] for e in client.events if e["message"].get("params", {}).get("threadId") == thread_id]


def methods(messages):
    return [m["method"] for m in messages]


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def test_a_running_turn_is_replayed_then_followed(real):
    codex, agent = real
    path = codex.rollouts()[-1]
    thread_id = thread_id_of(path)
    lines = records(path)
    kinds = [record_type(line) for line in lines]
    # What this Codex writes for the turn: user and agent text as item_completed events and
    # response items, never as user_message or agent_message events.
    assert ("event_msg", "item_completed") in kinds and ("response_item", "message") in kinds
    assert ("event_msg", "user_message") not in kinds and ("event_msg", "agent_message") not in kinds
    done = kinds.index(("event_msg", "task_complete"))
    # Cut the file back to a turn that is still running.
    with open(path, "wb") as f:
        f.write(b"\n".join(lines[:done]) + b"\n")
    pid = agent.pid()

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            await client.codex("thread/read", {"threadId": thread_id})  # no app-server here: an error
            await client.wait_event(lambda m: m.get("method") == "codex/event/agent_message")
            replay = of_thread(client, thread_id)
            assert methods(replay) == [
                "turn/started", "item/reasoning/textDelta", "codex/event/user_message",
                "codex/event/exec_command_begin", "codex/event/exec_command_output_delta",
                "codex/event/exec_command_end", "codex/event/agent_message"]
            turn_id = replay[0]["params"]["turnId"]
            # Every thread the agent needs now exists (the request worker, the mirror's poller).
            before = (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))
            assert replay[2]["params"] == {"threadId": thread_id, "turnId": turn_id, "message": f"RUN: {COMMAND}"}
            begin = replay[3]["params"]
            assert begin["command"] == COMMAND and begin["cwd"] == str(codex.ws) and begin["status"] == "running"
            # The header Codex writes for the model ("Chunk ID", "Wall time", ...) is not shown.
            assert replay[4]["params"]["chunk"] == "hello-from-rollout"
            assert replay[5]["params"]["output"] == "hello-from-rollout"
            assert replay[6]["params"]["message"] == "Command finished."

            # The real completion record, then hand-written ones: a new turn, a record written in
            # two pieces, lines that are not JSON or of unknown types, one over 16 MiB.
            append(path, lines[done] + b"\n")
            await client.wait_event(lambda m: m.get("method") == "turn/completed")
            start = json.dumps({"type": "event_msg", "payload": {"type": "task_started", "turn_id": "u2"}}).encode()
            split = json.dumps({"type": "event_msg", "payload": {"type": "agent_message", "message": "split"}}).encode()
            append(path, start + b"\n" + split[:20])
            await asyncio.sleep(1.0)
            append(path, split[20:] + b"\nnot json at all\n" + b'{"type":"mystery","payload":{}}\n')
            huge = {"type": "event_msg", "payload": {"type": "agent_message", "message": "x" * (17 << 20)}}
            after = {"type": "event_msg", "payload": {"type": "agent_message", "message": "after-huge"}}
            append(path, json.dumps(huge).encode() + b"\n" + json.dumps(after).encode() + b"\n")
            await client.wait_event(lambda m: m.get("params", {}).get("message") == "after-huge", timeout=20)
            await asyncio.sleep(1.5)  # two more polls: nothing else arrives
            followed = of_thread(client, thread_id)[len(replay):]
            assert methods(followed) == ["turn/completed", "turn/started", "item/reasoning/textDelta",
                                         "codex/event/agent_message", "codex/event/agent_message"]
            assert [m["params"].get("message") for m in followed[3:]] == ["split", "after-huge"]

            # A file that vanishes ends the mirror; it leaves no thread or descriptor behind.
            os.unlink(path)
            await asyncio.sleep(1.5)
            assert (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))) == before

    run(go())


def test_records_appended_by_a_resumed_thread_are_followed(real):
    codex, agent = real
    path = codex.rollouts()[-1]
    thread_id = thread_id_of(path)

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            await client.codex("thread/resume", {"threadId": thread_id})
            await asyncio.sleep(1.0)
            assert of_thread(client, thread_id) == []  # the last turn has completed: nothing replayed
            loop = asyncio.get_running_loop()
            await loop.run_in_executor(None, lambda: codex.exec("second question", resume=thread_id))
            assert codex.rollouts()[-1] == path  # resuming appends to the same file
            await client.wait_event(lambda m: m.get("method") == "turn/completed"
                                    and m["params"]["threadId"] == thread_id, timeout=20)
            seen = of_thread(client, thread_id)
            assert methods(seen) == ["turn/started", "item/reasoning/textDelta", "codex/event/user_message",
                                     "codex/event/agent_message", "turn/completed"]
            assert seen[2]["params"]["message"] == "second question"
            assert seen[3]["params"]["message"] == "Hello from the fake model."

    run(go())


def test_a_thread_started_from_a_remote_client_is_not_followed(real):
    codex, agent = real
    codex.exec(f"RUN: {COMMAND}", originator="wendloft_ipad")
    path = codex.rollouts()[-1]
    thread_id = thread_id_of(path)
    lines = records(path)
    done = [record_type(line) for line in lines].index(("event_msg", "task_complete"))
    with open(path, "wb") as f:
        f.write(b"\n".join(lines[:done]) + b"\n")

    async def go():
        async with agent.connect() as conn:
            client = AgentSocket(conn)
            await client.codex("thread/read", {"threadId": thread_id})
            await asyncio.sleep(1.0)
            append(path, lines[done] + b"\n")
            await asyncio.sleep(1.5)
            assert of_thread(client, thread_id) == []

    run(go())

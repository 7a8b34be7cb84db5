"""Terminals over the WebSocket as the iPad uses them: shells in workspaces, typed commands, resize,
clear, reconnects with history, exit, replacement on another workspace, bad input, odd bytes,
floods, and no shell left behind when the agent goes."""
import asyncio
import itertools
import json
import os
import signal
import time

import pytest

from ws_support import NetworkAgent, envelope, run

CLEAR = "\x1b[H\x1b[2J"


@pytest.fixture
def folders(tmp_path):
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    return one, two


@pytest.fixture
def agent(folders):
    a = NetworkAgent(folders[0], extra_args=("--workspace", str(folders[1])))
    yield a
    if a.proc.poll() is None:
        a.close()


class Client:
    """One connection: answers by request id, terminal events in arrival order."""

    _ids = itertools.count()

    def __init__(self, conn):
        self.conn = conn
        self.answers = {}
        self.events = []
        self.data_bytes = {}
        self.changed = asyncio.Condition()
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for text in self.conn:
            msg = json.loads(text)
            async with self.changed:
                if msg.get("type") == "terminalEvent":
                    event = msg["event"]
                    self.events.append(event)
                    tid = event["terminalId"]
                    self.data_bytes[tid] = self.data_bytes.get(tid, 0) + len(event.get("data", ""))
                else:
                    self.answers[msg.get("requestId")] = msg
                self.changed.notify_all()

    async def wait_until(self, predicate, timeout=15):
        async with self.changed:
            await asyncio.wait_for(self.changed.wait_for(predicate), timeout)

    async def call(self, operation, payload=None):
        rid = f"r{next(self._ids)}"
        await self.conn.send(envelope(operation, payload, rid))
        await self.wait_until(lambda: rid in self.answers)
        return self.answers.pop(rid)

    async def ok(self, operation, payload=None):
        answer = await self.call(operation, payload)
        assert answer["ok"] is True, answer
        return answer["payload"]

    def output(self, tid="term-1"):
        return "".join(e.get("data", "") for e in self.events if e["terminalId"] == tid)

    async def wait_output(self, needle, tid="term-1"):
        await self.wait_until(lambda: needle in self.output(tid))

    async def run(self, command, marker, tid="term-1"):
        """Types a command; waits for `marker`, which its echoed text must not contain."""
        await self.ok("terminalInput", {"terminalId": tid, "data": command + "; echo '<'done'>'\n"})
        await self.wait_output(marker, tid)

    async def wait_status(self, status, tid="term-1", **match):
        def seen():
            return any(e["terminalId"] == tid and e["status"] == status
                       and all(e.get(k) == v for k, v in match.items()) for e in self.events)
        await self.wait_until(seen)


async def connected(agent):
    conn = await agent.connect().__aenter__()
    return Client(conn)


def test_a_terminal_session_across_reconnects_and_workspaces(agent, folders):
    one, two = (str(f) for f in folders)

    async def first_visit():
        c = await connected(agent)
        snap = await c.ok("terminalOpen", {"workspaceId": "ws_1", "shell": "/bin/sh"})
        assert (snap["terminalId"], snap["status"], snap["cwd"]) == ("term-1", "running", one)
        assert (snap["cols"], snap["rows"]) == (100, 28) and "history" in snap
        await c.wait_status("running")

        await c.run("echo ab$((1+2))cd", "ab3cd\r\n<done>")
        assert all(e["history"] == "" for e in c.events if e.get("data"))

        resized = await c.ok("terminalResize", {"terminalId": "term-1", "cols": 0, "rows": 30})
        assert (resized["cols"], resized["rows"]) == (100, 30)
        await c.run("stty size", "30 100\r\n<done>")

        cleared = await c.ok("terminalClear", {"terminalId": "term-1"})
        assert cleared["history"] == "" and cleared["data"] == CLEAR
        await c.wait_until(lambda: any(e.get("data") == CLEAR for e in c.events))

        # Output that arrives while no client is connected lands in the history.
        await c.ok("terminalInput", {"terminalId": "term-1", "data": "sleep 0.3; echo while-away\n"})
        await c.conn.close()

    async def second_visit():
        await asyncio.sleep(0.8)
        c = await connected(agent)
        listed = (await c.ok("terminalList"))["terminals"]
        assert [t["terminalId"] for t in listed] == ["term-1"]
        snap = await c.ok("terminalSnapshot", {"terminalId": " "})
        assert snap["status"] == "running"
        assert "while-away\r\n" in snap["history"] and "ab3cd" not in snap["history"]

        # The same id on the other workspace replaces the shell; the old one is seen closed.
        moved = await c.ok("terminalOpen", {"workspaceId": "ws_2", "shell": "/bin/sh"})
        assert (moved["status"], moved["cwd"], moved["history"]) == ("running", two, "")
        await c.wait_status("closed", cwd=one)
        await c.run("pwd", two + "\r\n<done>")

        await c.ok("terminalInput", {"terminalId": "term-1", "data": "echo last; exit\n"})
        await c.wait_status("exited", cwd=two)
        final = [e for e in c.events if e["status"] == "exited"][-1]
        assert "last" in final["history"]
        later = await c.ok("terminalSnapshot", {"terminalId": "term-1"})
        assert later["status"] == "exited" and "last" in later["history"]
        await c.conn.close()

    run(first_visit())
    run(second_visit())


def test_bad_input_gets_clear_answers(agent, folders):
    async def go():
        c = await connected(agent)
        refused = await c.call("terminalInput", {"terminalId": "nope", "data": "x"})
        assert refused["error"]["code"] == "internal_error"
        assert refused["error"]["message"] == "terminal is not running"
        for op, payload in [("terminalResize", {"terminalId": "nope", "cols": 80, "rows": 24}),
                            ("terminalClose", {"terminalId": "nope"}),
                            ("terminalClear", {"terminalId": "nope"})]:
            answer = await c.call(op, payload)
            assert answer["error"]["message"] == "terminal not found", op
        idle = await c.ok("terminalSnapshot", {"terminalId": "nope"})
        assert idle == {"terminalId": "nope", "status": "idle", "cwd": "", "cols": 100, "rows": 28,
                        "history": ""}
        unknown_ws = await c.call("terminalOpen", {"workspaceId": "ws_9"})
        assert unknown_ws["ok"] is False and unknown_ws["error"]["code"] != "internal_error"
        assert (await c.call("terminalOpen", {}))["ok"] is False

        clamped = await c.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": "c",
                                              "cols": 10, "rows": 200, "shell": "/bin/sh"})
        assert (clamped["cols"], clamped["rows"]) == (20, 80)
        huge = await c.ok("terminalResize", {"terminalId": "c", "cols": 10**12, "rows": -4})
        assert (huge["cols"], huge["rows"]) == (240, 80)
        closed = await c.ok("terminalClose", {"terminalId": "c"})
        assert closed["status"] == "closed"
        late = await c.call("terminalInput", {"terminalId": "c", "data": "echo\n"})
        assert late["ok"] is False and late["error"]["message"]
        await c.wait_status("closed", tid="c", error="signal: killed")

        broken = await c.call("terminalOpen", {"workspaceId": "ws_1", "terminalId": "b",
                                               "shell": "/nonexistent/shell"})
        assert broken["ok"] is False and "No such file" in broken["error"]["message"]
        await c.wait_status("error", tid="b")
        assert (await c.ok("terminalSnapshot", {"terminalId": "b"}))["status"] == "error"
        await c.conn.close()

    run(go())


def test_any_bytes_make_valid_messages(agent):
    async def go():
        c = await connected(agent)
        await c.ok("terminalOpen", {"workspaceId": "ws_1", "shell": "/bin/sh"})
        # Bytes that are not UTF-8, and a character written in two halves a moment apart.
        await c.run(r"printf '\377\376ok\n'", "\ufffd\ufffdok\r\n")
        await c.run(r"printf 'x\342\202'; sleep 0.2; printf '\254y\n'", "x\u20acy\r\n<done>")
        assert "\ufffd" not in c.output().split("ok\r\n", 1)[1]
        await c.conn.close()

    run(go())


def test_a_flood_holds_up_no_other_terminal_or_client(agent):
    async def go():
        flooded = await connected(agent)
        await flooded.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": "flood", "shell": "/bin/sh"})
        await flooded.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": "quiet", "shell": "/bin/sh"})
        await flooded.ok("terminalInput", {"terminalId": "flood", "data": "yes | head -c 30000000\n"})
        async with agent.connect() as raw:
            other = Client(raw)
            start = time.monotonic()
            for _ in range(5):
                assert (await other.ok("ping"))["ok"] is True
            await other.run("echo alive", "alive\r\n<done>", tid="quiet")
            assert time.monotonic() - start < 10
        await flooded.wait_until(lambda: flooded.data_bytes.get("flood", 0) > 1_000_000)
        await flooded.conn.close()

    run(go())


def test_ended_terminals_release_their_descriptors(agent):
    def open_descriptors():
        return len(os.listdir(f"/proc/{agent.pid()}/fd"))

    async def go():
        c = await connected(agent)
        # One terminal first, so that whatever the agent sets up once is already there.
        await c.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": "warm", "shell": "/bin/sh"})
        await c.ok("terminalClose", {"terminalId": "warm"})
        await c.wait_status("closed", tid="warm", error="signal: killed")
        before = open_descriptors()
        for n in range(20):
            tid = f"t{n}"
            await c.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": tid, "shell": "/bin/sh"})
            if n % 2:
                await c.ok("terminalClose", {"terminalId": tid})
                await c.wait_status("closed", tid=tid, error="signal: killed")
            else:
                await c.ok("terminalInput", {"terminalId": tid, "data": "exit\n"})
                await c.wait_status("exited", tid=tid)
        deadline = time.monotonic() + 5
        while open_descriptors() > before and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        assert open_descriptors() <= before
        # Ended terminals stay listed.
        assert len((await c.ok("terminalList"))["terminals"]) == 21
        await c.conn.close()

    run(go())


def process_exists(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_no_shell_outlives_the_agent(agent, sig):
    async def shell_pids():
        c = await connected(agent)
        pids = []
        for tid in ("a", "b"):
            await c.ok("terminalOpen", {"workspaceId": "ws_1", "terminalId": tid, "shell": "/bin/sh"})
            await c.run("echo pid-$$-", "<done>", tid=tid)
            pids.append(int(c.output(tid).split("pid-")[-1].split("-")[0]))
        await c.conn.close()
        return pids

    pids = run(shell_pids())
    assert all(process_exists(p) for p in pids)
    os.kill(agent.pid(), sig)
    agent.proc.wait(timeout=10)
    deadline = time.monotonic() + 10
    while any(process_exists(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(process_exists(p) for p in pids)

"""Running the agent with a Codex app-server: the real tool (pinned in peers/install.sh) against
the fake model server, or a scripted stand-in, and reading its events over a WebSocket."""
import asyncio
import json
import os
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
REAL_CODEX = os.path.join(PEERS, "node_modules", "@openai", "codex-linux-x64", "vendor",
                          "x86_64-unknown-linux-musl", "bin", "codex")


def ensure_real_codex():
    """The path of the pinned Codex binary, installing it first when needed; None when it can't be."""
    if not os.path.exists(REAL_CODEX):
        result = subprocess.run([os.path.join(PEERS, "install.sh")], capture_output=True, text=True)
        if result.returncode != 0:
            return None
    return REAL_CODEX if os.path.exists(REAL_CODEX) else None


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def codex_wrapper(folder, real):
    """A `codex` first on PATH that runs the real one with its network-using features off."""
    os.makedirs(folder, exist_ok=True)
    write_executable(os.path.join(folder, "codex"),
                     f'#!/bin/sh\nexec "{real}" "$@" --disable plugins --disable remote_plugin\n')
    return folder


def codex_home(folder, port):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write(f'''model = "fake-model"
model_provider = "fake"

[model_providers.fake]
name = "fake"
base_url = "http://127.0.0.1:{port}/v1"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
''')
    return folder


class FakeModelServer:
    """One of the fake model servers (the Responses API one unless `script` names another),
    listening on a loopback port of its own."""

    def __init__(self, log_path, script="fake_model_server.py"):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--log", str(log_path)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


class AgentSocket:
    """One WebSocket client that keeps answers and "codexEvent" messages apart."""

    def __init__(self, conn):
        self.conn = conn
        self.events = []
        self.answers = {}
        self.counter = 0

    async def _read_one(self, timeout):
        msg = json.loads(await asyncio.wait_for(self.conn.recv(), timeout))
        if msg.get("type") == "codexEvent":
            self.events.append(msg)
        elif msg.get("type") == "response":
            self.answers[msg.get("requestId")] = msg
        return msg

    async def call(self, operation, payload, timeout=90):
        self.counter += 1
        rid = f"r{self.counter}"
        await self.conn.send(json.dumps({"type": "request", "requestId": rid, "operation": operation,
                                         "payload": payload}))
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while rid not in self.answers:
            await self._read_one(max(0.1, end - loop.time()))
        return self.answers.pop(rid)

    async def codex(self, method, params=None, **extra):
        payload = {"method": method, **extra}
        if params is not None:
            payload["params"] = params
        return await self.call("codexRequest", payload)

    async def wait_event(self, predicate, timeout=90, start=0):
        """The first event from index `start` on whose message satisfies predicate."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        index = start
        while True:
            while index < len(self.events):
                if predicate(self.events[index]["message"]):
                    return index, self.events[index]["message"]
                index += 1
            await self._read_one(max(0.1, end - loop.time()))

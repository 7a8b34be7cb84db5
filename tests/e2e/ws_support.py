"""Starting the built agent on a WebSocket listener and talking to it as the iPad does."""
import json
import os
import re
import subprocess
import time

import asyncio

import websockets

AGENT = os.environ.get("WENDLOFT_AGENT", "")


class NetworkAgent:
    """The agent listening on an ephemeral loopback port; stopped by close()."""

    def __init__(self, workspace, token="secret", extra_args=(), env=None, preexec_fn=None):
        assert AGENT, "WENDLOFT_AGENT must name the built wendloft-agent"
        args = [AGENT, "--addr", "127.0.0.1:0", "--workspace", str(workspace)]
        if token:
            args += ["--token", token]
        else:
            args += ["--insecure-no-auth"]
        args += list(extra_args)
        full_env = dict(os.environ)
        full_env.pop("VANTREL_HOST_TOKEN", None)
        full_env.update(env or {})
        self.token = token
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, text=True,
                                     preexec_fn=preexec_fn)
        self.banner = []
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("agent exited: " + self.proc.stderr.read())
            self.banner.append(line.rstrip("\n"))
            m = re.match(r"WebSocket endpoint: ws://(.+)/ws$", line.strip())
            if m:
                self.address = m.group(1)
            if line.startswith("Using host token") or line.startswith("Generated one-time token") or line.startswith("Auth disabled"):
                break
        self.port = int(self.address.rsplit(":", 1)[1])

    def url(self, path="/ws", token=None):
        query = f"?token={token}" if token else ""
        return f"ws://127.0.0.1:{self.port}{path}{query}"

    def connect(self, headers=None, url=None, **kwargs):
        """An async context manager for one client connection (asyncio websockets API)."""
        if headers is None and self.token:
            headers = {"Authorization": "Bearer " + self.token}
        kwargs.setdefault("max_size", None)
        return websockets.connect(url or self.url(), extra_headers=headers or {}, open_timeout=10, **kwargs)

    def pid(self):
        return self.proc.pid

    def close(self, sig=None):
        if sig is None:
            self.proc.kill()
        else:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=10)


def envelope(operation, payload=None, request_id="1"):
    env = {"type": "request", "requestId": request_id, "operation": operation}
    if payload is not None:
        env["payload"] = payload
    return json.dumps(env)


async def request(conn, operation, payload=None, request_id="1", timeout=10):
    await conn.send(envelope(operation, payload, request_id))
    return json.loads(await asyncio.wait_for(conn.recv(), timeout))


async def answer_to(conn, operation, payload=None, request_id="1", timeout=10):
    """Like request(), for a connection that may also be receiving events (terminal output, watch
    changes): reads past them to the answer carrying this request's id."""
    await conn.send(envelope(operation, payload, request_id))
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        left = deadline - asyncio.get_running_loop().time()
        msg = json.loads(await asyncio.wait_for(conn.recv(), max(left, 0.001)))
        if msg.get("requestId") == request_id:
            return msg


def run(coro):
    return asyncio.run(coro)


# What a running agent holds, read from /proc: resident memory in KiB and open descriptors.
def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

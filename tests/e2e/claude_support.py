"""Running the agent with Claude Code: the real tool (pinned in peers/install.sh) against the fake
Messages API server, or the scripted stand-in fake_claude.py, and talking to it over a WebSocket
with the "claude" harness."""
import asyncio
import os
import shutil
import subprocess
import tempfile

from codex_support import PEERS, AgentSocket, FakeModelServer, write_executable

HERE = os.path.dirname(os.path.abspath(__file__))
# The package's install script replaces bin/claude with the native binary; when scripts did not
# run, the platform package's own copy still works.
CLAUDE_CANDIDATES = (
    os.path.join(PEERS, "node_modules", ".bin", "claude"),
    os.path.join(PEERS, "node_modules", "@anthropic-ai", "claude-code-linux-x64", "claude"),
)
FAKE_TEXT = "Hello from the fake Claude."
# What the fake server's description of a Bash call says; the approval request's reason.
FAKE_DESCRIPTION = "Run the command the test asked for"


def fake_final_text(is_error):
    return f"Command finished (error: {'true' if is_error else 'false'})."


def _works(path):
    try:
        return subprocess.run([path, "--version"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def ensure_real_claude():
    """The path of a working pinned Claude Code binary, installing it first when needed; None
    when it can't be."""
    for attempt in range(2):
        for path in CLAUDE_CANDIDATES:
            if os.path.exists(path) and _works(path):
                return path
        if attempt == 0:
            subprocess.run([os.path.join(PEERS, "install.sh")], capture_output=True, text=True)
    return None


def claude_bin(folder, target):
    """A folder holding a `claude` that runs `target` (a program path, or the stand-in script)."""
    os.makedirs(folder, exist_ok=True)
    if target.endswith(".py"):
        text = f'#!/bin/sh\nexec /usr/bin/python3 "{target}" "$@"\n'
    else:
        text = f'#!/bin/sh\nexec "{target}" "$@"\n'
    write_executable(os.path.join(folder, "claude"), text)
    return folder


class ShortHome:
    """A home folder with a short path. The agent's approval socket lives under the home's cache
    folder, and a Unix socket path must stay under 108 bytes: pytest's tmp_path is too deep."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="wlc-", dir="/tmp")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def claude_env(bin_folder, home, port=None):
    """The environment the agent runs with (it passes it on to `claude`)."""
    env = {
        "PATH": bin_folder + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "ANTHROPIC_API_KEY": "dummy",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "CLAUDE_CODE_MAX_RETRIES": "0",
        # The approval socket goes under the user's cache folder, which must stay short too.
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    }
    if port is not None:
        env["ANTHROPIC_BASE_URL"] = f"http://127.0.0.1:{port}"
    return env


def fake_messages_server(log_path):
    return FakeModelServer(log_path, script="fake_messages_server.py")


def session_folder(home, cwd):
    """Where Claude Code keeps the sessions of a working folder."""
    name = "".join(c if c.isalnum() else "-" for c in str(cwd))
    return os.path.join(home, ".claude", "projects", name)


class ClaudeSocket(AgentSocket):
    """AgentSocket speaking the "claude" harness."""

    async def claude(self, method, params=None):
        return await self.codex(method, params, harness="claude")

    async def start_thread(self, cwd, **params):
        answer = await self.claude("thread/start", {"cwd": str(cwd), **params})
        assert answer["ok"] is True, answer
        return answer["payload"]["message"]["result"]["thread"]

    async def start_turn(self, thread_id, text, **params):
        answer = await self.claude("turn/start", {"threadId": thread_id,
                                                  "input": [{"type": "text", "text": text}], **params})
        assert answer["ok"] is True, answer
        assert answer["payload"]["message"] == {"result": {}}, answer
        return answer

    async def turn_end(self, thread_id, start=0, timeout=90):
        """The index and message of the next turn/completed or turn/failed of the thread."""
        return await self.wait_event(
            lambda m: m.get("method") in ("turn/completed", "turn/failed")
            and m.get("params", {}).get("threadId") == thread_id, timeout=timeout, start=start)

    async def wait_idle(self, timeout=30):
        """Waits until no Claude turn has a running process: a turn's last event goes out just
        before its process is reaped, and the next turn of the thread should start after that."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            status = (await self.claude("codex/status"))["payload"]["message"]
            if status.get("running") is False or loop.time() > end:
                assert status.get("running") is False, status
                return
            await asyncio.sleep(0.05)

    def messages(self, start=0, end=None):
        return [e["message"] for e in self.events[start:end]]


def turn_text(messages):
    return "".join(m["params"]["delta"] for m in messages if m.get("method") == "item/agentMessage/delta")

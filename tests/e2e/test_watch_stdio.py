"""Watch subscriptions over standard input and output: subscribe, see a file appear as a
"watchEvent" on the same stream as the answers, unsubscribe, and hear nothing more."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

AGENT = os.environ.get("WENDLOFT_AGENT")


class StdioAgent:
    def __init__(self, workspace):
        self.proc = subprocess.Popen(
            [AGENT, "--stdio", "--workspace", str(workspace)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, operation, payload):
        self.next_id += 1
        request_id = f"r{self.next_id}"
        message = {"type": "request", "requestId": request_id, "operation": operation,
                   "payload": payload}
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        return request_id

    def next_message(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def answer(self, request_id, timeout=10):
        """The answer to `request_id`; watch events read on the way are returned too."""
        events = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.next_message(deadline - time.monotonic())
            assert m is not None, "agent closed its output"
            if m.get("type") == "watchEvent":
                events.append(m)
            elif m.get("requestId") == request_id:
                return m, events
        pytest.fail(f"no answer to {request_id}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        return self.proc.returncode


@pytest.fixture
def agent(tmp_path):
    if not AGENT:
        pytest.skip("WENDLOFT_AGENT is not set")
    workspace = tmp_path / "ws"
    (workspace / "src").mkdir(parents=True)
    a = StdioAgent(workspace)
    yield a, workspace
    if a.proc.poll() is None:
        a.proc.kill()
        a.proc.wait()


def test_subscribe_event_unsubscribe(agent):
    a, workspace = agent
    answer, _ = a.answer(a.send("watchSubscribe", {"workspaceId": "ws_1", "path": "src"}))
    assert answer["ok"] is True
    assert answer["payload"] == {"subscribed": True, "path": "src"}
    time.sleep(0.3)  # the watch takes its first snapshot after the answer

    (workspace / "src" / "hello.txt").write_text("hi")
    event = a.next_message(timeout=5)
    assert event is not None and event["type"] == "watchEvent"
    assert event["workspaceId"] == "ws_1"
    assert [(e["kind"], e["path"]) for e in event["events"]] == [("created", "src/hello.txt")]
    assert event["events"][0]["version"].startswith("stat:")

    # Answers keep flowing while the watch runs.
    answer, _ = a.answer(a.send("ping", None))
    assert answer["ok"] is True

    answer, _ = a.answer(a.send("watchUnsubscribe", {"workspaceId": "ws_1", "path": "src"}))
    assert answer["payload"] == {"unsubscribed": True, "path": "src"}
    (workspace / "src" / "later.txt").write_text("x")
    assert a.next_message(timeout=1.0) is None
    assert a.close() == 0


@pytest.mark.parametrize(
    "path,code",
    [("src/../..", "path_traversal_rejected"), ("missing", "not_found"), (".", None)],
)
def test_subscribe_checks_the_target(agent, path, code):
    a, workspace = agent
    (workspace / "file.txt").write_text("x")
    answer, _ = a.answer(a.send("watchSubscribe", {"workspaceId": "ws_1", "path": path}))
    if code is None:
        assert answer["ok"] is True
    else:
        assert answer["ok"] is False
        assert answer["error"]["code"] == code
    answer, _ = a.answer(a.send("watchSubscribe", {"workspaceId": "ws_1", "path": "file.txt"}))
    assert answer["error"]["code"] == "not_directory"
    assert answer["error"]["message"] == "Watch subscriptions must target a directory."
    # Ending the input ends the session and its watches; the agent exits cleanly.
    assert a.close() == 0


def test_project_browser_over_stdio(agent, tmp_path):
    a, _ = agent
    a.close()
    home = tmp_path / "home"
    (home / "Developer" / "app").mkdir(parents=True)
    env = dict(os.environ, HOME=str(home))
    env.pop("VANTREL_ALLOWED_ROOTS", None)
    requests = [
        {"type": "request", "requestId": "1", "operation": "projectQuickLocations"},
        {"type": "request", "requestId": "2", "operation": "projectListDirectory",
         "payload": {"path": "~/Developer"}},
        {"type": "request", "requestId": "3", "operation": "projectCreateDirectory",
         "payload": {"parentPath": "~/Developer", "name": "a/b"}},
    ]
    out = subprocess.run([AGENT, "--stdio"], input="".join(json.dumps(r) + "\n" for r in requests),
                         capture_output=True, text=True, env=env, timeout=20)
    answers = [json.loads(line) for line in out.stdout.splitlines()]
    real = os.path.realpath(home)
    assert answers[0]["payload"]["locations"] == [
        {"id": "home", "label": "Home", "path": real},
        {"id": "developer", "label": "Developer", "path": real + "/Developer"},
    ]
    assert answers[1]["payload"] == {
        "path": real + "/Developer", "parentPath": real,
        "entries": [{"name": "app", "path": real + "/Developer/app", "isSymlink": False}],
    }
    assert answers[2]["error"]["message"] == "Folder names cannot contain path separators."

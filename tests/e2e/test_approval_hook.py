"""The `agent-approval-hook` face of the agent, as Claude Code runs it: a question on standard
input, a decision line on standard output, exit status 0, with a stand-in broker on the socket."""

import json
import socket
import struct
import threading

HOOK_INPUT = json.dumps(
    {"session_id": "S", "tool_name": "Bash", "tool_input": {"command": "make"}, "cwd": "/w"}
).encode()


def decision(output):
    line = output.decode()
    assert line.endswith("\n") and line.count("\n") == 1, line
    return json.loads(line)["hookSpecificOutput"]


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


class StandInBroker:
    """Answers one question per connection with `answer` (a frame body; None = close)."""

    def __init__(self, path, answer):
        self.questions = []
        self.answer = answer
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            (size,) = struct.unpack(">I", read_exactly(conn, 4))
            self.questions.append(json.loads(read_exactly(conn, size)))
            if self.answer is not None:
                conn.sendall(struct.pack(">I", len(self.answer)) + self.answer)

    def close(self):
        self.thread.join(10)
        self.sock.close()


def test_hook_without_socket_denies_and_parses_no_flags(run_agent):
    result = run_agent(["agent-approval-hook", "--no-such-flag"], input=HOOK_INPUT)
    assert result.returncode == 0, result.stderr
    assert decision(result.stdout) == {
        "hookEventName": "PreToolUse",
        "permissionDecision": "deny",
        "permissionDecisionReason": "approval channel unavailable",
    }


def test_hook_forwards_the_question_and_prints_the_answer(run_agent, tmp_path):
    path = tmp_path / "b.sock"
    broker = StandInBroker(path, json.dumps({"allow": True, "reason": "ok <&>"}).encode())
    result = run_agent(["agent-approval-hook"], input=HOOK_INPUT, env={"VANTREL_APPROVAL_SOCKET": path})
    broker.close()
    assert result.returncode == 0, result.stderr
    assert broker.questions == [
        {"cwd": "/w", "sessionId": "S", "toolInput": {"command": "make"}, "toolName": "Bash"}
    ]
    assert b"ok \\u003c\\u0026\\u003e" in result.stdout
    assert decision(result.stdout) == {
        "hookEventName": "PreToolUse",
        "permissionDecision": "allow",
        "permissionDecisionReason": "ok <&>",
    }


def test_hook_denies_when_the_broker_closes_without_answer(run_agent, tmp_path):
    path = tmp_path / "b.sock"
    broker = StandInBroker(path, None)
    result = run_agent(["agent-approval-hook"], input=b"{}", env={"VANTREL_APPROVAL_SOCKET": path})
    broker.close()
    assert result.returncode == 0, result.stderr
    assert broker.questions == [{"cwd": "", "sessionId": "", "toolInput": None, "toolName": ""}]
    assert decision(result.stdout)["permissionDecisionReason"] == "approval channel unavailable"

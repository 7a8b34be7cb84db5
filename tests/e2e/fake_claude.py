#!/usr/bin/python3
"""A scripted stand-in for the `claude` command in stream-json mode, for what the real tool won't
do on demand. It reads the user's turn from its standard input and acts by the text:

- "DIE": streams a little text, then exits with status 3 before any result;
- "GARBAGE": writes lines that are not JSON, JSON that is not an object, unknown records and a
  1 MiB record, a 200000-character text delta, then "Still here." and a result;
- "HUGE": writes one 17 MiB line, then 2 MiB more output, then a result;
- "TOOL: <name>": asks for tool <name> and waits for its tool_result on standard input;
- "ASK": asks AskUserQuestion (one question, one option) and waits for its tool_result;
- "HOOK: <tool> <json input>": runs the PreToolUse hook command from --settings the way Claude
  Code does and reports the hook's output as the tool result;
- anything else: the text "Hello from the stand-in.".

After its result it waits (up to 30 s) for standard input to close, as Claude Code does. It
appends what it was started with, every input line and the hook's answers to the JSON-lines file
named by FAKE_CLAUDE_LOG.
"""
import json
import os
import select
import subprocess
import sys
import time

TEXT = "Hello from the stand-in."
TOOL_ID = "toolu_standin_1"
WAIT = 30


def log(kind, **fields):
    path = os.environ.get("FAKE_CLAUDE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"kind": kind, "pid": os.getpid(), **fields}) + "\n")


def write(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def emit(record):
    write(json.dumps(record))


class Input:
    """Lines of standard input, with a time limit per line."""

    def __init__(self):
        self.buffer = b""
        self.closed = False

    def line(self, timeout=WAIT):
        end = time.time() + timeout
        while b"\n" not in self.buffer and not self.closed:
            left = end - time.time()
            if left <= 0 or not select.select([0], [], [], left)[0]:
                return None
            chunk = os.read(0, 65536)
            if chunk:
                self.buffer += chunk
            else:
                self.closed = True
        if b"\n" not in self.buffer:
            return None
        line, self.buffer = self.buffer.split(b"\n", 1)
        text = line.decode()
        log("stdin", line=text)
        return text

    def wait_closed(self, timeout=WAIT):
        end = time.time() + timeout
        while not self.closed and time.time() < end:
            self.line(end - time.time())
        log("stdin closed" if self.closed else "stdin left open")


def flag(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) else ""


def session_id():
    return flag("--session-id") or flag("--resume")


def stream(event):
    emit({"type": "stream_event", "event": event, "session_id": session_id()})


def text_delta(text):
    stream({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}})


def result(text, is_error=False):
    emit({"type": "result", "subtype": "success", "is_error": is_error, "result": text, "session_id": session_id()})


def tool_use(name, tool_input):
    emit({"type": "assistant", "session_id": session_id(), "message": {
        "id": "msg_standin_1", "role": "assistant", "model": "claude-sonnet-4-6",
        "content": [{"type": "tool_use", "id": TOOL_ID, "name": name, "input": tool_input}]}})


def tool_result(content, is_error):
    emit({"type": "user", "session_id": session_id(), "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": TOOL_ID, "content": content, "is_error": is_error}]}})


def await_tool_result(stdin):
    """Echoes the tool_result that the agent writes for TOOL_ID back as Claude's own record."""
    while True:
        line = stdin.line()
        if line is None:
            log("no tool result")
            return
        try:
            blocks = json.loads(line)["message"]["content"]
        except (ValueError, KeyError, TypeError):
            continue
        for block in blocks:
            if block.get("type") == "tool_result" and block.get("tool_use_id") == TOOL_ID:
                tool_result(block.get("content"), bool(block.get("is_error")))
                return


def run_hook(rest):
    tool, _, raw_input = rest.partition(" ")
    settings = json.loads(flag("--settings") or "{}")
    command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"]
    question = {"session_id": session_id(), "transcript_path": "/nowhere.jsonl", "cwd": os.getcwd(),
                "hook_event_name": "PreToolUse", "tool_name": tool, "tool_input": json.loads(raw_input or "{}"),
                "tool_use_id": TOOL_ID}
    tool_use(tool, question["tool_input"])
    done = subprocess.run(["/bin/sh", "-c", command], input=json.dumps(question), capture_output=True,
                          text=True, timeout=WAIT)
    log("hook", status=done.returncode, stdout=done.stdout)
    tool_result(done.stdout, False)


def main():
    log("start", argv=sys.argv[1:], cwd=os.getcwd(), socket=os.environ.get("VANTREL_APPROVAL_SOCKET"))
    stdin = Input()
    first = stdin.line()
    if first is None:
        log("no turn")
        return 2
    try:
        text = json.loads(first)["message"]["content"][0]["text"]
    except (ValueError, KeyError, IndexError, TypeError):
        text = ""
    emit({"type": "system", "subtype": "init", "session_id": session_id(), "cwd": os.getcwd()})
    stream({"type": "message_start", "message": {"id": "msg_standin_1", "role": "assistant"}})
    if text == "DIE":
        text_delta("partial")
        log("dying")
        return 3
    if text == "GARBAGE":
        for line in ("not json at all", '{"type":', "[1, 2, 3]", '"text"',
                     '{"type": "stream_event", "event": {"type": "mystery"}}',
                     json.dumps({"type": "system", "subtype": "padding", "data": "x" * (1 << 20)})):
            write(line)
        text_delta("y" * 200000)
        text_delta("Still here.")
        result("Still here.")
    elif text == "HUGE":
        write(json.dumps({"type": "system", "subtype": "padding", "data": "x" * (17 << 20)}))
        for _ in range(32):
            write(json.dumps({"type": "system", "subtype": "padding", "data": "z" * (64 << 10)}))
        log("wrote all")
        result("done")
    elif text.startswith("TOOL: "):
        tool_use(text[len("TOOL: "):], {"description": "a tool the bridge can't run"})
        await_tool_result(stdin)
        result("done")
    elif text == "ASK":
        tool_use("AskUserQuestion", {"questions": [
            {"question": "Favourite colour?", "options": [{"label": "blue", "description": "like the sea"}]}]})
        await_tool_result(stdin)
        result("done")
    elif text.startswith("HOOK: "):
        run_hook(text[len("HOOK: "):])
        result("done")
    else:
        text_delta(TEXT)
        result(TEXT)
    stdin.wait_closed()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A stand-in for Anthropic's Messages API on 127.0.0.1, for running the real Claude Code tool
offline. `HEAD /api/hello` (Claude Code's reachability probe) answers 200; every
`POST /v1/messages` is answered with a complete server-sent-events stream chosen by the last
message that is not a system message:

- it carries a tool_result block: the text "Command finished (error: <true|false>)." so a test
  can tell a command that ran from one the hook refused;
- its text contains "RUN: <command>" and the request offers the Bash tool: a Bash tool_use of
  that command;
- otherwise: the text "Hello from the fake Claude." in a few deltas.

Run as a program it prints "PORT <n>" on its first line and serves until killed; each request
(path and body) is appended to the file named by --log, one JSON object per line.
"""
import json

from fake_http import FakeApiHandler, serve

TEXT = "Hello from the fake Claude."
MODEL = "claude-sonnet-4-6"


def final_text(is_error):
    return f"Command finished (error: {'true' if is_error else 'false'})."


def sse(events):
    return "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()


def framed(n, block_events, stop_reason):
    start = {"type": "message_start", "message": {
        "id": f"msg_fake_{n}", "type": "message", "role": "assistant", "model": MODEL, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}}
    end = [{"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
            "usage": {"output_tokens": 5}},
           {"type": "message_stop"}]
    return [start, *block_events, *end]


def text_events(text, n):
    chunks = [text[i:i + 6] for i in range(0, len(text), 6)]
    blocks = [{"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}]
    blocks += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": c}}
               for c in chunks]
    blocks.append({"type": "content_block_stop", "index": 0})
    return framed(n, blocks, "end_turn")


def tool_events(name, tool_input, n):
    arguments = json.dumps(tool_input)
    half = len(arguments) // 2
    blocks = [{"type": "content_block_start", "index": 0,
               "content_block": {"type": "tool_use", "id": f"toolu_fake_{n}", "name": name, "input": {}}}]
    blocks += [{"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": part}}
               for part in (arguments[:half], arguments[half:])]
    blocks.append({"type": "content_block_stop", "index": 0})
    return framed(n, blocks, "tool_use")


def blocks_of(message):
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return [b for b in content or [] if isinstance(b, dict)]


def last_message(body):
    for message in reversed(body.get("messages") or []):
        if isinstance(message, dict) and message.get("role") != "system":
            return message
    return {}


def offers_tool(body, name):
    return any(isinstance(t, dict) and t.get("name") == name for t in body.get("tools") or [])


def answer_for(body, n):
    blocks = blocks_of(last_message(body))
    results = [b for b in blocks if b.get("type") == "tool_result"]
    if results:
        return text_events(final_text(any(b.get("is_error") for b in results)), n)
    # Claude Code puts its own <system-reminder> texts in the same message as the user's words.
    text = "\n".join(b.get("text", "") for b in blocks
                     if b.get("type") == "text" and not b.get("text", "").startswith("<system-reminder>"))
    if "RUN: " in text and offers_tool(body, "Bash"):
        command = text.split("RUN: ", 1)[1].splitlines()[0].strip()
        return tool_events("Bash", {"command": command, "description": "Run the command the test asked for"}, n)
    return text_events(TEXT, n)


NOT_FOUND = b'{"type":"error","error":{"type":"not_found_error","message":"not found"}}'


class Handler(FakeApiHandler):
    def do_HEAD(self):
        self.log_request_body(None)
        self.send(200 if self.path.startswith("/api/hello") else 404, "text/plain", b"", head=True)

    def do_GET(self):
        self.log_request_body(None)
        self.send(404, "application/json", NOT_FOUND)

    def do_POST(self):
        body = self.json_body()
        if not self.path.startswith("/v1/messages") or self.path.startswith("/v1/messages/count_tokens"):
            return self.send(404, "application/json", NOT_FOUND)
        self.send(200, "text/event-stream", sse(answer_for(body, self.next_answer_number())))


if __name__ == "__main__":
    serve(Handler)

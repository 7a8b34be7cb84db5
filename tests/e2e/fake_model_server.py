"""A stand-in for the model provider's Responses API on 127.0.0.1, for running the real Codex
tool offline. Every POST /v1/responses is answered with a complete server-sent-events stream:

- when the last input item is a function_call_output: a final text message "Command finished.";
- when the last user text contains "RUN: <command>": an exec_command call of that command that
  asks for approval (sandbox escalation), so Codex sends the client an approval request;
- otherwise: the text "Hello from the fake model." in a few deltas.

Run as a program it prints "PORT <n>" on its first line and serves until killed; the request
bodies it got are appended to the file named by --log (one JSON object per line).
"""
import json

from fake_http import FakeApiHandler, serve

TEXT = "Hello from the fake model."
FINAL = "Command finished."


def sse(events):
    return "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()


def usage():
    return {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}


def message_events(text, n):
    item_id = f"msg_{n}"
    chunks = [text[i:i + 6] for i in range(0, len(text), 6)]
    part = {"type": "output_text", "text": "", "annotations": []}
    done_item = {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
                 "content": [{"type": "output_text", "text": text, "annotations": []}]}
    events = [
        {"type": "response.created", "response": {"id": f"resp_{n}"}},
        {"type": "response.output_item.added", "output_index": 0,
         "item": {"type": "message", "id": item_id, "role": "assistant", "status": "in_progress", "content": []}},
        {"type": "response.content_part.added", "item_id": item_id, "output_index": 0, "content_index": 0, "part": part},
    ]
    events += [{"type": "response.output_text.delta", "item_id": item_id, "output_index": 0, "content_index": 0,
                "delta": c} for c in chunks]
    events += [
        {"type": "response.output_text.done", "item_id": item_id, "output_index": 0, "content_index": 0, "text": text},
        {"type": "response.output_item.done", "output_index": 0, "item": done_item},
        {"type": "response.completed", "response": {"id": f"resp_{n}", "usage": usage()}},
    ]
    return events


def command_events(command, n):
    args = json.dumps({"cmd": command, "sandbox_permissions": "require_escalated",
                       "justification": "the test asks for this command"})
    item = {"type": "function_call", "id": f"fc_{n}", "call_id": f"call_{n}", "name": "exec_command",
            "arguments": args, "status": "completed"}
    return [
        {"type": "response.created", "response": {"id": f"resp_{n}"}},
        {"type": "response.output_item.added", "output_index": 0, "item": item},
        {"type": "response.output_item.done", "output_index": 0, "item": item},
        {"type": "response.completed", "response": {"id": f"resp_{n}", "usage": usage()}},
    ]


def last_user_text(items):
    for item in reversed(items):
        if item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                return content
            return " ".join(c.get("text", "") for c in content or [] if isinstance(c, dict))
    return ""


def answer_for(body, n):
    items = body.get("input") or []
    if items and items[-1].get("type") == "function_call_output":
        return message_events(FINAL, n)
    text = last_user_text(items)
    if "RUN: " in text:
        return command_events(text.split("RUN: ", 1)[1].strip(), n)
    return message_events(TEXT, n)


class Handler(FakeApiHandler):
    def do_GET(self):
        if self.path.rstrip("/").endswith("/models"):
            return self.send(200, "application/json", b'{"object":"list","data":[],"models":[]}')
        self.send(404, "application/json", b'{"error":{"message":"not found"}}')

    def do_POST(self):
        body = self.json_body()
        if not self.path.startswith("/v1/responses"):
            return self.send(404, "application/json", b'{"error":{"message":"not found"}}')
        self.send(200, "text/event-stream", sse(answer_for(body, self.next_answer_number())))


if __name__ == "__main__":
    serve(Handler)
